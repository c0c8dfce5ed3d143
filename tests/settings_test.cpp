// The settings reader: line scanning, key matching, overrides and imports.
#include "settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "line_reader.h"

namespace {

// Writes small settings files, has config_read apply them to a key table bound to local variables,
// and compares the values, the returned status and the exact printed text. The line splitter is
// tested alone first. The fixture tests then share one table of four keys and a temporary
// directory, and the last test uses a table of its own whose number has a range. Since the output
// is compared whole, a changed word or a changed order of messages fails a test even when the
// values are right.
TEST(ConfigSplitLine, ScansKeyColonBlanksValue)
{
	// The first colon ends the key, so "key: a:b//c" gives the value "a:b//c", and "//" makes a
	// comment only where it starts the line. Blanks before the value are dropped, while those
	// after it and those around the key stay. A line with an empty key or an empty value is
	// refused.
	const struct {
		const char *line;
		bool ok;
		const char *key;
		const char *value;
	} cases[] = {
		{"db_server_ip: 10.0.0.1\n", true, "db_server_ip", "10.0.0.1"},
		{"key:value\r\n", true, "key", "value"},
		{"key: \t  spaced value  \n", true, "key", "spaced value  "},
		{" key : v\n", true, " key ", "v"},
		{"key: a:b//c\n", true, "key", "a:b//c"},
		{"key:\n", false, "", ""},
		{"key:    \r\n", false, "", ""},
		{": value\n", false, "", ""},
		{"no colon here\n", false, "", ""},
		{"\n", false, "", ""},
		{"//key: value\n", false, "", ""},
	};
	for (const auto &c : cases) {
		// Key and value are compared only for accepted lines; what a refused line leaves in the
		// buffers is not tested.
		char key[CONFIG_FIELD_SIZE] = "", value[CONFIG_FIELD_SIZE] = "";
		ASSERT_EQ(config_split_line(c.line, key, value), c.ok) << c.line;
		if (c.ok) {
			EXPECT_STREQ(key, c.key) << c.line;
			EXPECT_STREQ(value, c.value) << c.line;
		}
	}
}

// A small key table in the shape the programs use.
struct settings_fixture : ::testing::Test {
	// Eight bytes hold seven and the terminator, so "default" just fits and an eight-byte value is
	// too wide. The width tests below depend on this size.
	char name[8] = "default";
	char secret[8] = "hidden";
	int port = 3306;
	// The entries point at the members above, so config_read writes straight into the fixture.
	// GoogleTest builds a new fixture for each test, which brings the defaults back, but several
	// reads within one test build on each other. The sixth field is true for name and port, whose
	// changes are echoed as "set ..." lines, and false for secret, whose changes are not.
	config_key keys[4] = {
		{"name", CONFIG_TEXT, name, sizeof name, nullptr, true},
		{"secret", CONFIG_TEXT, secret, sizeof secret, nullptr, false, true},
		{"port", CONFIG_NUMBER, nullptr, 0, &port, true},
		{"import", CONFIG_IMPORT, nullptr, 0, nullptr, false},
	};
	std::filesystem::path dir;

	void SetUp() override
	{
		// mkdtemp writes the final name over the X's, so this must be a writable array and not a
		// pointer to a literal.
		char tmpl[] = "/tmp/settings_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override { std::filesystem::remove_all(dir); }

	std::string file(const std::string &name, const std::string &text)
	{
		// The temporary stream is closed at the end of this statement, so the bytes are on file
		// before config_read opens it. Writing to a name used before replaces the old contents.
		std::ofstream(dir / name, std::ios::binary) << text;
		return (dir / name).string();
	}

	// Reads path and returns what the reader printed.
	std::string read(const std::string &path, int expected_result = 0)
	{
		testing::internal::CaptureStdout();
		// The 4 is the number of entries in keys and must change with the table.
		int rc = config_read(path.c_str(), keys, 4);
		std::string out = testing::internal::GetCapturedStdout();
		// An ASSERT would not compile in a function that returns a value, so a wrong status is
		// recorded and the output is still handed back for comparison.
		EXPECT_EQ(rc, expected_result);
		return out;
	}
};

TEST_F(settings_fixture, AppliesKeysInAnyCaseAndEchoesAllButSecrets)
{
	std::string out = read(file("a.conf", "// comment: ignored\nNAME: abc  \nSecret: pw\nPort: 99x\n"
	                                      "unknown: x\n name: skipped\n"));
	EXPECT_STREQ(name, "abc  ");
	EXPECT_STREQ(secret, "pw");
	EXPECT_EQ(port, 99);
	const std::string path = dir.string() + "/a.conf";
	// The order of messages is part of the check: the note on trailing blanks follows its "set"
	// line, while the note on a number with a tail comes before it. Setting secret prints nothing.
	EXPECT_EQ(out, "set name : abc  \n" + path + ":2: the value of name ends in 2 blanks, which are part of it\n" +
	                   path + ":4: port '99x' is not a plain whole number; its leading number 99 is used\n"
	                   "set port : 99x\n" + path + ":6: unknown key ' name' (did you mean name?)\n");
}

// An unknown key is still ignored; one a slip away from a known key is named.
TEST_F(settings_fixture, AMisspeltKeyIsNamedWithTheKeyMeant)
{
	// Up to two single-letter changes still bring a suggestion: "portal" has two letters too many
	// for port and is named, while "sacrok" differs from secret in three places and "secret__x"
	// has three letters too many, so both stay silent. Case does not count, but the message
	// repeats the key as it was written.
	const struct {
		const char *key;
		const char *meant; // null: silent
	} cases[] = {
		{"secert", "secret"},  // two letters swapped
		{"secrt", "secret"},   // one left out
		{"SECRETT", "secret"}, // one doubled, any case
		{"sacrat", "secret"},  // two changed
		{"sacrok", nullptr},   // three
		{"secret_", "secret"},
		{"secret__x", nullptr},
		{"prt", "port"},
		{"portal", "port"},
		{"x", nullptr},
		{"importer", "import"},
		{"unrelated", nullptr},
	};
	for (const auto &c : cases) {
		std::string path = file("slip.conf", std::string("// first\n") + c.key + ": value\n");
		std::string expected = c.meant ? path + ":2: unknown key '" + c.key + "' (did you mean " + c.meant + "?)\n" : "";
		EXPECT_EQ(read(path), expected) << c.key;
		// A suggestion is never acted on: the values must still be the defaults after each
		// misspelt key.
		EXPECT_STREQ(secret, "hidden") << c.key;
		EXPECT_STREQ(name, "default") << c.key;
	}
}

// A known key on a line with no colon is meant as a setting and sets nothing.
TEST_F(settings_fixture, AKnownKeyWithoutAColonIsNamed)
{
	const struct {
		const char *line;
		const char *key; // null: silent
	} cases[] = {
		{"port=25300", "port"},   {"port = 25300", "port"}, {"  NAME\tabc", "name"}, {"port", "port"},
		{"portal=1", nullptr},    {"// port=1", nullptr},    {"some text", nullptr}, {"=port", nullptr},
	};
	for (const auto &c : cases) {
		std::string path = file("colon.conf", std::string(c.line) + "\n");
		std::string expected = c.key ? path + ":1: " + c.key + " has no colon after it, so the line sets nothing (write '" +
		                                   c.key + ": VALUE')\n"
		                             : "";
		EXPECT_EQ(read(path), expected) << c.line;
		EXPECT_EQ(port, 3306) << c.line;
	}
}

TEST_F(settings_fixture, EmptyFileKeepsDefaultsAndPortWithoutDigitsIsZero)
{
	EXPECT_EQ(read(file("empty.conf", "")), "");
	EXPECT_STREQ(name, "default");
	EXPECT_EQ(port, 3306);
	// Text without leading digits counts as 0 and replaces the 3306 in force. The port key of this
	// table has no range; with one, as in the last test, such a value stops the reading.
	EXPECT_EQ(read(file("p.conf", "port: none\n")),
	          (dir / "p.conf").string() + ":1: port 'none' is not a plain whole number; its leading number 0 is "
	                                      "used\nset port : none\n");
	EXPECT_EQ(port, 0);
}

TEST_F(settings_fixture, MissingFileIsReportedAndReturnsOne)
{
	std::string path = (dir / "absent.conf").string();
	EXPECT_EQ(read(path, 1), "file not found: " + path + "\n");
}

TEST_F(settings_fixture, ImportAppliesAtItsPositionAndLaterLinesWin)
{
	std::string inner = file("inner.conf", "name: inner\nport: 1\n");
	std::string outer = file("outer.conf", "name: before\nport: 0\nimport: " + inner +
	                                           "\nport: 2\nimport: " + (dir / "gone.conf").string() +
	                                           "\n");
	std::string out = read(outer);
	EXPECT_STREQ(name, "inner");
	EXPECT_EQ(port, 2);
	EXPECT_EQ(out, "set name : before\nset port : 0\nset name : inner\nset port : 1\nset port : 2\n"
	               "file not found: " + (dir / "gone.conf").string() + "\n");
	// A blank after the name is part of it, and said: the line after would not show it.
	std::string blank = file("blank.conf", "import: " + inner + " \nport: 3\n");
	EXPECT_EQ(read(blank), blank + ":1: the value of import ends in 1 blank, which is part of it\nfile not found: " +
	                           inner + " \nset port : 3\n");
}

TEST_F(settings_fixture, ImportCycleIsReportedOnceAndReadingGoesOn)
{
	std::string a = (dir / "a.conf").string(), b = (dir / "b.conf").string();
	// Reading a enters b, which sets name and then asks for a again. That import is refused with
	// b's own line number, and control returns to a, whose port line still applies.
	file("a.conf", "import: " + b + "\nport: 5\n");
	file("b.conf", "name: b\nimport: " + a + "\n");
	std::string out = read(a);
	EXPECT_EQ(out, "set name : b\n" + b + ":2: import of " + a +
	                   " not followed: it would import itself\nset port : 5\n");
	EXPECT_EQ(port, 5);
}

TEST_F(settings_fixture, ImportsNestNoDeeperThanTheLimit)
{
	// level0 imports level1 ... each level sets port to its number.
	const int levels = CONFIG_IMPORT_DEPTH + 3;
	for (int i = 0; i < levels; i++)
		file("level" + std::to_string(i) + ".conf",
		     "port: " + std::to_string(i) + "\nimport: " + (dir / ("level" + std::to_string(i + 1) + ".conf")).string() + "\n");
	std::string out = read((dir / "level0.conf").string());
	// The first file counts towards the limit, so level0 up to level CONFIG_IMPORT_DEPTH - 1 are
	// read. Each sets port before it imports, so the deepest file read leaves its number.
	EXPECT_EQ(port, CONFIG_IMPORT_DEPTH - 1);
	EXPECT_NE(out.find("imports nest deeper than " + std::to_string(CONFIG_IMPORT_DEPTH)), std::string::npos) << out;
	// The line feed in the search text makes the number match whole, so that 1 would not be found
	// in 10.
	EXPECT_EQ(out.find("set port : " + std::to_string(CONFIG_IMPORT_DEPTH) + "\n"), std::string::npos);
}

TEST_F(settings_fixture, LongLinesAreReadInPiecesOfTheirOwn)
{
	// 1019 characters fill one read; the rest is a line of its own.
	std::string line = "other: " + std::string(1019 - 7, 'a') + "port: 77\n";
	std::string path = file("long.conf", line);
	EXPECT_EQ(read(path), path + ":1: line longer than 1019 characters: cut after column 1019, the rest is read as a "
	                             "line of its own\nset port : 77\n");
	EXPECT_EQ(port, 77);
	// A comment is a comment to its line end, however long.
	port = 3306;
	// The two slashes and 1017 letters fill the first piece. The rest looks like a setting but
	// still belongs to the comment, and no note on the length is printed.
	EXPECT_EQ(read(file("comment.conf", "//" + std::string(1017, 'c') + "port: 4444\n")), "");
	EXPECT_EQ(port, 3306);
}

TEST_F(settings_fixture, ValueWiderThanItsKeyStopsTheReadingWithoutShowingIt)
{
	// Eight digits exceed the seven bytes that fit. The port line before it has already taken
	// effect and is not undone, and the name line after it is never applied. The message gives the
	// key and the limit but not the value.
	std::string path = file("wide.conf", "port: 1\nsecret: 12345678\nname: later\n");
	EXPECT_EQ(read(path, CONFIG_FATAL), "set port : 1\n" + path + ":2: secret is longer than 7 bytes\n");
	EXPECT_STREQ(secret, "hidden");
	EXPECT_STREQ(name, "default");
	// The limit counts bytes, and says so: three letters of two bytes fit
	// in seven, four do not.
	EXPECT_EQ(read(file("utf8.conf", "name: \xc3\xa9\xc3\xa9\xc3\xa9\n")), "set name : \xc3\xa9\xc3\xa9\xc3\xa9\n");
	path = file("utf8w.conf", "name: \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n");
	EXPECT_EQ(read(path, CONFIG_FATAL), path + ":1: name is longer than 7 bytes\n");
}

TEST_F(settings_fixture, DirectoriesAreNotSettingsFiles)
{
	std::filesystem::create_directory(dir / "sub.conf");
	std::string sub = (dir / "sub.conf").string();
	EXPECT_EQ(read(sub, CONFIG_NOT_FOUND), "can't read " + sub + ": Is a directory\n");
	// An import that cannot be opened is reported and passed over, so the outer file goes on to
	// set port and returns 0. The same path given directly to config_read returns
	// CONFIG_NOT_FOUND.
	std::string outer = file("outer.conf", "import: " + sub + "\nport: 4\n");
	EXPECT_EQ(read(outer), "can't read " + sub + ": Is a directory\nset port : 4\n");
	// Each with the reason, never "file not found" for what is there.
	std::string fifo = (dir / "fifo.conf").string(), loop = (dir / "loop.conf").string(),
	            dangling = (dir / "dangling.conf").string();
	// Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
	// instead of failing it.
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	// The link names itself, relative to its own directory, so following it never reaches a file.
	// For the dangling link below, the message quotes the target as stored in the link, without
	// the directory.
	std::filesystem::create_symlink("loop.conf", loop);
	std::filesystem::create_symlink("gone.conf", dangling);
	const struct {
		std::string path, said;
	} cases[] = {
		{fifo, "can't read " + fifo + ": a FIFO, not a regular file\n"},
		{"/dev/null", "can't read /dev/null: a character device, not a regular file\n"},
		{loop, "can't read " + loop + ": Too many levels of symbolic links\n"},
		{dangling, "can't read " + dangling + ": a symbolic link to 'gone.conf', which does not exist\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(read(c.path, CONFIG_NOT_FOUND), c.said);
}

TEST_F(settings_fixture, AFailedReadStopsTheReadingWithItsReason)
{
	// A regular file whose every read fails with EIO.
	EXPECT_EQ(read("/proc/self/mem", CONFIG_FATAL), "/proc/self/mem:1: read failed: Input/output error\n");
	// Unlike a missing import, one that opens and then fails to read stops the outer file too:
	// port keeps the 4 set before it and never becomes 5.
	std::string outer = file("outer.conf", "port: 4\nimport: /proc/self/mem\nport: 5\n");
	EXPECT_EQ(read(outer, CONFIG_FATAL), "set port : 4\n/proc/self/mem:1: read failed: Input/output error\n");
	EXPECT_EQ(port, 4);
}

TEST_F(settings_fixture, AByteOrderMarkAtTheStartIsSkipped)
{
	// The mark is not part of the first key, or name would not be recognised here. In the second
	// file below it makes the key three bytes longer than name, too far off for a suggestion, so
	// that line is silent and name stays "first".
	EXPECT_EQ(read(file("bom.conf", "\xef\xbb\xbfname: first\nport: 2\n")), "set name : first\nset port : 2\n");
	EXPECT_STREQ(name, "first");
	// Only at the very start: elsewhere the bytes belong to the key.
	EXPECT_EQ(read(file("bom2.conf", "port: 3\n\xef\xbb\xbfname: second\n")), "set port : 3\n");
	EXPECT_STREQ(name, "first");
}

// Read byte by byte, a UTF-16 file would set nothing and leave every
// default in force; it is refused, also as an import.
TEST_F(settings_fixture, UtfSixteenAndThirtyTwoFilesAreRefused)
{
	// Each character becomes its own byte followed by a NUL byte, which is UTF-16 with the low
	// byte first; the mark is put in front when the file is written.
	std::string wide;
	for (char c : std::string("name: wide\nport: 9\n"))
		wide += std::string(1, c) + '\0';
	std::string path = file("wide16.conf", "\xff\xfe" + wide);
	EXPECT_EQ(read(path, CONFIG_FATAL), path + ": the file is in UTF-16LE; save it as UTF-8 or ASCII to use it\n");
	// The encoding is judged before any line is applied, so port still has its default. As an
	// import, the refusal also ends the outer file, after its port 4 and before its port 5.
	EXPECT_EQ(port, 3306);
	std::string outer = file("outer.conf", "port: 4\nimport: " + path + "\nport: 5\n");
	EXPECT_EQ(read(outer, CONFIG_FATAL),
	          "set port : 4\n" + path + ": the file is in UTF-16LE; save it as UTF-8 or ASCII to use it\n");
	EXPECT_EQ(port, 4);
}

// Read as strings, these files would be read half: a NUL byte would cut a
// value, and lines ended by a carriage return alone would be one line.
TEST_F(settings_fixture, FilesThatCannotBeReadWholeAreRefused)
{
	std::string path = file("nul.conf", std::string("name: a\nport: 1\0 trailing\nsecret: 12345678\n", 42));
	EXPECT_EQ(read(path, CONFIG_FATAL),
	          "set name : a\n" + path + ":2: the line holds a NUL byte in column 8; a settings file is text\n");
	EXPECT_EQ(port, 3306);
	path = file("cr.conf", "port: 1\rname: b\r");
	EXPECT_EQ(read(path, CONFIG_FATAL), path + ": its lines end in a carriage return alone; save it with line "
	                                           "feeds (LF or CR LF) to use it\n");
	// A carriage return that ends no line is named wherever it stands: with
	// one line feed at the end the file would be one line, its first value
	// cut at the CR and every later setting dropped.
	const struct {
		std::string text, said;
	} lone[] = {
		{"name: a\rport: 2\rsecret: x\n", ":1: a carriage return in column 8"},
		{"port: 2\r\nname: a\rb\n", ":2: a carriage return in column 8"},
		{"port: 2\n// note\rport: 5\n", ":2: a carriage return in column 8"},
		{"port: 2\nname: " + std::string(LINE_READ_MAX - 7, 'n') + "\rport: 5\n", ":2: a carriage return in column 1019"},
	};
	for (const auto &c : lone) {
		port = 3306;
		path = file("lone_cr.conf", c.text);
		std::string out = read(path, CONFIG_FATAL);
		EXPECT_NE(out.find(path + c.said + " does not end the line; save the file with line feeds (LF or CR LF) to "
		                              "use it\n"),
		          std::string::npos)
			<< out;
		EXPECT_EQ(out.find("set port : 5"), std::string::npos) << out;
	}
	std::string wide;
	for (char c : std::string("port: 9\n"))
		wide += std::string(1, c) + '\0';
	path = file("bom16.conf", "\xef\xbb\xbf" + wide);
	EXPECT_EQ(read(path, CONFIG_FATAL), path + ": the file is in UTF-16LE after a UTF-8 byte-order mark; save it "
	                                           "as UTF-8 or ASCII to use it\n");
}

// Echoed values, keys and paths are shown escaped: a value cannot forge a
// line or drive the terminal.
TEST_F(settings_fixture, WhatALineRepeatsIsEscaped)
{
	std::string path = file("esc.conf", "name: a\x1b[2J\x01\nsecrt\x1b: x\n");
	EXPECT_EQ(read(path), "set name : a\\x1b[2J\\x01\n" + path + ":2: unknown key 'secrt\\x1b' (did you mean secret?)\n");
	// Only the printed text is escaped. The value is stored with its raw bytes, so the program
	// gets exactly what the file holds.
	EXPECT_STREQ(name, "a\x1b[2J\x01");
}

// Rules that keep a line from meaning what it seems to are said.
TEST_F(settings_fixture, BlankValuesAndTrailingBlanksAreSaid)
{
	std::string path = file("blank.conf", "name: x\nname:   \nsecret:\nport:\nimport: \nunknown:\nport: 5 \n");
	EXPECT_EQ(read(path), "set name : x\n" + path + ":2: name has no value, so the line sets nothing and it stays 'x'\n" +
	                          path + ":3: secret has no value, so the line sets nothing: an empty one cannot be set, "
	                                 "and the one in force (the built-in one, unless a line before set it) is sent\n" +
	                          path + ":4: port has no value, so the line sets nothing and it stays 3306\n" + path +
	                          ":5: import has no file name; nothing is imported\n"
	                          "set port : 5 \n" + path + ":7: the value of port ends in 1 blank, which is part of it\n");
	EXPECT_STREQ(name, "x");
	EXPECT_STREQ(secret, "hidden");
	EXPECT_EQ(port, 5);
	// The invisible blanks are blanks too.
	path = file("vt.conf", "name: y\v\f\n");
	EXPECT_EQ(read(path), "set name : y\\x0b\\x0c\n" + path + ":1: the value of name ends in 2 blanks, which are part of it\n");
}

TEST_F(settings_fixture, ALongLineKeepsLaterLineNumbersRight)
{
	// Exactly one read's worth and then the rest: the line after is line 2.
	std::string path = file("long2.conf", std::string(1019, 'x') + "tail\nsecret: 12345678\n");
	EXPECT_EQ(read(path, CONFIG_FATAL), path + ":1: line longer than 1019 characters: cut after column 1019, the rest "
	                                           "is read as a line of its own\n" +
	                                        path + ":2: secret is longer than 7 bytes\n");
}

TEST(CheckedNumber, PortValuesNeedLeadingDigitsInRange)
{
	// The range is applied to the leading number, not to the whole text: "1e3" gives 1, which is
	// allowed and noted, while 0, 65536 and -1 are refused and leave 3306 in place. "x7000" has no
	// leading digits and is refused as well.
	const struct {
		const char *line;
		config_status status;
		int port;
		const char *said = ""; // after the file's path
	} cases[] = {
		{"port: 7000\n", CONFIG_OK, 7000},
		{"port: 7000xyz\n", CONFIG_OK, 7000, ":1: port '7000xyz' is not a plain whole number; its leading number 7000 is used\n"},
		{"port: 1e3\n", CONFIG_OK, 1, ":1: port '1e3' is not a plain whole number; its leading number 1 is used\n"},
		{"port: 1\n", CONFIG_OK, 1},
		{"port: 65535\n", CONFIG_OK, 65535},
		{"port: x7000\n", CONFIG_FATAL, 3306},
		{"port: 0\n", CONFIG_FATAL, 3306},
		{"port: 65536\n", CONFIG_FATAL, 3306},
		{"port: -1\n", CONFIG_FATAL, 3306},
		// An empty value is no setting line at all.
		{"port:\n", CONFIG_OK, 3306, ":1: port has no value, so the line sets nothing and the value in force stays\n"},
	};
	char tmpl[] = "/tmp/settings_port.XXXXXX";
	int fd = mkstemp(tmpl);
	ASSERT_GE(fd, 0);
	// Only the name is needed: mkstemp has created the file, and each case opens it again by path.
	close(fd);
	for (const auto &c : cases) {
		int port = 3306;
		// The last three fields turn on the check and set the bounds 1 and 65535. The sixth is
		// false, so accepted values print no "set" line and the note on an empty value does not
		// show the one in force.
		config_key keys[] = {{"port", CONFIG_NUMBER, nullptr, 0, &port, false, false, true, 1, 65535}};
		// Opening truncates the file, so each case reads only its own line.
		std::ofstream(tmpl) << c.line;
		testing::internal::CaptureStdout();
		config_status st = config_read(tmpl, keys, 1);
		std::string out = testing::internal::GetCapturedStdout();
		EXPECT_EQ(st, c.status) << c.line;
		EXPECT_EQ(port, c.port) << c.line;
		// Every refused value gives the same message, so those cases leave said empty; an accepted
		// case prints its note if it has one and otherwise nothing.
		EXPECT_EQ(out, c.status == CONFIG_FATAL ? std::string(tmpl) + ":1: port must be a number from 1 to 65535\n"
		               : *c.said                ? std::string(tmpl) + c.said
		                                        : "")
			<< c.line;
	}
	unlink(tmpl);
}

} // namespace
