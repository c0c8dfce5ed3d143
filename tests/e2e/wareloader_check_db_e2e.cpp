// What wareloader says about item files it stores anyway (scripts cut at a
// brace, lines cut at 1019 characters, a byte-order mark), checked on the
// real import against the private server (table bytes, output, status) and
// compared with what --check prints about the same files.
#include "mariadb_fixture.h"

#include <cstring>

namespace {

const char *const columns[] = {"ID", "Name", "JName", "Type", "Price", "Sell", "Weight",
                               "ATK", "DEF", "Range", "Slot", "Job", "Gender", "Loc",
                               "wLV", "eLV", "View", "UseScript", "EquipScript"};

std::string item(const std::string &id, const std::string &scripts)
{
	return id + ",Name" + id + ",JN,3,10,5,1,0,0,0,0,0,2,0,0,0,0," + scripts;
}

// The lines an import prints about the connection, which a check never opens.
const char *const connection_lines[] = {"Connect DB server....\n", "connect success!\n",
                                        "Converting....This may take a few minutes...\n",
                                        "close DB connect....\n"};

std::string without_connection_lines(std::string out)
{
	for (const char *line : connection_lines) {
		size_t at = out.find(line);
		if (at != std::string::npos)
			out.erase(at, strlen(line));
	}
	return out;
}

class wareloader_files_test : public mariadb_test {
protected:
	void SetUp() override
	{
		mariadb_test::SetUp();
		write("conf/map_zavine.conf", settings());
		// Byte strings, so every value comes back exactly as stored.
		std::string sql = "CREATE TABLE item_db (";
		for (int i = 0; i < 19; i++)
			sql += std::string(i ? "," : "") + "`" + columns[i] + "` blob";
		exec(sql + ", PRIMARY KEY (`ID`(8)))");
	}
	sql_rows items() { return query("SELECT ID, UseScript, EquipScript FROM item_db ORDER BY ID"); }
};

TEST_F(wareloader_files_test, WarnedItemsAreStoredAsTheDesignCutsThemAndCheckSaysTheSame)
{
	const std::string long_script(1100, 'x');
	const std::string long_line = item("3", "{a},{" + long_script + "}\n");
	const std::string first_piece = long_line.substr(0, 1019);
	const std::string equip_kept = first_piece.substr(first_piece.find("},{") + 3);
	const struct {
		std::string file;
		std::string warnings; // after the settings echo and the banner
		sql_rows rows;
	} cases[] = {
		{item("1", "{ if (getrefine()>6) { bonus bAtk,10; } bonus bStr,1; },{}\n"),
		 "db/item_db.txt:1: the first script was stored cut at the brace in column 62 (a script cannot "
		 "hold braces), and the second script stored is '{ bonus bAtk,10; }'\n",
		 {{"1", "{ if (getrefine()>6) }", "{ bonus bAtk,10; }"}}},
		{item("2", "{a},{b} }\r\n"),
		 "db/item_db.txt:1: the second script was stored cut at the brace in column 47 (a script "
		 "cannot hold braces)\n",
		 {{"2", "{a}", "{b}"}}},
		{long_line + item("4", "{},{}\n"),
		 "db/item_db.txt:1: line longer than 1019 characters: cut after column 1019, the rest is read "
		 "as a line of its own\n",
		 {{"3", "{a}", "{" + equip_kept + "}"}, {"4", "{}", "{\n}"}}},
		// Text the braces leave out, and a script that never closes.
		{item("5", "lost{ a1 },{ b1 }\n"), "db/item_db.txt:1: text 'lost' before the first script is not stored\n",
		 {{"5", "{ a1 }", "{ b1 }"}}},
		{item("6", "{{ a2 }},{ b2 }\n"),
		 "db/item_db.txt:1: the first script was stored cut at the brace in column 42 (a script cannot hold "
		 "braces), and the second script stored is '{ a2 }'\n",
		 {{"6", "{ a2 }", "{ a2 }"}}},
		{item("7", "{ a3 { x } },{ b3 }\n"),
		 "db/item_db.txt:1: the first script was stored cut at the brace in column 46 (a script cannot hold "
		 "braces), and the second script stored is '{ x }'\n",
		 {{"7", "{ a3 }", "{ x }"}}},
		{item("8", "{a} or {b}\r\n"), "db/item_db.txt:1: text 'or' between the two scripts is not stored\n",
		 {{"8", "{a}", "{b}"}}},
		{item("9", "{a},{b} // note\n"), "db/item_db.txt:1: text '// note' after the second script is not stored\n",
		 {{"9", "{a}", "{b}"}}},
		{item("10", "{a},{b\n"),
		 "db/item_db.txt:1: the second script has no closing brace: stored to the end of the line, as '{b\\n}'\n",
		 {{"10", "{a}", "{b\n}"}}},
	};
	for (const auto &c : cases) {
		exec("DELETE FROM item_db");
		write("db/item_db.txt", c.file);
		process_result import = run("wareloader");
		EXPECT_EQ(import.exit_status, 0) << c.file.substr(0, 60);
		EXPECT_EQ(without_connection_lines(import.out),
		          settings_echo() + c.warnings + "read db/item_db.txt done (count=" + std::to_string(c.rows.size()) +
		              ")\nitems stored: " + std::to_string(c.rows.size()) +
		              "; lines skipped: 0; items stored not as written: 1\n")
			<< c.file.substr(0, 60);
		EXPECT_EQ(items(), c.rows) << c.file.substr(0, 60);

		// The check says the same, and fails: text would not be stored as written.
		process_result check = run("wareloader", {"--check"});
		EXPECT_EQ(check.exit_status, 1);
		EXPECT_EQ(check.out, without_connection_lines(import.out));
	}
	// What is stored as written passes, a UTF-8 byte-order mark and CR LF included.
	exec("DELETE FROM item_db");
	write("db/item_db.txt", "\xef\xbb\xbf" + item("5", "{},{}\r\n") + item("6", " {a} , {b} \n"));
	EXPECT_EQ(run("wareloader").exit_status, 0);
	EXPECT_EQ(items(), (sql_rows{{"5", "{}", "{}"}, {"6", "{a}", "{b}"}}));
	process_result check = run("wareloader", {"--check"});
	EXPECT_EQ(check.exit_status, 0);
	EXPECT_EQ(check.out, settings_echo() + "read db/item_db.txt done (count=2)\n");
}

// Where a check fails, the import it warns of fails or loses items too.
TEST_F(wareloader_files_test, ACheckThatFailsForetellsAnImportThatDoesNotStoreEverything)
{
	write("db/item_db.txt", item("1", "{},{}\n") + item("2", "{x}\n") + item("3", "{},{}\n"));
	write("db/item_db2.txt", item("3", "{y},{}\n"));
	process_result check = run("wareloader", {"--check"});
	EXPECT_EQ(check.exit_status, 1);
	EXPECT_EQ(check.out, settings_echo() +
	                         "db/item_db.txt:2: line skipped: fewer than two scripts\n"
	                         "read db/item_db.txt done (count=2)\n"
	                         "db/item_db.txt: lines skipped (count=1)\n"
	                         "db/item_db2.txt:1: id 3 already at db/item_db.txt:3\n"
	                         "read db/item_db2.txt done (count=1)\n"
	                         "items stored: 3; lines skipped: 1; items stored not as written: 0\n");
	EXPECT_EQ(query("SELECT COUNT(*) FROM item_db"), (sql_rows{{"0"}})); // nothing stored by a check

	process_result import = run("wareloader");
	EXPECT_EQ(import.exit_status, 1);
	EXPECT_NE(import.out.find("db/item_db.txt:2: line skipped: fewer than two scripts\n"), std::string::npos);
	EXPECT_NE(import.out.find("DB server Error (insert `Name3`)- Duplicate entry"), std::string::npos);
	EXPECT_EQ(items(), (sql_rows{{"1", "{}", "{\n}"}, {"3", "{}", "{\n}"}}));
}

} // namespace

namespace {

class wareloader_agreement_test : public mariadb_test {
protected:
	void SetUp() override
	{
		mariadb_test::SetUp();
		write("conf/map_zavine.conf", settings());
		load_schema("item_db.sql");
	}
};

// For odd texts in the shipped table's numeric columns, --check passes
// exactly where the import stores the item and says nothing of the line:
// the two never disagree on what the server will do with a notation.
TEST_F(wareloader_agreement_test, CheckAndImportAgreeOnOddNumbers)
{
	const struct {
		std::string id, price;
		bool stored; // whether the import stores the item at all
	} cases[] = {
		{"7", "10", true},       {" 7", " 10", true},      {"7 ", "10", false},    {"7", "10 ", false},
		{"7", "10\t", false},    {"1e-1", "10", false},    {"0.4", "10", false},   {"19999.5", "10", false},
		{"19999.4", "10", true}, {"1e4", "10", true},      {"1e5", "10", false},   {"12.6", "10", true},
		{"+5", "10", true},      {"7", "1e2", true},
		// Every blank a number may be followed by, and a CR that ends no line.
		{"7", "10\v", false},    {"7", "10\f", false},     {"4\v", "10", false},   {"7", "10\r", false},
		{"5e3", "10", true},
	};
	for (const auto &c : cases) {
		exec("DELETE FROM item_db");
		write("db/item_db.txt", c.id + ",Name,JN,3," + c.price + ",5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n");
		process_result plan = run("wareloader", {"--plan"});
		process_result import = run("wareloader");
		process_result check = run("wareloader", {"--check"});
		int rows = std::stoi(*query("SELECT COUNT(*) FROM item_db")[0][0]);
		bool said = import.out.find("db/item_db.txt:") != std::string::npos;
		bool clean = import.exit_status == 0 && rows == 1 && !said;
		EXPECT_EQ(rows == 1, c.stored) << "[" << c.id << "] [" << c.price << "]\n" << import.out;
		EXPECT_EQ(check.exit_status == 0, clean) << "[" << c.id << "] [" << c.price << "]\n" << check.out;
		// The plan foretells the run's status (skipped lines do not fail it),
		// or says that only the server knows, which fails it.
		bool unknown = plan.out.find("is unknown: only the server knows") != std::string::npos;
		EXPECT_EQ(plan.exit_status, unknown ? 1 : import.exit_status)
		    << "[" << c.id << "] [" << c.price << "]\n" << plan.out << import.out;
		// Whatever the check says of the file, the import said first.
		EXPECT_EQ(check.out.find("db/item_db.txt:") != std::string::npos, said) << check.out;
	}
}

// Ids repeat by the number the column makes of them, and a line that an
// editor shows as three holds none: the check, the plan and the import see
// the same.
TEST_F(wareloader_agreement_test, CheckPlanAndImportStopAtTheSameLine)
{
	const std::string fields = ",Name,JN,3,10,5,1,0,0,0,0,0,2,0,0,0,0,{},{}";
	const struct {
		std::string file;
		std::string check_says, plan_says, import_says;
		const char *rows;
	} cases[] = {
		{"5" + fields + "\n5e3" + fields + "\n5000" + fields + "\n",
		 "db/item_db.txt:3: id 5000 already at db/item_db.txt:2\n",
		 "insert mode: would stop at db/item_db.txt:3: id 5000 is repeated in the files; the 2 items before it would "
		 "be stored\n",
		 "Duplicate entry '5000'", "2"},
		{"1" + fields + "\r2" + fields + "\r3" + fields + "\n",
		 "db/item_db.txt:1: line skipped: a carriage return in column 45 does not end the line (lines end in LF or CR "
		 "LF)\n",
		 "db/item_db.txt:1: line skipped: a carriage return in column 45", "db/item_db.txt:1: line skipped: a carriage "
		 "return in column 45", "0"},
	};
	for (const auto &c : cases) {
		exec("DELETE FROM item_db");
		write("db/item_db.txt", c.file);
		process_result check = run("wareloader", {"--check"});
		process_result plan = run("wareloader", {"--plan"});
		process_result import = run("wareloader");
		EXPECT_EQ(check.exit_status, 1) << check.out;
		EXPECT_NE(check.out.find(c.check_says), std::string::npos) << check.out;
		EXPECT_EQ(plan.exit_status, import.exit_status) << plan.out << import.out;
		EXPECT_NE(plan.out.find(c.plan_says), std::string::npos) << plan.out;
		EXPECT_NE(import.out.find(c.import_says), std::string::npos) << import.out;
		EXPECT_EQ(query("SELECT COUNT(*) FROM item_db"), (sql_rows{{c.rows}})) << import.out;
	}
}

} // namespace
