// See mariadb_fixture.h. The fixture's own connection uses the binary
// character set and backslash escapes, like the programs, so that what it
// reads back is the stored bytes themselves.
#include "mariadb_fixture.h"

#include <cstdio>
#include <functional>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

int read_port()
{
	std::ifstream f(std::string(TEST_DB_DIR) + "/port");
	// A port file that cannot be opened leaves this 0, which SetUp() and use_server() both take to
	// mean that there is no server.
	int port = 0;
	f >> port;
	return port;
}

// A short name (tests add to it up to the programs' 64-character limit) that differs
// between the tests, which may run at the same time.
std::string database_name()
{
	const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
	size_t h = std::hash<std::string>{}(std::string(info->test_suite_name()) + "." + info->name());
	char name[32];
	// The prefix and 16 zero-padded digits make 20 characters, which leaves 44 of the 64 for what
	// tests add.
	snprintf(name, sizeof name, "e2e_%016zx", h);
	return name;
}

} // namespace

// Connects conn to the server on server_port, in a session that reads bytes
// back unconverted whatever the server's defaults, and opens this test's
// database there: made afresh when fresh, else kept if it exists.
void mariadb_test::open_database(int server_port, bool fresh)
{
	port = server_port;
	// Set before the connection is tried, so TearDown() frees the handle even when connecting
	// fails.
	conn = mysql_init(nullptr);
	mysql_options(conn, MYSQL_SET_CHARSET_NAME, "binary");
	ASSERT_NE(mysql_real_connect(conn, "127.0.0.1", "brindlex", "plumtide", nullptr, port, nullptr,
	                             CLIENT_MULTI_STATEMENTS),
	          nullptr)
		<< mysql_error(conn);
	exec("SET NAMES binary");
	// This replaces the server's whole sql_mode, so NO_BACKSLASH_ESCAPES cannot be on: the SQL
	// text 'It''em\\20' is stored as It'em\20.
	exec("SET SESSION sql_mode = 'STRICT_TRANS_TABLES', SESSION autocommit = 1");
	if (fresh)
		exec("DROP DATABASE IF EXISTS `" + database + "`");
	exec("CREATE DATABASE IF NOT EXISTS `" + database + "` DEFAULT CHARACTER SET latin1");
	exec("USE `" + database + "`");
}

int mariadb_test::first_server_port()
{
	return read_port();
}

void mariadb_test::SetUp()
{
	int first_port = first_server_port();
	// Stopping here leaves conn null and workdir empty. GoogleTest still calls TearDown(), which
	// therefore checks both.
	ASSERT_GT(first_port, 0) << "no private server: its port file is missing";
	database = database_name();
	workdir = make_temp_dir();
	open_database(first_port, true);
}

void mariadb_test::use_server(int server_port)
{
	ASSERT_GT(server_port, 0) << "the server did not start";
	// The shared server keeps no database of a test that moved away.
	if (port == read_port())
		mysql_query(conn, ("DROP DATABASE IF EXISTS `" + database + "`").c_str());
	// The drop above needs the old connection, so closing comes after it. Passing false then keeps
	// the database that a restarted server still holds.
	mysql_close(conn);
	open_database(server_port, false);
}

std::string sql_hex(const std::string &bytes)
{
	std::string hex;
	// The unsigned type matters: a negative char would be widened to FFFFFFE9 instead of E9. The
	// two-digit format keeps the leading zero, so a line feed gives 0A.
	for (unsigned char c : bytes) {
		char h[3];
		snprintf(h, sizeof h, "%02X", c);
		hex += h;
	}
	return hex;
}

void mariadb_test::TearDown()
{
	if (conn) {
		mysql_query(conn, ("DROP DATABASE IF EXISTS `" + database + "`").c_str());
		mysql_close(conn);
	}
	if (!workdir.empty())
		remove_tree(workdir);
}

void mariadb_test::exec(const std::string &sql)
{
	ASSERT_EQ(mysql_real_query(conn, sql.data(), sql.size()), 0) << mysql_error(conn) << "\n" << sql;
	// Drain every result of a multi-statement text.
	do {
		// The client library refuses the next command on a connection while a result is still
		// unread, so each one is stored and freed even though nobody looks at it.
		MYSQL_RES *r = mysql_store_result(conn);
		if (r)
			mysql_free_result(r);
	} while (mysql_next_result(conn) == 0);
}

unsigned long long mariadb_test::global_status(const std::string &name)
{
	sql_rows r = query("SHOW GLOBAL STATUS LIKE '" + name + "'");
	return r.empty() || !r[0][1] ? 0 : std::stoull(*r[0][1]);
}

sql_rows query_on(MYSQL *c, const std::string &sql)
{
	sql_rows rows;
	// EXPECT, as ASSERT cannot be used in a function that returns a value. After an error no
	// result is stored, so the caller gets no rows and the test is marked failed.
	EXPECT_EQ(mysql_real_query(c, sql.data(), sql.size()), 0) << mysql_error(c) << "\n" << sql;
	MYSQL_RES *r = mysql_store_result(c);
	if (!r)
		return rows;
	unsigned n = mysql_num_fields(r);
	while (MYSQL_ROW row = mysql_fetch_row(r)) {
		// The lengths hold for the current row only and let a value contain zero bytes. A null
		// pointer in row is SQL NULL, while an empty string has a pointer and length 0.
		unsigned long *len = mysql_fetch_lengths(r);
		std::vector<sql_value> values;
		for (unsigned i = 0; i < n; i++)
			values.emplace_back(row[i] ? sql_value(std::string(row[i], len[i])) : std::nullopt);
		rows.push_back(values);
	}
	mysql_free_result(r);
	return rows;
}

sql_rows mariadb_test::query(const std::string &sql)
{
	return query_on(conn, sql);
}

client_ptr mariadb_test::client(const std::string &user, const std::string &password)
{
	// Opened without CLIENT_MULTI_STATEMENTS, so client_exec() takes one statement at a time and
	// has one result at most to free.
	client_ptr c(mysql_init(nullptr), mysql_close);
	mysql_options(c.get(), MYSQL_SET_CHARSET_NAME, "binary");
	EXPECT_NE(mysql_real_connect(c.get(), "127.0.0.1", user.c_str(), password.c_str(), database.c_str(), port,
	                             nullptr, 0), nullptr) << mysql_error(c.get());
	return c;
}

void mariadb_test::client_exec(MYSQL *c, const std::string &sql)
{
	ASSERT_EQ(mysql_query(c, sql.c_str()), 0) << mysql_error(c) << "\n" << sql;
	if (MYSQL_RES *r = mysql_store_result(c))
		mysql_free_result(r);
}

sql_rows mariadb_test::poll_rows(const std::string &sql)
{
	sql_rows rows;
	wait_until([&] {
		rows = query(sql);
		return !rows.empty();
	});
	return rows;
}

bool mariadb_test::poll_until_none(const std::string &sql)
{
	// A failing query also ends the wait with true, since query() then returns no rows, but it has
	// marked the test failed.
	return wait_until([&] { return query(sql).empty(); });
}

std::string mariadb_test::run_sessions(const std::string &condition) const
{
	// Without the CONNECTION_ID() test the polling query would find itself and poll_until_none()
	// could not succeed. Sessions opened by client() do match. A condition containing OR needs its
	// own brackets, because AND binds tighter.
	return "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + database + "' AND ID <> CONNECTION_ID()" +
	       (condition.empty() ? "" : " AND " + condition);
}

void mariadb_test::load_schema(const std::string &file)
{
	std::ifstream f(std::string(SOURCE_DIR) + "/sql/" + file);
	std::stringstream text;
	text << f.rdbuf();
	// A missing file also reads as empty text, so this catches a wrong name.
	ASSERT_FALSE(text.str().empty()) << file;
	exec(text.str());
}

std::string mariadb_test::settings(const std::string &extra) const
{
	return settings_via(port, extra);
}

std::string mariadb_test::settings_via(int via_port, const std::string &extra) const
{
	// The extra text goes last, where tests repeat db_server_id and db_server_pw to run as another
	// account.
	return "db_server_ip: 127.0.0.1\ndb_server_port: " + std::to_string(via_port) +
	       "\ndb_server_id: brindlex\ndb_server_pw: plumtide\ndb_server_logindb: " + database +
	       "\n" + extra;
}

std::string mariadb_test::settings_echo() const
{
	// The password is in settings() but has no line here.
	return "set db_server_ip : 127.0.0.1\nset db_server_port : " + std::to_string(port) +
	       "\nset db_server_id : brindlex\nset db_server_logindb : " + database + "\n";
}

child_process mariadb_test::start(const std::string &program, const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {std::string(BUILD_DIR) + "/" + program};
	argv.insert(argv.end(), args.begin(), args.end());
	// Returns while the program still runs, so the caller has to pass the result to
	// wait_process(), as run() does.
	return spawn_process(argv, workdir);
}

process_result mariadb_test::run(const std::string &program, const std::vector<std::string> &args)
{
	child_process c = start(program, args);
	return wait_process(c);
}

void mariadb_test::write(const std::string &relative_path, const std::string &bytes)
{
	write_file(workdir + "/" + relative_path, bytes);
}
