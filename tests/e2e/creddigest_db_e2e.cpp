// creddigest run as an operator runs it, against the private server: what it
// prints, its exit status and the exact bytes it leaves in the login table.
#include "mariadb_fixture.h"

#include <signal.h>
#include <unistd.h>

namespace {

const std::string head = "Connect DB server....\nconnect success!\n";
const std::string tail = "close DB connect....\n";

class creddigest_test : public mariadb_test {
protected:
	void SetUp() override
	{
		mariadb_test::SetUp();
		write("conf/login_zavine.conf", settings());
	}
	// The server's digest of the given bytes, to compare with what was stored.
	std::string md5_of(const std::string &bytes)
	{
		std::string hex;
		for (unsigned char c : bytes) {
			char h[3];
			snprintf(h, sizeof h, "%02X", c);
			hex += h;
		}
		return *query("SELECT MD5(UNHEX('" + hex + "'))")[0][0];
	}
	std::string add_account(const std::string &userid, const std::string &pass_literal)
	{
		exec("INSERT INTO login (userid, user_pass) VALUES ('" + userid + "', " + pass_literal + ")");
		return *query("SELECT LAST_INSERT_ID()")[0][0];
	}
};

TEST_F(creddigest_test, DigestsEveryStoredPasswordExactlyAsStored)
{
	load_schema("login.sql");
	add_account("plain", "'secret'");
	add_account("quoted", "'it''s \\\\ \\''");
	add_account("empty", "''");
	add_account("latin1", "UNHEX('E96C6576E9')");  // "élevé" in latin1
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, settings_echo() + head + "passwords digested: 4\n" + tail);
	EXPECT_EQ(query("SELECT userid, user_pass FROM login ORDER BY account_id"),
	          (sql_rows{{"plain", md5_of("secret")},
	                    {"quoted", md5_of("it's \\ '")},
	                    {"empty", "d41d8cd98f00b204e9800998ecf8427e"},
	                    {"latin1", md5_of("\xe9lev\xe9")}}));
	EXPECT_EQ(md5_of("secret"), "5ebe2294ecd0e0f08eab7690d2a6ee69");
}

TEST_F(creddigest_test, DigestsAreLeftAloneSoARerunDestroysNothing)
{
	load_schema("login.sql");
	add_account("a", "'first'");
	add_account("b", "'second'");
	add_account("upper", "'0123456789ABCDEF0123456789ABCDEF'");
	ASSERT_EQ(run("creddigest").exit_status, 0);
	sql_rows once = query("SELECT user_pass FROM login ORDER BY account_id");
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, settings_echo() + head + "passwords already digested and left alone: 3\n"
	                     "passwords digested: 0\n" + tail);
	EXPECT_EQ(query("SELECT user_pass FROM login ORDER BY account_id"), once);
	EXPECT_EQ(once[0][0], md5_of("first"));
	EXPECT_EQ(once[2][0], "0123456789ABCDEF0123456789ABCDEF");
}

TEST_F(creddigest_test, NullValuesAreReportedAndLeftUnchanged)
{
	exec("CREATE TABLE login (account_id int NULL, user_pass varbinary(64) NULL)");
	exec("INSERT INTO login VALUES (1, 'one'), (NULL, 'orphan'), (3, NULL), (4, 'four')");
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, settings_echo() + head +
	                     "a row with a NULL account_id is left unchanged\n"
	                     "account 3 has a NULL password and is left unchanged\n"
	                     "passwords digested: 2\n" + tail);
	EXPECT_EQ(query("SELECT account_id, user_pass FROM login ORDER BY user_pass IS NULL, account_id"),
	          (sql_rows{{std::nullopt, "orphan"}, {"1", md5_of("one")}, {"4", md5_of("four")}, {"3", std::nullopt}}));
}

TEST_F(creddigest_test, AFailingUpdateIsReportedAndTheOthersGoOn)
{
	load_schema("login.sql");
	std::string refused = add_account("refused", "'keep me'");
	add_account("ok1", "'x'");
	std::string refused2 = add_account("refused2", "'keep me too'");
	exec("CREATE TRIGGER refuse BEFORE UPDATE ON login FOR EACH ROW "
	     "IF OLD.userid LIKE 'refused%' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'locked account'; END IF");
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, settings_echo() + head + "DB server Error (MD5 Password)- locked account\n"
	                     "DB server Error (MD5 Password)- locked account\n"
	                     "passwords digested: 1\n" + tail);
	EXPECT_EQ(query("SELECT user_pass FROM login ORDER BY account_id"),
	          (sql_rows{{"keep me"}, {md5_of("x")}, {"keep me too"}}));
}

TEST_F(creddigest_test, EmptyOrMissingTableChangesNothing)
{
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, settings_echo() + head + "DB server Error (select login_db to Memory)- Table '" +
	                     database + ".login' doesn't exist\npasswords digested: 0\n" + tail);
	load_schema("login.sql");
	r = run("creddigest");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, settings_echo() + head + "passwords digested: 0\n" + tail);
}

TEST_F(creddigest_test, IgnoresTheImporterOnlyKeys)
{
	load_schema("login.sql");
	add_account("a", "'pw'");
	write("conf/login_zavine.conf", settings("item_db_db: x\nimport: conf/absent.conf\n"));
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, settings_echo() + head + "passwords digested: 1\n" + tail);
	EXPECT_EQ(query("SELECT user_pass FROM login"), (sql_rows{{md5_of("pw")}}));
}

TEST_F(creddigest_test, ErrorsBeforeTheMigrationEndWithStatusOne)
{
	write("conf/login_zavine.conf", settings("db_server_pw: wrong\n"));
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, settings_echo() + "Connect DB server....\n"
	                     "Access denied for user 'brindlex'@'127.0.0.1' (using password: YES)"
	                     " (server 127.0.0.1:" + std::to_string(port) + ", database " + database +
	                     ", user brindlex)\n");
	write("conf/login_zavine.conf", settings("db_server_logindb: " + std::string(32, 'd') + "\n"));
	r = run("creddigest");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, settings_echo() + "conf/login_zavine.conf:6: db_server_logindb is longer than 31 characters\n");
	r = run("creddigest", {"absent.conf"});
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, "file not found: absent.conf\n");
	r = run("creddigest", {"--help"});
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
	          "Usage: creddigest [settings-file]   (default conf/login_zavine.conf)\n");
	EXPECT_NE(r.out.find("\n  db_batch_rows       (default: 1000)\n"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("item_db_db"), std::string::npos) << r.out;
	r = run("creddigest", {"--version"});
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out.rfind("creddigest " CONVERTER_VERSION " (MariaDB client library ", 0), 0u) << r.out;
}

TEST_F(creddigest_test, AnInterruptedMigrationSaysSoAndFails)
{
	load_schema("login.sql");
	add_account("a", "'pw'");
	MYSQL *locker = mysql_init(nullptr);
	ASSERT_NE(mysql_real_connect(locker, "127.0.0.1", "brindlex", "plumtide", database.c_str(), port,
	                             nullptr, 0), nullptr);
	ASSERT_EQ(mysql_query(locker, "LOCK TABLES login WRITE"), 0) << mysql_error(locker);
	child_process c = start("creddigest");
	ASSERT_TRUE(read_until(c, "connect success!\n", 10000)) << c.out;
	usleep(200 * 1000);
	kill(c.pid, SIGTERM);
	process_result r = wait_process(c, 10000);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, settings_echo() + head + "conversion interrupted before it finished (passwords digested: 0)\n");
	mysql_close(locker);
	EXPECT_EQ(query("SELECT user_pass FROM login"), (sql_rows{{"pw"}}));
}

} // namespace
