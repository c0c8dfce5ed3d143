// The end-to-end fixture for the converters: a database of its own on the
// private MariaDB server that the test run started, a scratch working
// directory laid out as an operator's (conf/, db/), and helpers to run the
// programs there and read back exactly the bytes the server holds.
#pragma once

#include <mysql.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

using sql_value = std::optional<std::string>; // nullopt is SQL NULL
using client_ptr = std::unique_ptr<MYSQL, void (*)(MYSQL *)>; // closed when it goes
using sql_rows = std::vector<std::vector<sql_value>>;

// bytes in hexadecimal digits, for X'...' or UNHEX('...') literals.
std::string sql_hex(const std::string &bytes);

// The rows of a query on connection c, each value exactly as the server
// returned its bytes; fails the test on error.
sql_rows query_on(MYSQL *c, const std::string &sql);

class mariadb_test : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;
	// The server the test's database is made on: the shared private server,
	// unless a fixture has servers of its own.
	virtual int first_server_port();

	// Runs statements on the test's own connection; fails the test on error.
	void exec(const std::string &sql);
	// The rows of a query, each value exactly as the server returned its bytes.
	sql_rows query(const std::string &sql);
	// The rows of a query once it has some, asked again by wait_until for up
	// to WAIT_DEADLINE_MS (none when it never has): a statement of a run seen
	// on the server.
	sql_rows poll_rows(const std::string &sql);
	// Asks again by wait_until until the query has no row; false when it
	// still has some after WAIT_DEADLINE_MS: a session seen to end.
	bool poll_until_none(const std::string &sql);
	// The query of the ids of the sessions in this test's database but the
	// asking one's (a run's sessions), with condition (SQL, may be empty)
	// added: run_sessions("STATE LIKE 'Waiting for%'").
	std::string run_sessions(const std::string &condition = "") const;
	// Another client of the test's database, as a second operator would be
	// (a lock holder, a writer), closed when the pointer goes.
	client_ptr client(const std::string &user = "brindlex", const std::string &password = "plumtide");
	// Runs sql on client c, its result discarded; fails the test on error.
	void client_exec(MYSQL *c, const std::string &sql);
	// A counter of SHOW GLOBAL STATUS on the test's server (0 when absent).
	unsigned long long global_status(const std::string &name);
	// Loads a file of statements from the source tree's sql/ folder.
	void load_schema(const std::string &file);
	// Moves the test to another server on 127.0.0.1 (an own_server): a new
	// connection there and this test's database made on it, or kept when it
	// is there already (a restarted server); the shared server's is dropped.
	void use_server(int server_port);

	// Settings text naming this test's database, one "key: value" a line.
	std::string settings(const std::string &extra = "") const;
	// The same settings pointed at another port (a proxy, another server).
	std::string settings_via(int via_port, const std::string &extra = "") const;
	// The "set ..." lines the programs print for settings().
	std::string settings_echo() const;
	// Runs a built program (wareloader, creddigest) in the working directory.
	process_result run(const std::string &program, const std::vector<std::string> &args = {});
	child_process start(const std::string &program, const std::vector<std::string> &args = {});
	void write(const std::string &relative_path, const std::string &bytes);

	MYSQL *conn = nullptr;
	std::string database; // this test's database
	std::string workdir;  // the program's working directory
	int port = 0;

private:
	void open_database(int server_port, bool fresh);
};
