// Both programs on a primary that a replica follows, in each format of the
// primary's binary log: every run ends with the replica's tables byte for
// byte the primary's, and nothing stopped or failed on the replica.
#include "replicated_fixture.h"

namespace {

const std::string cluster = std::string(TEST_CLUSTER_DIR) + "/replica";

class replica_test : public replicated_test, public ::testing::WithParamInterface<const char *> {
protected:
	replica_test() : replicated_test(cluster + "/primary") {}
	void SetUp() override
	{
		replicated_test::SetUp();
		if (HasFatalFailure())
			return;
		// New sessions, the programs' among them, log in this format.
		exec(std::string("SET GLOBAL binlog_format = '") + GetParam() + "'");
		replica = peer(cluster_port(cluster + "/replica"));
	}

	// Waits until the replica has applied all the primary has logged, then
	// checks that its SQL thread runs without an error.
	void wait_for_replica()
	{
		const std::string position = *query("SELECT @@GLOBAL.gtid_binlog_pos")[0][0];
		ASSERT_EQ(query_on(replica.get(), "SELECT MASTER_GTID_WAIT('" + position + "', 120)"),
		          (sql_rows{{"0"}}));
		sql_rows state = query_on(replica.get(),
		                          "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS"
		                          " WHERE VARIABLE_NAME = 'SLAVES_RUNNING'");
		EXPECT_EQ(state, (sql_rows{{"SLAVES_RUNNING", "1"}}));
	}

	void expect_replica_same(const std::string &table)
	{
		wait_for_replica();
		sql_rows on_primary = query(table_sql(table));
		EXPECT_FALSE(on_primary.empty());
		EXPECT_TRUE(query_on(replica.get(), table_sql(table)) == on_primary) << table << " differs on the replica";
	}

	// What the run digests on by default: one connection where the binary
	// log takes statements.
	std::string digesting_on() const
	{
		return std::string(GetParam()) == "STATEMENT" ? creddigest_on(1) : creddigest_default_on;
	}

	client_ptr replica{nullptr, mysql_close};
};

TEST_P(replica_test, CreddigestDigestsEveryAccountAndTheReplicaFollows)
{
	load_accounts(2500);
	write("conf/login_zavine.conf", settings("db_batch_rows: 300\n"));
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(r.out, settings_echo() + "set db_batch_rows : 300\n" + creddigest_head + digesting_on() + "passwords already digested and left alone: 417\n"
	                 "passwords digested: 2083\n" + creddigest_tail);
	EXPECT_EQ(query("SELECT COUNT(*) FROM `login` WHERE LENGTH(user_pass) <> 32"), (sql_rows{{"0"}}));
	expect_replica_same("login");
}

// Slices digested on several connections at once reach the replica as the
// primary logged them, whatever the order they committed in.
TEST_P(replica_test, CreddigestOnSeveralConnectionsAndTheReplicaFollows)
{
	load_accounts(2500);
	write("conf/login_zavine.conf", settings("db_batch_rows: 100\ndb_connections: 4\n"));
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_NE(r.out.find("passwords digested: 2083\n"), std::string::npos) << r.out;
	expect_replica_same("login");
}

// A slice that names most of a small table: the server would scan it all,
// and at REPEATABLE READ (which statement logging needs) lock every row.
TEST_P(replica_test, CreddigestIsNotHeldByAnAccountLockedOutsideTheSlice)
{
	load_accounts(1200);
	client_ptr other = client();
	client_exec(other.get(), "BEGIN");
	client_exec(other.get(), "SELECT * FROM `login` WHERE account_id = 1150 FOR UPDATE");
	write("conf/login_zavine.conf", settings("db_batch_rows: 1000\n"));
	child_process c = start("creddigest");
	const std::string first_slice_done =
		"SELECT COUNT(*) = 1000 FROM `login` WHERE account_id <= 1000 AND LENGTH(user_pass) = 32";
	bool done = false;
	for (int i = 0; i < 400 && !done; i++) {
		done = *query(first_slice_done)[0][0] == "1";
		if (!done)
			usleep(25 * 1000);
	}
	EXPECT_TRUE(done) << "the first slice waited for the account locked outside it";
	client_exec(other.get(), "ROLLBACK");
	process_result r = wait_process(c);
	EXPECT_EQ(r.exit_status, 0) << r.out;
	expect_replica_same("login");
}

TEST_P(replica_test, CreddigestReplaysRefusedAccountsAndTheReplicaFollows)
{
	load_accounts(600);
	exec("CREATE TRIGGER refuse BEFORE UPDATE ON `login` FOR EACH ROW"
	     " IF OLD.account_id = 250 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'frozen'; END IF");
	write("conf/login_zavine.conf", settings("db_batch_rows: 200\n"));
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 1) << r.out;
	EXPECT_EQ(r.out, settings_echo() + "set db_batch_rows : 200\n" + creddigest_head + digesting_on() +
	                 "DB server Error (MD5 Password)- frozen (account 250)\n"
	                 "passwords already digested and left alone: 100\npasswords digested: 499\n" + creddigest_tail);
	expect_replica_same("login");
}

TEST_P(replica_test, WareloaderInsertsInBatchesAndTheReplicaFollows)
{
	load_schema("item_db.sql");
	write_items(2500);
	write("conf/map_zavine.conf", settings("db_batch_rows: 300\n"));
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(query("SELECT COUNT(*) FROM item_db"), (sql_rows{{"2500"}}));
	expect_replica_same("item_db");
}

TEST_P(replica_test, WareloaderReplacesTheTableAndTheReplicaFollows)
{
	load_schema("item_db.sql");
	exec("INSERT INTO item_db (ID, Name) VALUES (1, 'old'), (30000, 'gone')");
	write_items(1200);
	write("conf/map_zavine.conf", settings("db_batch_rows: 250\nitem_db_mode: replace\n"));
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(query("SELECT COUNT(*), MAX(ID) FROM item_db"), (sql_rows{{"1200", "1200"}}));
	expect_replica_same("item_db");
	EXPECT_EQ(query_on(replica.get(), "SHOW TABLES FROM `" + database + "`"), (sql_rows{{"item_db"}}));
}

TEST_P(replica_test, WareloaderStopsAtADuplicateAndTheReplicaHoldsTheSamePrefix)
{
	load_schema("item_db.sql");
	exec("ALTER TABLE item_db ENGINE=MyISAM");
	exec("INSERT INTO item_db (ID, Name) VALUES (777, 'taken')");
	write_items(1000);
	write("conf/map_zavine.conf", settings("db_batch_rows: 300\n"));
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 1) << r.out;
	EXPECT_EQ(query("SELECT COUNT(*), MAX(ID) FROM item_db"), (sql_rows{{"777", "777"}}));
	expect_replica_same("item_db");
}

// Sync mode's ordinary DML replicates in every format; the plan of the
// replica says it is one and fails, the primary's names what the sync does.
TEST_P(replica_test, WareloaderSyncsAndTheReplicaFollows)
{
	load_schema("item_db.sql");
	write_items(1200);
	ASSERT_EQ(run("wareloader").exit_status, 0);
	exec("UPDATE item_db SET Price = 99 WHERE ID % 100 = 0");
	exec("DELETE FROM item_db WHERE ID BETWEEN 500 AND 504");
	exec("INSERT INTO item_db (ID, Name) VALUES (30000, 'gone')");
	wait_for_replica();
	write("conf/map_zavine.conf", settings_via(cluster_port(cluster + "/replica"), "item_db_mode: sync\n"));
	process_result plan = run("wareloader", {"--plan"});
	EXPECT_EQ(plan.exit_status, 1);
	EXPECT_NE(plan.out.find("server: it is a replica of another server; run against the primary;"), std::string::npos)
		<< plan.out;
	write("conf/map_zavine.conf", settings("item_db_mode: sync\n"));
	expect_sync_as_planned(5, 11, 1, 1184, [&] { expect_replica_same("item_db"); });
}

// Pointed at the replica by mistake, with an account that holds every right:
// both programs refuse it, read-only or not, and the replica stays its
// primary's copy.
TEST_P(replica_test, BothProgramsRefuseTheReplica)
{
	load_schema("item_db.sql");
	load_accounts(10);
	exec("INSERT INTO item_db (ID, Name) VALUES (1, 'old')");
	write_items(100);
	wait_for_replica();
	const std::string on_replica = settings_via(cluster_port(cluster + "/replica"));
	write("conf/login_zavine.conf", on_replica);
	const char REPLICA[] = "it is a replica of another server; run against the primary";
	// A replica whose threads are stopped is still one: they may start again.
	const struct {
		const char *read_only;
		bool stopped; // its replication threads
		const char *why;
	} states[] = {{"0", false, REPLICA}, {"0", true, REPLICA}, {"1", false, "read_only is ON"}};
	for (const auto &state : states) {
		query_on(replica.get(), std::string("SET GLOBAL read_only = ") + state.read_only);
		if (state.stopped)
			query_on(replica.get(), "STOP SLAVE");
		for (const char *mode : {"insert", "replace"}) {
			SCOPED_TRACE(std::string(mode) + " read_only=" + state.read_only + (state.stopped ? " stopped" : ""));
			write("conf/map_zavine.conf", on_replica + "item_db_mode: " + mode + "\n");
			process_result r = run("wareloader");
			EXPECT_EQ(r.exit_status, 1);
			EXPECT_NE(r.out.find(std::string("\ncan't write items on this server: ") + state.why +
			                     "; nothing was changed\n"), std::string::npos) << r.out;
		}
		process_result r = run("creddigest");
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_NE(r.out.find(std::string("\ncan't digest passwords on this server: ") + state.why +
		                     "; nothing was changed\n"), std::string::npos) << r.out;
		// The plan says the same, and fails.
		r = run("creddigest", {"--plan"});
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_NE(r.out.find(std::string("\nserver: ") + state.why + "\n"), std::string::npos) << r.out;
		if (state.stopped)
			query_on(replica.get(), "START SLAVE");
	}
	query_on(replica.get(), "SET GLOBAL read_only = 0");
	expect_replica_same("item_db");
	expect_replica_same("login");
	EXPECT_EQ(query_on(replica.get(), "SHOW TABLES FROM `" + database + "`"), (sql_rows{{"item_db"}, {"login"}}));
}

INSTANTIATE_TEST_SUITE_P(BinlogFormats, replica_test, ::testing::Values("STATEMENT", "MIXED", "ROW"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
