// Both programs against one node of a three-node Galera cluster: the other
// nodes end byte for byte the same, also while another client changes
// passwords through another node, and a statement the cluster aborts past its
// own retry is sent again by the program instead of being reported.
#include "replace_tables.h"
#include "replicated_fixture.h"

#include <signal.h>

#include <atomic>
#include <thread>

namespace {

const std::string cluster = std::string(TEST_CLUSTER_DIR) + "/galera";

class galera_test : public replicated_test {
protected:
	galera_test() : replicated_test(cluster + "/node1") {}
	void SetUp() override
	{
		replicated_test::SetUp();
		if (HasFatalFailure())
			return;
		for (const char *n : {"/node2", "/node3"}) {
			nodes.push_back(peer(cluster_port(cluster + n)));
			// Each read there first waits until the node has applied all
			// that the cluster committed before it.
			query_on(nodes.back().get(), "SET SESSION wsrep_sync_wait = 1");
		}
	}

	void expect_nodes_same(const std::string &table)
	{
		exec("SET SESSION wsrep_sync_wait = 1");
		sql_rows on_first = query(table_sql(table));
		exec("SET SESSION wsrep_sync_wait = 0");
		EXPECT_FALSE(on_first.empty());
		for (size_t i = 0; i < nodes.size(); i++)
			EXPECT_TRUE(query_on(nodes[i].get(), table_sql(table)) == on_first)
				<< table << " differs on node" << i + 2;
	}

	// Waits until a digest of account 1 holds the account's row: another
	// client's NOWAIT lock of it then fails. (Its trigger then waits for the
	// row the holder has locked.)
	static bool wait_for_digest_holding_account_1(MYSQL *probe)
	{
		for (int i = 0; i < 800; i++) {
			if (mysql_query(probe, "SELECT account_id FROM `login` WHERE account_id = 1 FOR UPDATE NOWAIT") != 0)
				return true;
			if (MYSQL_RES *r = mysql_store_result(probe))
				mysql_free_result(r);
			usleep(25 * 1000);
		}
		return false;
	}

	// Waits until node1 has applied what the cluster committed: a change
	// from another node has then aborted whatever held its rows here.
	void wait_for_node1_applied()
	{
		exec("SET SESSION wsrep_sync_wait = 1");
		query("SELECT 1 FROM `login` LIMIT 1");
		exec("SET SESSION wsrep_sync_wait = 0");
	}

	static sql_rows tables_of(MYSQL *c) { return mask_run_tokens(query_on(c, "SHOW TABLES")); }

	// Waits until a session of the test's database is on the node c is
	// connected to (c's own has none).
	bool wait_for_session_on(MYSQL *c)
	{
		return wait_until([&] { return !query_on(c, run_sessions()).empty(); });
	}

	// The beats of the item table's lock row, -1 while there is none.
	long long lock_beats()
	{
		const char sql[] = "SELECT beats FROM wareloader_lock WHERE name = CONCAT('wareloader:', MD5(CONCAT(DATABASE(),"
		                   " '.', 'item_db')))";
		// The run makes the table.
		if (mysql_query(conn, sql) != 0)
			return -1;
		MYSQL_RES *res = mysql_store_result(conn);
		MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
		long long beats = row && row[0] ? std::stoll(row[0]) : -1;
		if (res)
			mysql_free_result(res);
		return beats;
	}

	// Waits until the lock row has beaten `more` times past `from`; false
	// when it never did.
	bool wait_for_beats(long long from, long long more)
	{
		return wait_until([&] { return lock_beats() >= from + more; });
	}

	// Rows of the item table.
	unsigned long long item_rows() { return std::stoull(*query("SELECT COUNT(*) FROM item_db")[0][0]); }

	std::vector<client_ptr> nodes;
};

class galera_writer_test : public galera_test, public ::testing::WithParamInterface<const char *> {};

TEST_P(galera_writer_test, CreddigestWhileAnotherNodeChangesPasswords)
{
	load_accounts(3000);
	write("conf/login_zavine.conf", settings(std::string("db_batch_rows: 25\ndb_connections: ") + GetParam() + "\n"));
	std::atomic<bool> stop{false};
	std::atomic<int> changes{0};
	const int writer_port = cluster_port(cluster + "/node2");
	const std::string db = database;
	std::thread writer([&] {
		client_ptr c = peer(writer_port);
		for (int k = 0; k < 20000 && !stop; k++) {
			std::string sql = "UPDATE `" + db + "`.`login` SET user_pass = 'changed" + std::to_string(k) +
			                  "' WHERE account_id = " + std::to_string(k * 7 % 3000 + 1);
			if (mysql_query(c.get(), sql.c_str()) == 0)
				changes++;
		}
	});
	for (int i = 0; i < 400 && changes == 0; i++)
		usleep(25 * 1000);
	process_result r = run("creddigest");
	stop = true;
	writer.join();
	EXPECT_GT(changes.load(), 0);
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(r.out.find("DB server Error"), std::string::npos) << r.out;
	expect_nodes_same("login");
	// What the writer changed after its slice is digested by the next run.
	r = run("creddigest");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(query("SELECT COUNT(*) FROM `login` WHERE LENGTH(user_pass) <> 32 OR UNHEX(user_pass) IS NULL"),
	          (sql_rows{{"0"}}));
	expect_nodes_same("login");
}

// One connection, and several digesting slices at once.
INSTANTIATE_TEST_SUITE_P(Connections, galera_writer_test, ::testing::Values("1", "4"),
                         [](const auto &info) { return std::string("db_connections_") + info.param; });

// Another node's writes to an account the program has locked abort its
// statement; the cluster retries it once (wsrep_retry_autocommit), then the
// abort reaches the program. A trigger holds the statement on a row another
// client of node1 has locked, so that each abort comes while it waits.
TEST_F(galera_test, CreddigestSendsAgainAStatementAbortedPastTheClustersRetry)
{
	load_accounts(3);
	exec("CREATE TABLE audit (id int PRIMARY KEY, n int) ENGINE=InnoDB");
	exec("INSERT INTO audit VALUES (1, 0)");
	exec("CREATE TRIGGER wait_for_audit BEFORE UPDATE ON `login` FOR EACH ROW"
	     " IF OLD.account_id = 1 AND NEW.user_pass = MD5(OLD.user_pass) THEN"
	     " UPDATE audit SET n = n + 1 WHERE id = 1; END IF");
	write("conf/login_zavine.conf", settings("db_batch_rows: 1\n"));
	exec("SET GLOBAL wsrep_retry_autocommit = 1");
	client_ptr holder = client();
	client_ptr probe = client();
	client_exec(holder.get(), "BEGIN");
	client_exec(holder.get(), "SELECT * FROM audit WHERE id = 1 FOR UPDATE");
	child_process p = start("creddigest");
	ASSERT_TRUE(wait_for_digest_holding_account_1(probe.get())) << "creddigest never waited";
	// The first abort is retried by the cluster, the second reaches the
	// program; after each, only a new attempt can hold the row again.
	for (const char *value : {"changed1", "changed2"}) {
		query_on(nodes[0].get(), std::string("UPDATE `") + database + "`.`login` SET user_pass = '" + value +
		                             "' WHERE account_id = 1");
		wait_for_node1_applied();
		ASSERT_TRUE(wait_for_digest_holding_account_1(probe.get()))
			<< "no digest of account 1 waited again after " << value << " aborted one";
	}
	client_exec(holder.get(), "ROLLBACK");
	process_result r = wait_process(p);
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(r.out.find("Deadlock"), std::string::npos) << r.out;
	EXPECT_EQ(query("SELECT user_pass = MD5('changed2') FROM `login` WHERE account_id = 1"), (sql_rows{{"1"}}));
	expect_nodes_same("login");
	expect_nodes_same("audit");
}

TEST_F(galera_test, WareloaderInsertsAndReplacesAndTheOtherNodesFollow)
{
	load_schema("item_db.sql");
	write_items(2000);
	write("conf/map_zavine.conf", settings("db_batch_rows: 300\n"));
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	expect_nodes_same("item_db");
	write_items(1500);
	write("conf/map_zavine.conf", settings("db_batch_rows: 300\nitem_db_mode: replace\n"));
	r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(query("SELECT COUNT(*), MAX(ID) FROM item_db"), (sql_rows{{"1500", "1500"}}));
	expect_nodes_same("item_db");
}

// A table another refers to, where replace mode is refused: sync brings it
// to the files' items through one node, as its plan said, the other nodes
// follow, and a second sync changes nothing.
TEST_F(galera_test, WareloaderSyncsATableOthersReferToAndTheOtherNodesFollow)
{
	load_schema("item_db.sql");
	write_items(1500);
	ASSERT_EQ(run("wareloader").exit_status, 0);
	exec("CREATE TABLE inventory (item_id smallint(5) unsigned NOT NULL PRIMARY KEY, FOREIGN KEY (item_id) "
	     "REFERENCES item_db (ID)) ENGINE=InnoDB");
	exec("INSERT INTO inventory VALUES (1), (700)");
	exec("UPDATE item_db SET Name = 'renamed' WHERE ID % 150 = 0");
	exec("DELETE FROM item_db WHERE ID > 1490");
	write_items(1495);
	write("conf/map_zavine.conf", settings("item_db_mode: sync\n"));
	process_result plan = run("wareloader", {"--plan"});
	EXPECT_NE(plan.out.find("replace mode: refused (a foreign key of another table refers to it"), std::string::npos)
		<< plan.out;
	expect_sync_as_planned(5, 9, 0, 1481, [&] { expect_nodes_same("item_db"); });
}

// Another node's write to a row the sync holds aborts the sync's transaction
// (its locks hold on its own node only): the sync runs again whole, reads
// that write, and leaves the table as the files have it.
TEST_F(galera_test, ASyncThatLosesToAnotherNodeRunsAgainWhole)
{
	load_schema("item_db.sql");
	write_items(300);
	ASSERT_EQ(run("wareloader").exit_status, 0);
	exec("UPDATE item_db SET Name = 'renamed' WHERE ID IN (10, 20)");
	// The sync's UPDATEs sleep in the trigger while the other node writes.
	exec("CREATE TRIGGER slow BEFORE UPDATE ON item_db FOR EACH ROW SET @slept = SLEEP(0.5)");
	write("conf/map_zavine.conf", settings("item_db_mode: sync\n"));
	child_process c = start("wareloader");
	ASSERT_FALSE(poll_rows(run_sessions("STATE = 'User sleep'")).empty());
	query_on(nodes[0].get(), "UPDATE `" + database + "`.item_db SET Price = 77 WHERE ID = 30");
	process_result r = wait_process(c, 60000);
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_NE(r.out.find("items added: 0, changed: 3, removed: 0, left as they were: 297\n"), std::string::npos)
		<< r.out;
	EXPECT_EQ(query("SELECT COUNT(*) FROM item_db WHERE Name = 'renamed' OR Price <> 10"), (sql_rows{{"0"}}));
	expect_nodes_same("item_db");
}

// creddigest's plan through a node counts what the run then digests there.
TEST_F(galera_test, CreddigestPlanCountsWhatTheRunDigests)
{
	load_accounts(60);
	process_result plan = run("creddigest", {"--plan"});
	EXPECT_EQ(plan.exit_status, 0) << plan.out;
	EXPECT_NE(plan.out.find("accounts: 60: 50 would be digested, 10 already hold 32 hexadecimal digits"),
	          std::string::npos) << plan.out;
	process_result r = run("creddigest");
	EXPECT_NE(r.out.find("passwords digested: 50\n"), std::string::npos) << r.out;
	expect_nodes_same("login");
}

// Two replace runs on one table against two nodes: GET_LOCK holds on one
// node only, so a row of the cluster's lock table keeps them apart. The
// first, paused mid-import and let go while the second waits, ends whole.
TEST_F(galera_test, ReplaceRunsOnTwoNodesExcludeEachOther)
{
	load_schema("item_db.sql");
	write_items(3000);
	const std::string extra = "db_batch_rows: 100\nitem_db_mode: replace\n";
	write("conf/map_zavine.conf", settings(extra));
	child_process first = start("wareloader");
	ASSERT_TRUE(pause_once_filled(first, conn, 500));
	write("conf/map_zavine.conf", settings_via(cluster_port(cluster + "/node2"), extra));
	// The first goes on once the second is at work: the second, seeing it
	// beat, waits for it to end and then runs, or gives up after its wait;
	// never do both write at once.
	child_process second = start("wareloader");
	ASSERT_TRUE(wait_for_session_on(nodes[0].get()));
	kill(first.pid, SIGCONT);
	process_result one = wait_process(first, 120000);
	process_result two = wait_process(second, 120000);
	EXPECT_EQ(one.exit_status, 0) << one.out;
	if (two.exit_status != 0) {
		EXPECT_NE(two.out.find("can't replace `item_db`: another run is at work on it (server connection "),
		          std::string::npos) << two.out;
	}
	EXPECT_EQ(query("SELECT COUNT(*), MAX(ID) FROM item_db"), (sql_rows{{"3000", "3000"}}));
	expect_nodes_same("item_db");
	EXPECT_EQ(query("SELECT COUNT(*) FROM wareloader_lock"), (sql_rows{{"0"}}));

	// A row is a dead run's once the taker has seen it unchanged for 15 s by
	// its own clock; one whose beats go on is a live run's, whatever clock
	// wrote its beat time (here a minute behind or ahead of this node's).
	const std::string name = "CONCAT('wareloader:', MD5(CONCAT(DATABASE(), '.', 'item_db')))";
	const struct {
		const char *beat;
		bool beating;
		int status;
	} rows[] = {{"UNIX_TIMESTAMP() - 60", true, 1}, {"UNIX_TIMESTAMP() + 60", false, 0}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.beat);
		exec("DELETE FROM wareloader_lock; INSERT INTO wareloader_lock VALUES (" + name +
		     ", 'deadbeef', 'server connection 7 of gone:1', " + r.beat + ", 0)");
		std::atomic<bool> stop{false};
		// A live holder, as a run's beat keeps its row: every 500 ms, thirty
		// times within the 15 s a taker watches the row unchanged, so no
		// delay of a loaded machine makes it look dead. A pace, not a wait.
		std::thread holder([&] {
			client_ptr c = peer(cluster_port(cluster + "/node3"));
			const std::string beat = "UPDATE `" + database + "`.wareloader_lock SET beats = beats + 1";
			for (int i = 0; r.beating && !stop && i < 600; i++) {
				mysql_query(c.get(), beat.c_str());
				usleep(500 * 1000);
			}
		});
		process_result p = run("wareloader");
		stop = true;
		holder.join();
		EXPECT_EQ(p.exit_status, r.status) << p.out;
		if (r.status != 0) {
			EXPECT_NE(p.out.find("another run is at work on it (server connection 7 of gone:1); nothing was changed\n"),
			          std::string::npos) << p.out;
			exec("DELETE FROM wareloader_lock");
		}
	}
	// The runs were on node2: node1 is read once it has applied their last write.
	exec("SET SESSION wsrep_sync_wait = 1");
	EXPECT_EQ(query("SELECT COUNT(*) FROM wareloader_lock"), (sql_rows{{"0"}}));
	exec("SET SESSION wsrep_sync_wait = 0");
	EXPECT_EQ(tables_of(conn), (sql_rows{{"item_db"}, {"wareloader_lock"}}));
}

// An import on node1 stopped past the time its row stays its own: a replace
// run on node2 takes the lock over as a dead run's and swaps. Let go, the
// first finds its lock lost before its next write, says so, writes nothing
// into the table the second put in place, and says nothing it did not read.
TEST_F(galera_test, ARunThatLostItsLockStopsBeforeItsNextWrite)
{
	const struct {
		const char *settings;
		const char *table; // the table it fills
		const char *says;  // what it says of item_db at its end
	} cases[] = {
		{"db_batch_rows: 1\n", "item_db", "which the run that took the lock over may have replaced since"},
		{"db_batch_rows: 100\n", "item_db", "which the run that took the lock over may have replaced since"},
		{"db_batch_rows: 100\nitem_db_mode: replace\n", nullptr,
		 "`item_db` was not replaced by this run; what it holds is the business of the run that took the lock over"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.settings);
		exec("DROP TABLE IF EXISTS item_db");
		exec("DROP TABLE IF EXISTS wareloader_lock");
		load_schema("item_db.sql");
		write_items(3000);
		write("conf/map_zavine.conf", settings(c.settings));
		child_process first = start("wareloader");
		// Stopped once the table it fills holds some of its items.
		auto filled = [&] { return c.table ? item_rows() : run_table_rows(conn); };
		ASSERT_TRUE(stop_once_reached(first, filled, 300));
		ASSERT_LT(filled(), 3000u);
		write("conf/map_zavine.conf",
		      settings_via(cluster_port(cluster + "/node2"), "db_batch_rows: 100\nitem_db_mode: replace\n"));
		process_result second = run("wareloader");
		EXPECT_EQ(second.exit_status, 0) << second.out;
		kill(first.pid, SIGCONT);
		process_result one = wait_process(first, 60000);
		EXPECT_EQ(one.exit_status, 1) << one.out;
		EXPECT_NE(one.out.find("the run's lock on `item_db` was lost: another run took it over as a dead run's"),
		          std::string::npos) << one.out;
		EXPECT_EQ(one.out.find("DB server Error"), std::string::npos) << one.out;
		EXPECT_EQ(one.out.find(" are stored"), std::string::npos) << one.out;
		EXPECT_EQ(one.out.find("as it was"), std::string::npos) << one.out;
		EXPECT_NE(one.out.find(c.says), std::string::npos) << one.out;
		EXPECT_EQ(tables_of(conn), (sql_rows{{"item_db"}, {"wareloader_lock"}}));
		exec("SET SESSION wsrep_sync_wait = 1");
		EXPECT_EQ(query("SELECT COUNT(*), MIN(ID), MAX(ID) FROM item_db"), (sql_rows{{"3000", "1", "3000"}}));
		exec("SET SESSION wsrep_sync_wait = 0");
		expect_nodes_same("item_db");
	}
}

// The beat's connection closed under it, by an administrator's KILL or by
// the node's wait_timeout: the beat notices at once, opens it again and
// goes on, so the row never looks like a dead run's while the run lives.
TEST_F(galera_test, ABeatWhoseConnectionClosesGoesOnOnANewOne)
{
	load_schema("item_db.sql");
	write_items(2000);
	// Slow enough that the run outlives several beats.
	exec("CREATE TRIGGER slow BEFORE INSERT ON item_db FOR EACH ROW SET @slept = SLEEP(0.006)");
	write("conf/map_zavine.conf", settings("db_batch_rows: 100\n"));
	const std::string sessions = run_sessions() + " ORDER BY ID DESC";
	for (const char *how : {"KILL", "wait_timeout"}) {
		SCOPED_TRACE(how);
		exec("DELETE FROM item_db");
		const bool timeout = std::string(how) == "wait_timeout";
		if (timeout)
			exec("SET GLOBAL wait_timeout = 1");
		child_process p = start("wareloader");
		EXPECT_TRUE(wait_for_beats(0, 1));
		if (!timeout) {
			// The run's own session and, opened after it, the beat's.
			sql_rows ids;
			wait_until([&] { return (ids = query(sessions)).size() >= 2; });
			ASSERT_EQ(ids.size(), 2u);
			exec("KILL CONNECTION " + *ids[0][0]);
		}
		EXPECT_TRUE(wait_for_beats(lock_beats(), 3)) << "the lock's row beat no more";
		if (timeout)
			exec("SET GLOBAL wait_timeout = DEFAULT");
		process_result r = wait_process(p, 120000);
		EXPECT_EQ(r.exit_status, 0) << r.out;
		EXPECT_EQ(item_rows(), 2000u);
	}
}

// The cluster numbers each node's rows in steps of its size
// (wsrep_auto_increment_control): batches number them as one INSERT an item does.
TEST_F(galera_test, WareloaderBatchesNumberRowsAsTheNodeDoes)
{
	write_items(700);
	for (const char *table : {"lone_items", "batch_items"}) {
		load_schema("item_db.sql");
		exec(std::string("RENAME TABLE item_db TO ") + table);
		exec(std::string("ALTER TABLE ") + table + " ADD COLUMN seq int NOT NULL AUTO_INCREMENT UNIQUE FIRST");
	}
	write("conf/map_zavine.conf", settings("db_batch_rows: 1\nitem_db_db: lone_items\n"));
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	write("conf/map_zavine.conf", settings("db_batch_rows: 300\nitem_db_db: batch_items\n"));
	r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(query("SELECT @@auto_increment_increment"), (sql_rows{{"3"}}));
	EXPECT_EQ(query("SELECT seq, ID FROM batch_items ORDER BY ID"), query("SELECT seq, ID FROM lone_items ORDER BY ID"));
	expect_nodes_same("lone_items");
	expect_nodes_same("batch_items");
}

} // namespace
