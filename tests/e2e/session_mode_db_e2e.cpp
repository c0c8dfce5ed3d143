// Both programs on a server whose global sql_mode changes what values mean,
// with sql_safe_updates on: the session keeps only the server's strictness,
// so empty fields stay empty, quotes and backslashes stay as written, a CHAR
// password is digested unpadded and an account whose id is '' is digested.
#include "creddigest_fixture.h"
#include "own_server.h"

namespace {

std::string item(int id, const std::string &name, const std::string &jname)
{
	return std::to_string(id) + "," + name + "," + jname + ",3,10,5,1,0,0,0,0,0,2,0,0,0,0,{say \"a\" || 'b';},{}\r\n";
}

class session_mode_test : public creddigest_fixture {};

TEST_F(session_mode_test, ModesThatChangeValuesDoNotReachTheData)
{
	own_server server;
	ASSERT_NO_FATAL_FAILURE(use_server(server.port()));
	write("conf/login_zavine.conf", settings());
	const std::string too_long(30, 'L');
	const struct {
		const char *mode;
		bool strict; // the server's strictness is kept: a Name too long is refused, not cut
	} cases[] = {
		{"EMPTY_STRING_IS_NULL,STRICT_TRANS_TABLES", true},
		{"PAD_CHAR_TO_FULL_LENGTH", false},
		{"NO_BACKSLASH_ESCAPES,ANSI_QUOTES,PIPES_AS_CONCAT,STRICT_ALL_TABLES", true},
		{"ORACLE", false},
		{"TRADITIONAL,EMPTY_STRING_IS_NULL,SIMULTANEOUS_ASSIGNMENT", true},
	};
	const std::string items = item(1, "it's \\ q", "") + item(2, "", "JN") + item(3, too_long, "");
	write("db/item_db.txt", items);
	for (const auto &c : cases) {
		for (const char *batch : {"1", "100"}) {
			SCOPED_TRACE(std::string(c.mode) + ", db_batch_rows " + batch);
			exec("SET GLOBAL sql_mode = '" + std::string(c.mode) + "', GLOBAL sql_safe_updates = 1");
			exec("DROP TABLE IF EXISTS item_db, login");
			load_schema("item_db.sql");
			exec("ALTER TABLE item_db MODIFY JName varchar(50) NULL DEFAULT NULL");
			// Unique, as creddigest requires of account_id; its updates go
			// through that key, which safe updates would accept.
			exec("CREATE TABLE login (account_id varchar(10) UNIQUE, user_pass char(32))");
			exec("INSERT INTO login VALUES ('', 'secret'), ('a', 'pw'), ('b', 'x\\\\''')");
			write("conf/map_zavine.conf", settings(std::string("db_batch_rows: ") + batch + "\n"));
			write("conf/login_zavine.conf", settings(std::string("db_batch_rows: ") + batch + "\n"));

			process_result w = run("wareloader");
			process_result d = run("creddigest");
			exec("SET GLOBAL sql_mode = DEFAULT, GLOBAL sql_safe_updates = 0");

			sql_rows stored = query("SELECT ID, Name, JName, UseScript FROM item_db ORDER BY ID");
			sql_rows expected = {{"1", "it's \\ q", "", "{say \"a\" || 'b';}"}, {"2", "", "JN", "{say \"a\" || 'b';}"}};
			if (c.strict) {
				EXPECT_EQ(w.exit_status, 1) << w.out;
				EXPECT_NE(w.out.find("\nDB server Error (insert `" + too_long + "`)- Data too long for column 'Name' at row 1\n"),
				          std::string::npos) << w.out;
			} else {
				EXPECT_EQ(w.exit_status, 0) << w.out;
				EXPECT_NE(w.out.find("db/item_db.txt:3: server warning: Data truncated for column 'Name' at row 1\n"),
				          std::string::npos) << w.out;
				expected.push_back({"3", too_long.substr(0, 24), "", "{say \"a\" || 'b';}"});
			}
			EXPECT_EQ(stored, expected);

			EXPECT_EQ(d.exit_status, 0) << d.out;
			EXPECT_NE(d.out.find("passwords digested: 3\n"), std::string::npos) << d.out;
			EXPECT_EQ(query("SELECT account_id, user_pass FROM login ORDER BY account_id"),
			          (sql_rows{{"", md5_of("secret")}, {"a", md5_of("pw")}, {"b", md5_of("x\\'")}}));
		}
	}
}

} // namespace
