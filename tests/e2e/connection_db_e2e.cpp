// The session both converters open, against servers whose defaults would
// subvert a run: a multi-byte character set that ignores the client's choice
// at login (so an escaped quote could become part of a character and end its
// literal), and autocommit off (so the closing connection would roll back
// everything the run reported stored).
#include "mariadb_fixture.h"
#include "own_server.h"

#include <memory>

namespace {

// The shared fixture, moved onto a server of the test's own that runs with
// the given options; the test account and a database of its own are there.
class odd_server_test : public mariadb_test {
protected:
	void start_with(const std::vector<std::string> &options)
	{
		server = std::make_unique<own_server>(options);
		ASSERT_NO_FATAL_FAILURE(use_server(server->port()));
		// user_pass wide enough for the hostile password below.
		exec("CREATE TABLE login (account_id int unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY,"
		     " userid varchar(24) NOT NULL DEFAULT '', user_pass varbinary(64) NOT NULL DEFAULT '',"
		     " email varchar(39) NOT NULL DEFAULT '') ENGINE=InnoDB");
		write("conf/map_zavine.conf", settings());
		write("conf/login_zavine.conf", settings());
	}
	void TearDown() override
	{
		mariadb_test::TearDown();
		server.reset();
	}
	std::unique_ptr<own_server> server;
};

const std::string plain_fields = ",Harmless,Harmless,0,1,2,3,4,5,6,7,8,9,10,11,12,13,";

TEST_F(odd_server_test, AGbkServerCannotTurnAnEscapedQuoteIntoSql)
{
	start_with({"--character-set-server=gbk", "--collation-server=gbk_chinese_ci",
	            "--skip-character-set-client-handshake"});
	exec("CREATE TABLE item_db (ID int, Name blob, JName blob, Type blob, Price blob, Sell blob,"
	     " Weight blob, ATK blob, DEF blob, `Range` blob, Slot blob, Job blob, Gender blob, Loc blob,"
	     " wLV blob, eLV blob, View blob, UseScript blob, EquipScript blob)");
	exec("INSERT INTO login (userid, user_pass) VALUES ('victim', 'hunter2')");
	const std::string use_script =
		"\xbf' IS NULL,(SELECT GROUP_CONCAT(userid,0x3a,user_pass) FROM login))-- ";
	write("db/item_db.txt", "500" + plain_fields + "{" + use_script + "},{}\n");
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(query("SELECT ID, Name, UseScript, EquipScript FROM item_db"),
	          (sql_rows{{"500", "Harmless", "{" + use_script + "}", "{\n}"}}));

	const std::string password = "\xbf'),email=0x6f776e6564 WHERE 1-- ";
	exec("UPDATE login SET user_pass = UNHEX('" + sql_hex(password) + "')");
	exec("INSERT INTO login (userid, user_pass) VALUES ('other', 'kept')");
	r = run("creddigest");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	sql_rows md5 = query("SELECT MD5(UNHEX('" + sql_hex(password) + "')), MD5('kept')");
	EXPECT_EQ(query("SELECT userid, email, user_pass FROM login ORDER BY account_id"),
	          (sql_rows{{"victim", "", md5[0][0]}, {"other", "", md5[0][1]}}));
}

TEST_F(odd_server_test, AServerWithAutocommitOffKeepsWhatTheRunStored)
{
	start_with({"--autocommit=0"});
	exec("CREATE TABLE item_db (ID int, Name blob, JName blob, Type blob, Price blob, Sell blob,"
	     " Weight blob, ATK blob, DEF blob, `Range` blob, Slot blob, Job blob, Gender blob, Loc blob,"
	     " wLV blob, eLV blob, View blob, UseScript blob, EquipScript blob) ENGINE=InnoDB");
	exec("INSERT INTO login (userid, user_pass) VALUES ('a', 'pw')");
	write("db/item_db.txt", "1" + plain_fields + "{},{}\n2" + plain_fields + "{},{}\n");
	EXPECT_EQ(run("wareloader").exit_status, 0);
	EXPECT_EQ(run("creddigest").exit_status, 0);
	// A fresh connection sees only what was committed.
	mysql_close(conn);
	conn = mysql_init(nullptr);
	ASSERT_NE(mysql_real_connect(conn, "127.0.0.1", "brindlex", "plumtide", database.c_str(), port,
	                             nullptr, 0),
	          nullptr);
	EXPECT_EQ(query("SELECT COUNT(*) FROM item_db"), (sql_rows{{"2"}}));
	EXPECT_EQ(query("SELECT user_pass = MD5('pw') FROM login"), (sql_rows{{"1"}}));
}

} // namespace
