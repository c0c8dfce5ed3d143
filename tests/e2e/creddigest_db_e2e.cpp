// creddigest run as an operator runs it, against the private server: what it
// prints, its exit status and the exact bytes it leaves in the login table.
#include "creddigest_fixture.h"
#include "own_server.h"

#include <algorithm>
#include <signal.h>
#include <unistd.h>

namespace {

const std::string &head = creddigest_head;
const std::string &default_on = creddigest_default_on;
const std::string &tail = creddigest_tail;

class creddigest_test : public creddigest_fixture {
protected:
	std::string add_account(const std::string &userid, const std::string &pass_literal)
	{
		exec("INSERT INTO login (userid, user_pass) VALUES ('" + userid + "', " + pass_literal + ")");
		return *query("SELECT LAST_INSERT_ID()")[0][0];
	}
	// A login table on engine holding the rows of rows_sql (account_id,
	// user_pass), whose trigger refuses every account whose password is
	// 'refused' with "locked account". With misnames, the trigger also sets
	// the row variable to the last account it would not refuse, as a plan
	// that judges every row before it updates one leaves it.
	void make_refusing_login(const char *engine, const std::string &rows_sql, bool misnames = false)
	{
		exec("DROP TABLE IF EXISTS login");
		exec(std::string("CREATE TABLE login (account_id int unsigned NOT NULL PRIMARY KEY,"
		                 " user_pass varbinary(64) NULL) ENGINE=") + engine);
		exec("INSERT INTO login " + rows_sql);
		exec(std::string("CREATE TRIGGER refuse BEFORE UPDATE ON login FOR EACH ROW BEGIN ") +
		     (misnames ? "SET @creddigest_row = (SELECT MAX(account_id) FROM login WHERE user_pass IS NULL"
		                 " OR user_pass <> 'refused'); " : "") +
		     "IF OLD.user_pass = 'refused' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'locked account';"
		     " END IF; END");
	}

	// A run as a user the server allows `connections` connections at once,
	// with the extra settings.
	process_result run_as_user_of_connections(int connections, const std::string &extra)
	{
		const std::string user = "dig_" + database.substr(4, 12);
		exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
		exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'digest' WITH MAX_USER_CONNECTIONS " +
		     std::to_string(connections));
		exec("GRANT SELECT, UPDATE ON `" + database + "`.* TO '" + user + "'@'127.0.0.1'");
		write("conf/login_zavine.conf", settings("db_server_id: " + user + "\ndb_server_pw: digest\n" + extra));
		process_result r = run("creddigest");
		exec("DROP USER '" + user + "'@'127.0.0.1'");
		return r;
	}

	// The "set KEY : VALUE" lines a run prints for extra settings "KEY: VALUE".
	static std::string echo_of(const std::string &extra)
	{
		std::string echo;
		size_t at = 0;
		for (size_t nl; (nl = extra.find('\n', at)) != std::string::npos; at = nl + 1) {
			const std::string line = extra.substr(at, nl - at);
			const size_t colon = line.find(": ");
			echo += "set " + line.substr(0, colon) + " : " + line.substr(colon + 2) + "\n";
		}
		return echo;
	}
	// The digesting line of a run with extra settings that name db_connections.
	static std::string digesting_line(const std::string &extra)
	{
		const std::string key = "db_connections: ";
		return creddigest_on(std::stoi(extra.substr(extra.find(key) + key.size())));
	}
	// The output of a run with extra settings `from`, as a run with `to` prints
	// it (both naming db_connections).
	static std::string as_run_with(std::string out, const std::string &from, const std::string &to)
	{
		const std::string echo = echo_of(from);
		out.replace(out.find(echo), echo.size(), echo_of(to));
		const std::string on = digesting_line(from);
		return out.replace(out.find(on), on.size(), digesting_line(to));
	}

	// Accounts 1 to n, every 97th refused, every 89th with a NULL password,
	// every 83rd a digest already, the rest plain.
	void make_mixed_login(const char *engine, int n)
	{
		make_refusing_login(engine, "SELECT seq, CASE WHEN seq % 97 = 0 THEN 'refused' WHEN seq % 89 = 0 THEN NULL"
		                            " WHEN seq % 83 = 0 THEN MD5(seq) ELSE CONCAT('pw', seq) END FROM seq_1_to_" +
		                                std::to_string(n));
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
	EXPECT_EQ(r.out, settings_echo() + head + default_on + "passwords digested: 4\n" + tail);
	EXPECT_EQ(query("SELECT userid, user_pass FROM login ORDER BY account_id"),
	          (sql_rows{{"plain", md5_of("secret")},
	                    {"quoted", md5_of("it's \\ '")},
	                    {"empty", "d41d8cd98f00b204e9800998ecf8427e"},
	                    {"latin1", md5_of("\xe9lev\xe9")}}));
	EXPECT_EQ(md5_of("secret"), "5ebe2294ecd0e0f08eab7690d2a6ee69");
}

// --quiet: the same run without the settings' echo; the counts stay.
TEST_F(creddigest_test, QuietLeavesOutTheEchoAndKeepsTheCounts)
{
	load_schema("login.sql");
	add_account("plain", "'secret'");
	process_result r = run("creddigest", {"--quiet"});
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, head + default_on + "passwords digested: 1\n" + tail);
	r = run("creddigest", {"--plan", "--quiet"});
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(r.out.find("set "), std::string::npos) << r.out;
}

// The updates look their accounts up through an index that starts with
// account_id: the primary key here holds it second, and forced on the
// statements it would have them scan the whole table for every slice.
TEST_F(creddigest_test, TheUpdatesForceAnIndexThatStartsWithAccountId)
{
	own_server server({"--general-log=1", "--log-output=TABLE"});
	ASSERT_NO_FATAL_FAILURE(use_server(server.port()));
	write("conf/login_zavine.conf", settings());
	exec("CREATE TABLE login (account_id int unsigned NOT NULL, userid varchar(24) NOT NULL DEFAULT '',"
	     " user_pass varchar(32) NOT NULL DEFAULT '', PRIMARY KEY (userid, account_id), UNIQUE KEY by_id (account_id))"
	     " ENGINE=InnoDB");
	exec("INSERT INTO login (account_id, userid, user_pass) VALUES (1, 'a', 'p1'), (2, 'b', 'p2')");
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(query("SELECT COUNT(*) FROM `login` WHERE user_pass IN (MD5('p1'), MD5('p2'))"), (sql_rows{{"2"}}));
	EXPECT_EQ(query("SELECT LEFT(argument, 40) FROM mysql.general_log WHERE argument LIKE 'UPDATE `login`%'"),
	          (sql_rows{{"UPDATE `login` FORCE INDEX (`by_id`) SET"}}));
}

TEST_F(creddigest_test, ASettingsFileInUtf16IsRefusedNotReadAsEmpty)
{
	load_schema("login.sql");
	add_account("plain", "'secret'");
	std::string wide = "\xfe\xff";
	for (char c : settings())
		wide += std::string(1, '\0') + c;
	write("conf/login_zavine.conf", wide);
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, "conf/login_zavine.conf: the file is in UTF-16BE; save it as UTF-8 or ASCII to use it\n");
	EXPECT_EQ(query("SELECT user_pass FROM login"), (sql_rows{{"secret"}}));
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
	EXPECT_EQ(r.out, settings_echo() + head + default_on + "passwords already digested and left alone: 3\n"
	                     "passwords digested: 0\n" + tail);
	EXPECT_EQ(query("SELECT user_pass FROM login ORDER BY account_id"), once);
	EXPECT_EQ(once[0][0], md5_of("first"));
	EXPECT_EQ(once[2][0], "0123456789ABCDEF0123456789ABCDEF");
}

TEST_F(creddigest_test, NullValuesAreReportedAndLeftUnchanged)
{
	exec("CREATE TABLE login (account_id int NULL UNIQUE, user_pass varbinary(64) NULL)");
	exec("INSERT INTO login VALUES (1, 'one'), (NULL, 'orphan'), (3, NULL), (4, 'four')");
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, settings_echo() + head +
	                     "a row with a NULL account_id is left unchanged\n" + default_on +
	                     "account 3 has a NULL password and is left unchanged\n"
	                     "passwords digested: 2\n" + tail);
	EXPECT_EQ(query("SELECT account_id, user_pass FROM login ORDER BY user_pass IS NULL, account_id"),
	          (sql_rows{{std::nullopt, "orphan"}, {"1", md5_of("one")}, {"4", md5_of("four")}, {"3", std::nullopt}}));
}

// An id is shown escaped wherever a line repeats it: a line feed in it
// cannot forge a line, an escape sequence cannot reach the terminal, and a
// BIT id is readable.
TEST_F(creddigest_test, AccountIdsAreShownEscaped)
{
	exec("CREATE TABLE login (account_id varbinary(40) NOT NULL PRIMARY KEY, user_pass varbinary(64) NULL)");
	exec("INSERT INTO login VALUES ('7\\npasswords digested: 99', NULL), (X'1b5b324a', NULL), ('ok', 'x')");
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, settings_echo() + head + default_on +
	                     "account \\x1b[2J has a NULL password and is left unchanged\n"
	                     "account 7\\npasswords digested: 99 has a NULL password and is left unchanged\n"
	                     "passwords digested: 1\n" + tail);
	exec("DROP TABLE login");
	exec("CREATE TABLE login (account_id bit(8) NOT NULL PRIMARY KEY, user_pass varbinary(64) NULL)");
	exec("INSERT INTO login VALUES (b'1', NULL)");
	r = run("creddigest");
	// A BIT is named by its number, which is what the server reads back.
	EXPECT_EQ(r.out, settings_echo() + head + default_on + "account 1 has a NULL password and is left unchanged\n"
	                                          "passwords digested: 0\n" + tail);
}

// Slices stop at a byte budget as well as at db_batch_rows: 40 passwords of
// 1 MiB come in several slices, and every account is digested once, exactly.
TEST_F(creddigest_test, LargePasswordsAreReadInSlicesBoundedByBytes)
{
	exec("CREATE TABLE login (account_id int PRIMARY KEY, user_pass longblob)");
	exec("INSERT INTO login SELECT seq, REPEAT(CHAR(64 + seq % 26), 1048576) FROM seq_1_to_40");
	exec("INSERT INTO login VALUES (41, 'small')");
	for (const char *connections : {"1", "3"}) {
		SCOPED_TRACE(connections);
		exec("UPDATE login SET user_pass = IF(account_id = 41, 'small', REPEAT(CHAR(64 + account_id % 26), 1048576))");
		write("conf/login_zavine.conf", settings(std::string("db_connections: ") + connections + "\n"));
		process_result r = run("creddigest");
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.out, settings_echo() + "set db_connections : " + connections + "\n" + head +
		                     creddigest_on(std::stoi(connections)) + "passwords digested: 41\n" + tail);
		EXPECT_EQ(query("SELECT COUNT(*) FROM login WHERE user_pass = IF(account_id = 41, MD5('small'), "
		                "MD5(REPEAT(CHAR(64 + account_id % 26), 1048576)))"),
		          (sql_rows{{"41"}}));
	}
}

// In every character set a password column may have, the digest stored is
// what the server's own UPDATE ... MD5() stores from a client in utf8mb4,
// for values that client inserted; 32 digits already there are left alone.
TEST_F(creddigest_test, DigestsAsTheServerDoesInEveryCharacterSet)
{
	client_ptr text(mysql_init(nullptr), mysql_close);
	mysql_options(text.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
	ASSERT_NE(mysql_real_connect(text.get(), "127.0.0.1", "brindlex", "plumtide", database.c_str(), port, nullptr, 0),
	          nullptr);
	for (const char *charset : {"utf16", "utf16le", "ucs2", "utf32", "utf8mb4", "latin1"}) {
		SCOPED_TRACE(charset);
		for (const char *table : {"login", "oracle"}) {
			client_exec(text.get(), std::string("DROP TABLE IF EXISTS ") + table);
			client_exec(text.get(), std::string("CREATE TABLE ") + table +
			                            " (account_id int PRIMARY KEY, user_pass varchar(40) CHARACTER SET " + charset +
			                            ")");
			client_exec(text.get(), std::string("INSERT INTO ") + table +
			                            " VALUES (1, 'plain'), (2, 'caf\xc3\xa9'), (3, ''), "
			                            "(4, '0123456789abcdef0123456789abcdef')");
		}
		client_exec(text.get(), "UPDATE oracle SET user_pass = MD5(user_pass) WHERE account_id <> 4");
		process_result r = run("creddigest");
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.out, settings_echo() + head + default_on + "passwords already digested and left alone: 1\n"
		                                          "passwords digested: 3\n" + tail);
		EXPECT_EQ(query("SELECT HEX(user_pass) FROM login ORDER BY account_id"),
		          query("SELECT HEX(user_pass) FROM oracle ORDER BY account_id"));
	}
	exec("DROP TABLE login");
	exec("CREATE TABLE login (account_id varchar(8) CHARACTER SET utf16 PRIMARY KEY, user_pass varchar(40))");
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, settings_echo() + head + "`login`.`account_id` is in utf16, whose ids creddigest cannot send back "
	                                          "exactly; nothing was changed\n" + tail);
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
	EXPECT_EQ(r.out, settings_echo() + head + default_on + "DB server Error (MD5 Password)- locked account (account " + refused + ")\n"
	                     "DB server Error (MD5 Password)- locked account (account " + refused2 + ")\n"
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
	EXPECT_EQ(r.out, settings_echo() + head + default_on + "passwords digested: 0\n" + tail);
}

TEST_F(creddigest_test, IgnoresTheImporterOnlyKeys)
{
	load_schema("login.sql");
	add_account("a", "'pw'");
	write("conf/login_zavine.conf", settings("item_db_db: x\nimport: conf/absent.conf\n"));
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 0);
	// The import is said: what it would have set is otherwise silently the default.
	EXPECT_EQ(r.out, settings_echo() +
	                     "conf/login_zavine.conf:7: creddigest reads no imports, so import 'conf/absent.conf' sets "
	                     "nothing\n" +
	                     head + default_on + "passwords digested: 1\n" + tail);
	EXPECT_EQ(query("SELECT user_pass FROM login"), (sql_rows{{md5_of("pw")}}));
}

TEST_F(creddigest_test, ErrorsBeforeTheMigrationEndWithStatusOne)
{
	// The password meant is under a misspelt key: the wrong one is used, and the slip is named.
	write("conf/login_zavine.conf", settings("db_server_pw: wrong\ndb_sever_pw: plumtide\n"));
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, settings_echo() +
	                     "conf/login_zavine.conf:7: unknown key 'db_sever_pw' (did you mean db_server_pw?)\n"
	                     "Connect DB server....\n"
	                     "Access denied for user 'brindlex'@'127.0.0.1' (using password: YES)"
	                     " (server 127.0.0.1:" + std::to_string(port) + ", database " + database +
	                     ", user brindlex, password from conf/login_zavine.conf:6)\n");
	write("conf/login_zavine.conf", settings("db_server_logindb: " + std::string(65, 'd') + "\n"));
	r = run("creddigest");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, settings_echo() + "conf/login_zavine.conf:6: db_server_logindb is longer than 64 bytes\n");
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

// A table creddigest cannot digest exactly is refused before anything is
// written, with one line naming the column.
TEST_F(creddigest_test, TablesThatCannotHoldOrNameEveryDigestAreRefused)
{
	const std::string narrow = "`login`.`user_pass` is %s, which cannot hold a digest of 32 characters; nothing was changed\n";
	const std::string fractional =
		"`login`.`account_id` is %s, not a whole number, so it cannot name each account exactly; nothing was changed\n";
	const std::string shared = "`login`.`account_id` is not unique (no PRIMARY KEY or UNIQUE index of it alone),"
	                           " so it cannot name each account; nothing was changed\n";
	const struct {
		const char *columns;
		std::string line; // %s: the column's type; empty: digested
		const char *type;
	} cases[] = {
		{"account_id int PRIMARY KEY, user_pass varchar(31)", narrow, "varchar(31)"},
		{"account_id int PRIMARY KEY, user_pass varchar(32)", "", ""},
		{"account_id int PRIMARY KEY, user_pass char(32)", "", ""},
		{"account_id int PRIMARY KEY, user_pass binary(31)", narrow, "binary(31)"},
		{"account_id int PRIMARY KEY, user_pass bigint", narrow, "bigint(20)"},
		{"account_id int PRIMARY KEY, user_pass enum('1', '2', 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb')", narrow,
		 "enum('1','2','bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb')"},
		{"account_id float PRIMARY KEY, user_pass varchar(32)", fractional, "float"},
		{"account_id double PRIMARY KEY, user_pass varchar(32)", fractional, "double"},
		{"account_id decimal(8,2) PRIMARY KEY, user_pass varchar(32)", fractional, "decimal(8,2)"},
		{"account_id decimal(8,0) PRIMARY KEY, user_pass varchar(32)", "", ""},
		{"account_id int, user_pass varchar(32)", shared, ""},
		{"account_id int, user_pass varchar(32), KEY (account_id)", shared, ""},
		{"account_id int, user_pass varchar(32), UNIQUE (account_id, user_pass)", shared, ""},
		{"account_id int, user_pass varchar(32), UNIQUE (account_id)", "", ""},
		{"account_id varbinary(8) PRIMARY KEY, user_pass varchar(32)", "", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.columns);
		exec("DROP TABLE IF EXISTS login");
		exec(std::string("CREATE TABLE login (") + c.columns + ")");
		exec("INSERT INTO login (account_id, user_pass) VALUES (1, '1'), (2, '2')");
		sql_rows before = query("SELECT user_pass FROM login ORDER BY account_id");
		process_result r = run("creddigest");
		if (c.line.empty()) {
			EXPECT_EQ(r.exit_status, 0);
			EXPECT_EQ(r.out, settings_echo() + head + default_on + "passwords digested: 2\n" + tail);
			continue;
		}
		char line[512];
		snprintf(line, sizeof line, c.line.c_str(), c.type);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.out, settings_echo() + head + line + tail);
		EXPECT_EQ(query("SELECT user_pass FROM login ORDER BY account_id"), before);
	}
	// A view is named as one, not as a table without a unique index.
	exec("DROP TABLE IF EXISTS login");
	exec("CREATE TABLE accounts (account_id int PRIMARY KEY, user_pass varchar(32))");
	exec("INSERT INTO accounts VALUES (1, 'one')");
	exec("CREATE VIEW login AS SELECT account_id, user_pass FROM accounts");
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, settings_echo() + head +
	                     "`login` is a view, not a table: creddigest digests the passwords of a table; nothing was "
	                     "changed\n" + tail);
	EXPECT_EQ(query("SELECT user_pass FROM accounts"), (sql_rows{{"one"}}));
}

// Ids of BIT, UUID and INET types go back as values of their type, so every
// account is digested once whatever the slice; ENUM and SET, which sort by
// their list but compare as text, are refused by the plan and the run alike.
TEST_F(creddigest_test, KeysOfEveryTypeNameTheirAccountsOrAreRefused)
{
	const std::string refused = "`login`.`account_id` is %s, whose values the server does not read back from their"
	                            " text as the same values, so it cannot name each account; nothing was changed\n";
	const struct {
		const char *type;
		const char *id; // from seq, 1 to 40
		const char *shown; // the type as the refusal names it; null: digested
	} cases[] = {
		{"bit(16)", "seq * 1000", nullptr},
		{"bit(64)", "~seq", nullptr},
		{"uuid", "CONVERT(CONCAT('0000000', seq % 7, '-0000-0000-0000-', LPAD(seq, 12, '0')) USING ascii)", nullptr},
		{"inet6", "CONVERT(CONCAT('::', seq, ':', 41 - seq) USING ascii)", nullptr},
		{"inet4", "CONVERT(CONCAT(seq, '.0.0.', seq % 3) USING ascii)", nullptr},
		{"datetime(3)", "'2020-01-01' + INTERVAL seq * 1001 MICROSECOND", nullptr},
		{"enum('z', 'a', 'm')", "ELT(seq % 3 + 1, 'z', 'a', 'm')", "enum('z','a','m')"},
		{"set('z', 'a')", "ELT(seq % 3 + 1, 'z', 'a', 'z,a')", "set('z','a')"},
	};
	for (const auto &c : cases) {
		exec("DROP TABLE IF EXISTS login");
		exec(std::string("CREATE TABLE login (account_id ") + c.type +
		     " NOT NULL PRIMARY KEY, user_pass varbinary(64) NOT NULL, plain varbinary(64) NOT NULL)");
		exec(std::string("INSERT IGNORE INTO login SELECT ") + c.id + ", CONCAT('pw', seq), CONCAT('pw', seq)"
		     " FROM seq_1_to_40");
		const std::string n = *query("SELECT COUNT(*) FROM login")[0][0];
		for (const char *slice : {"1", "7", "1000"}) {
			SCOPED_TRACE(std::string(c.type) + ", slices of " + slice);
			exec("UPDATE login SET user_pass = plain");
			write("conf/login_zavine.conf", settings(std::string("db_batch_rows: ") + slice + "\n"));
			const std::string echo = settings_echo() + "set db_batch_rows : " + slice + "\n" + head;
			// The plan first: it is the run's verdict, which the run then keeps.
			process_result plan = run("creddigest", {"--plan"});
			child_process p = start("creddigest");
			process_result r = wait_process(p, 30000);
			if (c.shown == nullptr) {
				EXPECT_EQ(plan.exit_status, 0) << plan.out;
				EXPECT_NE(plan.out.find("accounts: " + n + ": " + n + " would be digested, 0 already"),
				          std::string::npos) << plan.out;
				EXPECT_NE(plan.out.find("plan: a run would digest " + n + " passwords\n"), std::string::npos)
					<< plan.out;
				EXPECT_EQ(r.exit_status, 0);
				EXPECT_EQ(r.out, echo + default_on + "passwords digested: " + n + "\n" + tail);
				EXPECT_EQ(query("SELECT COUNT(*) FROM login WHERE user_pass = MD5(plain)"), (sql_rows{{n}}));
				continue;
			}
			char line[512];
			snprintf(line, sizeof line, refused.c_str(), c.shown);
			EXPECT_EQ(r.exit_status, 1);
			EXPECT_EQ(r.out, echo + line + tail);
			EXPECT_EQ(query("SELECT COUNT(*) FROM login WHERE user_pass = plain"), (sql_rows{{n}}));
			EXPECT_EQ(plan.exit_status, 1);
			EXPECT_NE(plan.out.find(line), std::string::npos) << plan.out;
			EXPECT_NE(plan.out.find("plan: a run would change nothing\n"), std::string::npos) << plan.out;
		}
	}
}

// The longest names the server allows, and an address that is an IPv6
// literal (the IPv4 loopback mapped into IPv6, where the server listens).
TEST_F(creddigest_test, ConnectsWithTheLongestNamesTheServerAllows)
{
	const std::string user = database + std::string(80 - database.size(), 'u');
	const std::string password = std::string(254, 'p') + "!";
	const std::string db = database + std::string(64 - database.size(), 'd');
	exec("CREATE DATABASE `" + db + "`");
	exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" + password + "'");
	exec("GRANT ALL ON `" + db + "`.* TO '" + user + "'@'127.0.0.1'");
	exec("CREATE TABLE `" + db + "`.login (account_id int NOT NULL PRIMARY KEY, user_pass varbinary(64) NOT NULL)");
	exec("INSERT INTO `" + db + "`.login VALUES (1, 'pw')");
	const std::string host = "::ffff:127.0.0.1";
	write("conf/login_zavine.conf", "db_server_ip: " + host + "\ndb_server_port: " + std::to_string(port) +
	                                    "\ndb_server_id: " + user + "\ndb_server_pw: " + password +
	                                    "\ndb_server_logindb: " + db + "\n");
	process_result r = run("creddigest");
	const std::string echo = "set db_server_ip : " + host + "\nset db_server_port : " + std::to_string(port) +
	                         "\nset db_server_id : " + user + "\nset db_server_logindb : " + db + "\n";
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, echo + head + default_on + "passwords digested: 1\n" + tail);
	EXPECT_EQ(query("SELECT user_pass FROM `" + db + "`.login"), (sql_rows{{md5_of("pw")}}));
	// An IPv6 address is named in brackets, so the port stands apart.
	exec("DROP USER '" + user + "'@'127.0.0.1'");
	r = run("creddigest");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, echo + "Connect DB server....\nAccess denied for user '" + user +
	                     "'@'127.0.0.1' (using password: YES) (server [" + host + "]:" + std::to_string(port) +
	                     ", database " + db + ", user " + user + ", password from conf/login_zavine.conf:4)\n");
	exec("DROP DATABASE `" + db + "`");
}

TEST_F(creddigest_test, AnInterruptedMigrationSaysSoAndFails)
{
	load_schema("login.sql");
	add_account("a", "'pw'");
	client_ptr locker = client();
	client_exec(locker.get(), "LOCK TABLES login WRITE");
	child_process c = start("creddigest");
	ASSERT_TRUE(read_until(c, "connect success!\n", 10000)) << c.out;
	// The signal comes while the run is seen waiting for the lock.
	ASSERT_FALSE(poll_rows(run_sessions("STATE LIKE 'Waiting for table%lock'")).empty());
	kill(c.pid, SIGTERM);
	process_result r = wait_process(c, 10000);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, settings_echo() + head + "conversion interrupted before it finished (passwords digested: 0)\n");
	locker.reset();
	EXPECT_EQ(query("SELECT user_pass FROM login"), (sql_rows{{"pw"}}));
}

// Accounts 1 to 12: refused ones (a trigger) first, in the middle, last of a
// slice of three and last of all; quotes, backslashes, non-ASCII bytes, a
// NULL password and a digest. Every form and engine must end the same.
TEST_F(creddigest_test, BatchedAndPerAccountFormsEndTheSameOnBothEngines)
{
	const char *const passwords[] = {"'refused'", "'it''s'", "'back\\\\slash'", "UNHEX('E96C6576E9')",
	                                 "'refused'", "NULL", "'0123456789abcdef0123456789ABCDEF'", "'eight'",
	                                 "'refused'", "'\\'\\\\'", "'eleven'", "'refused'"};
	const sql_rows after = {{"refused"}, {md5_of("it's")}, {md5_of("back\\slash")}, {md5_of("\xe9lev\xe9")},
	                        {"refused"}, {std::nullopt}, {"0123456789abcdef0123456789ABCDEF"}, {md5_of("eight")},
	                        {"refused"}, {md5_of("'\\")}, {md5_of("eleven")}, {"refused"}};
	for (const char *engine : {"InnoDB", "MyISAM"}) {
		for (int batch : {1, 3, 1000}) {
			for (bool misnames : {false, true}) {
				SCOPED_TRACE(std::string(engine) + ", db_batch_rows " + std::to_string(batch) +
				             (misnames ? ", the variable naming another account" : ""));
				std::string values;
				for (int i = 0; i < 12; i++)
					values += std::string(i ? ", " : "VALUES ") + "(" + std::to_string(i + 1) + ", " + passwords[i] + ")";
				make_refusing_login(engine, values, misnames);
				write("conf/login_zavine.conf", settings("db_batch_rows: " + std::to_string(batch) + "\n"));
				process_result r = run("creddigest");
				EXPECT_EQ(r.exit_status, 1);
				auto refused = [](const char *id) {
					return std::string("DB server Error (MD5 Password)- locked account (account ") + id + ")\n";
				};
				EXPECT_EQ(r.out, settings_echo() + "set db_batch_rows : " + std::to_string(batch) + "\n" + head +
				                     default_on + refused("1") + refused("5") + "account 6 has a NULL password and is left unchanged\n" +
				                     refused("9") + refused("12") + "passwords already digested and left alone: 1\n"
				                     "passwords digested: 6\n" + tail);
				EXPECT_EQ(query("SELECT user_pass FROM login ORDER BY account_id"), after);
			}
		}
	}
}

// A password changed while the run waits on its row is digested as it is
// then, and one changed into a digest is left alone: never the old value's digest.
TEST_F(creddigest_test, APasswordChangedDuringTheRunIsNeverReplacedByAStaleDigest)
{
	load_schema("login.sql");
	std::string a = add_account("a", "'first'");
	std::string b = add_account("b", "'old'");
	std::string c = add_account("c", "'old too'");
	std::string d = add_account("d", "'last'");
	client_ptr other = client();
	client_exec(other.get(), "START TRANSACTION");
	client_exec(other.get(), "SELECT * FROM login WHERE account_id IN (" + b + "," + c + ") FOR UPDATE");
	child_process p = start("creddigest");
	ASSERT_TRUE(wait_for_update_of(b));
	client_exec(other.get(), "UPDATE login SET user_pass = 'new' WHERE account_id = " + b);
	client_exec(other.get(), "UPDATE login SET user_pass = '00112233445566778899aabbccddeeff' WHERE account_id = " + c);
	client_exec(other.get(), "COMMIT");
	process_result r = wait_process(p, 30000);
	other.reset();
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, settings_echo() + head + default_on + "passwords digested: 3\n" + tail);
	EXPECT_EQ(query("SELECT user_pass FROM login ORDER BY account_id"),
	          (sql_rows{{md5_of("first")}, {md5_of("new")}, {"00112233445566778899aabbccddeeff"}, {md5_of("last")}}));
}

// Every byte is digested and every byte of an id names its account: a NUL
// byte cuts neither.
TEST_F(creddigest_test, NulBytesCountInPasswordsAndIds)
{
	exec("CREATE TABLE login (account_id varbinary(8) NOT NULL PRIMARY KEY, user_pass varbinary(64) NOT NULL)");
	exec("INSERT INTO login VALUES ('a', X'00616263'), (X'610062', 'abc\\0'), ('o''b\\\\', X'61626300')");
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, settings_echo() + head + default_on + "passwords digested: 3\n" + tail);
	EXPECT_EQ(query("SELECT HEX(account_id), user_pass FROM login ORDER BY account_id"),
	          (sql_rows{{"61", md5_of(std::string("\0abc", 4))},
	                    {"610062", md5_of(std::string("abc\0", 4))},
	                    {"6F27625C", md5_of(std::string("abc\0", 4))}}));
	EXPECT_NE(md5_of(std::string("\0abc", 4)), md5_of(""));
}

// Slices of a text key go on from the last id in the column's own order,
// where '10' comes before '9': compared as numbers they would skip 'a' and
// come back to '10' for ever.
TEST_F(creddigest_test, SlicesOfTextIdsFollowTheColumnsOrder)
{
	for (const char *slice : {"1", "2", "1000"}) {
		SCOPED_TRACE(slice);
		exec("DROP TABLE IF EXISTS login");
		exec("CREATE TABLE login (account_id varchar(8) NOT NULL PRIMARY KEY, user_pass varbinary(64) NOT NULL)");
		exec("INSERT INTO login VALUES ('007', 'p1'), ('10', 'p2'), ('9', 'p3'), ('a', 'p4'), ('9x', 'p5')");
		write("conf/login_zavine.conf", settings(std::string("db_batch_rows: ") + slice + "\n"));
		child_process c = start("creddigest");
		process_result r = wait_process(c, 20000);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.out, settings_echo() + "set db_batch_rows : " + slice + "\n" + head + default_on + "passwords digested: 5\n" + tail);
		EXPECT_EQ(query("SELECT account_id, user_pass FROM login ORDER BY account_id"),
		          (sql_rows{{"007", md5_of("p1")}, {"10", md5_of("p2")}, {"9", md5_of("p3")}, {"9x", md5_of("p5")},
		                    {"a", md5_of("p4")}}));
	}
}

// Only answered statements count as digested; those in flight, on every
// connection, are said apart, since the server may have committed them.
TEST_F(creddigest_test, AnInterruptSaysHowManyWereDigestedAndHowManyAreInDoubt)
{
	const std::string passwords[] = {"one", "two", "three", "four", "five"};
	struct {
		const char *connections;
		std::vector<size_t> held; // accounts another client holds, by index
		std::vector<size_t> done; // accounts digested and answered when the signal comes
	} cases[] = {
		// One digesting connection: the accounts before the held one are done.
		{"1", {2}, {0, 1}},
		// Two: whichever takes c waits on it, the other digests d and waits on e.
		{"2", {2, 4}, {0, 1, 3}},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.connections);
		load_schema("login.sql");
		std::vector<std::string> ids;
		for (const std::string &pw : passwords)
			ids.push_back(add_account(pw, "'" + pw + "'"));
		write("conf/login_zavine.conf",
		      settings("db_batch_rows: 1\ndb_connections: " + std::string(t.connections) + "\n"));
		client_ptr other = client();
		client_exec(other.get(), "START TRANSACTION");
		for (size_t i : t.held)
			client_exec(other.get(), "SELECT * FROM login WHERE account_id = " + ids[i] + " FOR UPDATE");
		child_process p = start("creddigest");
		for (size_t i : t.held)
			ASSERT_TRUE(wait_for_update_of(ids[i]));
		kill(p.pid, SIGINT);
		process_result r = wait_process(p, 10000);
		other.reset();
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.out, settings_echo() + "set db_batch_rows : 1\nset db_connections : " + t.connections + "\n" +
		                     head + creddigest_on(std::stoi(t.connections)) +
		                     "conversion interrupted before it finished (passwords digested: " +
		                     std::to_string(t.done.size()) + "; up to " + std::to_string(t.held.size()) +
		                     creddigest_in_flight);
		// The updates in flight when the signal came are the server's to finish or drop.
		for (size_t i : t.held)
			ASSERT_TRUE(wait_for_update_of(ids[i], false));
		sql_rows after = query("SELECT user_pass FROM login ORDER BY account_id");
		for (size_t i = 0; i < after.size(); i++) {
			if (std::find(t.done.begin(), t.done.end(), i) != t.done.end())
				EXPECT_EQ(after[i][0], md5_of(passwords[i])) << i;
			else if (std::find(t.held.begin(), t.held.end(), i) != t.held.end())
				EXPECT_TRUE(after[i][0] == passwords[i] || after[i][0] == md5_of(passwords[i])) << *after[i][0];
			else
				EXPECT_EQ(after[i][0], passwords[i]) << i;
		}
		ASSERT_EQ(run("creddigest").exit_status, 0);
		after = query("SELECT user_pass FROM login ORDER BY account_id");
		for (size_t i = 0; i < after.size(); i++)
			EXPECT_EQ(after[i][0], md5_of(passwords[i])) << i;
		exec("DROP TABLE login");
	}
}

// The update's guard is the server's own reading of the digest rule: a
// value is left alone exactly when it is 32 hexadecimal digits, either case.
TEST_F(creddigest_test, TheServerLeavesAloneExactlyWhatTheRuleCallsADigest)
{
	const std::string hex = "0123456789abcdef0123456789abcdef";
	struct {
		std::string stored;
		bool left_alone;
	} cases[] = {
		{"", false},
		{hex.substr(0, 31), false},
		{hex, true},
		{hex + "0", false},
		{hex.substr(0, 31) + "g", false},
		{"0123456789ABCDEF0123456789ABCDEF", true},
		{hex.substr(0, 31) + " ", false},
		{std::string("0123456789abcdef\0" "123456789abcdef", 32), false},
	};
	exec("CREATE TABLE login (account_id int NOT NULL PRIMARY KEY, user_pass varbinary(64) NOT NULL)");
	int id = 0;
	for (const auto &c : cases)
		exec("INSERT INTO login VALUES (" + std::to_string(++id) + ", X'" + sql_hex(c.stored) + "')");
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 0);
	sql_rows after = query("SELECT user_pass FROM login ORDER BY account_id");
	ASSERT_EQ(after.size(), std::size(cases));
	for (size_t i = 0; i < after.size(); i++)
		EXPECT_EQ(*after[i][0], cases[i].left_alone ? cases[i].stored : md5_of(cases[i].stored)) << i;
	EXPECT_NE(r.out.find("passwords already digested and left alone: 2\npasswords digested: 6\n"),
	          std::string::npos) << r.out;
}

// A refused statement says which row it stopped at, so each refused account
// costs a few statements, where the per-account replay cost one an account
// of the slice. The output, the count and the table are the per-account form's.
TEST_F(creddigest_test, RefusedAccountsCostAFewStatementsEach)
{
	own_server server;
	ASSERT_NO_FATAL_FAILURE(use_server(server.port()));
	const int accounts = 1024;
	const int refused[] = {1, 300, 301, 1024};
	for (const char *engine : {"InnoDB", "MyISAM"}) {
		for (bool misnames : {false, true}) {
			SCOPED_TRACE(std::string(engine) + (misnames ? ", the variable naming another account" : ""));
			std::string refused_ids;
			for (int r : refused)
				refused_ids += (refused_ids.empty() ? "" : ",") + std::to_string(r);
			auto fill = [&] {
				make_refusing_login(engine, "SELECT seq, IF(seq IN (" + refused_ids + "), 'refused', CONCAT('pw', seq))"
				                            " FROM seq_1_to_" + std::to_string(accounts), misnames);
			};
			fill();
			write("conf/login_zavine.conf", settings("db_batch_rows: 1\n"));
			process_result lone = run("creddigest");
			sql_rows lone_rows = query("SELECT * FROM login ORDER BY account_id");
			fill();
			write("conf/login_zavine.conf", settings("db_batch_rows: 1024\n"));
			unsigned long long before = global_status("Com_update");
			process_result halved = run("creddigest");
			unsigned long long sent = global_status("Com_update") - before;
			EXPECT_EQ(lone.exit_status, 1);
			EXPECT_EQ(halved.exit_status, 1);
			EXPECT_NE(lone.out.find("passwords digested: 1020\n"), std::string::npos) << lone.out;
			std::string lone_out = lone.out;
			lone_out.replace(lone_out.find("db_batch_rows : 1\n"), 18, "db_batch_rows : 1024\n");
			EXPECT_EQ(halved.out, lone_out);
			EXPECT_EQ(query("SELECT * FROM login ORDER BY account_id"), lone_rows);
			// The refused statement, then for each refusal the accounts before it
			// again, itself alone, and the rest (the next refusal's statement).
			// Where the variable names an account that is not refused, the
			// statement is halved: a few statements for each of log2(1024) halvings.
			EXPECT_LE(sent, misnames ? 4u * 3u * 10u : 1u + 4u * 3u);
			EXPECT_GE(sent, 1u + 4u * 2u);
		}
	}
}

// Once refusals are met, a slice goes in several shorter statements, so a
// refusal undoes less work: their ranges cover the slice exactly, and the
// run ends as the one-account form does (lines, counts, table), on several
// connections as on one.
TEST_F(creddigest_test, ShorterStatementsAfterRefusalsEndAsOneAnAccount)
{
	own_server server;
	ASSERT_NO_FATAL_FAILURE(use_server(server.port()));
	for (const char *engine : {"InnoDB", "MyISAM"}) {
		SCOPED_TRACE(engine);
		auto fill = [&] { make_mixed_login(engine, 1500); };
		fill();
		const std::string one_an_account = "db_batch_rows: 1\ndb_connections: 1\n";
		write("conf/login_zavine.conf", settings(one_an_account));
		process_result lone = run("creddigest");
		sql_rows lone_rows = query("SELECT * FROM login ORDER BY account_id");
		EXPECT_NE(lone.out.find("passwords digested: 1451\n"), std::string::npos) << lone.out;
		for (const char *connections : {"1", "4"}) {
			SCOPED_TRACE(std::string(connections) + " connections");
			fill();
			const std::string more = std::string("db_batch_rows: 500\ndb_connections: ") + connections + "\n";
			write("conf/login_zavine.conf", settings(more));
			unsigned long long before = global_status("Com_update");
			process_result sliced = run("creddigest");
			unsigned long long sent = global_status("Com_update") - before;
			EXPECT_EQ(sliced.out, as_run_with(lone.out, one_an_account, more));
			EXPECT_EQ(sliced.exit_status, 1);
			EXPECT_EQ(query("SELECT * FROM login ORDER BY account_id"), lone_rows);
			// Three slices and three statements for each of the 15 refusals,
			// more once a slice starts after refusals (on one connection the
			// second does), and far fewer than one an account.
			EXPECT_GE(sent, 3u + 15u * 3u);
			if (std::string(connections) == "1") {
				EXPECT_GT(sent, 3u + 15u * 3u);
			}
			EXPECT_LT(sent, 300u);
		}
	}
}

// Slices digested on several connections at once end as on one: the same
// table, the same lines (refusals once each, NULL passwords, the counts),
// only in the order the slices finished; the connections are really open
// at once.
TEST_F(creddigest_test, SeveralConnectionsEndAsOne)
{
	own_server server;
	ASSERT_NO_FATAL_FAILURE(use_server(server.port()));
	auto sorted_lines = [](const std::string &out) {
		std::vector<std::string> lines;
		size_t at = 0;
		for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
			lines.push_back(out.substr(at, nl - at));
		std::sort(lines.begin(), lines.end());
		return lines;
	};
	for (const char *engine : {"InnoDB", "MyISAM"}) {
		SCOPED_TRACE(engine);
		auto fill = [&] { make_mixed_login(engine, 2000); };
		const std::string on_one = "db_batch_rows: 50\ndb_connections: 1\n";
		const std::string on_four = "db_batch_rows: 50\ndb_connections: 4\n";
		fill();
		write("conf/login_zavine.conf", settings(on_one));
		process_result one = run("creddigest");
		sql_rows one_rows = query("SELECT * FROM login ORDER BY account_id");
		fill();
		exec("FLUSH STATUS");
		write("conf/login_zavine.conf", settings(on_four));
		process_result four = run("creddigest");
		EXPECT_EQ(four.exit_status, one.exit_status);
		EXPECT_EQ(one.exit_status, 1);
		EXPECT_EQ(sorted_lines(four.out), sorted_lines(as_run_with(one.out, on_one, on_four)));
		EXPECT_NE(one.out.find("passwords digested: 1934\n"), std::string::npos) << one.out;
		EXPECT_EQ(query("SELECT * FROM login ORDER BY account_id"), one_rows);
		// The test's own, the reader and the four.
		EXPECT_GE(std::stoull(*query("SHOW GLOBAL STATUS LIKE 'Max_used_connections'")[0][1]), 6u);
	}
}

// Unset, db_connections is the run's to choose: several digesting
// connections where the session reads committed, one where the binary log
// takes statements (at REPEATABLE READ slices digested at once would wait
// for each other at their boundaries).
TEST_F(creddigest_test, TheDefaultDigestsOnSeveralConnectionsUnlessStatementsAreLogged)
{
	const struct {
		std::vector<std::string> options;
		unsigned long long used; // connections: the test's own, the reader and the digesting ones
	} cases[] = {
		{{}, 4},
		{{"--log-bin", "--binlog-format=STATEMENT"}, 3},
		{{"--log-bin", "--binlog-format=MIXED"}, 4},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.options.empty() ? "no binary log" : c.options[1]);
		own_server server(c.options);
		ASSERT_NO_FATAL_FAILURE(use_server(server.port()));
		load_schema("login.sql");
		exec("INSERT INTO login (account_id, userid, user_pass) SELECT seq, CONCAT('u', seq), CONCAT('pw', seq)"
		     " FROM seq_1_to_5000");
		write("conf/login_zavine.conf", settings("db_batch_rows: 100\n"));
		exec("FLUSH STATUS");
		process_result r = run("creddigest");
		EXPECT_EQ(r.exit_status, 0) << r.out;
		EXPECT_EQ(r.out, settings_echo() + "set db_batch_rows : 100\n" + head + creddigest_on((int)c.used - 2) +
		                     "passwords digested: 5000\n" + tail);
		EXPECT_EQ(std::stoull(*query("SHOW GLOBAL STATUS LIKE 'Max_used_connections'")[0][1]), c.used);
		EXPECT_EQ(query("SELECT COUNT(*) FROM login WHERE user_pass = MD5(CONCAT('pw', account_id))"),
		          (sql_rows{{"5000"}}));
	}
}

// The default count is a wish: a server that allows fewer connections gets
// fewer, said once, and the run digests on those.
TEST_F(creddigest_test, TheDefaultConnectionsAreAsManyAsTheServerAllows)
{
	load_schema("login.sql");
	exec("INSERT INTO login (account_id, userid, user_pass) SELECT seq, CONCAT('u', seq), 'pw' FROM seq_1_to_300");
	process_result r = run_as_user_of_connections(2, "db_batch_rows: 10\n");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_NE(r.out.find("max_user_connections"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\ncould not open connection 2 of db_connections: 2 (the default); digesting on 1\n"
	                     "passwords digested: 300\n"),
	          std::string::npos)
		<< r.out;
	EXPECT_EQ(query("SELECT COUNT(*) FROM login WHERE user_pass = MD5('pw')"), (sql_rows{{"300"}}));
}

// A connection beyond what the server allows is said, and nothing is digested.
TEST_F(creddigest_test, AConnectionTheServerRefusesEndsTheRunBeforeAnyDigest)
{
	load_schema("login.sql");
	add_account("a", "'pw'");
	process_result r = run_as_user_of_connections(2, "db_connections: 4\n");
	EXPECT_EQ(r.exit_status, 1) << r.out;
	EXPECT_NE(r.out.find("max_user_connections"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("could not open connection 2 of db_connections: 4; nothing was digested\npasswords digested: 0\n"),
	          std::string::npos)
		<< r.out;
	EXPECT_EQ(query("SELECT user_pass FROM login"), (sql_rows{{"pw"}}));
}

} // namespace
