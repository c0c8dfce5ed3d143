// Both programs when the server picks their statement as a deadlock's victim:
// the statement was rolled back whole, so it is sent again (a few times, after
// a short pause), never reported as a refusal and never lost. The deadlock is
// made on purpose: a trigger makes the program's statement wait for a row
// another client holds, and that client then asks for the row the program has
// locked; its transaction has written more, so the server rolls back the
// program's.
#include "creddigest_fixture.h"

namespace {

struct conflict_case {
	const char *name;
	const char *program;
	int batch_rows;
};

void PrintTo(const conflict_case &c, std::ostream *os)
{
	*os << c.name;
}

class conflict_test : public creddigest_fixture, public ::testing::WithParamInterface<conflict_case> {
protected:
	void SetUp() override
	{
		creddigest_fixture::SetUp();
		if (HasFatalFailure())
			return;
		exec("CREATE TABLE audit (id int PRIMARY KEY, n int) ENGINE=InnoDB");
		exec("INSERT INTO audit VALUES (1, 0)");
		exec("CREATE TABLE heavy (id int PRIMARY KEY) ENGINE=InnoDB");
		if (std::string(GetParam().program) == "creddigest") {
			load_schema("login.sql");
			exec("INSERT INTO `login` (account_id, user_pass) SELECT seq, CONCAT('pass', seq) FROM seq_1_to_300");
			// Only the digest of account 150 waits; the other client's own change does not.
			exec("CREATE TRIGGER wait_for_audit BEFORE UPDATE ON `login` FOR EACH ROW"
			     " IF OLD.account_id = 150 AND NEW.user_pass = MD5(OLD.user_pass) THEN"
			     " UPDATE audit SET n = n + 1 WHERE id = 1; END IF");
			write("conf/login_zavine.conf", settings("db_batch_rows: " + std::to_string(GetParam().batch_rows) + "\n"));
		} else {
			load_schema("item_db.sql");
			std::string text;
			for (int i = 1; i <= 300; i++)
				text += std::to_string(i) + ",Item" + std::to_string(i) + ",JN,3,10,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n";
			write("db/item_db.txt", text);
			exec("CREATE TRIGGER wait_for_audit AFTER INSERT ON item_db FOR EACH ROW"
			     " IF NEW.ID = 150 AND @skip_audit IS NULL THEN"
			     " UPDATE audit SET n = n + 1 WHERE id = 1; END IF");
			write("conf/map_zavine.conf", settings("db_batch_rows: " + std::to_string(GetParam().batch_rows) + "\n"));
		}
	}

	// Waits until the program's statement runs its trigger's update, which
	// waits for the row the other client holds.
	bool wait_for_trigger_wait()
	{
		return !poll_rows(run_sessions("INFO LIKE 'UPDATE audit%'")).empty();
	}
};

TEST_P(conflict_test, ADeadlockVictimIsSentAgainAndNothingIsLost)
{
	const conflict_case &c = GetParam();
	const bool digest = std::string(c.program) == "creddigest";
	client_ptr other = client();
	client_exec(other.get(), "SET @skip_audit = 1");
	client_exec(other.get(), "BEGIN");
	// Weight: the server rolls back the transaction that has written less.
	client_exec(other.get(), "INSERT INTO heavy SELECT seq FROM seq_1_to_5000");
	client_exec(other.get(), "SELECT * FROM audit WHERE id = 1 FOR UPDATE");
	child_process p = start(c.program);
	ASSERT_TRUE(wait_for_trigger_wait()) << "the program never waited for the lock";
	// Closes the cycle: the other client now waits for the program's row.
	client_exec(other.get(), digest ? "UPDATE `login` SET user_pass = 'mine' WHERE account_id = 150"
	                                : "INSERT INTO item_db (ID, Name) VALUES (150, 'mine')");
	client_exec(other.get(), "ROLLBACK");
	process_result r = wait_process(p);
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(r.out.find("Deadlock"), std::string::npos) << r.out;
	if (digest) {
		EXPECT_NE(r.out.find("passwords digested: 300\n"), std::string::npos) << r.out;
		EXPECT_EQ(query("SELECT COUNT(*) FROM `login` WHERE user_pass = MD5(CONCAT('pass', account_id))"),
		          (sql_rows{{"300"}}));
	} else {
		EXPECT_EQ(query("SELECT COUNT(*), MIN(ID), MAX(ID), SUM(Name = CONCAT('Item', ID)) FROM item_db"),
		          (sql_rows{{"300", "1", "300", "300"}}));
	}
	EXPECT_EQ(query("SELECT n FROM audit"), (sql_rows{{"1"}}));
}

INSTANTIATE_TEST_SUITE_P(Programs, conflict_test,
                         ::testing::Values(conflict_case{"creddigest_one_by_one", "creddigest", 1},
                                           conflict_case{"creddigest_in_slices", "creddigest", 100},
                                           conflict_case{"wareloader_one_by_one", "wareloader", 1},
                                           conflict_case{"wareloader_in_batches", "wareloader", 100}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
