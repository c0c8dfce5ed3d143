// wareloader when things go wrong around it: the server killed mid-import or
// restarted between runs, a user who may only read, a table locked by
// another client. Each run ends with a clear line and status 1, and the table
// holds exactly a prefix of the file's items, in file order, no gap.
#include "mariadb_fixture.h"
#include "own_server.h"

#include <algorithm>
#include <signal.h>
#include <unistd.h>


namespace {

std::string item(int id)
{
	return std::to_string(id) + ",Item" + std::to_string(id) + ",JN,3,10,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\r\n";
}

std::string items(int first, int n)
{
	std::string text;
	for (int i = first; i < first + n; i++)
		text += item(i);
	return text;
}

// Each row waits a millisecond on the server, so an import of a few thousand
// items lasts seconds and a fault lands in the middle of it.
const char SLOW_ROWS[] = "CREATE TRIGGER slow BEFORE INSERT ON item_db FOR EACH ROW SET @w = SLEEP(0.001)";

const int ITEMS = 8000;
const int BATCH = 100;
const std::string BATCH_SETTING = "db_batch_rows: " + std::to_string(BATCH) + "\n";

class wareloader_fault_test : public mariadb_test {
protected:
	void SetUp() override
	{
		mariadb_test::SetUp();
		write("conf/map_zavine.conf", settings(BATCH_SETTING));
	}

	// A server of the test's own, with the settings pointing at it.
	void use_own(const own_server &server)
	{
		ASSERT_NO_FATAL_FAILURE(use_server(server.port()));
		write("conf/map_zavine.conf", settings(BATCH_SETTING));
	}

	unsigned long long rows()
	{
		sql_rows r = query("SELECT COUNT(*) FROM item_db");
		return r.empty() ? 0 : std::stoull(*r[0][0]);
	}

	// Waits until the table holds at least n rows.
	bool wait_for_rows(unsigned long long n)
	{
		return wait_until([&] { return rows() >= n; });
	}

	// After a lost connection the run says which lines may or may not be
	// stored and how many before them are; the table must lie in between.
	// Item i is on line i here, so lines and counts compare directly.
	void expect_doubt_covers(const std::string &out, size_t kept)
	{
		const std::string lost = "\nthe connection was lost: the ";
		size_t at = out.rfind(lost);
		ASSERT_NE(at, std::string::npos) << out;
		std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
		int first = 0, last = 0;
		if (sscanf(line.c_str(), "the connection was lost: the item of db/item_db.txt line %d", &first) == 1)
			last = first;
		else
			ASSERT_EQ(sscanf(line.c_str(), "the connection was lost: the %*d items of db/item_db.txt lines %d to %d",
			                 &first, &last), 2) << line;
		std::string certain = " may or may not be stored; the " + std::to_string(first - 1) + " before " +
		                      (first == last ? "it" : "them") + " are stored (the last from db/item_db.txt line " +
		                      std::to_string(first - 1) + ")";
		EXPECT_NE(line.find(certain), std::string::npos) << line;
		EXPECT_GE(kept, (size_t)first - 1) << line;
		EXPECT_LE(kept, (size_t)last) << line;
	}

	// After an interrupt the run says how many items are stored and how many
	// sent last are in doubt; the table must lie in between.
	void expect_interrupt_covers(const std::string &out, size_t kept)
	{
		const std::string said = "conversion interrupted before it finished (items stored: ";
		size_t at = out.rfind(said);
		ASSERT_NE(at, std::string::npos) << out;
		ASSERT_EQ(out.back(), '\n');
		std::string line = out.substr(at, out.size() - at - 1);
		size_t stored = 0, in_doubt = 0;
		int used = 0;
		ASSERT_EQ(sscanf(line.c_str() + said.size(), "%zu%n", &stored, &used), 1) << line;
		std::string rest = line.substr(said.size() + (size_t)used);
		if (rest != ")") {
			ASSERT_EQ(sscanf(rest.c_str(), "; the last %zu sent may or may not be stored%n", &in_doubt, &used), 1)
				<< line;
			EXPECT_EQ(rest.substr((size_t)used), ")") << line;
		}
		EXPECT_GE(kept, stored) << line;
		EXPECT_LE(kept, stored + in_doubt) << line;
	}

	// The table holds items 1 to k of the file, each once, as written; returns k.
	size_t expect_prefix()
	{
		sql_rows r = query("SELECT ID, Name FROM item_db ORDER BY ID");
		for (size_t i = 0; i < r.size(); i++) {
			EXPECT_EQ(r[i][0], std::to_string(i + 1));
			EXPECT_EQ(r[i][1], "Item" + std::to_string(i + 1));
		}
		return r.size();
	}
};

TEST_F(wareloader_fault_test, ServerKilledMidImportLeavesAPrefix)
{
	own_server server;
	ASSERT_NO_FATAL_FAILURE(use_own(server));
	load_schema("item_db.sql");
	exec(SLOW_ROWS);
	write("db/item_db.txt", items(1, ITEMS));
	child_process c = start("wareloader");
	// Stopped while the server dies, so the run cannot finish first.
	ASSERT_TRUE(stop_once_reached(c, [&] { return rows(); }, 300));
	ASSERT_TRUE(server.kill_now());
	kill(c.pid, SIGCONT);
	process_result r = wait_process(c, 20000);
	EXPECT_EQ(r.exit_status, 1);
	const std::string lost = "\nDB server Error (insert `Item";
	size_t at = r.out.rfind(lost);
	ASSERT_NE(at, std::string::npos) << r.out;
	std::string line = r.out.substr(at + 1);
	EXPECT_TRUE(line.find("Lost connection") != std::string::npos ||
	            line.find("gone away") != std::string::npos) << line;
	EXPECT_EQ(r.out.find("read db/item_db.txt done"), std::string::npos);

	ASSERT_TRUE(server.restart());
	ASSERT_NO_FATAL_FAILURE(use_own(server));
	size_t kept = expect_prefix();
	// A reader sees a commit before its log is on disk, so the last batch
	// seen may die with the server; the run never said it was stored.
	EXPECT_GE(kept, 300u - BATCH);
	EXPECT_LT(kept, (size_t)ITEMS);
	// The batch under way may have been made durable before the server died
	// unanswered: the run says it is in doubt, and the table agrees.
	expect_doubt_covers(r.out, kept);
}

// The session killed by an administrator: the line the one-INSERT form
// prints, and a prefix. The server may finish the statement under way as it
// closes the session, so the run says that statement is in doubt, and the
// table holds what it says is certain and at most that statement more.
TEST_F(wareloader_fault_test, SessionKilledMidImportLeavesAPrefix)
{
	load_schema("item_db.sql");
	exec(SLOW_ROWS);
	write("db/item_db.txt", items(1, ITEMS));
	for (const char *batch : {"1", "100"}) {
		SCOPED_TRACE(batch);
		exec("TRUNCATE item_db");
		write("conf/map_zavine.conf", settings(std::string("db_batch_rows: ") + batch + "\n"));
		child_process c = start("wareloader");
		ASSERT_TRUE(wait_for_rows(300));
		sql_rows id = query(run_sessions());
		ASSERT_EQ(id.size(), 1u);
		exec("KILL CONNECTION " + *id[0][0]);
		process_result r = wait_process(c, 20000);
		EXPECT_EQ(r.exit_status, 1);
		size_t at = r.out.rfind("\nDB server Error (insert `Item");
		ASSERT_NE(at, std::string::npos) << r.out;
		std::string line = r.out.substr(at + 1);
		EXPECT_TRUE(line.find("Lost connection") != std::string::npos ||
		            line.find("Connection was killed") != std::string::npos) << line;
		size_t kept = expect_prefix();
		EXPECT_GE(kept, 300u);
		expect_doubt_covers(r.out, kept);
	}
}

TEST_F(wareloader_fault_test, ServerRestartedBetweenRuns)
{
	own_server server;
	ASSERT_NO_FATAL_FAILURE(use_own(server));
	load_schema("item_db.sql");
	write("db/item_db.txt", items(1, 500));
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0) << r.out;

	ASSERT_TRUE(server.kill_now());
	write("db/item_db.txt", items(501, 500));
	r = run("wareloader");
	EXPECT_EQ(r.exit_status, 1);
	// The client library's words depend on whether anything took the port
	// meanwhile; the line always names the server tried.
	EXPECT_NE(r.out.find("(server 127.0.0.1:" + std::to_string(port) + ", database " + database +
	                     ", user brindlex, password from conf/map_zavine.conf:4)\n"),
	          std::string::npos)
		<< r.out;
	EXPECT_EQ(r.out.find("connect success!"), std::string::npos) << r.out;

	ASSERT_TRUE(server.restart());
	ASSERT_NO_FATAL_FAILURE(use_own(server));
	r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_NE(r.out.find("read db/item_db.txt done (count=500)\n"), std::string::npos) << r.out;
	EXPECT_EQ(expect_prefix(), 1000u);
}

TEST_F(wareloader_fault_test, ReadOnlyUserStoresNothingAndSaysWhy)
{
	load_schema("item_db.sql");
	const std::string user = "ro_" + database.substr(4, 12);
	exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
	exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'readonly'");
	exec("GRANT SELECT ON `" + database + "`.* TO '" + user + "'@'127.0.0.1'");
	write("db/item_db.txt", items(1, 50));
	for (const char *batch : {"1", "100"}) {
		SCOPED_TRACE(batch);
		write("conf/map_zavine.conf",
		      settings(std::string("db_server_id: ") + user + "\ndb_server_pw: readonly\ndb_batch_rows: " + batch + "\n"));
		process_result r = run("wareloader");
		EXPECT_EQ(r.exit_status, 1);
		const std::string tail = "Converting....This may take a few minutes...\n\nDB server Error (insert `Item1`)- INSERT"
		                         " command denied to user '" + user + "'@'127.0.0.1' for table `" + database +
		                         "`.`item_db`\nno item before it is stored\n";
		ASSERT_GE(r.out.size(), tail.size());
		EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
		EXPECT_EQ(rows(), 0u);
	}
	exec("DROP USER '" + user + "'@'127.0.0.1'");
}

// A server kept from writes takes them from an account with every right,
// and what is written on a replica never reaches its primary: both programs
// refuse such a server, whatever the account may do, and change nothing.
TEST_F(wareloader_fault_test, AReadOnlyServerIsRefusedWhateverTheAccountMayDo)
{
	own_server server({"--read-only"});
	ASSERT_NO_FATAL_FAILURE(use_own(server));
	load_schema("item_db.sql");
	load_schema("login.sql");
	exec("INSERT INTO item_db (ID, Name) VALUES (1, 'Old1'); INSERT INTO login (userid, user_pass) VALUES ('a', 'pw')");
	ASSERT_EQ(query("SELECT @@read_only"), (sql_rows{{"1"}}));
	write("db/item_db.txt", items(1, 50));
	write("conf/login_zavine.conf", settings());
	const struct {
		const char *program;
		const char *mode;
		const char *what;
	} cases[] = {{"wareloader", "insert", "write items"}, {"wareloader", "replace", "write items"},
	             {"creddigest", "", "digest passwords"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.program) + " " + c.mode);
		if (*c.mode)
			write("conf/map_zavine.conf", settings(std::string("item_db_mode: ") + c.mode + "\n"));
		process_result r = run(c.program);
		EXPECT_EQ(r.exit_status, 1);
		const std::string tail = std::string("connect success!\n") +
		                         (std::string(c.program) == "wareloader" ? "Converting....This may take a few minutes...\n" : "") +
		                         "can't " + c.what + " on this server: read_only is ON; nothing was changed\n" +
		                         (std::string(c.program) == "creddigest" ? "close DB connect....\n" : "");
		ASSERT_GE(r.out.size(), tail.size()) << r.out;
		EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
	}
	EXPECT_EQ(query("SELECT ID, Name FROM item_db"), (sql_rows{{"1", "Old1"}}));
	EXPECT_EQ(query("SELECT user_pass FROM login"), (sql_rows{{"pw"}}));
	EXPECT_EQ(query("SHOW TABLES"), (sql_rows{{"item_db"}, {"login"}}));
}

// A lock taken by another client after part of the file is stored holds the
// next batch; SIGTERM ends the waiting run with what was stored before.
TEST_F(wareloader_fault_test, TableLockHoldsTheRunAndSigtermEndsItWithAPrefix)
{
	load_schema("item_db.sql");
	exec(SLOW_ROWS);
	write("db/item_db.txt", items(1, ITEMS));
	client_ptr locker = client();
	child_process c = start("wareloader");
	ASSERT_TRUE(wait_for_rows(200));
	client_exec(locker.get(), "LOCK TABLES item_db WRITE");
	const unsigned long long locked_at = std::stoull(*query_on(locker.get(), "SELECT COUNT(*) FROM item_db")[0][0]);
	// The signal comes while the run is seen waiting for the lock.
	ASSERT_FALSE(poll_rows(run_sessions("STATE LIKE 'Waiting for table%lock'")).empty());
	kill(c.pid, SIGTERM);
	process_result r = wait_process(c, 10000);
	EXPECT_EQ(r.exit_status, 1);
	client_exec(locker.get(), "UNLOCK TABLES");
	locker.reset();
	// The batch that waited for the lock may still be stored once it is
	// free, as it would have been had it been the one item of the old form:
	// the table is read once the server has ended the run's session.
	ASSERT_TRUE(poll_until_none(run_sessions()));
	size_t kept = expect_prefix();
	expect_interrupt_covers(r.out, kept);
	EXPECT_GE(kept, locked_at);
	EXPECT_LE(kept, locked_at + 100);
	EXPECT_LT(kept, (size_t)ITEMS);
}

TEST_F(wareloader_fault_test, SigtermMidImportLeavesAPrefix)
{
	load_schema("item_db.sql");
	exec(SLOW_ROWS);
	write("db/item_db.txt", items(1, ITEMS));
	child_process c = start("wareloader");
	ASSERT_TRUE(wait_for_rows(300));
	kill(c.pid, SIGTERM);
	process_result r = wait_process(c, 10000);
	EXPECT_EQ(r.exit_status, 1);
	const std::string head = settings_echo() + "set db_batch_rows : 100\nConnect DB server....\nconnect success!\n"
	                         "Converting....This may take a few minutes...\n";
	EXPECT_EQ(r.out.substr(0, head.size()), head);
	EXPECT_EQ(std::count(r.out.begin() + (long)head.size(), r.out.end(), '\n'), 1) << r.out;
	// The statement under way when the signal came may finish on the server,
	// which ends the session only after it.
	ASSERT_TRUE(poll_until_none(run_sessions()));
	size_t kept = expect_prefix();
	expect_interrupt_covers(r.out, kept);
	EXPECT_GE(kept, 300u);
	EXPECT_LT(kept, (size_t)ITEMS);
}

} // namespace
