// wareloader --check as an operator runs it before an import, with no server
// anywhere: what it prints about the settings and item files, and whether
// its status says that an import would store every item.
#include "process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

std::string item(const std::string &id, const std::string &scripts = "{},{}\n")
{
	return id + ",Name,JN,3,10,5,1,0,0,0,0,0,2,0,0,0,0," + scripts;
}

std::string read_source_file(const std::string &relative)
{
	std::ifstream f(std::string(SOURCE_DIR) + "/" + relative, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// Nothing listens on port 1 of loopback: a check that tried to connect would fail.
const std::string settings = "db_server_ip: 127.0.0.1\ndb_server_port: 1\ndb_server_pw: plumtide\n";
const std::string settings_echo = "set db_server_ip : 127.0.0.1\nset db_server_port : 1\n";

class wareloader_check : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir = make_temp_dir();
		mkdir((dir + "/conf").c_str(), 0755);
		mkdir((dir + "/db").c_str(), 0755);
		write("conf/map_zavine.conf", settings);
	}
	void TearDown() override { remove_tree(dir); }
	void write(const std::string &relative, const std::string &bytes) { write_file(dir + "/" + relative, bytes); }
	process_result check(const std::vector<std::string> &args = {})
	{
		std::vector<std::string> argv = {std::string(BUILD_DIR) + "/wareloader", "--check"};
		argv.insert(argv.end(), args.begin(), args.end());
		process_result r = run_process(argv, dir);
		EXPECT_EQ(r.out.find("plumtide"), std::string::npos);
		return r;
	}
	std::string dir;
};

TEST_F(wareloader_check, TheShippedFilesPassWithTheCountsAnImportPrints)
{
	write("db/item_db.txt", read_source_file("db/item_db.txt"));
	write("db/item_db2.txt", read_source_file("db/item_db2.txt"));
	process_result r = check();
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, settings_echo + "read db/item_db.txt done (count=30)\nread db/item_db2.txt done (count=6)\n");
	EXPECT_EQ(r.err, "");
}

TEST_F(wareloader_check, RepeatedIdsAreNamedWithTheirFirstPlace)
{
	// Ids compare as the numeric id column does: " 12" and "12x" are 12.
	write("db/item_db.txt", item("12") + item("13") + "// c\n" + item(" 12") + item("12x"));
	write("db/item_db2.txt", item("13") + item("14") + item("14") + item("5") + item("5e3") + item("5000"));
	process_result r = check();
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, settings_echo +
	                     "db/item_db.txt:4: id 12 already at db/item_db.txt:1\n"
	                     "db/item_db.txt:5: id '12x' is not a plain whole number; the ID column decides what it "
	                     "becomes\n"
	                     "db/item_db.txt:5: id 12 already at db/item_db.txt:1\n"
	                     "read db/item_db.txt done (count=4)\n"
	                     "db/item_db2.txt:1: id 13 already at db/item_db.txt:2\n"
	                     "db/item_db2.txt:3: id 14 already at db/item_db2.txt:2\n"
	                     // 5e3 is 5000 in the column, not 5: the repeat is line 6's.
	                     "db/item_db2.txt:5: id '5e3' is not a plain whole number; the ID column decides what it "
	                     "becomes\n"
	                     "db/item_db2.txt:6: id 5000 already at db/item_db2.txt:5\n"
	                     "read db/item_db2.txt done (count=6)\n");
}

// The status says whether an import would store every item line; warnings
// alone leave it 0, since their items are stored (cut as the lines say).
TEST_F(wareloader_check, StatusFollowsWhatAnImportWouldStore)
{
	const std::string cut_line = item("3", "{a},{" + std::string(1100, 'x') + "}\n");
	const struct {
		std::string first, second; // "" for the second: no such file
		int status;
		std::string printed;
	} cases[] = {
		{item("1"), "", 0, "read db/item_db.txt done (count=1)\n"},
		// Text an import would not store as written fails the check.
		{item("1", "{ if (r>6) { bonus 1; } },{}\n"), "", 1,
		 "db/item_db.txt:1: the first script was stored cut at the brace in column 51 (a script "
		 "cannot hold braces), and the second script stored is '{ bonus 1; }'\nread db/item_db.txt done (count=1)\n"
		 "items stored: 1; lines skipped: 0; items stored not as written: 1\n"},
		{cut_line, "", 1,
		 "db/item_db.txt:1: line longer than 1019 characters: cut after column 1019, the rest is read "
		 "as a line of its own\nread db/item_db.txt done (count=1)\n"
		 "items stored: 1; lines skipped: 0; items stored not as written: 1\n"},
		{item("1"), item("2", "{x}\n"), 1,
		 "read db/item_db.txt done (count=1)\ndb/item_db2.txt:1: line skipped: fewer than two scripts\n"
		 "read db/item_db2.txt done (count=0)\ndb/item_db2.txt: lines skipped (count=1)\n"
		 "items stored: 1; lines skipped: 1; items stored not as written: 0\n"},
		// What an import would skip in silence before, and what it would store
		// under an id the check cannot foresee.
		{item("1") + item("200000") + "ID,Name,JN,Type,a,b,c,d,e,f,g,h,i,j,k,l,m,{},{}\n", "", 1,
		 "db/item_db.txt:2: line skipped: id '200000' is not from 1 to 19999\n"
		 "db/item_db.txt:3: line skipped: the id 'ID' is not a number\n"
		 "read db/item_db.txt done (count=1)\ndb/item_db.txt: lines skipped (count=2)\n"
		 "items stored: 1; lines skipped: 2; items stored not as written: 0\n"},
		{item("12.6") + item("13"), "", 1,
		 "db/item_db.txt:1: id '12.6' is not a plain whole number; the ID column decides what it becomes\n"
		 "db/item_db.txt:2: id 13 already at db/item_db.txt:1\n"
		 "read db/item_db.txt done (count=2)\n"},
		// A required file with no item at all would import nothing.
		{"// only a comment\n\nHeading\n", "", 1,
		 "read db/item_db.txt done (count=0)\ndb/item_db.txt: no item in the file\n"
		 "items stored: 0; lines skipped: 0; items stored not as written: 0\n"},
		{item("1"), "// no custom items yet\n", 0,
		 "read db/item_db.txt done (count=1)\nread db/item_db2.txt done (count=0)\n"},
		// Bytes a string would lose, and files that cannot be read as lines.
		{item("1") + item("2", std::string("{a\0b},{c}\n", 10)) + std::string("\0\n", 2) + item("3"), "", 1,
		 "db/item_db.txt:2: line skipped: a NUL byte in column 42\n"
		 "db/item_db.txt:3: line skipped: a NUL byte in column 1\n"
		 "read db/item_db.txt done (count=2)\ndb/item_db.txt: lines skipped (count=2)\n"
		 "items stored: 2; lines skipped: 2; items stored not as written: 0\n"},
		{"// head\r" + item("1", "{},{}\r") + item("2", "{},{}\r"), "", 1,
		 "db/item_db.txt: its lines end in a carriage return alone; save it with line feeds (LF or CR LF) to use "
		 "it\n"},
		{"\xef\xbb\xbf" + std::string("1\0,\0N\0a\0\n\0", 10), "", 1,
		 "db/item_db.txt: the file is in UTF-16LE after a UTF-8 byte-order mark; save it as UTF-8 or ASCII to use "
		 "it\n"},
		{"\xef\xbb\xbf" + item("1"), item("1"), 1,
		 "read db/item_db.txt done (count=1)\ndb/item_db2.txt:1: id 1 already at db/item_db.txt:1\n"
		 "read db/item_db2.txt done (count=1)\n"},
	};
	for (const auto &c : cases) {
		write("db/item_db.txt", c.first);
		unlink((dir + "/db/item_db2.txt").c_str());
		if (!c.second.empty())
			write("db/item_db2.txt", c.second);
		process_result r = check();
		EXPECT_EQ(r.exit_status, c.status) << c.first;
		EXPECT_EQ(r.out, settings_echo + c.printed) << c.first;
	}
}

TEST_F(wareloader_check, UnreadableFilesFailTheCheck)
{
	process_result r = check();
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, settings_echo + "can't read db/item_db.txt: No such file or directory\n");

	// A FIFO is refused, not waited on for a writer.
	ASSERT_EQ(mkfifo((dir + "/db/item_db.txt").c_str(), 0600), 0);
	r = check();
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, settings_echo + "can't read db/item_db.txt: a FIFO, not a regular file\n");
	unlink((dir + "/db/item_db.txt").c_str());

	// The second file is optional, but one that is there and cannot be read
	// would lose its items.
	write("db/item_db.txt", item("1"));
	mkdir((dir + "/db/item_db2.txt").c_str(), 0755);
	r = check();
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, settings_echo + "read db/item_db.txt done (count=1)\n"
	                                 "can't read db/item_db2.txt: Is a directory\n");
}

TEST_F(wareloader_check, SettingsAreReadAsAnImportReadsThem)
{
	write("db/item_db.txt", item("1"));
	write("other.conf", "db_server_id: checker\nimport: conf/map_zavine.conf\n");
	process_result r = check({"other.conf"});
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, "set db_server_id : checker\n" + settings_echo + "read db/item_db.txt done (count=1)\n");

	r = check({"missing.conf"});
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, "file not found: missing.conf\n");

	// The default is looked for in the working directory: the line says so,
	// and where the samples are: beside an installed program its prefix's,
	// beside one in its build tree the source tree's (tests/install checks the first).
	unlink((dir + "/conf/map_zavine.conf").c_str());
	for (const char *program : {"wareloader", "creddigest"}) {
		std::vector<std::string> argv = {std::string(BUILD_DIR) + "/" + program};
		if (std::string(program) == "wareloader")
			argv.push_back("--check");
		r = run_process(argv, dir);
		std::string conf = std::string("conf/") + (argv.size() > 1 ? "map" : "login") + "_zavine.conf";
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.out, "file not found: " + conf + "\nthe default settings file is read from the working directory (" +
		                     dir + "); the samples are in " + SOURCE_DIR + "/conf: copy one to " + conf +
		                     ", or name a settings file on the command line\n");
	}

	write("conf/map_zavine.conf", "db_server_port: x7000\n");
	r = check();
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out.find("read db/item_db.txt"), std::string::npos);
}

TEST_F(wareloader_check, AnInterruptedCheckSaysSoAndFails)
{
	// Far more output than a pipe holds: unread, it keeps the check waiting
	// mid-file for the signal.
	std::string file;
	for (int i = 0; i < 20000; i++)
		file += item("5");
	write("db/item_db.txt", file);
	for (int sig : {SIGINT, SIGTERM}) {
		child_process c = spawn_process({std::string(BUILD_DIR) + "/wareloader", "--check"}, dir);
		ASSERT_TRUE(read_until(c, "already at", 30000));
		kill(c.pid, sig);
		process_result r = wait_process(c);
		EXPECT_EQ(r.exit_status, 1) << sig;
		EXPECT_EQ(r.out.substr(r.out.size() - 37), "check interrupted before it finished\n") << sig;
		EXPECT_EQ(r.out.find("read db/item_db.txt done"), std::string::npos) << sig;
	}
}

// --check and --help count wherever they stand, and once is as good as twice.
TEST_F(wareloader_check, OptionsCountInAnyPosition)
{
	write("db/item_db.txt", item("1"));
	const std::string checked = settings_echo + "read db/item_db.txt done (count=1)\n";
	for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
		     {"conf/map_zavine.conf", "--check"}, {"--check", "--check"}, {"--check", "--", "conf/map_zavine.conf"}}) {
		std::vector<std::string> argv = {std::string(BUILD_DIR) + "/wareloader"};
		argv.insert(argv.end(), args.begin(), args.end());
		process_result r = run_process(argv, dir);
		EXPECT_EQ(r.exit_status, 0) << args[0];
		EXPECT_EQ(r.out, checked) << args[0];
	}
	for (const char *program : {"wareloader", "creddigest"}) {
		process_result r = run_process({std::string(BUILD_DIR) + "/" + program, "x.conf", "--help"}, dir);
		EXPECT_EQ(r.exit_status, 0) << program;
		EXPECT_EQ(r.out.rfind("Usage: ", 0), 0u) << r.out;
	}
	process_result r = run_process({std::string(BUILD_DIR) + "/wareloader", "--check", "--help"}, dir);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_NE(r.out.find("Settings keys"), std::string::npos);
}

// A mistyped option is said as one, not looked for as a settings file.
TEST_F(wareloader_check, UnknownOptionsAreRefusedWithTheUsage)
{
	const std::string wareloader_usage =
		"Usage: wareloader [settings-file]   (default conf/map_zavine.conf)\n"
		"       wareloader --check [settings-file]   (reads the files, connects to nothing)\n"
		"       wareloader --plan [settings-file]    (what a run would do; writes nothing)\n"
		"       wareloader --plan --detailed-exitcode [settings-file]   (status 2 when it would change something)\n"
		"       wareloader --quiet [option] [settings-file]   (no set lines, no progress line)\n"
		"       wareloader --json [option] [settings-file]   (one JSON document on standard output; the lines on standard error)\n"
		"       wareloader --version\n";
	const std::string creddigest_usage =
		"Usage: creddigest [settings-file]   (default conf/login_zavine.conf)\n"
		"       creddigest --plan [settings-file]    (what a run would do; writes nothing)\n"
		"       creddigest --plan --detailed-exitcode [settings-file]   (status 2 when it would change something)\n"
		"       creddigest --quiet [option] [settings-file]   (no set lines, no progress line)\n"
		"       creddigest --json [option] [settings-file]   (one JSON document on standard output; the lines on standard error)\n"
		"       creddigest --version\n";
	const struct {
		std::vector<std::string> argv;
		std::string out;
	} cases[] = {
		{{"wareloader", "--dry-run"}, "unknown option --dry-run\n" + wareloader_usage},
		{{"wareloader", "-x", "conf/map_zavine.conf"}, "unknown option -x\n" + wareloader_usage},
		{{"wareloader", "--check", "--dry-run"}, "unknown option --dry-run\n" + wareloader_usage},
		{{"creddigest", "--check"}, "unknown option --check\n" + creddigest_usage},
		{{"creddigest", "-"}, "file not found: -\n"},
		// An option after the settings file is an option all the same.
		{{"wareloader", "conf/map_zavine.conf", "--dry-run"}, "unknown option --dry-run\n" + wareloader_usage},
		{{"creddigest", "conf/login_zavine.conf", "--dry-run"}, "unknown option --dry-run\n" + creddigest_usage},
		{{"wareloader", "--check", "conf/map_zavine.conf", "-x"}, "unknown option -x\n" + wareloader_usage},
		{{"wareloader", "--check", "conf/map_zavine.conf", "extra"},
		 "more than one settings file: conf/map_zavine.conf and extra\n" + wareloader_usage},
		{{"creddigest", "a.conf", "b.conf"}, "more than one settings file: a.conf and b.conf\n" + creddigest_usage},
		{{"wareloader", "--bad\x1b[2J"}, "unknown option --bad\\x1b[2J\n" + wareloader_usage},
		{{"wareloader", "--", "-x.conf"}, "file not found: -x.conf\n"},
		// Two options that each run alone: neither is run half.
		{{"wareloader", "--check", "--plan"}, "--check and --plan go one at a time: run --check, then --plan\n" +
		                                         wareloader_usage},
		{{"wareloader", "--plan", "conf/map_zavine.conf", "--check"},
		 "--check and --plan go one at a time: run --check, then --plan\n" + wareloader_usage},
		// Without --plan it would run the conversion under a status of another meaning.
		{{"wareloader", "--detailed-exitcode"},
		 "--detailed-exitcode tells a plan's outcome: use it with --plan\n" + wareloader_usage},
		{{"creddigest", "--detailed-exitcode", "conf/login_zavine.conf"},
		 "--detailed-exitcode tells a plan's outcome: use it with --plan\n" + creddigest_usage},
	};
	for (const auto &c : cases) {
		std::vector<std::string> argv = c.argv;
		argv[0] = std::string(BUILD_DIR) + "/" + argv[0];
		process_result r = run_process(argv, dir);
		EXPECT_EQ(r.exit_status, 1) << c.out;
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, "");
	}
}

} // namespace
