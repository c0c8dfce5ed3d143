// wareloader on a live server: another run on the same table at the same
// time, another client holding a lock that keeps every write waiting. Runs
// never touch each other's tables, and an interrupt ends a run at once with a
// line that says what it leaves.
#include "creddigest_fixture.h"
#include "own_server.h"
#include "replace_tables.h"
#include "tcp_proxy.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace {

std::string item(int id, const std::string &name = "")
{
	return std::to_string(id) + "," + (name.empty() ? "Item" + std::to_string(id) : name) +
	       ",JN,3,10,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\r\n";
}

std::string items(int first, int n)
{
	std::string text;
	for (int i = first; i < first + n; i++)
		text += item(i);
	return text;
}

const std::string banner = "Connect DB server....\nconnect success!\nConverting....This may take a few minutes...\n";

// A replace run that sends an item a statement, so its bytes up to the swap
// are the same run after run.
const char SWAP_SETTINGS[] = "item_db_mode: replace\ndb_batch_rows: 1\n";

// The run lock's name as the server makes it: the database and the table.
const char LOCK_NAME[] = "CONCAT('wareloader:', MD5(CONCAT(DATABASE(), '.', 'item_db')))";

class wareloader_live_test : public creddigest_fixture {
protected:
	void SetUp() override
	{
		creddigest_fixture::SetUp();
		load_schema("item_db.sql");
		exec("INSERT INTO item_db (ID, Name) VALUES (1, 'Old1'), (50, 'Old50')");
		old_rows = names();
	}
	void use_settings(const std::string &extra)
	{
		write("conf/map_zavine.conf", settings(extra));
	}
	std::string echo(const std::string &extra_lines) { return settings_echo() + extra_lines; }
	sql_rows names() { return query("SELECT ID, Name FROM item_db ORDER BY ID"); }
	sql_rows tables() { return mask_run_tokens(query("SHOW TABLES")); }
	// Rows of the new table a replace run fills, or 0 while there is none.
	unsigned long long new_rows() { return run_table_rows(conn); }
	// Rows of the table, or 0 while it is not there.
	unsigned long long count(const std::string &table)
	{
		if (mysql_query(conn, ("SELECT COUNT(*) FROM " + table).c_str()) != 0)
			return 0;
		MYSQL_RES *res = mysql_store_result(conn);
		MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
		unsigned long long n = row && row[0] ? std::stoull(row[0]) : 0;
		if (res)
			mysql_free_result(res);
		return n;
	}
	// Waits until a session of the test's database other than the test's own
	// waits on a lock (state "Waiting for ...").
	bool wait_for_lock_wait()
	{
		return !poll_rows(run_sessions("STATE LIKE 'Waiting for%'")).empty();
	}
	sql_rows old_rows;

	// Moves the test to server and starts a replace run whose swap waits on
	// holder's read lock (holder is then a client of server).
	void start_swap_held(own_server &server, client_ptr &holder, child_process *p)
	{
		ASSERT_NO_FATAL_FAILURE(use_server(server.port()));
		load_schema("item_db.sql");
		write("db/item_db.txt", items(2, 5));
		use_settings(SWAP_SETTINGS);
		holder = client();
		client_exec(holder.get(), "LOCK TABLES item_db READ");
		*p = start("wareloader");
		ASSERT_TRUE(wait_for_lock_wait());
	}

	// A replace run of five items through a proxy, its swap held by another
	// client's read lock until the proxy cuts the connection (the server's
	// side left open when strand); the lock is let go once the run and the
	// proxy are done. *before_answer gets the bytes the server had sent
	// until the cut.
	void run_cut_while_swap_waits(bool strand, process_result *r, size_t *before_answer)
	{
		write("db/item_db.txt", items(2, 5));
		client_ptr holder = client();
		client_exec(holder.get(), "LOCK TABLES item_db READ");
		{
			tcp_proxy proxy(port);
			ASSERT_GT(proxy.port(), 0);
			if (strand)
				proxy.strand_server_sides();
			write("conf/map_zavine.conf", settings_via(proxy.port(), SWAP_SETTINGS));
			child_process p = start("wareloader");
			ASSERT_TRUE(wait_for_lock_wait());
			*before_answer = proxy.server_bytes();
			proxy.cut();
			*r = wait_process(p, 30000);
		}
		client_exec(holder.get(), "UNLOCK TABLES");
	}
	// The same run through a proxy that cuts once cut_after bytes have come
	// from the server; *server_bytes gets the bytes it passed in all.
	void run_cut_after(size_t cut_after, bool strand, process_result *r, size_t *server_bytes = nullptr)
	{
		tcp_proxy proxy(port, cut_after);
		ASSERT_GT(proxy.port(), 0);
		if (strand)
			proxy.strand_server_sides();
		write("conf/map_zavine.conf", settings_via(proxy.port(), SWAP_SETTINGS));
		*r = run("wareloader");
		if (server_bytes)
			*server_bytes = proxy.server_bytes();
	}

	// What a wareloader run beside another writing client came to.
	struct beside_writer {
		process_result run;
		int written_while_running; // the writer's rows before the run ended
		int written;               // all the writer's rows
		std::string refused;       // the writer's first error, if it met one
	};
	// Runs wareloader while another client sends insert_sql(i) for i = 0, 1, ...
	// until the run ends or an INSERT fails.
	beside_writer run_beside_writer(const std::function<std::string(int)> &insert_sql)
	{
		client_ptr writer = client();
		std::atomic<bool> done{false};
		std::atomic<int> written{0};
		beside_writer out;
		std::thread other([&] {
			for (int i = 0; !done && i < 30000; i++) {
				if (mysql_query(writer.get(), insert_sql(i).c_str()) != 0) {
					out.refused = mysql_error(writer.get());
					break;
				}
				written++;
			}
		});
		out.run = run("wareloader");
		out.written_while_running = written;
		done = true;
		other.join();
		out.written = written;
		return out;
	}
};

// The test holds the lock a run would take, as a run still at work would:
// another run, in any mode, refuses after a short wait, and changes nothing;
// a run that waits while the lock is let go goes on.
TEST_F(wareloader_live_test, ARunRefusesWhileAnotherHoldsTheTable)
{
	sql_rows got = query(std::string("SELECT GET_LOCK(") + LOCK_NAME + ", 0), CONNECTION_ID()");
	ASSERT_EQ(got[0][0], "1");
	const std::string me = *got[0][1];
	write("db/item_db.txt", items(2, 10));
	const struct {
		const char *mode;
		const char *what;
	} cases[] = {{"replace", "replace"}, {"sync", "sync"}, {"insert", "import into"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode);
		use_settings(std::string("item_db_mode: ") + c.mode + "\n");
		process_result r = run("wareloader");
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.out, echo("set item_db_mode : " + std::string(c.mode) + "\n" + banner + "can't " + c.what + " `item_db`: another run is at work on it (server connection " +
		                      me + "); nothing was changed\n"));
		EXPECT_EQ(names(), old_rows);
		EXPECT_EQ(tables(), (sql_rows{{"item_db"}}));
	}
	// A run that finds the lock held waits for it: let go while the run
	// waits, the run takes it and ends whole.
	child_process waiting = start("wareloader");
	EXPECT_FALSE(poll_rows(run_sessions("INFO LIKE 'SELECT GET_LOCK(%'")).empty()) << "no run waited for the lock";
	exec(std::string("DO RELEASE_LOCK(") + LOCK_NAME + ")");
	process_result r = wait_process(waiting);
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(count("item_db"), 12u);
}

// Two replace runs started together, as a double start or a cron job: the
// second waits for the first or refuses; it never drops the first's new
// table, and whatever each says is true.
TEST_F(wareloader_live_test, OverlappingReplaceRunsNeverTouchEachOthersTables)
{
	write("db/item_db.txt", items(1, 4000));
	use_settings("item_db_mode: replace\ndb_batch_rows: 1\n");
	child_process first = start("wareloader");
	ASSERT_TRUE(wait_until([&] { return new_rows() > 100; }));
	process_result second = run("wareloader");
	process_result one = wait_process(first, 120000);
	EXPECT_EQ(one.exit_status, 0) << one.out;
	EXPECT_NE(one.out.find("read db/item_db.txt done (count=4000)\n"), std::string::npos) << one.out;
	if (second.exit_status != 0) {
		EXPECT_NE(second.out.find("can't replace `item_db`: another run is at work on it (server connection "),
		          std::string::npos) << second.out;
		EXPECT_EQ(second.out.find("was not replaced"), std::string::npos) << second.out;
	}
	EXPECT_EQ(query("SELECT MIN(ID), MAX(ID), COUNT(*) FROM item_db"), (sql_rows{{"1", "4000", "4000"}}));
	EXPECT_EQ(tables(), (sql_rows{{"item_db"}}));
}

// Where the server folds table names, `ITEM_DB` is `item_db`: a run on one
// name, paused mid-import, keeps a run on the other out, and ends whole.
TEST_F(wareloader_live_test, RunsOnOneTableUnderTwoCasesExcludeEachOther)
{
	own_server server({"--lower-case-table-names=1"});
	ASSERT_NO_FATAL_FAILURE(use_server(server.port()));
	load_schema("item_db.sql");
	write("db/item_db.txt", items(1, 3000));
	use_settings("item_db_mode: replace\ndb_batch_rows: 100\n");
	child_process first = start("wareloader");
	ASSERT_TRUE(pause_once_filled(first, conn, 500));
	use_settings("item_db_mode: replace\ndb_batch_rows: 100\nitem_db_db: ITEM_DB\n");
	process_result one = resume_after_kept_out(first, run("wareloader"), "`ITEM_DB`");
	EXPECT_NE(one.out.find("read db/item_db.txt done (count=3000)\n"), std::string::npos) << one.out;
	EXPECT_EQ(query("SELECT MIN(ID), MAX(ID), COUNT(*) FROM item_db"), (sql_rows{{"1", "3000", "3000"}}));
	EXPECT_EQ(tables(), (sql_rows{{"item_db"}}));
	// The table is probed under either name: a trigger named under one is seen under the other.
	exec("CREATE TRIGGER keep BEFORE INSERT ON item_db FOR EACH ROW SET NEW.Name = NEW.Name");
	process_result third = run("wareloader");
	EXPECT_EQ(third.exit_status, 1);
	EXPECT_NE(third.out.find("can't replace `ITEM_DB`: it has triggers"), std::string::npos) << third.out;
	exec("DROP TRIGGER keep");
	third = run("wareloader");
	EXPECT_EQ(third.exit_status, 0) << third.out;
	EXPECT_EQ(tables(), (sql_rows{{"item_db"}}));
}

// Rows taken from the new table behind the run's back (by hand, or by a
// run that no lock kept out): the count the run kept refuses the swap.
TEST_F(wareloader_live_test, ANewTableThatLacksAnItemIsNeverSwappedIn)
{
	write("db/item_db.txt", items(1, 3000));
	use_settings("item_db_mode: replace\ndb_batch_rows: 100\n");
	child_process p = start("wareloader");
	ASSERT_TRUE(pause_once_filled(p, conn, 500));
	exec("DELETE FROM " + run_table(conn) + " WHERE ID = 1");
	kill(p.pid, SIGCONT);
	process_result r = wait_process(p, 120000);
	EXPECT_EQ(r.exit_status, 1);
	const std::string tail = "read db/item_db.txt done (count=3000)\ncan't swap the new items into `item_db`:"
	                         " `item_db__wareloader_new_RUN` holds 2999 rows, not the 3000 items this run stored\n"
	                         "`item_db` was not replaced and is as it was\n";
	EXPECT_TRUE(output_ends_with(r, tail));
	EXPECT_EQ(names(), old_rows);
	EXPECT_EQ(tables(), (sql_rows{{"item_db"}}));
}

// Another client changes the item table's definition while a replace run
// fills its new table: just before the swap the run finds the change, which
// the swap would undo, and refuses; the table, the change and any table that
// refers to it stay as they were.
TEST_F(wareloader_live_test, ADefinitionChangedDuringTheRunIsNeverSwappedAway)
{
	const std::string refused = "can't swap the new items into `item_db`: ";
	const std::string changed = "its definition changed during the run, and the new table has the one before";
	const struct {
		const char *change, *undo;
		std::string why;
	} cases[] = {
		{"CREATE TRIGGER keep BEFORE UPDATE ON item_db FOR EACH ROW SET NEW.Name = NEW.Name", "DROP TRIGGER keep",
		 "it has triggers, which a replaced table would lose since the run began"},
		{"ALTER TABLE item_db ADD COLUMN extra int", "ALTER TABLE item_db DROP COLUMN extra", changed},
		{"ALTER TABLE item_db ADD INDEX by_name (Name)", "ALTER TABLE item_db DROP INDEX by_name", changed},
		{"ALTER TABLE item_db COMMENT 'kept'", "ALTER TABLE item_db COMMENT ''", changed},
		{"CREATE TABLE child (id smallint unsigned, FOREIGN KEY (id) REFERENCES item_db (ID)) ENGINE=InnoDB",
		 "DROP TABLE child",
		 "a foreign key of another table refers to it, and would go on referring to the old table since the run began"},
	};
	write("db/item_db.txt", items(1, 15000));
	use_settings("item_db_mode: replace\ndb_batch_rows: 100\n");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.change);
		child_process p = start("wareloader");
		ASSERT_TRUE(pause_once_filled(p, conn, 500));
		exec(c.change);
		const sql_rows changed_table = query("SHOW CREATE TABLE item_db");
		// The tables as they are, but for the run's new table.
		const sql_rows tables_changed =
			query("SHOW TABLES WHERE Tables_in_" + database + " NOT LIKE 'item\\_db\\_\\_wareloader%'");
		kill(p.pid, SIGCONT);
		process_result r = wait_process(p, 120000);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_TRUE(output_ends_with(r, "read db/item_db.txt done (count=15000)\n" + refused + c.why +
		                                    "\n`item_db` was not replaced and is as it was\n"));
		EXPECT_EQ(names(), old_rows);
		EXPECT_EQ(query("SHOW CREATE TABLE item_db"), changed_table);
		EXPECT_EQ(tables(), tables_changed);
		if (std::string(c.change).find("child") != std::string::npos) {
			EXPECT_NE(query("SHOW CREATE TABLE child")[0][1]->find("REFERENCES `item_db`"), std::string::npos);
		}
		exec(c.undo);
	}
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(count("item_db"), 15000u);
}

// What moves without a change of definition is not one: an AUTO_INCREMENT
// counter (the old table's far past the new one's), and a table name the
// server shows folded.
TEST_F(wareloader_live_test, ACounterThatMovedIsNoChangeOfDefinition)
{
	exec("ALTER TABLE item_db ADD seq int unsigned NOT NULL AUTO_INCREMENT UNIQUE, AUTO_INCREMENT = 5000");
	exec("INSERT INTO item_db (ID, Name) VALUES (7, 'Old7')");
	write("db/item_db.txt", items(1, 5));
	use_settings("item_db_mode: replace\n");
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(query("SELECT ID, Name FROM item_db ORDER BY ID"),
	          (sql_rows{{"1", "Item1"}, {"2", "Item2"}, {"3", "Item3"}, {"4", "Item4"}, {"5", "Item5"}}));
	EXPECT_EQ(tables(), (sql_rows{{"item_db"}}));
}

// A key in a database the account has no right on cannot be seen before
// the swap; it follows the old table through the RENAME, whose DROP the
// server then refuses: one RENAME swaps back, the key refers to the item
// table again, and the run fails, where it would have said the new items
// were in place and left every later run to fail.
TEST_F(wareloader_live_test, AKeyFromADatabaseOutOfSightIsSwappedBack)
{
	const std::string other = database + "_out";
	const std::string user = "load_" + database.substr(4, 12);
	exec("DROP DATABASE IF EXISTS `" + other + "`");
	exec("CREATE DATABASE `" + other + "`");
	exec("CREATE TABLE `" + other + "`.child (id smallint unsigned, FOREIGN KEY (id) REFERENCES `" + database +
	     "`.item_db (ID)) ENGINE=InnoDB");
	exec("INSERT INTO `" + other + "`.child VALUES (50)");
	exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
	exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'load'");
	exec("GRANT ALL ON `" + database + "`.* TO '" + user + "'@'127.0.0.1'");
	write("db/item_db.txt", items(1, 100));
	write("conf/map_zavine.conf",
	      settings("db_server_id: " + user + "\ndb_server_pw: load\nitem_db_mode: replace\n"));
	process_result r = run("wareloader");
	exec("DROP USER '" + user + "'@'127.0.0.1'");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_TRUE(output_ends_with(
		r, "can't replace `item_db`: a foreign key this run could not see refers to it, and followed the old table"
		   " through the swap (Cannot delete or update a parent row: a foreign key constraint fails)\n"
		   "the swap is undone: `item_db` holds the old items again and the key refers to it; `item_db` was not"
		   " replaced and is as it was\n"));
	EXPECT_EQ(names(), old_rows);
	EXPECT_EQ(tables(), (sql_rows{{"item_db"}}));
	EXPECT_NE(query("SHOW CREATE TABLE `" + other + "`.child")[0][1]->find("REFERENCES `" + database + "`.`item_db`"),
	          std::string::npos) << *query("SHOW CREATE TABLE `" + other + "`.child")[0][1];
	exec("DROP DATABASE `" + other + "`");
}

// A transaction that has read both tables, as a --single-transaction dump
// does, keeps the swap and then the new table's DROP waiting past
// lock_wait_timeout: both are refused, and the lines say so, the new table
// left for the next run, which drops it once the reader is done.
TEST_F(wareloader_live_test, ASwapAndADropTheServerRefuseAreSaid)
{
	own_server server({"--lock-wait-timeout=2"});
	ASSERT_NO_FATAL_FAILURE(use_server(server.port()));
	load_schema("item_db.sql");
	exec("INSERT INTO item_db (ID, Name) VALUES (1, 'Old1'), (50, 'Old50')");
	write("db/item_db.txt", items(1, 3000));
	use_settings("item_db_mode: replace\ndb_batch_rows: 100\n");
	child_process p = start("wareloader");
	ASSERT_TRUE(pause_once_filled(p, conn, 500));
	client_ptr reader = client();
	client_exec(reader.get(), "START TRANSACTION WITH CONSISTENT SNAPSHOT");
	client_exec(reader.get(), "SELECT COUNT(*) FROM item_db");
	client_exec(reader.get(), "SELECT COUNT(*) FROM " + run_table(conn));
	kill(p.pid, SIGCONT);
	process_result r = wait_process(p, 120000);
	EXPECT_EQ(r.exit_status, 1);
	const std::string timeout = "Lock wait timeout exceeded; try restarting transaction";
	const std::string tail = "can't swap the new items into `item_db`: " + timeout + "\n`item_db` was not replaced"
	                         " and is as it was; its new table `item_db__wareloader_new_RUN` is left for the next run"
	                         " to drop (" + timeout + ")\n";
	EXPECT_TRUE(output_ends_with(r, tail));
	EXPECT_EQ(names(), (sql_rows{{"1", "Old1"}, {"50", "Old50"}}));
	EXPECT_EQ(tables(), (sql_rows{{"item_db"}, {"item_db__wareloader_new_RUN"}}));
	client_exec(reader.get(), "COMMIT");
	reader.reset();
	// The next run drops a table only once its run's session is gone, and
	// the server may take a moment after the client left to end it.
	ASSERT_TRUE(poll_until_none(run_sessions()));
	write("db/item_db.txt", items(1, 5));
	r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(count("item_db"), 5u);
	EXPECT_EQ(tables(), (sql_rows{{"item_db"}}));
}

// Another client adds rows to a MyISAM table while a batch fails part-way.
// The rows the batch kept are still told from the other client's, so the
// table holds the file's items up to the rejected one, which is reported.
TEST_F(wareloader_live_test, AConcurrentWriterOnMyisamKeepsThePrefixExact)
{
	exec("ALTER TABLE item_db ENGINE=MyISAM");
	exec("DELETE FROM item_db");
	// Each row waits on the server, so batches last long enough to be written beside.
	exec("CREATE TRIGGER slow BEFORE INSERT ON item_db FOR EACH ROW SET @w = SLEEP(0.001)");
	const int dup_line = 1250;
	std::string text = items(1, dup_line - 1) + item(5, "Dup") + items(dup_line, 250);
	write("db/item_db.txt", text);
	use_settings("db_batch_rows: 100\n");
	beside_writer w = run_beside_writer(
		[](int i) { return "INSERT INTO item_db (ID, Name) VALUES (" + std::to_string(30000 + i) + ", 'Other')"; });
	process_result r = w.run;
	EXPECT_GT(w.written_while_running, 0);
	EXPECT_EQ(r.exit_status, 1) << r.out;
	EXPECT_NE(r.out.find("\nDB server Error (insert `Dup`)- Duplicate entry '5' for key 'PRIMARY'\n"), std::string::npos)
		<< r.out;
	sql_rows mine = query("SELECT ID, Name FROM item_db WHERE ID < 20000 ORDER BY ID");
	ASSERT_EQ(mine.size(), (size_t)dup_line - 1);
	for (int i = 0; i < dup_line - 1; i++)
		EXPECT_EQ(mine[i], (std::vector<sql_value>{std::to_string(i + 1), "Item" + std::to_string(i + 1)}));
	EXPECT_EQ(count("item_db WHERE ID >= 30000"), (unsigned long long)w.written);

	// Replace mode drops its new table after the failure, the lock released first.
	exec("DROP TRIGGER slow");
	use_settings("db_batch_rows: 100\nitem_db_mode: replace\n");
	r = run("wareloader");
	EXPECT_EQ(r.exit_status, 1) << r.out;
	EXPECT_NE(r.out.find("`item_db` was not replaced and is as it was\n"), std::string::npos) << r.out;
	EXPECT_EQ(tables(), (sql_rows{{"item_db"}}));
}

// Batches on a table numbered by AUTO_INCREMENT send their own numbers. A
// client inserting beside them is numbered by the server meanwhile and must
// never be handed a number a batch on its way is about to take: each of its
// INSERTs succeeds, every item is stored once, and no number is used twice.
TEST_F(wareloader_live_test, AConcurrentWriterOnAnAutoIncrementTableIsNeverRefused)
{
	exec("DROP TABLE item_db");
	load_schema("item_db.sql");
	exec("ALTER TABLE item_db DROP PRIMARY KEY, ADD seq int unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, ADD KEY (ID)");
	exec("CREATE TRIGGER slow BEFORE INSERT ON item_db FOR EACH ROW SET @w = SLEEP(0.0005)");
	const int n = 3000;
	write("db/item_db.txt", items(1, n));
	use_settings("db_batch_rows: 100\n");
	beside_writer w = run_beside_writer([](int) { return std::string("INSERT INTO item_db (ID, Name) VALUES (30000, 'Other')"); });
	process_result r = w.run;
	EXPECT_GT(w.written_while_running, 0);
	EXPECT_EQ(w.refused, "");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(count("item_db WHERE ID < 30000"), (unsigned long long)n);
	EXPECT_EQ(query("SELECT COUNT(DISTINCT ID) FROM item_db WHERE ID < 30000"), (sql_rows{{std::to_string(n)}}));
	EXPECT_EQ(count("item_db WHERE ID = 30000"), (unsigned long long)w.written);
}

// Quick batches keep their lock for the batches after them a while, never
// for the whole run: a writer waiting for the table gets in before the run
// ends, its rows among the run's in the order the table keeps them.
TEST_F(wareloader_live_test, AWriterGetsInDuringARunOfQuickBatches)
{
	const struct {
		const char *table;
		const char *alter;
		const char *order; // how to read the rows in the order they went in
	} cases[] = {
	    {"MyISAM", "ALTER TABLE item_db ENGINE=MyISAM, DROP PRIMARY KEY, ADD KEY (ID)", ""},
	    {"AUTO_INCREMENT",
	     "ALTER TABLE item_db DROP PRIMARY KEY, ADD seq int unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, ADD KEY (ID)",
	     " ORDER BY seq"},
	};
	// Some 60 batches of 1,000, a few times the time a lock is kept.
	const std::string every_id = items(1, 19999);
	write("db/item_db.txt", every_id + every_id + every_id);
	use_settings("");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.table);
		exec("DROP TABLE item_db");
		load_schema("item_db.sql");
		exec(c.alter);
		beside_writer w =
		    run_beside_writer([](int) { return std::string("INSERT INTO item_db (ID, Name) VALUES (0, 'Other')"); });
		EXPECT_EQ(w.run.exit_status, 0) << w.run.out;
		EXPECT_EQ(w.refused, "");
		sql_rows writers = query(std::string("SELECT Name = 'Other' FROM item_db") + c.order);
		ASSERT_EQ(writers.size(), 3 * 19999u + w.written);
		size_t first = writers.size(), last = 0, among = 0;
		for (size_t i = 0; i < writers.size(); i++)
			if (writers[i][0] == "0") {
				first = std::min(first, i);
				last = i;
			}
		for (size_t i = first; i < last; i++)
			among += writers[i][0] == "1";
		EXPECT_GT(among, 0u) << "the writer's rows came all before or all after the run's";
	}
}

// The connection lost while the RENAME of replace mode runs: the run
// reconnects once and says which table is in place. Another client's read
// lock holds the RENAME while the connection is cut, so it is not done;
// cutting the connection just after the server's answer to it, it is.
TEST_F(wareloader_live_test, ALostConnectionAtTheSwapSaysWhichTableIsInPlace)
{
	const std::string lost = "\nthe connection was lost during the swap into `item_db` (";
	size_t before_answer = 0;
	process_result r;
	ASSERT_NO_FATAL_FAILURE(run_cut_while_swap_waits(false, &r, &before_answer));
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_NE(r.out.find(lost), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("); reconnected: the swap was not done, and `item_db` was not replaced and is as it was\n"),
	          std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("can't swap"), std::string::npos) << r.out;
	EXPECT_EQ(names(), old_rows);
	EXPECT_EQ(tables(), (sql_rows{{"item_db"}}));
	size_t passed = 0;
	ASSERT_NO_FATAL_FAILURE(run_cut_after(before_answer + 1, false, &r, &passed));
	EXPECT_GT(passed, before_answer + 1); // cut there, then reconnected
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_NE(r.out.find(lost), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("); reconnected: the swap was done, and the new items are in `item_db`\n"
	                    "items stored: 5; lines skipped: 0; items stored not as written: 0\nclose DB connect....\n"),
	          std::string::npos) << r.out;
	EXPECT_EQ(names(), (sql_rows{{"2", "Item2"}, {"3", "Item3"}, {"4", "Item4"}, {"5", "Item5"}, {"6", "Item6"}}));
	EXPECT_EQ(tables(), (sql_rows{{"item_db"}}));
	// Cut in the answer to the DROP of the old table, after the RENAME's OK
	// packet (11 bytes): the server dropped it, and the run cannot know.
	write("db/item_db.txt", items(7, 5));
	ASSERT_NO_FATAL_FAILURE(run_cut_after(before_answer + 11 + 1, false, &r));
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_TRUE(output_ends_with(r, "read db/item_db.txt done (count=5)\nthe new items are in `item_db`; the old"
	                                " table `item_db__wareloader_old_RUN` may or may not be dropped (Lost"
	                                " connection to server during query); the next run drops what is left\n"
	                                "items stored: 5; lines skipped: 0; items stored not as written: 0\n"
	                                "close DB connect....\n"));
	EXPECT_EQ(count("item_db"), 5u);
	EXPECT_EQ(tables(), (sql_rows{{"item_db"}}));
}

// The connection lost at the swap behind a router that died on the client's
// side: the server's session lives on, unaware. Still in the RENAME, it is
// ended (KILL) before the tables are read, so it cannot swap later; idle
// after the RENAME, it still holds the run's lock, and a lock not taken
// again leaves the swap unknown rather than read from the tables.
TEST_F(wareloader_live_test, ASessionStrandedAtTheSwapIsEndedOrLeavesItUnknown)
{
	size_t before_answer = 0;
	process_result r;
	ASSERT_NO_FATAL_FAILURE(run_cut_while_swap_waits(true, &r, &before_answer));
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_NE(r.out.find("); reconnected: the swap was not done, and `item_db` was not replaced and is as it was\n"),
	          std::string::npos) << r.out;
	// Read once no session of the run is left: one still in the RENAME
	// could swap after the lock was let go.
	ASSERT_TRUE(poll_until_none(run_sessions()));
	EXPECT_EQ(names(), old_rows);
	EXPECT_EQ(tables(), (sql_rows{{"item_db"}}));
	// Cut one byte into the RENAME's answer, once the server lists the
	// session as idle: for a moment after the answer it still shows the
	// RENAME, and a reconnect that saw that would rightly end the session.
	{
		tcp_proxy proxy(port, before_answer + 1);
		ASSERT_GT(proxy.port(), 0);
		proxy.strand_server_sides();
		proxy.hold_at_cut_after();
		write("conf/map_zavine.conf", settings_via(proxy.port(), SWAP_SETTINGS));
		child_process p = start("wareloader");
		ASSERT_TRUE(wait_until([&] { return proxy.holding(); }));
		ASSERT_TRUE(poll_until_none(run_sessions("INFO IS NOT NULL")));
		proxy.cut();
		r = wait_process(p, 30000);
	}
	EXPECT_EQ(r.exit_status, 1) << r.out;
	EXPECT_TRUE(output_ends_with(r, "; whether it was done is unknown (the lost session has not ended): `item_db`"
	                                " holds the new items if `item_db__wareloader_new_RUN` is gone and"
	                                " `item_db__wareloader_old_RUN` is there; the next run drops what is left\n"));
	EXPECT_EQ(names(), (sql_rows{{"2", "Item2"}, {"3", "Item3"}, {"4", "Item4"}, {"5", "Item5"}, {"6", "Item6"}}));
}

// The connection lost mid-import in replace mode: the batch in flight is in
// doubt, the item table as it was, and the new table, which the run can no
// longer drop, is said to be left for the next run, which drops it.
TEST_F(wareloader_live_test, ALostConnectionMidImportLeavesTheNewTableForTheNextRun)
{
	// Long enough that the cut, once 500 rows are in, lands well before the end.
	write("db/item_db.txt", items(1, 19999));
	const std::string extra = "item_db_mode: replace\ndb_batch_rows: 100\n";
	{
		tcp_proxy proxy(port);
		ASSERT_GT(proxy.port(), 0);
		write("conf/map_zavine.conf", settings_via(proxy.port(), extra));
		child_process p = start("wareloader");
		for (int i = 0; i < 400 && new_rows() < 500; i++)
			usleep(5 * 1000);
		proxy.cut();
		process_result r = wait_process(p, 30000);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_NE(r.out.find("\nthe connection was lost: the "), std::string::npos) << r.out;
		const std::string tail = "`item_db` was not replaced and is as it was; its new table"
		                         " `item_db__wareloader_new_RUN` is left for the next run to drop\n";
		EXPECT_TRUE(output_ends_with(r, tail));
	}
	EXPECT_EQ(names(), old_rows);
	EXPECT_EQ(tables(), (sql_rows{{"item_db"}, {"item_db__wareloader_new_RUN"}}));
	use_settings(extra);
	EXPECT_EQ(run("wareloader").exit_status, 0);
	EXPECT_EQ(count("item_db"), 19999u);
	EXPECT_EQ(tables(), (sql_rows{{"item_db"}}));
}

// The server gone at the swap: nothing can tell which table is in place, and
// the run says what to look at.
TEST_F(wareloader_live_test, AServerGoneAtTheSwapLeavesItUnknownAndSaysWhatToCheck)
{
	own_server server;
	client_ptr holder{nullptr, mysql_close};
	child_process p;
	ASSERT_NO_FATAL_FAILURE(start_swap_held(server, holder, &p));
	ASSERT_TRUE(server.kill_now());
	process_result r = wait_process(p, 30000);
	EXPECT_EQ(r.exit_status, 1);
	const std::string tail = "): `item_db` holds the new items if `item_db__wareloader_new_RUN` is gone and"
	                         " `item_db__wareloader_old_RUN` is there; the next run drops what is left\n";
	EXPECT_NE(r.out.find("\nthe connection was lost during the swap into `item_db` ("), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("; whether it was done is unknown (cannot reconnect: "), std::string::npos) << r.out;
	EXPECT_TRUE(output_ends_with(r, tail));
}

// The server restarted while the swap waited, and a client of the new
// instance took the lost session's number: the reconnect ends no session
// there, and says that the swap's state is unknown and what to look at.
TEST_F(wareloader_live_test, AReconnectToARestartedServerEndsNoSession)
{
	own_server server;
	client_ptr holder{nullptr, mysql_close};
	child_process p;
	ASSERT_NO_FATAL_FAILURE(start_swap_held(server, holder, &p));
	const unsigned long lost = std::stoul(*query(run_sessions("INFO LIKE 'RENAME TABLE%'"))[0][0]);
	kill(p.pid, SIGSTOP);
	ASSERT_TRUE(server.kill_now());
	sleep(2); // a restart within a second looks like the same start
	ASSERT_TRUE(server.restart());
	ASSERT_NO_FATAL_FAILURE(use_server(server.port()));
	std::vector<client_ptr> others;
	client_ptr victim{nullptr, mysql_close};
	for (int i = 0; i < 200 && !victim; i++) {
		client_ptr c = client();
		if (std::stoul(*query_on(c.get(), "SELECT CONNECTION_ID()")[0][0]) == lost)
			victim = std::move(c);
		else
			others.push_back(std::move(c));
	}
	ASSERT_TRUE(victim) << "no session of the restarted server took number " << lost;
	kill(p.pid, SIGCONT);
	process_result r = wait_process(p, 30000);
	EXPECT_EQ(r.exit_status, 1);
	const std::string tail = "; whether it was done is unknown (the new connection reached another server, or one"
	                         " restarted since): `item_db` holds the new items if `item_db__wareloader_new_RUN` is gone"
	                         " and `item_db__wareloader_old_RUN` is there; the next run drops what is left\n";
	EXPECT_TRUE(output_ends_with(r, tail));
	EXPECT_EQ(mysql_query(victim.get(), "SELECT 1"), 0) << mysql_error(victim.get());
	if (MYSQL_RES *res = mysql_store_result(victim.get()))
		mysql_free_result(res);
}

// Another client holds FLUSH TABLES WITH READ LOCK, so every write waits as
// long as lock_wait_timeout allows (a day by default). SIGINT or SIGTERM
// still ends the run at once, and the line says what is left: the next run,
// once the lock is gone, finds the item table as it was and drops the rest.
TEST_F(wareloader_live_test, AnInterruptEndsARunWaitingOnAHeldLock)
{
	own_server server;
	ASSERT_NO_FATAL_FAILURE(use_server(server.port()));
	load_schema("item_db.sql");
	load_schema("login.sql");
	const std::string unchanged = "`item_db` was not replaced and is as it was";
	const std::string left = unchanged + "; its new table `item_db__wareloader_new_RUN` is left for the next run to drop";
	const struct {
		const char *program;
		const char *settings;
		bool lock_mid_import; // taken once the run has stored items, else before it starts
		int sig;
		std::string said;
		bool bulkless = false; // through a proxy that hides bulk execution: multi-row INSERTs
	} cases[] = {
		{"wareloader", "item_db_mode: replace\ndb_batch_rows: 50\n", false, SIGINT, "; " + unchanged},
		{"wareloader", "item_db_mode: replace\ndb_batch_rows: 50\n", true, SIGTERM, "; " + left},
		{"wareloader", "item_db_mode: replace\ndb_batch_rows: 1\n", true, SIGINT, "; " + left},
		{"wareloader", "db_batch_rows: 50\n", true, SIGINT, " (items stored: "},
		{"wareloader", "db_batch_rows: 50\n", true, SIGINT, " (items stored: ", true},
		// Its two accounts' statements wait on the lock, one or both sent when the signal comes.
		{"creddigest", "db_batch_rows: 1\n", false, SIGTERM, " (passwords digested: 0; up to "},
	};
	write("db/item_db.txt", items(1, 19999));
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.program) + " " + c.settings + (c.lock_mid_import ? " mid-import" : "") +
		             (c.bulkless ? " bulkless" : ""));
		exec("DROP TRIGGER IF EXISTS slow");
		exec("DELETE FROM item_db; DELETE FROM login; INSERT INTO item_db (ID, Name) VALUES (20000, 'Old')");
		exec("INSERT INTO login (userid, user_pass) VALUES ('a', 'pw'), ('b', 'pw2')");
		sql_rows before = names();
		bool replacing = std::string(c.settings).find("replace") != std::string::npos;
		// An insert run writes nothing once its items are in, so it must not be
		// able to finish before the lock is taken; a replace run always waits
		// at its swap.
		if (c.lock_mid_import && !replacing)
			exec("CREATE TRIGGER slow BEFORE INSERT ON item_db FOR EACH ROW SET @w = SLEEP(0.0005)");
		write("conf/map_zavine.conf", settings(c.settings));
		write("conf/login_zavine.conf", settings(c.settings));
		std::unique_ptr<tcp_proxy> proxy;
		if (c.bulkless) {
			proxy = std::make_unique<tcp_proxy>(port, 0, true);
			ASSERT_GT(proxy->port(), 0);
			write("conf/map_zavine.conf", settings_via(proxy->port(), c.settings));
		}
		if (!c.lock_mid_import)
			exec("FLUSH TABLES WITH READ LOCK");
		child_process p = start(c.program);
		if (c.lock_mid_import) {
			ASSERT_TRUE(read_until(p, banner, 10000)) << p.out;
			auto filled = [&] { return replacing ? new_rows() : count("item_db"); };
			// Stopped while the lock is taken, so the run cannot finish first.
			ASSERT_TRUE(stop_once_reached(p, filled, 200));
			exec("FLUSH TABLES WITH READ LOCK");
			kill(p.pid, SIGCONT);
		}
		ASSERT_TRUE(wait_for_lock_wait());
		kill(p.pid, c.sig);
		// Far more than the moment it takes, and far less than the lock's wait.
		process_result r = wait_process(p, 5000);
		// Before the lock goes, which lets the batch it held be stored.
		size_t stored_rows = (size_t)count("item_db") - 1;
		exec("UNLOCK TABLES");
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(r.exit_status, 1);
		const std::string line = "conversion interrupted before it finished" + c.said;
		if (std::string(c.program) == "creddigest") {
			EXPECT_TRUE(output_ends_with(r, line + "1" + creddigest_in_flight) ||
			            output_ends_with(r, line + "2" + creddigest_in_flight)) << r.out;
		} else if (c.said != " (items stored: ") {
			EXPECT_TRUE(output_ends_with(r, line + "\n"));
		} else {
			// Insert mode: the items said stored are in the table, and the
			// batch in flight, said in doubt, holds whatever else is.
			size_t at = r.out.rfind(line);
			ASSERT_NE(at, std::string::npos) << r.out;
			size_t said = std::stoul(r.out.substr(at + line.size()));
			EXPECT_TRUE(output_ends_with(r, std::to_string(said) + "; the last 50 sent may or may not be stored)\n"));
			EXPECT_LE(said, stored_rows);
			EXPECT_LE(stored_rows, said + 50);
		}
		if (std::string(c.program) == "creddigest")
			continue;
		if (replacing) {
			EXPECT_EQ(names(), before);
			// The next run waits for the abandoned session to end, then drops what it left.
			write("db/item_db.txt", item(7));
			process_result next = run("wareloader");
			write("db/item_db.txt", items(1, 19999));
			EXPECT_EQ(next.exit_status, 0) << next.out;
			EXPECT_EQ(names(), (sql_rows{{"7", "Item7"}}));
			EXPECT_EQ(tables(), (sql_rows{{"item_db"}, {"login"}}));
		}
	}
}

} // namespace
