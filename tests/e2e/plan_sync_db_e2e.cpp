// The plans and sync mode against the private server: a plan writes nothing
// and names what the following run then does (its counts held against the
// run's), sync brings a table to the files' items in place (a second run
// changes nothing), and the table it leaves equals, row for row, the one
// replace mode makes of the same files from the same start (a differential
// test), on InnoDB and MyISAM and on a table other tables refer to.
#include "mariadb_fixture.h"
#include "tcp_proxy.h"

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace {

// The item table's schema under another name.
std::string item_schema(const std::string &table, const std::string &engine = "InnoDB")
{
	std::ifstream f(std::string(SOURCE_DIR) + "/sql/item_db.sql");
	std::stringstream text;
	text << f.rdbuf();
	std::string sql = std::regex_replace(text.str(), std::regex("`item_db`"), "`" + table + "`");
	return std::regex_replace(sql, std::regex("ENGINE=InnoDB"), "ENGINE=" + engine);
}

// Items 1 to n with quotes, backslashes, commas in scripts; every seventh
// ends in CR LF, every eleventh has an empty second script on a bare LF.
std::string items(int n, int first = 1)
{
	std::string text = "// ID,Name,...\n";
	for (int i = first; i < first + n; i++) {
		std::string end = i % 7 == 0 ? "\r\n" : "\n";
		std::string equip = i % 11 == 0 ? "{}" : "{ bonus bDex," + std::to_string(i % 5) + "; }";
		text += std::to_string(i) + ",It'em\\" + std::to_string(i) + ",JN " + std::to_string(i) + ",3," +
		        std::to_string(10 + i) + ",5,1,0,0,0,0,0,2,0,0,0,0,{ bonus bStr," + std::to_string(i % 9) +
		        "; say \"it's\"; },"+ equip + end;
	}
	return text;
}

// The four counts of a line "...add A, change C, remove R and leave S..." or
// "items added: A, changed: C, removed: R, left as they were: S".
std::vector<long> counts(const std::string &out, const std::string &pattern)
{
	std::smatch m;
	if (!std::regex_search(out, m, std::regex(pattern)))
		return {};
	return {std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), std::stol(m[4])};
}

const char PLAN_SYNC[] = "sync mode: would add (\\d+), change (\\d+), remove (\\d+) and leave (\\d+) as they were";
const char PLAN_REPLACE[] = "replace mode: the table would hold the \\d+ items: (\\d+) added, (\\d+) changed, (\\d+) "
                            "removed, (\\d+) as they were";
const char SYNC_DONE[] = "items added: (\\d+), changed: (\\d+), removed: (\\d+), left as they were: (\\d+)";

// The server's commits held behind a backup's commit lock for as long as
// this lives, on conn: the stage ends on every way out of a test, a failed
// assertion included, since a COMMIT left waiting behind it holds its
// table's locks, and the test's own DROP DATABASE would wait for them.
class commits_blocked {
public:
	explicit commits_blocked(MYSQL *conn) : conn_(conn)
	{
		started_ = mysql_query(conn_, "BACKUP STAGE START") == 0;
		held_ = started_ && mysql_query(conn_, "BACKUP STAGE BLOCK_COMMIT") == 0;
	}
	~commits_blocked() { end(); }
	commits_blocked(const commits_blocked &) = delete;
	commits_blocked &operator=(const commits_blocked &) = delete;
	bool held() const { return held_; }
	void end()
	{
		if (started_)
			mysql_query(conn_, "BACKUP STAGE END");
		started_ = held_ = false;
	}

private:
	MYSQL *conn_;
	bool started_ = false, held_ = false;
};

class plan_sync_test : public mariadb_test {
protected:
	void settle(const std::string &table, const std::string &extra = "")
	{
		write("conf/map_zavine.conf", settings("item_db_db: " + table + "\n" + extra));
	}
	process_result wareloader(const std::string &table, const std::string &extra = "",
	                          const std::vector<std::string> &args = {})
	{
		settle(table, extra);
		return run("wareloader", args);
	}
	sql_rows rows(const std::string &table) { return query("SELECT * FROM `" + table + "` ORDER BY ID"); }
	// item_db loaded from items(n), then the Price of item id set to 1: one
	// row a sync changes back.
	void loaded_then_changed(int n, int id)
	{
		write("db/item_db.txt", items(n));
		exec(item_schema("item_db"));
		ASSERT_EQ(wareloader("item_db").exit_status, 0);
		exec("UPDATE item_db SET Price = 1 WHERE ID = " + std::to_string(id));
	}
	// A table holding the files' items, then changed as a live one drifts:
	// some rows changed, some gone, some the files do not have.
	void drifted(const std::string &table, const std::string &engine = "InnoDB")
	{
		exec(item_schema(table, engine));
		ASSERT_EQ(wareloader(table).exit_status, 0);
		exec("UPDATE `" + table + "` SET Price = Price + 1 WHERE ID % 50 = 0");
		exec("UPDATE `" + table + "` SET EquipScript = '{}' WHERE ID = 3");
		exec("DELETE FROM `" + table + "` WHERE ID % 97 = 0");
		exec("INSERT INTO `" + table + "` (ID, Name) VALUES (5001, 'gone'), (5002, 'gone too')");
	}
};

// 1,000 items, 20 changed and 10 gone, two rows the files lack: the plan
// writes nothing and says what sync then counts; a second sync changes
// nothing; replace mode makes the same table of the same start.
TEST_F(plan_sync_test, PlanNamesWhatSyncDoesAndSyncEqualsReplace)
{
	write("db/item_db.txt", items(1000));
	for (const char *engine : {"InnoDB", "MyISAM"}) {
		SCOPED_TRACE(engine);
		exec("DROP TABLE IF EXISTS synced, replaced");
		ASSERT_NO_FATAL_FAILURE(drifted("synced", engine));
		ASSERT_NO_FATAL_FAILURE(drifted("replaced", engine));
		sql_rows before = rows("synced");
		process_result plan = wareloader("synced", "item_db_mode: sync\n", {"--plan"});
		EXPECT_EQ(plan.exit_status, 0) << plan.out;
		EXPECT_EQ(rows("synced"), before) << "the plan wrote";
		EXPECT_EQ(counts(plan.out, PLAN_SYNC), (std::vector<long>{10, 21, 2, 969})) << plan.out;
		EXPECT_EQ(counts(plan.out, PLAN_REPLACE), counts(plan.out, PLAN_SYNC)) << plan.out;
		EXPECT_NE(plan.out.find("db/item_db.txt:4: id 3 is in the table with other values in `EquipScript`\n"),
		          std::string::npos) << plan.out;
		EXPECT_NE(plan.out.find("`synced` holds 2 rows the files do not have: ids 5001, 5002\n"), std::string::npos);
		EXPECT_NE(plan.out.find("insert mode: would stop at db/item_db.txt:2: id 1 is already in the table; the 0 "
		                        "items before it would be stored\n"), std::string::npos) << plan.out;

		process_result sync = wareloader("synced", "item_db_mode: sync\n");
		EXPECT_EQ(sync.exit_status, 0) << sync.out;
		EXPECT_EQ(counts(sync.out, SYNC_DONE), counts(plan.out, PLAN_SYNC)) << sync.out;

		process_result again = wareloader("synced", "item_db_mode: sync\n");
		EXPECT_EQ(again.exit_status, 0) << again.out;
		EXPECT_EQ(counts(again.out, SYNC_DONE), (std::vector<long>{0, 0, 0, 1000})) << again.out;
		EXPECT_NE(again.out.find("`synced` already held the files' items: nothing was changed\n"), std::string::npos);

		ASSERT_EQ(wareloader("replaced", "item_db_mode: replace\n").exit_status, 0);
		EXPECT_EQ(rows("synced"), rows("replaced"));
		EXPECT_EQ(rows("synced").size(), 1000u);
	}
}

// An insert run that stopped part-way (here: the first 400 items stored) is
// finished by a sync, which adds the rest and touches nothing else.
TEST_F(plan_sync_test, SyncFinishesAnInterruptedInsert)
{
	exec(item_schema("item_db") + item_schema("whole"));
	write("db/item_db.txt", items(400));
	ASSERT_EQ(wareloader("item_db").exit_status, 0);
	write("db/item_db.txt", items(1000));
	process_result sync = wareloader("item_db", "item_db_mode: sync\n");
	EXPECT_EQ(sync.exit_status, 0) << sync.out;
	EXPECT_EQ(counts(sync.out, SYNC_DONE), (std::vector<long>{600, 0, 0, 400})) << sync.out;
	ASSERT_EQ(wareloader("whole").exit_status, 0);
	EXPECT_EQ(rows("item_db"), rows("whole"));
}

// A unique Name that a row the files drop holds and a new item takes: the
// row goes first, so the sync reaches replace mode's table on either engine.
TEST_F(plan_sync_test, SyncRemovesBeforeItAddsUnderAUniqueKey)
{
	write("db/item_db.txt", items(20));
	for (const char *engine : {"InnoDB", "MyISAM"}) {
		SCOPED_TRACE(engine);
		exec("DROP TABLE IF EXISTS synced, replaced");
		for (const char *table : {"synced", "replaced"}) {
			exec(item_schema(table, engine));
			exec(std::string("ALTER TABLE `") + table + "` ADD UNIQUE (Name)");
			exec(std::string("INSERT INTO `") + table + "` (ID, Name) VALUES (5001, 'It''em\\\\20')");
		}
		process_result sync = wareloader("synced", "item_db_mode: sync\n");
		EXPECT_EQ(sync.exit_status, 0) << sync.out;
		EXPECT_EQ(counts(sync.out, SYNC_DONE), (std::vector<long>{20, 0, 1, 0})) << sync.out;
		ASSERT_EQ(wareloader("replaced", "item_db_mode: replace\n").exit_status, 0);
		EXPECT_EQ(rows("synced"), rows("replaced"));
	}
}

// A ZEROFILL column shows its numbers padded: compared by that form, a
// synced table is the same, and its values fit.
TEST_F(plan_sync_test, ZerofillIsComparedAsStored)
{
	write("db/item_db.txt", items(30));
	exec(item_schema("item_db"));
	exec("ALTER TABLE item_db MODIFY Price mediumint(10) unsigned zerofill NOT NULL DEFAULT 0");
	ASSERT_EQ(wareloader("item_db").exit_status, 0);
	process_result plan = wareloader("item_db", "item_db_mode: sync\n", {"--plan"});
	EXPECT_EQ(plan.exit_status, 0) << plan.out;
	EXPECT_EQ(counts(plan.out, PLAN_SYNC), (std::vector<long>{0, 0, 0, 30})) << plan.out;
	EXPECT_EQ(plan.out.find("do not fit"), std::string::npos) << plan.out;
	process_result sync = wareloader("item_db", "item_db_mode: sync\n");
	EXPECT_EQ(counts(sync.out, SYNC_DONE), (std::vector<long>{0, 0, 0, 30})) << sync.out;
}

// The check after the writes judges every column, a DECIMAL's by the server
// itself: a trigger that rewrites a column of the changed row, beside a
// DECIMAL the check cannot read as the file writes it, keeps the sync from
// committing; without one the sync commits. Without transactions the
// rewritten row stays, and the sync fails saying so.
TEST_F(plan_sync_test, TheCheckAfterTheWritesJudgesEveryColumn)
{
	write("db/item_db.txt", items(50));
	const char ROLLED_BACK[] = "they are rolled back, and the table is as it was";
	const struct {
		const char *engine;
		const char *trigger; // the body of a BEFORE UPDATE trigger, or empty
		int status;
		const char *row_7;   // its Name and Price afterwards
		const char *left;    // what the failure says the table holds
	} cases[] = {
		{"InnoDB", "", 0, "It'em\\7 17.00", ""},
		{"InnoDB", "SET NEW.Name = UPPER(NEW.Name)", 1, "It'em\\7 1.00", ROLLED_BACK},
		{"InnoDB", "SET NEW.Price = NEW.Price + 1", 1, "It'em\\7 1.00", ROLLED_BACK},
		{"MyISAM", "SET NEW.Name = UPPER(NEW.Name)", 1, "IT'EM\\7 17.00",
		 "the rows added, changed and removed before it stay (added 0, changed 1, removed 0)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.engine) + " " + c.trigger);
		exec("DROP TABLE IF EXISTS item_db");
		exec(item_schema("item_db", c.engine));
		exec("ALTER TABLE item_db MODIFY Price decimal(10,2) NOT NULL DEFAULT 0");
		ASSERT_EQ(wareloader("item_db").exit_status, 0);
		exec("UPDATE item_db SET Price = 1 WHERE ID = 7");
		if (*c.trigger)
			exec(std::string("CREATE TRIGGER rewrite BEFORE UPDATE ON item_db FOR EACH ROW ") + c.trigger);
		process_result sync = wareloader("item_db", "item_db_mode: sync\n");
		EXPECT_EQ(sync.exit_status, c.status) << sync.out;
		if (c.status != 0) {
			EXPECT_NE(sync.out.find(std::string("can't sync `item_db`: after the changes the table does not hold "
			                                    "the files' items; ") + c.left + "\n"),
			          std::string::npos) << sync.out;
		}
		EXPECT_EQ(query("SELECT CONCAT(Name, ' ', Price) FROM item_db WHERE ID = 7"), (sql_rows{{c.row_7}}));
		if (c.status != 0)
			continue;
		// The server says every DECIMAL holds what it makes of the file's
		// value: nothing is counted changed, nothing sent.
		process_result plan = wareloader("item_db", "item_db_mode: sync\n", {"--plan"});
		EXPECT_EQ(counts(plan.out, PLAN_SYNC), (std::vector<long>{0, 0, 0, 50})) << plan.out;
		process_result again = wareloader("item_db", "item_db_mode: sync\n");
		EXPECT_NE(again.out.find("`item_db` already held the files' items: nothing was changed\n"), std::string::npos)
			<< again.out;
	}
}

// A column whose stored form only the server knows is compared by the
// server with the value as the file writes it: a table loaded from the
// files plans no change and a sync sends none, whatever the type; a row
// changed since is counted, and synced back.
TEST_F(plan_sync_test, ServerJudgedColumnsPlanOnlyRealChanges)
{
	const struct {
		const char *type;
		const char *price; // as the file writes it
	} cases[] = {
		{"decimal(10,2) unsigned", "12.5"}, {"double", "12.50"}, {"float", "0.1"},
		{"float(7,2)", "1.239"}, {"double(9,3)", "2.0005"}, {"time", "12"}, {"date", "2024-01-02"},
		{"datetime(3)", "2024-01-02 03:04:05.5"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.type) + " " + c.price);
		write("db/item_db.txt", std::string("1,Odd,JN,3,") + c.price + ",5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n");
		exec("DROP TABLE IF EXISTS item_db");
		exec(item_schema("item_db"));
		exec(std::string("ALTER TABLE item_db MODIFY Price ") + c.type + " NULL");
		ASSERT_EQ(wareloader("item_db").exit_status, 0);
		process_result plan = wareloader("item_db", "item_db_mode: sync\n", {"--plan"});
		EXPECT_EQ(counts(plan.out, PLAN_SYNC), (std::vector<long>{0, 0, 0, 1})) << plan.out;
		exec("UPDATE item_db SET Price = NULL");
		plan = wareloader("item_db", "item_db_mode: sync\n", {"--plan"});
		EXPECT_EQ(counts(plan.out, PLAN_SYNC), (std::vector<long>{0, 1, 0, 0})) << plan.out;
		process_result sync = wareloader("item_db", "item_db_mode: sync\n");
		EXPECT_EQ(counts(sync.out, SYNC_DONE), (std::vector<long>{0, 1, 0, 0})) << sync.out;
		EXPECT_NE(wareloader("item_db", "item_db_mode: sync\n").out.find("already held the files' items"),
		          std::string::npos);
	}
}

// The new items go in statements of db_batch_rows rows each: the one a
// trigger refuses (here item 4's, on line 5) names the items it held, and
// the transaction leaves the table as it was.
TEST_F(plan_sync_test, ASyncInsertsTheNewItemsInStatementsOfTheBatchRows)
{
	write("db/item_db.txt", items(5));
	exec(item_schema("item_db"));
	exec("CREATE TRIGGER refuse BEFORE INSERT ON item_db FOR EACH ROW IF NEW.ID = 4 THEN "
	     "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'not 4'; END IF");
	const struct {
		int batch_rows;
		const char *refused; // the statement refused
	} cases[] = {
		{1, "db/item_db.txt:5 and the 0 items after it"},
		{2, "db/item_db.txt:4 and the 1 items after it"},
		{3, "db/item_db.txt:5 and the 1 items after it"},
		{5, "db/item_db.txt:2 and the 4 items after it"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.batch_rows);
		process_result sync =
			wareloader("item_db", "item_db_mode: sync\ndb_batch_rows: " + std::to_string(c.batch_rows) + "\n");
		EXPECT_EQ(sync.exit_status, 1) << sync.out;
		EXPECT_NE(sync.out.find(std::string("can't sync `item_db`: the server refused the INSERT of ") + c.refused +
		                        ": not 4; `item_db` is as it was\n"), std::string::npos) << sync.out;
		EXPECT_EQ(query("SELECT COUNT(*) FROM item_db"), (sql_rows{{"0"}}));
	}
}

// A MyISAM sync refused part-way keeps what the server wrote, and says so
// by what the table holds: the multi-row INSERT refused at its fourth item
// (whose Name a kept row holds in other letter case, which only the
// collation makes the same) kept three.
TEST_F(plan_sync_test, AMyisamSyncRefusedPartWayCountsWhatTheServerDid)
{
	write("db/item_db.txt", items(10));
	exec(item_schema("item_db", "MyISAM"));
	exec("ALTER TABLE item_db ADD UNIQUE (Name)");
	exec("INSERT INTO item_db (ID, Name) VALUES (5001, 'IT''EM\\\\4')");
	process_result sync = wareloader("item_db", "item_db_mode: sync\nitem_db_sync_delete: off\n");
	EXPECT_EQ(sync.exit_status, 1) << sync.out;
	EXPECT_NE(sync.out.find("Duplicate entry 'It'em\\4' for key 'Name'; the rows added, changed and removed before "
	                        "it stay (added 3, changed 0, removed 0)\n"), std::string::npos) << sync.out;
	EXPECT_EQ(query("SELECT COUNT(*) FROM item_db"), (sql_rows{{"4"}}));
}

// A table another table refers to: replace mode refuses it, sync changes it
// in place. Deleting a row still referred to is refused before anything is
// written; with deletion off the sync goes through and keeps that row.
TEST_F(plan_sync_test, SyncOnATableOthersReferTo)
{
	write("db/item_db.txt", items(300));
	ASSERT_NO_FATAL_FAILURE(drifted("item_db"));
	exec("CREATE TABLE inventory (item_id smallint(5) unsigned NOT NULL, FOREIGN KEY (item_id) REFERENCES item_db (ID))"
	     " ENGINE=InnoDB");
	exec("INSERT INTO inventory VALUES (5001), (1)");
	process_result replace = wareloader("item_db", "item_db_mode: replace\n", {"--plan"});
	EXPECT_EQ(replace.exit_status, 1);
	EXPECT_NE(replace.out.find("replace mode: refused (a foreign key of another table refers to it"), std::string::npos)
		<< replace.out;
	sql_rows before = rows("item_db");
	process_result refused = wareloader("item_db", "item_db_mode: sync\n");
	EXPECT_EQ(refused.exit_status, 1) << refused.out;
	EXPECT_NE(refused.out.find("can't sync `item_db`: 1 row of `" + database + "`.`inventory` refers to rows the sync "
	                           "would remove, and its key `inventory_ibfk_1` forbids that (ON DELETE RESTRICT); "
	                           "nothing was changed\n"), std::string::npos) << refused.out;
	EXPECT_EQ(rows("item_db"), before);

	process_result kept = wareloader("item_db", "item_db_mode: sync\nitem_db_sync_delete: off\n");
	EXPECT_EQ(kept.exit_status, 0) << kept.out;
	EXPECT_EQ(counts(kept.out, SYNC_DONE), (std::vector<long>{3, 7, 0, 290})) << kept.out;
	EXPECT_NE(kept.out.find("`item_db` keeps 2 rows the files do not have (item_db_sync_delete: off)\n"),
	          std::string::npos);
	EXPECT_EQ(query("SELECT COUNT(*) FROM item_db"), (sql_rows{{"302"}}));
}

// A key of a table in another database that would delete or set to NULL
// the rows referring to those a sync removes: the plan and the run refuse it
// alike, naming the table and its rows, unless item_db_cascade allows it;
// then both say what it does to that table, and the run does just that.
TEST_F(plan_sync_test, SyncChangesNoOtherTableUnlessAllowed)
{
	write("db/item_db.txt", items(100));
	const std::string other = database + "_o";
	const std::string inv = "`" + other + "`.`inv`";
	const struct {
		const char *rule;
		bool allowed;
		const char *line; // what the plan and the run say of inv, after "sync mode: " or "can't sync `item_db`: "
		const char *inv_after;
	} cases[] = {
		{"ON DELETE CASCADE", false,
		 "2 rows of `OTHER`.`inv` refer to rows the sync would remove, which its key `inv_item` would change (ON "
		 "DELETE CASCADE); item_db_cascade: on lets a sync change them",
		 "1 5001 5001"},
		{"ON DELETE SET NULL", false,
		 "2 rows of `OTHER`.`inv` refer to rows the sync would remove, which its key `inv_item` would change (ON "
		 "DELETE SET NULL); item_db_cascade: on lets a sync change them",
		 "1 5001 5001"},
		{"ON DELETE RESTRICT", true,
		 "2 rows of `OTHER`.`inv` refer to rows the sync would remove, and its key `inv_item` forbids that (ON DELETE "
		 "RESTRICT)",
		 "1 5001 5001"},
		{"ON DELETE CASCADE", true, "2 rows of `OTHER`.`inv` DONE deleted by its key `inv_item` (ON DELETE CASCADE)",
		 "1"},
		{"ON DELETE SET NULL", true,
		 "2 rows of `OTHER`.`inv` DONE set to NULL in `item_id` by its key `inv_item` (ON DELETE SET NULL)",
		 "1 NULL NULL"},
	};
	auto with = [&](std::string text, const char *done) {
		text.replace(text.find("OTHER"), 5, other);
		size_t at = text.find("DONE ");
		return at == std::string::npos ? text : text.replace(at, 5, done);
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.rule) + (c.allowed ? ", allowed" : ""));
		exec("DROP DATABASE IF EXISTS `" + other + "`");
		exec("DROP TABLE IF EXISTS item_db");
		ASSERT_NO_FATAL_FAILURE(drifted("item_db"));
		exec("CREATE DATABASE `" + other + "`");
		exec("CREATE TABLE " + inv + " (n int PRIMARY KEY, item_id smallint(5) unsigned NULL, CONSTRAINT inv_item "
		     "FOREIGN KEY (item_id) REFERENCES `" + database + "`.item_db (ID) " + c.rule + ") ENGINE=InnoDB");
		exec("INSERT INTO " + inv + " VALUES (1, 1), (2, 5001), (3, 5001)");
		sql_rows before = rows("item_db");
		const std::string extra = std::string("item_db_mode: sync\n") + (c.allowed ? "item_db_cascade: on\n" : "");
		const bool goes = c.allowed && std::string(c.rule) != "ON DELETE RESTRICT";
		process_result plan = wareloader("item_db", extra, {"--plan"});
		EXPECT_EQ(plan.exit_status, goes ? 0 : 1) << plan.out;
		EXPECT_NE(plan.out.find(goes ? "sync mode: " + with(c.line, "would be ") + "\n"
		                             : "sync mode: refused (" + with(c.line, "") + ")\n"),
		          std::string::npos) << plan.out;
		process_result sync = wareloader("item_db", extra);
		EXPECT_EQ(sync.exit_status, goes ? 0 : 1) << sync.out;
		EXPECT_NE(sync.out.find(goes ? with(c.line, "") + "\n"
		                             : "can't sync `item_db`: " + with(c.line, "") + "; nothing was changed\n"),
		          std::string::npos) << sync.out;
		if (goes) {
			EXPECT_EQ(counts(sync.out, SYNC_DONE), counts(plan.out, PLAN_SYNC)) << sync.out;
		} else {
			EXPECT_EQ(rows("item_db"), before);
		}
		EXPECT_EQ(query("SELECT GROUP_CONCAT(IFNULL(item_id, 'NULL') ORDER BY n SEPARATOR ' ') FROM " + inv),
		          (sql_rows{{c.inv_after}}));
	}
	exec("DROP DATABASE `" + other + "`");

	// An account with rights on this database alone sees no other's keys,
	// and both say so before a sync that removes rows.
	exec("DROP TABLE item_db");
	ASSERT_NO_FATAL_FAILURE(drifted("item_db"));
	const std::string user = "pk_" + database.substr(4, 12);
	exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
	exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'plan'");
	exec("GRANT SELECT, INSERT, UPDATE, DELETE ON `" + database + "`.* TO '" + user + "'@'127.0.0.1'");
	const std::string as_user = "db_server_id: " + user + "\ndb_server_pw: plan\nitem_db_mode: sync\n";
	const std::string unseen = "the account holds no global right on tables, so it sees only the foreign keys of the "
	                           "tables it has rights on: a key of another table that refers to `item_db` may change "
	                           "that table's rows unseen\n";
	process_result plan = wareloader("item_db", as_user, {"--plan"});
	EXPECT_NE(plan.out.find("sync mode: " + unseen), std::string::npos) << plan.out;
	process_result sync = wareloader("item_db", as_user);
	EXPECT_EQ(sync.exit_status, 0) << sync.out;
	EXPECT_NE(sync.out.find(unseen), std::string::npos) << sync.out;
	exec("DROP USER '" + user + "'@'127.0.0.1'");
}

// A table with a trigger, which replace mode refuses: an interrupt while
// the trigger holds an UPDATE ends the run at once, and the server rolls the
// sync back whole.
TEST_F(plan_sync_test, AnInterruptedSyncLeavesTheTableAsItWas)
{
	write("db/item_db.txt", items(200));
	ASSERT_NO_FATAL_FAILURE(drifted("item_db"));
	exec("CREATE TRIGGER slow BEFORE UPDATE ON item_db FOR EACH ROW SET @slept = SLEEP(0.5)");
	sql_rows before = rows("item_db");
	settle("item_db", "item_db_mode: sync\n");
	// The run's UPDATE, asleep in the trigger.
	const std::string waiting = run_sessions("STATE = 'User sleep'");
	child_process c = start("wareloader");
	sql_rows held = poll_rows(waiting);
	ASSERT_EQ(held.size(), 1u);
	kill(c.pid, SIGTERM);
	process_result r = wait_process(c, 10000);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_NE(r.out.find("conversion interrupted before it finished; the server rolls the sync's transaction back, "
	                     "so the table is as it was\n"), std::string::npos) << r.out;
	exec("KILL " + *held[0][0]);
	poll_until_none(waiting);
	EXPECT_EQ(rows("item_db"), before);
}

// An interrupt while the COMMIT waits (here behind a backup's commit lock)
// cannot know whether the server commits: the line says so, and the server
// does commit once the lock goes.
TEST_F(plan_sync_test, AnInterruptDuringTheCommitSaysTheOutcomeIsUnknown)
{
	ASSERT_NO_FATAL_FAILURE(loaded_then_changed(50, 7));
	commits_blocked blocked(conn);
	ASSERT_TRUE(blocked.held()) << mysql_error(conn);
	settle("item_db", "item_db_mode: sync\n");
	const std::string committing = run_sessions("INFO = 'COMMIT'");
	child_process c = start("wareloader");
	ASSERT_EQ(poll_rows(committing).size(), 1u);
	kill(c.pid, SIGTERM);
	process_result r = wait_process(c, 10000);
	blocked.end();
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_NE(r.out.find("conversion interrupted before it finished; the COMMIT was in flight: whether the table was "
	                     "synced is unknown; run wareloader --plan to see\n"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("as it was"), std::string::npos) << r.out;
	EXPECT_TRUE(poll_until_none(committing));
	EXPECT_EQ(query("SELECT Price FROM item_db WHERE ID = 7"), (sql_rows{{"17"}}));
}

// What stops a run is said, and fails the plan of that mode only: a
// repeated id, a missing right, a missing column, a table without a key.
TEST_F(plan_sync_test, PlanSaysWhatWouldStopTheRun)
{
	exec(item_schema("item_db"));
	write("db/item_db.txt", items(20) + items(1, 5));
	process_result plan = wareloader("item_db", "item_db_mode: sync\n", {"--plan"});
	EXPECT_EQ(plan.exit_status, 1);
	EXPECT_NE(plan.out.find("db/item_db.txt:23: id 5 already at db/item_db.txt:6\n"), std::string::npos) << plan.out;
	EXPECT_NE(plan.out.find("sync mode: refused (db/item_db.txt:23 repeats the id of db/item_db.txt:6)\n"),
	          std::string::npos) << plan.out;
	EXPECT_NE(plan.out.find("insert mode: would stop at db/item_db.txt:23: id 5 is repeated in the files; the 20 "
	                        "items before it would be stored\n"), std::string::npos) << plan.out;
	process_result sync = wareloader("item_db", "item_db_mode: sync\n");
	EXPECT_EQ(sync.exit_status, 1);
	EXPECT_NE(sync.out.find("can't sync `item_db`: db/item_db.txt:23 repeats the id of db/item_db.txt:6; nothing was "
	                        "changed\n"), std::string::npos) << sync.out;
	EXPECT_EQ(query("SELECT COUNT(*) FROM item_db"), (sql_rows{{"0"}}));

	write("db/item_db.txt", items(20));
	const std::string user = "pl_" + database.substr(4, 12);
	exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
	exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'plan'");
	exec("GRANT SELECT, INSERT ON `" + database + "`.item_db TO '" + user + "'@'127.0.0.1'");
	const std::string as_user = "db_server_id: " + user + "\ndb_server_pw: plan\n";
	const struct {
		std::string mode;
		int status;
		std::string line;
	} cases[] = {
		{"insert", 0, "rights for insert mode: held\n"},
		{"sync", 0, "rights for sync mode: held for this run; missing UPDATE, DELETE, which it needs only to change or "
		            "remove rows\n"},
		{"replace", 1, "rights for replace mode: missing CREATE, ALTER, DROP\n"},
	};
	for (const auto &c : cases) {
		process_result r = wareloader("item_db", as_user + "item_db_mode: " + c.mode + "\n", {"--plan"});
		EXPECT_EQ(r.exit_status, c.status) << c.mode << r.out;
		EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
	}
	// Only the rights the writes of these files need fail the plan: without
	// DELETE a sync that removes nothing plans and runs, one that would
	// remove a row is named.
	exec("GRANT UPDATE ON `" + database + "`.item_db TO '" + user + "'@'127.0.0.1'");
	const std::string sync_as_user = as_user + "item_db_mode: sync\n";
	plan = wareloader("item_db", sync_as_user, {"--plan"});
	EXPECT_EQ(plan.exit_status, 0) << plan.out;
	EXPECT_NE(plan.out.find("rights for sync mode: held for this run; missing DELETE, which it needs only to remove "
	                        "rows\n"), std::string::npos) << plan.out;
	EXPECT_EQ(wareloader("item_db", sync_as_user).exit_status, 0);
	exec("INSERT INTO item_db (ID, Name) VALUES (5001, 'gone')");
	plan = wareloader("item_db", sync_as_user, {"--plan"});
	EXPECT_EQ(plan.exit_status, 1) << plan.out;
	EXPECT_NE(plan.out.find("rights for sync mode: missing DELETE\n"), std::string::npos) << plan.out;
	EXPECT_EQ(wareloader("item_db", sync_as_user).exit_status, 1);
	EXPECT_EQ(query("SELECT COUNT(*) FROM item_db"), (sql_rows{{"21"}}));
	exec("DELETE FROM item_db");
	// Batches that the server numbers lock the table, even on InnoDB.
	const char no_lock[] = "rights for batches: missing LOCK TABLES; each item would go in an INSERT of its own\n";
	EXPECT_EQ(wareloader("item_db", as_user, {"--plan"}).out.find(no_lock), std::string::npos);
	exec("ALTER TABLE item_db ADD COLUMN n int unsigned NOT NULL AUTO_INCREMENT, ADD KEY (n)");
	process_result numbered = wareloader("item_db", as_user, {"--plan"});
	EXPECT_NE(numbered.out.find(no_lock), std::string::npos) << numbered.out;
	exec("ALTER TABLE item_db DROP COLUMN n");
	exec("DROP USER '" + user + "'@'127.0.0.1'");

	exec("ALTER TABLE item_db DROP COLUMN `View`, DROP PRIMARY KEY, MODIFY `Name` varchar(5) NOT NULL DEFAULT ''");
	plan = wareloader("item_db", "item_db_mode: sync\n", {"--plan"});
	EXPECT_EQ(plan.exit_status, 1);
	for (const char *line : {"table `item_db`: InnoDB (transactional), no PRIMARY KEY or UNIQUE index on `ID` alone\n",
	                         "column `View` is missing; a run would fail at its first item\n",
	                         "column `Name` is varchar(5): 20 items' values do not fit it as written (the first "
	                         "db/item_db.txt:2); the server refuses them or stores them converted\n",
	                         "sync mode: refused (it has no column `View`)\n"})
		EXPECT_NE(plan.out.find(line), std::string::npos) << line << plan.out;
	process_result none = wareloader("nosuch", "item_db_mode: sync\n");
	EXPECT_EQ(none.exit_status, 1);
	EXPECT_NE(none.out.find("can't sync `nosuch`: there is no such table; nothing was changed\n"), std::string::npos)
		<< none.out;
	// A table a run would fail on at its first item fails its plan, in every mode.
	exec(item_schema("no_id"));
	exec("ALTER TABLE no_id DROP COLUMN `ID`");
	const struct {
		const char *table;
		const char *line;
	} failing[] = {
		{"nosuch", "table `nosuch`: not there; a run would fail at its first item\n"},
		{"no_id", "column `ID` is missing; a run would fail at its first item\n"},
	};
	for (const auto &f : failing) {
		for (const char *mode : {"insert", "replace", "sync"}) {
			SCOPED_TRACE(std::string(f.table) + " " + mode);
			plan = wareloader(f.table, std::string("item_db_mode: ") + mode + "\n", {"--plan"});
			EXPECT_EQ(plan.exit_status, 1) << plan.out;
			EXPECT_NE(plan.out.find(f.line), std::string::npos) << plan.out;
		}
	}

	// A view the run would refuse: the plan says so too.
	exec("CREATE VIEW item_view AS SELECT * FROM item_db");
	plan = wareloader("item_view", "item_db_mode: sync\n", {"--plan"});
	EXPECT_EQ(plan.exit_status, 1);
	EXPECT_NE(plan.out.find("sync mode: refused (it is a VIEW, not a table)\n"), std::string::npos) << plan.out;
	process_result view = wareloader("item_view", "item_db_mode: sync\n");
	EXPECT_EQ(view.exit_status, 1);
	EXPECT_NE(view.out.find("can't sync `item_view`: it is a VIEW, not a table; nothing was changed\n"),
	          std::string::npos)
		<< view.out;
}

// A session that does not keep STRICT_ALL_TABLES (here a server whose
// answer a proxy rewrites) would let a bad value of a later row through: the
// sync refuses it before it writes, and its plan says the same.
TEST_F(plan_sync_test, ASessionWithoutStrictnessFailsThePlanAsTheSync)
{
	ASSERT_NO_FATAL_FAILURE(loaded_then_changed(20, 4));
	tcp_proxy proxy(port);
	ASSERT_GT(proxy.port(), 0);
	proxy.rewrite_replies("STRICT_ALL_TABLES", "STRICT_XLL_TABLES");
	write("conf/map_zavine.conf", settings_via(proxy.port(), "item_db_db: item_db\nitem_db_mode: sync\n"));
	process_result plan = run("wareloader", {"--plan"});
	process_result sync = run("wareloader");
	EXPECT_EQ(plan.exit_status, 1) << plan.out;
	EXPECT_EQ(sync.exit_status, plan.exit_status) << sync.out;
	const std::string why = "the server keeps STRICT_ALL_TABLES out of the session's sql_mode";
	EXPECT_NE(plan.out.find("sync mode: refused (" + why + ")\n"), std::string::npos) << plan.out;
	EXPECT_NE(sync.out.find("can't sync `item_db`: " + why + "; nothing was changed\n"), std::string::npos) << sync.out;
	EXPECT_EQ(query("SELECT Price FROM item_db WHERE ID = 4"), (sql_rows{{"1"}}));
}

// The plan's verdict is the run's: over a table of shapes, on InnoDB and
// MyISAM, the plan's status is the following run's, and a sync's counts are
// the plan's; or, where only the server can tell (a trigger, a CHECK), the
// plan says the outcome is unknown, why, and fails.
TEST_F(plan_sync_test, ThePlanIsTheRunsVerdict)
{
	const std::string long_name = "21,ABCDEFGHIJKLMNOPQRSTUVWXY,JN,3,10,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n";
	// Stored cut at the brace, as the file rules say, and the run goes on.
	const std::string brace = "31,Brace,JN,3,10,5,1,0,0,0,0,0,2,0,0,0,0,{ bonus { 1; },{}\n";
	// The plan tells the run's verdict; or it names what only the server knows.
	const char *const known = nullptr;
	const char triggers[] = "what its triggers do";
	const char checks[] = "whether its CHECK constraints hold";
	const struct {
		const char *shape;
		std::string file;
		std::vector<std::string> setup; // on the loaded table, `T` standing for its name
		const char *mode;
		const char *unknown; // what only the server knows, as the plan says it; known: the plan tells
		bool innodb_only;
	} cases[] = {
		{"a drifted table", items(60), {"UPDATE T SET Price = 1 WHERE ID = 4", "DELETE FROM T WHERE ID = 9",
		                                "INSERT INTO T (ID, Name) VALUES (5001, 'x')"}, "sync", known, false},
		{"a Name too long for strict mode", items(20) + long_name, {}, "sync", known, false},
		{"a Name too long for strict mode, insert", items(20) + long_name, {"DELETE FROM T"}, "insert", known, false},
		{"a unique Name a removed row holds", items(30),
		 {"DELETE FROM T WHERE ID = 30", "ALTER TABLE T ADD UNIQUE (Name)",
		  "INSERT INTO T (ID, Name) VALUES (5001, 'It''em\\\\30')"}, "sync", known, false},
		{"two items swapping a unique Name", items(30),
		 {"ALTER TABLE T ADD UNIQUE (Name)", "UPDATE T SET Name = CONCAT(Name, '-') WHERE ID IN (4, 5)",
		  "UPDATE T SET Name = 'It''em\\\\5' WHERE ID = 4", "UPDATE T SET Name = 'It''em\\\\4' WHERE ID = 5"},
		 "sync", known, false},
		{"a chain of unique Names", items(30),
		 {"ALTER TABLE T ADD UNIQUE (Name)", "UPDATE T SET Name = 'x' WHERE ID = 4",
		  "UPDATE T SET Name = 'It''em\\\\4' WHERE ID = 5"}, "sync", known, false},
		{"two items of one unique Name, replace", items(30) + "31,It'em\\5,JN,3,10,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n",
		 {"ALTER TABLE T ADD UNIQUE (Name)"}, "replace", known, false},
		{"a unique Name the table already holds, replace", items(30), {"ALTER TABLE T ADD UNIQUE (Name)"}, "replace",
		 known, false},
		{"an insert-mode Name already in the table", items(31),
		 {"ALTER TABLE T ADD UNIQUE (Name)", "DELETE FROM T", "INSERT INTO T (ID, Name) VALUES (5001, 'It''em\\\\20')"},
		 "insert", known, false},
		{"ids already there without a key on `ID`, insert", items(30), {"ALTER TABLE T DROP PRIMARY KEY"}, "insert",
		 known, false},
		{"a repeated id without a key on `ID`, replace", items(30) + items(1), {"ALTER TABLE T DROP PRIMARY KEY"},
		 "replace", known, false},
		{"an id in another notation, new, insert", items(30) + "5e3,N,J,3,10,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n",
		 {"DELETE FROM T"}, "insert", "whether it refuses the values that do not fit `ID` as written", false},
		{"a script holding a brace", items(30) + brace, {}, "sync", known, false},
		{"a script holding a brace, insert", items(30) + brace, {"DELETE FROM T"}, "insert", known, false},
		{"a skipped line", items(30) + "32,short\n", {}, "sync", known, false},
		{"a trigger that refuses new rows", items(31),
		 {"CREATE TRIGGER no BEFORE INSERT ON T FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no'"}, "sync",
		 triggers, false},
		{"a trigger that rewrites Name", items(30),
		 {"UPDATE T SET Price = 1 WHERE ID = 4",
		  "CREATE TRIGGER up BEFORE UPDATE ON T FOR EACH ROW SET NEW.Name = UPPER(NEW.Name)"}, "sync", triggers, false},
		{"a trigger that changes nothing", items(30),
		 {"UPDATE T SET Price = 1 WHERE ID = 4", "CREATE TRIGGER same BEFORE UPDATE ON T FOR EACH ROW SET @x = 1"},
		 "sync", triggers, false},
		{"a CHECK constraint", items(30), {"DELETE FROM T WHERE ID = 30", "ALTER TABLE T ADD CHECK (Price < 40)"},
		 "sync", checks, false},
		{"a generated column among the items", items(30),
		 {"UPDATE T SET Price = 1 WHERE ID = 4", "ALTER TABLE T DROP COLUMN JName, ADD COLUMN JName varchar(50) AS (CONCAT('JN ', ID)) AFTER Name"},
		 "sync", known, false},
		{"a NOT NULL column without a default", items(31), {"ALTER TABLE T ADD extra int NOT NULL"}, "sync", known, false},
		{"a Name in utf16", items(30), {"ALTER TABLE T MODIFY Name varchar(50) CHARACTER SET utf16 NOT NULL"}, "sync",
		 known, false},
		{"an unused ucs2 column", items(30), {"ALTER TABLE T ADD note varchar(5) CHARACTER SET ucs2"}, "insert", known, false},
		{"ZEROFILL", items(30), {"ALTER TABLE T MODIFY Price mediumint(10) unsigned zerofill NOT NULL DEFAULT 0"},
		 "sync", known, false},
		{"a RESTRICT key on a removed row", items(30),
		 {"INSERT INTO T (ID, Name) VALUES (5001, 'x')",
		  "CREATE TABLE inv (id smallint(5) unsigned, FOREIGN KEY (id) REFERENCES T (ID)) ENGINE=InnoDB",
		  "INSERT INTO inv VALUES (5001)"}, "sync", known, true},
		{"an ON UPDATE CASCADE key on a changed Name", items(30),
		 {"ALTER TABLE T ADD KEY (Name)", "UPDATE T SET Name = 'old' WHERE ID = 4",
		  "CREATE TABLE inv (name varchar(24), FOREIGN KEY (name) REFERENCES T (Name) ON UPDATE CASCADE) ENGINE=InnoDB",
		  "INSERT INTO inv VALUES ('old')"}, "sync", known, true},
	};
	for (const char *engine : {"InnoDB", "MyISAM"}) {
		for (const auto &c : cases) {
			if (c.innodb_only && std::string(engine) != "InnoDB")
				continue;
			SCOPED_TRACE(std::string(engine) + ": " + c.shape);
			exec("DROP TABLE IF EXISTS inv, item_db");
			exec(item_schema("item_db", engine));
			write("db/item_db.txt", items(30));
			ASSERT_EQ(wareloader("item_db").exit_status, 0);
			for (const std::string &sql : c.setup)
				exec(std::regex_replace(sql, std::regex("\\bT\\b"), "item_db"));
			write("db/item_db.txt", c.file);
			const std::string extra = std::string("item_db_mode: ") + c.mode + "\n";
			process_result plan = wareloader("item_db", extra, {"--plan"});
			process_result run = wareloader("item_db", extra);
			const std::string unknown = std::string("plan: whether a run in ") + c.mode +
			                            " mode would store every item is unknown: only the server knows ";
			if (c.unknown) {
				EXPECT_NE(plan.out.find(unknown + c.unknown + "\n"), std::string::npos) << plan.out;
				EXPECT_EQ(plan.exit_status, 1) << plan.out;
				continue;
			}
			EXPECT_EQ(plan.out.find(unknown), std::string::npos) << plan.out;
			EXPECT_EQ(plan.exit_status, run.exit_status) << plan.out << run.out;
			if (std::string(c.mode) == "sync" && run.exit_status == 0) {
				EXPECT_EQ(counts(run.out, SYNC_DONE), counts(plan.out, PLAN_SYNC)) << plan.out << run.out;
			}
		}
	}
	// Replace mode's tables add 25 characters to the name, up to the server's 64.
	write("db/item_db.txt", items(10));
	for (size_t length : {39, 40}) {
		const std::string table = "t" + std::string(length - 1, 'x');
		SCOPED_TRACE(table);
		exec(item_schema(table));
		process_result plan = wareloader(table, "item_db_mode: replace\n", {"--plan"});
		process_result run = wareloader(table, "item_db_mode: replace\n");
		EXPECT_EQ(plan.exit_status, length == 39 ? 0 : 1) << plan.out;
		EXPECT_EQ(run.exit_status, plan.exit_status) << run.out;
	}
}

// creddigest's plan counts what the run then digests and leaves alone, and
// names the accounts whose 32 digits the run takes for digests.
TEST_F(plan_sync_test, CreddigestPlanCountsWhatTheRunDigests)
{
	load_schema("login.sql");
	exec("ALTER TABLE login MODIFY user_pass varchar(32) NULL");
	exec("INSERT INTO login (account_id, userid, user_pass) VALUES (1, 'a', 'secret'), (2, 'b', "
	     "'0123456789abcdef0123456789abcdef'), (3, 'c', '0123456789ABCDEF0123456789ABCDEF'), (4, 'd', NULL), "
	     "(5, 'e', 'it''s'), (6, 'f', '')");
	write("conf/login_zavine.conf", settings());
	sql_rows before = query("SELECT * FROM login ORDER BY account_id");
	process_result plan = run("creddigest", {"--plan"});
	EXPECT_EQ(plan.exit_status, 0) << plan.out;
	EXPECT_EQ(query("SELECT * FROM login ORDER BY account_id"), before) << "the plan wrote";
	for (const char *line : {"accounts: 6: 3 would be digested, 2 already hold 32 hexadecimal digits and are left "
	                         "alone, 1 with a NULL password and 0 with a NULL account_id are left alone\n",
	                         "taken as digests and left alone (a plaintext password of 32 hexadecimal digits would be "
	                         "too): 2, the first accounts 2, 3\n",
	                         "of them with upper-case digits, which the server's MD5() never writes: 1, the first "
	                         "accounts 3\n",
	                         "with a NULL password: the first accounts 4\n", "plan: a run would digest 3 passwords\n"})
		EXPECT_NE(plan.out.find(line), std::string::npos) << line << plan.out;
	// A trigger that may refuse an account: only the server knows.
	exec("CREATE TRIGGER no_e BEFORE UPDATE ON login FOR EACH ROW BEGIN IF OLD.userid = 'e' THEN SIGNAL SQLSTATE "
	     "'45000' SET MESSAGE_TEXT = 'kept'; END IF; END");
	process_result unknown = run("creddigest", {"--plan"});
	EXPECT_EQ(unknown.exit_status, 1) << unknown.out;
	for (const char *line : {"table `login`: its triggers BEFORE UPDATE `no_e` fire on the run's UPDATEs: whether they "
	                         "refuse or rewrite an account only the server knows\n",
	                         "plan: whether a run would digest 3 passwords is unknown: only the server knows what its "
	                         "triggers do\n"})
		EXPECT_NE(unknown.out.find(line), std::string::npos) << line << unknown.out;
	exec("DROP TRIGGER no_e");
	process_result r = run("creddigest");
	EXPECT_NE(r.out.find("passwords digested: 3\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("passwords already digested and left alone: 2\n"), std::string::npos) << r.out;

	exec("DROP TABLE login");
	exec("CREATE TABLE login (account_id int unsigned PRIMARY KEY, user_pass varchar(16))");
	plan = run("creddigest", {"--plan"});
	EXPECT_EQ(plan.exit_status, 1);
	EXPECT_NE(plan.out.find("`login`.`user_pass` is varchar(16), which cannot hold a digest of 32 characters; nothing "
	                        "was changed\n"), std::string::npos) << plan.out;
	EXPECT_NE(plan.out.find("plan: a run would change nothing\n"), std::string::npos) << plan.out;
}

// --plan --detailed-exitcode: 2 while a run would change something and do
// all its work, 0 once it would change nothing, 1 when it would fail; the
// plain --plan keeps 0 for both of the first two.
TEST_F(plan_sync_test, TheDetailedExitcodeSaysWhetherChangesArePending)
{
	write("db/item_db.txt", items(100));
	ASSERT_NO_FATAL_FAILURE(drifted("items"));
	const std::vector<std::string> detailed = {"--plan", "--detailed-exitcode"};
	std::string said; // the last plan's output, for a failure's message
	auto plan_status = [&](const std::string &mode, bool flag) {
		process_result r =
		    wareloader("items", "item_db_mode: " + mode + "\n", flag ? detailed : std::vector<std::string>{"--plan"});
		said = r.out;
		return r.exit_status;
	};
	EXPECT_EQ(plan_status("sync", true), 2) << said;
	EXPECT_EQ(plan_status("sync", false), 0) << said;
	EXPECT_EQ(plan_status("replace", true), 2) << said;
	EXPECT_EQ(plan_status("insert", true), 1) << said; // its first item is in the table
	ASSERT_EQ(wareloader("items", "item_db_mode: sync\n").exit_status, 0);
	EXPECT_EQ(plan_status("sync", true), 0) << said;
	EXPECT_EQ(plan_status("replace", true), 0) << said;
	exec("DELETE FROM items");
	EXPECT_EQ(plan_status("insert", true), 2) << said;
	write("db/item_db.txt", "");
	EXPECT_EQ(plan_status("insert", true), 0) << said;

	load_schema("login.sql");
	exec("INSERT INTO login (account_id, userid, user_pass) VALUES (1, 'a', 'secret')");
	write("conf/login_zavine.conf", settings());
	process_result r = run("creddigest", detailed);
	EXPECT_EQ(r.exit_status, 2) << r.out;
	exec("CREATE TRIGGER keep BEFORE UPDATE ON login FOR EACH ROW SET NEW.user_pass = OLD.user_pass");
	r = run("creddigest", detailed);
	EXPECT_EQ(r.exit_status, 1) << r.out; // only the server knows what the trigger does
	exec("DROP TRIGGER keep");
	ASSERT_EQ(run("creddigest").exit_status, 0);
	r = run("creddigest", detailed);
	EXPECT_EQ(r.exit_status, 0) << r.out;
}


// A table far larger than the files, its rows interleaved with the items by
// id: ids without a row, rows without an item (NULL, the least and largest
// of a signed int, negative, between the items and beyond them), three
// thousand of them, more than a sync keeps in memory, so they are removed
// by ranges of ids. Plan and run agree, the table then equals replace
// mode's, and with item_db_sync_delete off every row beyond the files stays.
TEST_F(plan_sync_test, SyncOfATableFarLargerThanTheFiles)
{
	const std::string later = items(101, 4000);
	write("db/item_db.txt", items(300) + later.substr(later.find('\n') + 1));
	const std::string beyond = "INSERT INTO `%` (ID, Name) SELECT seq, CONCAT('row ', seq) FROM seq_1000_to_3999";
	auto start = [&](const std::string &table, const char *engine) {
		exec(item_schema(table, engine));
		ASSERT_EQ(wareloader(table, "item_db_mode: replace\n").exit_status, 0);
		exec("ALTER TABLE `" + table + "` DROP PRIMARY KEY, MODIFY ID int NULL, ADD UNIQUE (ID)");
		exec("DELETE FROM `" + table + "` WHERE ID % 10 = 0 OR ID = 4100");
		exec("UPDATE `" + table + "` SET Price = 7 WHERE ID IN (1, 299, 4001)");
		exec(std::regex_replace(beyond, std::regex("%"), table));
		exec("INSERT INTO `" + table + "` (ID, Name) VALUES (NULL, 'a'), (NULL, 'b'), (-2147483648, 'least'), "
		     "(-5, 'minus'), (0, 'zero'), (4050, 'x'), (2147483647, 'largest')");
	};
	for (const char *engine : {"InnoDB", "MyISAM"}) {
		SCOPED_TRACE(engine);
		exec("DROP TABLE IF EXISTS synced, replaced, kept");
		ASSERT_NO_FATAL_FAILURE(start("synced", engine));
		ASSERT_NO_FATAL_FAILURE(start("replaced", engine));
		ASSERT_NO_FATAL_FAILURE(start("kept", engine));
		process_result plan = wareloader("synced", "item_db_mode: sync\n", {"--plan"});
		EXPECT_EQ(plan.exit_status, 0) << plan.out;
		// 41 missing but 4050, whose row is 'x'; 3,000 and 6 more beyond.
		EXPECT_EQ(counts(plan.out, PLAN_SYNC), (std::vector<long>{40, 4, 3006, 357})) << plan.out;
		EXPECT_NE(plan.out.find("`synced` holds 3006 rows the files do not have: ids NULL, NULL, -2147483648, -5, 0, "
		                        "1000, 1001, 1002, 1003, 1004 and 2996 more\n"), std::string::npos) << plan.out;
		process_result sync = wareloader("synced", "item_db_mode: sync\n");
		EXPECT_EQ(sync.exit_status, 0) << sync.out;
		EXPECT_EQ(counts(sync.out, SYNC_DONE), counts(plan.out, PLAN_SYNC)) << sync.out;
		EXPECT_EQ(counts(wareloader("synced", "item_db_mode: sync\n").out, SYNC_DONE),
		          (std::vector<long>{0, 0, 0, 401}));
		ASSERT_EQ(wareloader("replaced", "item_db_mode: replace\n").exit_status, 0);
		EXPECT_EQ(rows("synced"), rows("replaced"));

		process_result keep = wareloader("kept", "item_db_mode: sync\nitem_db_sync_delete: off\n");
		EXPECT_EQ(keep.exit_status, 0) << keep.out;
		EXPECT_EQ(counts(keep.out, SYNC_DONE), (std::vector<long>{40, 4, 0, 357})) << keep.out;
		EXPECT_NE(keep.out.find("`kept` keeps 3006 rows the files do not have"), std::string::npos) << keep.out;
		EXPECT_EQ(query("SELECT COUNT(*) FROM kept WHERE ID < 1 OR ID IS NULL OR ID BETWEEN 1000 AND 3999 OR "
		                "ID = 2147483647"), (sql_rows{{sql_value("3006")}}));
		EXPECT_EQ(query("SELECT COUNT(*) FROM synced"), (sql_rows{{sql_value("401")}}));
	}
	// An id in another notation meets the row of the number it makes, even
	// among the rows a read does not keep.
	write("db/item_db.txt", items(3) + "3e3,N,J,3,10,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n");
	process_result plan = wareloader("kept", "", {"--plan"});
	EXPECT_NE(plan.out.find("insert mode: would stop at db/item_db.txt:2: id 1 is already in the table"),
	          std::string::npos) << plan.out;
	exec("DELETE FROM kept WHERE ID BETWEEN 1 AND 3");
	plan = wareloader("kept", "", {"--plan"});
	EXPECT_NE(plan.out.find("insert mode: would stop at db/item_db.txt:5: id 3e3 is already in the table"),
	          std::string::npos) << plan.out;
}

} // namespace
