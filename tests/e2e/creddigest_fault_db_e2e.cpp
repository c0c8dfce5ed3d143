// creddigest under faults: the server killed mid-digest or restarted between
// runs, the connection cut mid-result, a user that may only read, locks held
// by another client, a small max_allowed_packet. Each run ends with a clear
// line and its status, the table holds exactly what was reported (every
// account digested once or unchanged), and a second run finishes the job.
#include "creddigest_fixture.h"
#include "own_server.h"
#include "tcp_proxy.h"

#include <algorithm>

namespace {

const std::string &default_on = creddigest_default_on;

class creddigest_fault_test : public creddigest_fixture {
protected:
	// Moves the test and the program's settings to a server of its own.
	void use_own_server(int server_port)
	{
		use_server(server_port);
		write("conf/login_zavine.conf", settings());
	}

	// Accounts first to first + n - 1; plain keeps each password as it was, to
	// check the end state.
	void make_accounts(int n, int first = 1)
	{
		exec("CREATE TABLE login (account_id int unsigned NOT NULL PRIMARY KEY, user_pass varbinary(64) NOT NULL,"
		     " plain varbinary(64) NOT NULL) ENGINE=InnoDB");
		add_accounts(first, first + n - 1);
	}
	void add_accounts(int from, int to)
	{
		exec("INSERT INTO login SELECT seq, CONCAT('pw', seq), CONCAT('pw', seq) FROM seq_" +
		     std::to_string(from) + "_to_" + std::to_string(to));
	}
	long long count(const std::string &where)
	{
		return std::stoll(*query("SELECT COUNT(*) FROM login WHERE " + where)[0][0]);
	}
	// Every account holds its password or that password's digest, nothing
	// else; returns how many hold the digest.
	long long digested_once()
	{
		EXPECT_EQ(count("NOT (user_pass = plain OR user_pass = MD5(plain))"), 0);
		return count("user_pass = MD5(plain)");
	}

	// 3000 accounts on server in slices of 500 (and the extra settings);
	// another client holds the given accounts, and once the run waits on
	// each of them the server is killed. *r: the run, which ended with 1.
	void kill_server_while_held(own_server &server, const std::string &extra, std::vector<std::string> held,
	                            process_result *r)
	{
		use_own_server(server.port());
		make_accounts(3000);
		write("conf/login_zavine.conf", settings("db_batch_rows: 500\n" + extra));
		std::string ids;
		for (const std::string &id : held)
			ids += (ids.empty() ? "" : ", ") + id;
		client_ptr holder = client();
		client_exec(holder.get(), "START TRANSACTION");
		client_exec(holder.get(), "SELECT * FROM login WHERE account_id IN (" + ids + ") FOR UPDATE");
		child_process p = start("creddigest");
		for (const std::string &id : held)
			ASSERT_TRUE(wait_for_update_of(id));
		ASSERT_TRUE(server.kill_now());
		*r = wait_process(p, 30000);
		EXPECT_EQ(r->exit_status, 1);
	}

	// A direct run after a fault: the already digested ones are left alone,
	// the rest digested, and every one of total is digested once.
	void expect_a_direct_run_finishes(long long already, long long total)
	{
		write("conf/login_zavine.conf", settings());
		process_result r = run("creddigest");
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.out, settings_echo() + creddigest_head + default_on + "passwords already digested and left alone: " +
		                     std::to_string(already) + "\npasswords digested: " +
		                     std::to_string(total - already) + "\n" + creddigest_tail);
		EXPECT_EQ(digested_once(), total);
	}
};

const std::string &head = creddigest_head;
const std::string &tail = creddigest_tail;

// The number after "LABEL: " in the output, or -1.
long long number_after(const std::string &out, const std::string &label)
{
	size_t at = out.find(label);
	return at == std::string::npos ? -1 : std::stoll(out.substr(at + label.size()));
}

TEST_F(creddigest_fault_test, ServerKilledMidDigestLosesNothingAndASecondRunFinishes)
{
	own_server server;
	ASSERT_TRUE(server.started());
	// One digesting connection: nothing past the held slice is digested.
	process_result r;
	ASSERT_NO_FATAL_FAILURE(kill_server_while_held(server, "db_connections: 1\n", {"1700"}, &r));
	EXPECT_NE(r.out.find("\nDB server Error (MD5 Password)- "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\nthe connection was lost: the last 500 accounts sent may or may not be digested;"
	                     " run creddigest again to finish\npasswords digested: 1500\n" + tail),
	          std::string::npos) << r.out;

	ASSERT_TRUE(server.restart());
	use_own_server(server.port());
	// The batch waiting on the lock died uncommitted with the server.
	EXPECT_EQ(digested_once(), 1500);
	expect_a_direct_run_finishes(1500, 3000);
}

// On several connections each lost one leaves its statement in doubt: one
// line names them all, in account order, after the lines of every slice.
TEST_F(creddigest_fault_test, ServerKilledUnderSeveralConnectionsNamesEveryStatementInFlight)
{
	own_server server;
	ASSERT_TRUE(server.started());
	process_result r;
	ASSERT_NO_FATAL_FAILURE(kill_server_while_held(server, "db_connections: 2\n", {"1200", "1700"}, &r));
	EXPECT_NE(r.out.find("\nthe connections were lost: 2 statements in flight may or may not have digested their"
	                     " accounts: the 500 of accounts 1001 to 1500; the 500 of accounts 1501 to 2000;"
	                     " run creddigest again to finish\npasswords digested: 1000\n" + tail),
	          std::string::npos) << r.out;

	ASSERT_TRUE(server.restart());
	use_own_server(server.port());
	EXPECT_EQ(digested_once(), 1000);
	expect_a_direct_run_finishes(1000, 3000);
}

// Cut once inside the first slice's result, once wherever 60 kB fall: a
// clear line and status 1, the table as reported, then a direct run finishes.
// A slice of ids and flags is some 11 kB, and the reader is at most two
// slices ahead of the update, so by 60 kB at least one slice is digested.
TEST_F(creddigest_fault_test, ConnectionCutMidResultIsAFailureAndTheTableHoldsWhatWasReported)
{
	make_accounts(10000);
	long long done = 0;
	for (size_t cut_after : {size_t(8000), size_t(60000)}) {
		SCOPED_TRACE("cut after " + std::to_string(cut_after) + " bytes");
		tcp_proxy proxy(port, cut_after);
		ASSERT_GT(proxy.port(), 0);
		// One digesting connection: one statement in flight when the cut comes.
		write("conf/login_zavine.conf", settings_via(proxy.port(), "db_connections: 1\n"));
		process_result r = run("creddigest");
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(proxy.server_bytes(), cut_after);
		// The next slice is read while the last is updated: the cut may meet both.
		bool in_select = r.out.find("\nDB server Error (select login_db to Memory)- ") != std::string::npos;
		bool in_update = r.out.find("\nthe connection was lost: ") != std::string::npos;
		EXPECT_TRUE(in_select || in_update) << r.out;
		ASSERT_TRUE(wait_for_no_update());
		long long reported = number_after(r.out, "\npasswords digested: ");
		long long maybe = std::max(0LL, number_after(r.out, "the last "));
		long long now = digested_once();
		EXPECT_GE(now - done, reported) << r.out;
		EXPECT_LE(now - done, reported + maybe) << r.out;
		if (cut_after == 8000) {
			EXPECT_TRUE(in_select) << r.out;
			EXPECT_EQ(reported, 0) << r.out;
		}
		done = now;
	}
	EXPECT_GT(done, 0);
	expect_a_direct_run_finishes(done, 10000);
}

// Cut while an update waits on a lock: the program cannot know whether the
// server will still commit it, says so, and a second run settles it.
TEST_F(creddigest_fault_test, ConnectionCutDuringAnUpdateLeavesOnlyThatStatementInDoubt)
{
	make_accounts(3000);
	client_ptr holder = client();
	client_exec(holder.get(), "START TRANSACTION");
	client_exec(holder.get(), "SELECT * FROM login WHERE account_id = 1500 FOR UPDATE");
	tcp_proxy proxy(port);
	ASSERT_GT(proxy.port(), 0);
	// One digesting connection: nothing past the held slice is digested.
	write("conf/login_zavine.conf", settings_via(proxy.port(), "db_connections: 1\n"));
	child_process p = start("creddigest");
	ASSERT_TRUE(wait_for_update_of("1500"));
	proxy.cut();
	process_result r = wait_process(p, 30000);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_NE(r.out.find("\nthe connection was lost: the last 1000 accounts sent may or may not be digested;"
	                     " run creddigest again to finish\npasswords digested: 1000\n" + tail),
	          std::string::npos) << r.out;
	holder.reset();
	ASSERT_TRUE(wait_for_update_of("1500", false));
	long long now = digested_once();
	EXPECT_TRUE(now == 1000 || now == 2000) << now;
	expect_a_direct_run_finishes(now, 3000);
}

// A read of the table's indexes that fails (interrupted, as by another
// client's KILL QUERY) is an error, not "no unique index known": a run that
// went on would digest a table whose account_id cannot name each account.
TEST_F(creddigest_fault_test, AFailedReadOfTheIndexesStopsTheRun)
{
	exec("CREATE TABLE login (account_id int NOT NULL, user_pass varchar(32) NOT NULL)");
	exec("INSERT INTO login VALUES (1, 'pw1'), (1, 'pw2')");
	tcp_proxy proxy(port);
	ASSERT_GT(proxy.port(), 0);
	write("conf/login_zavine.conf", settings_via(proxy.port()));
	proxy.interrupt_query_containing("information_schema.STATISTICS");
	process_result r = run("creddigest");
	EXPECT_TRUE(proxy.interrupted());
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_NE(r.out.find("\nthe indexes of `login` could not be read (Query execution was interrupted); nothing was"
	                     " changed\n"),
	          std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("passwords digested"), std::string::npos) << r.out;
	EXPECT_EQ(query("SELECT user_pass FROM login ORDER BY user_pass"), (sql_rows{{"pw1"}, {"pw2"}}));
}

// What the first run committed survives a crash, and the run after the
// restart digests only what came since.
TEST_F(creddigest_fault_test, ServerRestartedBetweenRunsDigestsOnlyWhatIsNew)
{
	own_server server;
	ASSERT_TRUE(server.started());
	use_own_server(server.port());
	make_accounts(200);
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, settings_echo() + head + default_on + "passwords digested: 200\n" + tail);
	ASSERT_TRUE(server.kill_now());
	ASSERT_TRUE(server.restart());
	use_own_server(server.port());
	add_accounts(201, 250);
	expect_a_direct_run_finishes(200, 250);
}

// A refusal that no account can escape is said once and ends the run, in
// the batched and the per-account form alike.
TEST_F(creddigest_fault_test, AUserThatMayOnlyReadIsToldOnceAndChangesNothing)
{
	make_accounts(50);
	const std::string user = "ro_" + database;
	exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'reader'");
	exec("GRANT SELECT ON `" + database + "`.* TO '" + user + "'@'127.0.0.1'");
	for (const char *batch : {"", "db_batch_rows: 1\n"}) {
		std::string conf = settings(std::string("db_server_pw: reader\n") + batch);
		conf.replace(conf.find("db_server_id: brindlex"), 22, "db_server_id: " + user);
		write("conf/login_zavine.conf", conf);
		// The plan first, as the run's verdict: the missing right changes nothing.
		process_result plan = run("creddigest", {"--plan"});
		EXPECT_NE(plan.out.find("\nrights: missing UPDATE\n"), std::string::npos) << plan.out;
		EXPECT_NE(plan.out.find("\nplan: a run would change nothing\n"), std::string::npos) << plan.out;
		process_result r = run("creddigest");
		EXPECT_EQ(r.exit_status, 1);
		const std::string denied = "DB server Error (MD5 Password)- UPDATE command denied to user '" + user +
		                           "'@'127.0.0.1' for table `" + database + "`.`login`\n";
		EXPECT_NE(r.out.find(head + default_on + denied + "no account can be updated on this connection; stopping\n"
		                            "passwords digested: 0\n" + tail), std::string::npos) << r.out;
	}
	exec("DROP USER '" + user + "'@'127.0.0.1'");
	EXPECT_EQ(digested_once(), 0);
}

// Waits for locks are bounded by the server's own timeouts: a table lock
// stops the run before anything changes; a row lock costs its account only.
TEST_F(creddigest_fault_test, LocksHeldByAnotherClientEndInAClearLine)
{
	own_server server({"--lock-wait-timeout=1", "--innodb-lock-wait-timeout=1"});
	ASSERT_TRUE(server.started());
	use_own_server(server.port());
	make_accounts(10);
	const std::string timeout = "Lock wait timeout exceeded; try restarting transaction\n";
	{
		client_ptr holder = client();
		client_exec(holder.get(), "LOCK TABLES login WRITE");
		process_result r = run("creddigest");
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.out, settings_echo() + head + "DB server Error (select login_db to Memory)- " + timeout +
		                     "passwords digested: 0\n" + tail);
	}
	EXPECT_EQ(digested_once(), 0);
	{
		client_ptr holder = client();
		client_exec(holder.get(), "START TRANSACTION");
		client_exec(holder.get(), "SELECT * FROM login WHERE account_id = 5 FOR UPDATE");
		process_result r = run("creddigest");
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.out, settings_echo() + head + default_on + "DB server Error (MD5 Password)- " +
		                     timeout.substr(0, timeout.size() - 1) + " (account 5)\npasswords digested: 9\n" + tail);
	}
	EXPECT_EQ(count("user_pass = 'pw5'"), 1);
	expect_a_direct_run_finishes(9, 10);
}

// Where the binary log takes statements the session stays at REPEATABLE
// READ, where a range's scan locks the row after it: the statement that
// digests one account names it by equality, so only the held account is
// refused and the one before it (with a gap between them) is digested.
TEST_F(creddigest_fault_test, UnderStatementLoggingOnlyTheHeldAccountIsRefused)
{
	own_server server({"--log-bin", "--binlog-format=STATEMENT", "--innodb-lock-wait-timeout=1"});
	ASSERT_TRUE(server.started());
	use_own_server(server.port());
	make_accounts(10, 49990);
	exec("DELETE FROM login WHERE account_id = 49998");
	for (const char *slice : {"1", "4", "1000"}) {
		SCOPED_TRACE(slice);
		exec("UPDATE login SET user_pass = plain");
		write("conf/login_zavine.conf", settings(std::string("db_batch_rows: ") + slice + "\n"));
		client_ptr holder = client();
		client_exec(holder.get(), "START TRANSACTION");
		client_exec(holder.get(), "SELECT * FROM login WHERE account_id = 49999 FOR UPDATE");
		process_result r = run("creddigest");
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.out, settings_echo() + "set db_batch_rows : " + slice + "\n" + head + creddigest_on(1) +
		                     "DB server Error (MD5 Password)- Lock wait timeout exceeded; try restarting transaction"
		                     " (account 49999)\npasswords digested: 8\n" + tail);
		EXPECT_EQ(count("user_pass = plain"), 1);
		EXPECT_EQ(count("account_id = 49999 AND user_pass = plain"), 1);
		EXPECT_EQ(digested_once(), 8);
	}
}

// A slice's statement names its range, not its ids: whatever the server's
// max_allowed_packet, each slice costs one UPDATE.
TEST_F(creddigest_fault_test, ASliceIsOneStatementWhateverTheMaxAllowedPacket)
{
	own_server server({"--max-allowed-packet=4096"});
	ASSERT_TRUE(server.started());
	use_own_server(server.port());
	make_accounts(2000, 1000001);
	unsigned long long updates = global_status("Com_update");
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, settings_echo() + head + default_on + "passwords digested: 2000\n" + tail);
	EXPECT_EQ(digested_once(), 2000);
	EXPECT_EQ(global_status("Com_update") - updates, 2u);
}

// On a server whose sql_mode is not strict a value too long for its column
// is stored cut. The run's own session is strict whatever the server's mode:
// a stored column computed from the password, too narrow for what a digest
// makes of it, has the server refuse each account instead.
TEST_F(creddigest_fault_test, TheRunsSessionIsStrictWhateverTheServersMode)
{
	own_server server({"--sql-mode="});
	ASSERT_TRUE(server.started());
	use_own_server(server.port());
	exec("CREATE TABLE login (account_id int PRIMARY KEY, user_pass varchar(32) NOT NULL,"
	     " tag varchar(32) AS (CONCAT(user_pass, '!')) STORED)");
	exec("INSERT INTO login (account_id, user_pass) VALUES (1, 'pw'), (2, 'pw2')");
	const std::string too_long = "DB server Error (MD5 Password)- Data too long for column 'tag' at row 1 (account ";
	// The connections that digest beside the first are as strict.
	for (const char *more : {"", "db_connections: 2\n"}) {
		SCOPED_TRACE(more);
		write("conf/login_zavine.conf", settings(more));
		process_result r = run("creddigest");
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.out, settings_echo() + (*more ? "set db_connections : 2\n" : "") + head +
		                     (*more ? creddigest_on(2) : default_on) + too_long + "1)\n" +
		                     too_long + "2)\npasswords digested: 0\n" + tail);
		EXPECT_EQ(query("SELECT user_pass, tag FROM login ORDER BY account_id"), (sql_rows{{"pw", "pw!"}, {"pw2", "pw2!"}}));
	}
	EXPECT_EQ(query("SELECT @@GLOBAL.sql_mode"), (sql_rows{{""}}));
}

} // namespace
