// --json: every kind of run prints one document on standard output that a
// strict parser reads whole, its counts those of the table it left, with the
// text lines on standard error; a run that stops before any work still
// gives a document with its error.
#include "json_reader.h"
#include "mariadb_fixture.h"

#include <csignal>

namespace {

std::string item(int id, int price = 10)
{
	return std::to_string(id) + ",Name" + std::to_string(id) + ",JN,3," + std::to_string(price) +
	       ",5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n";
}

class report_json_test : public mariadb_test {
protected:
	// The document of the run, read whole; a failure names the bytes seen.
	json_value document(const process_result &r)
	{
		json_value doc;
		std::string why;
		EXPECT_TRUE(json_reader::parse(r.out, &doc, &why)) << why << "\n" << r.out;
		// The password, in any form, stays out of the document.
		EXPECT_EQ(r.out.find("plumtide"), std::string::npos) << r.out;
		EXPECT_FALSE(doc["settings"].has("db_server_pw"));
		EXPECT_EQ(doc["status"].integer(), r.exit_status) << r.out;
		return doc;
	}
	json_value run_json(const std::string &program, const std::vector<std::string> &args = {})
	{
		std::vector<std::string> all = {"--json"};
		all.insert(all.end(), args.begin(), args.end());
		process_result r = run(program, all);
		last_err = r.err;
		return document(r);
	}
	long long count(const std::string &sql) { return std::stoll(*query(sql)[0][0]); }
	long long rows() { return count("SELECT COUNT(*) FROM item_db"); }
	std::string last_err;
};

TEST_F(report_json_test, EveryKindOfRunGivesADocumentWhoseCountsAreTheTables)
{
	load_schema("item_db.sql");
	// Line 3 is skipped, and holds a control byte and a byte that is not UTF-8.
	write("db/item_db.txt", item(1) + item(2) + "9,sh\x01\xffort\n" + item(3) + item(4));
	write("conf/map_zavine.conf", settings());

	json_value check = run_json("wareloader", {"--check"});
	EXPECT_EQ(check["run"].text, "check");
	EXPECT_EQ(check["status"].integer(), 1);
	EXPECT_EQ(check["error"].kind, json_value::NUL);
	EXPECT_EQ(check["counts"]["items_read"].integer(), 4);
	ASSERT_EQ(check["items"].items.size(), 1u);
	const json_value &skipped = check["items"].items[0];
	EXPECT_EQ(skipped["kind"].text, "skipped");
	EXPECT_EQ(skipped["file"].text, "db/item_db.txt");
	EXPECT_EQ(skipped["line"].integer(), 3);

	json_value insert = run_json("wareloader");
	EXPECT_EQ(insert["status"].integer(), 0);
	EXPECT_EQ(insert["run"].text, "conversion");
	EXPECT_EQ(insert["mode"].text, "insert");
	EXPECT_EQ(insert["table"].text, "item_db");
	EXPECT_EQ(insert["connection"]["where"].text, "server 127.0.0.1:" + std::to_string(port));
	EXPECT_FALSE(insert["connection"]["tls"].boolean);
	EXPECT_EQ(insert["counts"]["items_stored"].integer(), rows());
	EXPECT_EQ(insert["counts"]["items_stored"].integer(), 4);
	EXPECT_EQ(insert["counts"]["lines_skipped"].integer(), 1);
	EXPECT_EQ(insert["items"].items.size(), 1u);
	// The text lines still go out, on standard error.
	EXPECT_NE(last_err.find("items stored: 4; lines skipped: 1"), std::string::npos) << last_err;

	// The plan of insert mode names the item its run would stop at.
	json_value plan = run_json("wareloader", {"--plan"});
	EXPECT_EQ(plan["run"].text, "plan");
	EXPECT_EQ(plan["status"].integer(), 1);
	EXPECT_EQ(plan["counts"]["items_in_files"].integer(), 4);
	EXPECT_EQ(plan["counts"]["items_same"].integer(), rows());
	EXPECT_EQ(plan["counts"]["insert_would_store"].integer(), 0);
	bool stop_named = false;
	for (const json_value &it : plan["items"].items)
		stop_named |= it["kind"].text == "refused" && it["file"].text == "db/item_db.txt" && it["line"].integer() == 1;
	EXPECT_TRUE(stop_named) << plan["lines"].items.size();

	// The run itself: the server refuses the item, named by its place.
	json_value refused = run_json("wareloader");
	EXPECT_EQ(refused["status"].integer(), 1);
	EXPECT_EQ(refused["error"].kind, json_value::STRING);
	bool refusal_named = false;
	for (const json_value &it : refused["items"].items)
		refusal_named |= it["kind"].text == "refused" && it["line"].integer() == 1 &&
		                 it["reason"].text.find("Duplicate") != std::string::npos;
	EXPECT_TRUE(refusal_named);
	EXPECT_EQ(refused["counts"]["items_stored"].integer(), 0);

	write("conf/map_zavine.conf", settings("item_db_mode: replace\n"));
	write("db/item_db.txt", item(1) + item(2) + item(5));
	json_value replace = run_json("wareloader");
	EXPECT_EQ(replace["status"].integer(), 0);
	EXPECT_EQ(replace["mode"].text, "replace");
	EXPECT_EQ(replace["counts"]["items_stored"].integer(), rows());
	EXPECT_EQ(rows(), 3);

	// Sync: 1 changed, 2 gone, 6 new, 5 as it was; the plan counts what the run then does.
	write("conf/map_zavine.conf", settings("item_db_mode: sync\n"));
	write("db/item_db.txt", item(1, 99) + item(5) + item(6));
	json_value sync_plan = run_json("wareloader", {"--plan", "--detailed-exitcode"});
	EXPECT_EQ(sync_plan["status"].integer(), 2);
	EXPECT_EQ(sync_plan["counts"]["sync_would_add"].integer(), 1);
	EXPECT_EQ(sync_plan["counts"]["sync_would_change"].integer(), 1);
	EXPECT_EQ(sync_plan["counts"]["sync_would_remove"].integer(), 1);
	EXPECT_EQ(sync_plan["counts"]["sync_would_leave"].integer(), 1);
	json_value sync = run_json("wareloader");
	EXPECT_EQ(sync["status"].integer(), 0);
	const json_value &c = sync["counts"];
	EXPECT_EQ(c["items_added"].integer(), sync_plan["counts"]["sync_would_add"].integer());
	EXPECT_EQ(c["items_changed"].integer(), count("SELECT COUNT(*) FROM item_db WHERE Price = 99"));
	EXPECT_EQ(c["items_removed"].integer(), 1);
	EXPECT_EQ(c["items_added"].integer() + c["items_changed"].integer() + c["items_left"].integer(), rows());

	// creddigest: its plan counts what its run digests.
	load_schema("login.sql");
	exec("INSERT INTO login (userid, user_pass) VALUES ('a', 'one'), ('b', 'two'), ('c', MD5('three'))");
	write("conf/login_zavine.conf", settings("db_connections: 2\n"));
	const std::string digests = "SELECT COUNT(*) FROM login WHERE user_pass REGEXP '^[0-9a-f]{32}$'";
	json_value digest_plan = run_json("creddigest", {"--plan"});
	EXPECT_EQ(digest_plan["status"].integer(), 0);
	EXPECT_EQ(digest_plan["table"].text, "login");
	EXPECT_EQ(digest_plan["counts"]["accounts"].integer(), count("SELECT COUNT(*) FROM login"));
	EXPECT_EQ(digest_plan["counts"]["accounts_to_digest"].integer(), 2);
	EXPECT_EQ(digest_plan["counts"]["accounts_digests_already"].integer(), count(digests));
	json_value digest = run_json("creddigest");
	EXPECT_EQ(digest["status"].integer(), 0);
	EXPECT_EQ(digest["counts"]["connections"].integer(), 2);
	EXPECT_EQ(digest["counts"]["accounts_digested"].integer() + digest["counts"]["accounts_left_alone"].integer(),
	          count(digests));
	EXPECT_EQ(digest["counts"]["accounts_digested"].integer(), 2);
	EXPECT_EQ(digest["counts"]["accounts_refused"].integer(), 0);
}

// A script gets a document whatever stops the run before its work.
TEST_F(report_json_test, ARunStoppedBeforeItsWorkGivesADocumentWithItsError)
{
	write("db/item_db.txt", item(1));
	const struct {
		const char *what;
		std::string settings; // empty: no settings file at all
		std::vector<std::string> args;
		const char *error_starts; // the error line's start
	} cases[] = {
		{"connection refused", settings_via(1), {}, "Can't connect to server on '127.0.0.1'"},
		{"missing settings", "", {"absent.conf"}, "file not found: absent.conf"},
		{"unknown option", settings(), {"--bogus"}, "unknown option --bogus"},
		{"a value out of range", settings("db_batch_rows: 0\n"), {}, "conf/map_zavine.conf:"},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.what);
		if (!t.settings.empty())
			write("conf/map_zavine.conf", t.settings);
		json_value doc = run_json("wareloader", t.args);
		EXPECT_EQ(doc["status"].integer(), 1);
		EXPECT_EQ(doc["connection"].kind, json_value::NUL);
		EXPECT_EQ(doc["error"].text.rfind(t.error_starts, 0), 0u) << doc["error"].text;
		EXPECT_NE(last_err.find(t.error_starts), std::string::npos) << last_err;
	}
}

// An interrupt still ends standard output with one document, its line the error.
TEST_F(report_json_test, AnInterruptedRunGivesADocumentWithItsLine)
{
	load_schema("login.sql");
	exec("INSERT INTO login (userid, user_pass) VALUES ('a', 'pw')");
	write("conf/login_zavine.conf", settings());
	MYSQL *locker = mysql_init(nullptr);
	ASSERT_NE(mysql_real_connect(locker, "127.0.0.1", "brindlex", "plumtide", database.c_str(), port, nullptr, 0),
	          nullptr);
	ASSERT_EQ(mysql_query(locker, "LOCK TABLES login WRITE"), 0) << mysql_error(locker);
	child_process c = start("creddigest", {"--json"});
	ASSERT_FALSE(poll_rows("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + database +
	                       "' AND STATE LIKE 'Waiting for table%lock'").empty());
	kill(c.pid, SIGTERM);
	process_result r = wait_process(c, 10000);
	mysql_close(locker);
	json_value doc = document(r);
	EXPECT_EQ(doc["status"].integer(), 1);
	EXPECT_TRUE(doc["interrupted"].boolean);
	EXPECT_EQ(doc["error"].text, "conversion interrupted before it finished (passwords digested: 0)");
	EXPECT_EQ(doc["connection"]["where"].text, "server 127.0.0.1:" + std::to_string(port));
	EXPECT_NE(r.err.find("conversion interrupted before it finished"), std::string::npos) << r.err;
}

} // namespace
