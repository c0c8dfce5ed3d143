// wareloader run as an operator runs it, against the private server: what it
// prints, its exit status and the exact bytes it leaves in the item table.
#include "mariadb_fixture.h"
#include "replace_tables.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

// Drives the built program as a child process: the tests put settings and item files into a work
// directory, run it, then compare its exit status, printed text and the rows read back over their
// own connection. wareloader_test supplies the settings and the row query; wareloader_replace_test
// adds a table that already holds rows, so that a failed replacement can be compared with
// old_rows. Expected output is put together in printing order from settings_echo(), banner and the
// case's own lines, so one reworded message touches many tests. The column names below stand in
// the order of the fields on an item line.
const char *const columns[] = {"ID", "Name", "JName", "Type", "Price", "Sell", "Weight",
                               "ATK", "DEF", "Range", "Slot", "Job", "Gender", "Loc",
                               "wLV", "eLV", "View", "UseScript", "EquipScript"};

// An item table of byte strings, so every value comes back exactly as stored.
std::string raw_item_table(const std::string &name, const std::string &charset = "binary")
{
	// A backtick inside a quoted identifier is written twice: odd`name; items becomes `odd``name;
	// items` and stays one name.
	std::string quoted;
	for (char c : name)
		quoted += c == '`' ? "``" : std::string(1, c);
	// No key is declared, so the server accepts repeated ids in this table. Tests that need a
	// duplicate-key error load item_db.sql instead.
	std::string sql = "CREATE TABLE `" + quoted + "` (";
	// blob columns convert nothing. A named character set gives text columns, which let a test see
	// what the session's own character set does to the bytes on their way in.
	for (int i = 0; i < 19; i++)
		sql += std::string(i ? "," : "") + "`" + columns[i] + "` " +
		       (charset == "binary" ? "blob" : "text CHARACTER SET " + charset);
	return sql + ")";
}

// Builds one item line: 17 fields with the id first and the name second, then the scripts. The
// line end is part of scripts, so a test can choose LF, CR LF or none. The name goes in as it is;
// a comma in it would shift every later field.
std::string item(const std::string &id, const std::string &name, const std::string &scripts)
{
	return id + "," + name + ",JN,3,10,5,1,0,0,0,0,0,2,0,0,0,0," + scripts;
}

// Reads the file in binary mode, so that the copy in the work directory has the same line ends. A
// file that cannot be opened gives an empty string instead of an error, and shows up later as
// wrong counts.
std::string read_source_file(const std::string &relative)
{
	std::ifstream f(std::string(SOURCE_DIR) + "/" + relative, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// Comes after the settings' echo and before the first line about an item that fails or a file that
// is done. A run refused before it connects prints none of it, so its presence in an expected
// output also says how far the run got.
const std::string banner = "Connect DB server....\nconnect success!\nConverting....This may take a few minutes...\n";
// The closing counts of a run that stored one item as written.
const std::string stored_one = "items stored: 1; lines skipped: 0; items stored not as written: 0\n";

// Starts each test with a default settings file for the private server. It creates no item table:
// a test makes the kind it needs, and overwrites the settings file before the run if it needs
// other settings.
class wareloader_test : public mariadb_test {
protected:
	void SetUp() override
	{
		mariadb_test::SetUp();
		write("conf/map_zavine.conf", settings());
	}
	// Reads back six of the 19 columns. View is the last field before the scripts, so its 0 shows
	// that the numeric fields were split in the right places. The table name goes between
	// backticks unchanged, so a name that holds a backtick needs a query of its own.
	sql_rows items(const std::string &table = "item_db")
	{
		return query("SELECT ID, Name, JName, View, UseScript, EquipScript FROM `" + table + "`");
	}
};

// The counts belong to the sample files: 30 items and 6 make the 36 rows expected from the table.
// Adding a sample item means changing them here and in the --check test of the same files.
TEST_F(wareloader_test, ImportsTheShippedSampleFilesIntoTheShippedTable)
{
	load_schema("item_db.sql");
	write("db/item_db.txt", read_source_file("db/item_db.txt"));
	write("db/item_db2.txt", read_source_file("db/item_db2.txt"));
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, settings_echo() + banner +
	                     "read db/item_db.txt done (count=30)\nread db/item_db2.txt done (count=6)\n"
	                     "items stored: 36; lines skipped: 0; items stored not as written: 0\n"
	                     "close DB connect....\n");
	EXPECT_EQ(query("SELECT COUNT(*), MIN(ID), MAX(ID) FROM item_db"),
	          (sql_rows{{"36", "1", "19999"}}));
	// These three rows hold an apostrophe, a backslash and double quotes, the characters an SQL
	// string literal cannot take unescaped. Coming back unchanged shows that they were escaped
	// once and not twice.
	EXPECT_EQ(query("SELECT Name, UseScript, EquipScript FROM item_db WHERE ID IN (5, 6, 1201) ORDER BY ID"),
	          (sql_rows{{"Miller's_Loaf", "{restore 70,0; say \"it's still warm\";}", "{\n}"},
	                    {"Salt\\Brine", "{restore 20,20;}", "{\n}"},
	                    {"Pike_of_O'Dell", "{}", "{bonus range,3; say \"O'Dell's own\";}"}}));
}

TEST_F(wareloader_test, StoresEveryFieldExactlyAsWritten)
{
	// Byte strings keep an id such as ' 12ab' as text. A numeric column would turn it into a
	// number and hide what was sent.
	exec(raw_item_table("item_db"));
	// The line is 1041 bytes long with its line end. Its first 1019 hold '3,', the 1000 letters
	// and ',JN,3,10,5,1,0,0,', which is nine fields of the 17 needed. The rest starts '0,0,0,2,',
	// so it is read as an item with the id 0.
	std::string long_line = item("3", std::string(1000, 'n'), "{},{}\n");
	std::string file =
		"// comment\n"
		" //2," + std::string("a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,{},{}\n") +
		"\n" +
		item("1", "It's\\a \"q\"", "{say 'a, b', 1;},{x=\"\\\\n\";}\r\n") +
		item("19999", "Last", "{},{}\r\n") +
		item("20000", "TooBig", "{},{}\r\n") +
		item("0", "Zero", "{},{}\r\n") +
		item("-1", "Negative", "{},{}\r\n") +
		item(" 12ab", "Lead", "{,},{}\n") +
		item("13", "Blank", "{ ,},{y}\r\n") +
		long_line;
	write("db/item_db.txt", file);
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0);
	// Lines meant as items are not skipped silently. The long line is cut
	// after its 1019th character: the first piece has too few fields, the
	// rest reads as id 0.
	EXPECT_EQ(r.out, settings_echo() + banner +
	                     "db/item_db.txt:2: line skipped: the id ' //2' is not a number\n"
	                     "db/item_db.txt:6: line skipped: id '20000' is not from 1 to 19999\n"
	                     "db/item_db.txt:7: line skipped: id '0' is not from 1 to 19999\n"
	                     "db/item_db.txt:8: line skipped: id '-1' is not from 1 to 19999\n"
	                     "db/item_db.txt:9: id ' 12ab' is not a plain whole number; the ID column decides what "
	                     "it becomes\n"
	                     "db/item_db.txt:11: line longer than 1019 characters: cut after column 1019, "
	                     "the rest is read as a line of its own\n"
	                     "db/item_db.txt:11: line skipped: fewer than 17 fields before the scripts\n"
	                     "db/item_db.txt:11: line skipped: id '0' is not from 1 to 19999\n"
	                     "read db/item_db.txt done (count=4)\ndb/item_db.txt: lines skipped (count=6)\n"
	                     "items stored: 4; lines skipped: 6; items stored not as written: 0\n"
	                     "close DB connect....\n");
	EXPECT_EQ(items(), (sql_rows{
		{"1", "It's\\a \"q\"", "JN", "0", "{say 'a, b', 1;}", "{x=\"\\\\n\";}"},
		{"19999", "Last", "JN", "0", "{}", "{}"},
		{" 12ab", "Lead", "JN", "0", "{}", "{\n}"},
		{"13", "Blank", "JN", "0", "{ ,}", "{y}"},
	}));
}

// The first item file is required: without it the run ends with status 1, and only after
// connecting, as the banner shows. The second is optional, and its absence is neither reported nor
// a failure.
TEST_F(wareloader_test, MissingFilesEndOrShortenTheRun)
{
	exec(raw_item_table("item_db"));
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, settings_echo() + banner + "can't read db/item_db.txt: No such file or directory\n");

	write("db/item_db.txt", item("1", "One", "{},{}\n"));
	r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, settings_echo() + banner + "read db/item_db.txt done (count=1)\n" + stored_one +
	                     "close DB connect....\n");
	EXPECT_EQ(query("SELECT COUNT(*) FROM item_db"), (sql_rows{{"1"}}));
}

// Writes the byte-order mark FF FE, then each byte followed by a zero byte, so '1' becomes 31 00.
// This is right for ASCII text only, which is all the callers pass.
std::string utf16le(const std::string &text)
{
	std::string out = "\xff\xfe";
	for (char c : text)
		out += std::string(1, c) + '\0';
	return out;
}

// Files in UTF-16 or UTF-32 are refused before anything is sent, whichever
// file it is: read byte by byte they would yield no item, or no setting.
TEST_F(wareloader_test, FilesInUtf16Or32AreRefusedBeforeAnythingIsSent)
{
	exec(raw_item_table("item_db"));
	const std::string one = item("1", "One", "{},{}\n");
	// Each character takes four bytes with its value in the last, so '1' becomes 00 00 00 31. No
	// byte-order mark goes in front, so this encoding has to be recognised from the bytes of the
	// text itself.
	std::string utf32be(4 * one.size(), '\0');
	for (size_t i = 0; i < one.size(); i++)
		utf32be[4 * i + 3] = one[i];
	const std::string refuse = ": the file is in %; save it as UTF-8 or ASCII to use it\n";
	// Puts the encoding's name in place of the '%' in the shared message, after the path of the
	// file refused.
	auto refused = [&](const std::string &path, const std::string &encoding) {
		std::string line = path + refuse;
		return line.replace(line.find('%'), 1, encoding);
	};
	// In the second case the first file is good, so an empty table proves that both files are
	// looked at before an item of either is sent. In the third the settings file itself is
	// refused, so not even the echo is printed.
	const struct {
		std::string settings, first, second; // second "": no such file
		std::string echo, refusal;
	} cases[] = {
		{settings(), utf16le(one), "", settings_echo(), refused("db/item_db.txt", "UTF-16LE")},
		{settings(), one, utf32be, settings_echo(), refused("db/item_db2.txt", "UTF-32BE")},
		{utf16le(settings()), one, "", "", refused("conf/map_zavine.conf", "UTF-16LE")},
	};
	for (const auto &c : cases) {
		write("conf/map_zavine.conf", c.settings);
		write("db/item_db.txt", c.first);
		// Takes away the second file of the case before; otherwise its UTF-32 text would still be
		// there for a case that wants no such file.
		unlink((workdir + "/db/item_db2.txt").c_str());
		if (!c.second.empty())
			write("db/item_db2.txt", c.second);
		process_result r = run("wareloader");
		EXPECT_EQ(r.exit_status, 1) << c.refusal;
		// The banner is missing from the expected text: the refusal comes before the run says that
		// it connects.
		EXPECT_EQ(r.out, c.echo + c.refusal);
		EXPECT_EQ(query("SELECT COUNT(*) FROM item_db"), (sql_rows{{"0"}}));
		// The check reads the same files and refuses them the same way.
		r = run("wareloader", {"--check"});
		EXPECT_EQ(r.exit_status, 1) << c.refusal;
		EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
	}
}

TEST_F(wareloader_test, UnreadableItemFilesAreSaidAndNeverTakenForEmptyOnes)
{
	exec(raw_item_table("item_db"));
	// A directory where the first file should be ends the run before any item.
	ASSERT_EQ(mkdir((workdir + "/db").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((workdir + "/db/item_db.txt").c_str(), 0755), 0);
	// The banner is expected here, since a file that cannot be read, unlike one in a refused
	// encoding, is reported only once the run has connected.
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, settings_echo() + banner + "can't read db/item_db.txt: Is a directory\n");
	rmdir((workdir + "/db/item_db.txt").c_str());

	// A read that fails part-way (every read of this file fails with EIO).
	ASSERT_EQ(symlink("/proc/self/mem", (workdir + "/db/item_db.txt").c_str()), 0);
	// The link leads to the running program's own memory, where reading from the start fails.
	// Opening it works, so the failure belongs to a read: it is reported with a line number, and
	// with what is stored so far.
	r = run("wareloader");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, settings_echo() + banner + "db/item_db.txt:1: read failed: Input/output error\n"
	                                            "no item before it is stored\n");
	EXPECT_EQ(query("SELECT COUNT(*) FROM item_db"), (sql_rows{{"0"}}));

	// An optional second file that is there and cannot be read would lose
	// its items: said with its reason, and the run fails; the first file's
	// items stay. A FIFO is refused, not waited on.
	unlink((workdir + "/db/item_db.txt").c_str());
	// The link must be gone before this write. Through it the bytes would be aimed at the test
	// process's own memory instead of a new file.
	write("db/item_db.txt", item("1", "One", "{},{}\n"));
	// The FIFO stands outside db and is reached by a link. '../fifo' is resolved from the
	// directory that holds the link, which makes it the fifo in the work directory.
	ASSERT_EQ(mkfifo((workdir + "/fifo").c_str(), 0600), 0);
	// Each make puts a different obstacle at the path of the second file. The functions return
	// nothing because ASSERT_EQ can only be used where a plain return is allowed.
	const struct {
		std::function<void()> make;
		std::string reason;
	} seconds[] = {
		{[&] { ASSERT_EQ(mkdir((workdir + "/db/item_db2.txt").c_str(), 0755), 0); }, "Is a directory"},
		{[&] { ASSERT_EQ(symlink("custom.txt", (workdir + "/db/item_db2.txt").c_str()), 0); },
		 "a symbolic link to 'custom.txt', which does not exist"},
		{[&] { ASSERT_EQ(symlink("../fifo", (workdir + "/db/item_db2.txt").c_str()), 0); },
		 "a FIFO, not a regular file"},
	};
	for (const auto &c : seconds) {
		// The first file's item is stored on each pass. This table has no key to refuse a second
		// copy, so without the delete the count would grow to 2.
		exec("DELETE FROM item_db");
		c.make();
		r = run("wareloader");
		EXPECT_EQ(r.exit_status, 1) << c.reason;
		EXPECT_EQ(r.out, settings_echo() + banner + "read db/item_db.txt done (count=1)\n"
		                     "can't read db/item_db2.txt: " + c.reason + "\n"
		                     "the 1 items before it are stored (the last from db/item_db.txt line 1)\n");
		EXPECT_EQ(query("SELECT COUNT(*) FROM item_db"), (sql_rows{{"1"}}));
		// remove() takes away an empty directory as well as a link, which unlink() would not.
		// Removing the link leaves the FIFO itself in place.
		remove((workdir + "/db/item_db2.txt").c_str());
	}
}

TEST_F(wareloader_test, FirstRejectedRowEndsTheRunAndKeepsEarlierRows)
{
	load_schema("item_db.sql");
	write("db/item_db.txt", item("1", "One", "{},{}\n") + item("2", "Two", "{},{}\n"));
	write("db/item_db2.txt", item("3", "Three", "{},{}\n") + item("1", "O'Again", "{},{}\n") +
	                             item("4", "Four", "{},{}\n"));
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, settings_echo() + banner + "read db/item_db.txt done (count=2)\n"
	                     "\nDB server Error (insert `O\\'Again`)- Duplicate entry '1' for key 'PRIMARY'\n"
	                     "db/item_db2.txt:2: the item the server refused\n"
	                     "the 3 items before it are stored (the last from db/item_db2.txt line 1)\n");
	EXPECT_EQ(query("SELECT ID FROM item_db ORDER BY ID"), (sql_rows{{"1"}, {"2"}, {"3"}}));
}

// The Name and the server's text quoting it are shown escaped: neither can
// forge a line or reach the terminal as a control (a backspace here: a line
// with a lone carriage return is skipped before it is sent).
TEST_F(wareloader_test, ARejectedItemIsShownEscaped)
{
	load_schema("item_db.sql");
	// A unique Name makes the server quote the Name in its own message, so the same bytes are
	// shown twice. The two spellings differ: the program writes the escape byte as \x1b and the
	// server writes \001B.
	exec("ALTER TABLE item_db ADD UNIQUE (Name)");
	// The ids differ, so only the key on Name can refuse the second item.
	write("db/item_db.txt", item("1", "X\x1b[2J\bforged", "{},{}\n") + item("2", "X\x1b[2J\bforged", "{},{}\n"));
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, settings_echo() + banner +
	                     "\nDB server Error (insert `X\\x1b[2J\\x08forged`)- Duplicate entry 'X\\001B[2J\\0008forged' for key "
	                     "'Name'\ndb/item_db.txt:2: the item the server refused\nthe 1 items before it are stored (the last from db/item_db.txt line 1)\n");

	// A table name with a control byte is refused after the echo but before the banner, so without
	// a connection. The message shows the name escaped in the same way as an item's Name.
	write("conf/map_zavine.conf", settings("item_db_db: item\x1b[2J\n"));
	r = run("wareloader");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out, settings_echo() + "conf/map_zavine.conf: item_db_db 'item\\x1b[2J' holds a control byte or one "
	                                   "that is not UTF-8; a table name cannot\n");
}

// Items are stored as the mariadb client stores them from a UTF-8 file in
// every column character set the bytes can go to unconverted; a table with
// a column of two or four bytes a character is refused before any item.
TEST_F(wareloader_test, ColumnCharacterSetsStoreTheTextOrAreRefused)
{
	// The second name ends in the two UTF-8 bytes C3 A9, so a conversion on the way to the table
	// would change what HEX returns.
	write("db/item_db.txt", item("1", "Potion", "{a},{b}\r\n") + item("2", "Caf\xc3\xa9", "{},{}\r\n"));
	for (const char *charset : {"utf8mb4", "binary"}) {
		SCOPED_TRACE(charset);
		exec("DROP TABLE IF EXISTS item_db");
		exec(raw_item_table("item_db", charset));
		process_result r = run("wareloader");
		EXPECT_EQ(r.exit_status, 0);
		// 436166C3A9 is 'Caf' followed by C3 A9, the bytes of the file. Had they been taken for
		// latin1 and converted to UTF-8, the name would end in C383C2A9.
		EXPECT_EQ(query("SELECT HEX(Name), HEX(UseScript) FROM item_db ORDER BY ID"),
		          (sql_rows{{"506F74696F6E", "7B617D"}, {"436166C3A9", "7B7D"}}));
	}
	for (const char *charset : {"utf16", "ucs2", "utf32"}) {
		SCOPED_TRACE(charset);
		exec("DROP TABLE IF EXISTS item_db");
		exec(raw_item_table("item_db", charset));
		process_result r = run("wareloader");
		EXPECT_EQ(r.exit_status, 1);
		// The message names ID because it is the first column; raw_item_table gives all 19 the
		// same character set. The banner is there because the run has to connect to learn what the
		// columns are.
		EXPECT_EQ(r.out, settings_echo() + banner + "`item_db`.`ID` is in " + charset +
		                     ", where the item files' bytes would be stored as other characters; convert it to "
		                     "utf8mb4 (or the files' character set) to import into it; nothing was written\n");
		EXPECT_EQ(query("SELECT COUNT(*) FROM item_db"), (sql_rows{{"0"}}));
	}
}

// A second run of the same files meets its own first item: the hint names
// the mode that replaces the table. A duplicate further on gets none (above).
TEST_F(wareloader_test, ARerunThatMeetsItsFirstItemIsToldOfReplaceMode)
{
	load_schema("item_db.sql");
	write("db/item_db.txt", "// items\n" + item("1", "One", "{},{}\n") + item("2", "Two", "{},{}\n"));
	ASSERT_EQ(run("wareloader").exit_status, 0);
	// With 1 the refused item is sent alone, with 1000 it shares a statement with the second item.
	// The report must be the same both ways. The refused run adds nothing, so both passes start
	// from the same two rows.
	for (const char *batch : {"1", "1000"}) {
		SCOPED_TRACE(batch);
		write("conf/map_zavine.conf", settings(std::string("db_batch_rows: ") + batch + "\n"));
		process_result r = run("wareloader");
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.out, settings_echo() + "set db_batch_rows : " + batch + "\n" + banner +
		                     "\nDB server Error (insert `One`)- Duplicate entry '1' for key 'PRIMARY'\n"
		                     "db/item_db.txt:2: the item the server refused\n"
		                     "hint: `item_db` already holds this id, perhaps from an earlier run; wareloader adds"
		                     " to the table, and `item_db_mode: replace` replaces it whole\n"
		                     "no item before it is stored\n");
		EXPECT_EQ(query("SELECT ID FROM item_db ORDER BY ID"), (sql_rows{{"1"}, {"2"}}));
	}
}

TEST_F(wareloader_test, MalformedLinesAreReportedSkippedAndNotCounted)
{
	exec(raw_item_table("item_db"));
	write("db/item_db.txt", "7,short,line\n" + item("8", "NoScripts", "none\n") +
	                            item("9", "OneScript", "{only}\n") + item("10", "Good", "{a},{b}\n") +
	                            item("11", "NoLineEnd", "{a},{}"));
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, settings_echo() + banner +
	                     "db/item_db.txt:1: line skipped: fewer than 17 fields before the scripts\n"
	                     "db/item_db.txt:2: line skipped: fewer than two scripts\n"
	                     "db/item_db.txt:3: line skipped: fewer than two scripts\n"
	                     "db/item_db.txt:5: line skipped: the second script has no text\n"
	                     "read db/item_db.txt done (count=1)\ndb/item_db.txt: lines skipped (count=4)\n"
	                     "items stored: 1; lines skipped: 4; items stored not as written: 0\n"
	                     "close DB connect....\n");
	EXPECT_EQ(query("SELECT ID, Name FROM item_db"), (sql_rows{{"10", "Good"}}));
}

// Names in several encodings reach the table byte for byte: the session
// neither converts them to the table's character set nor rejects them.
TEST_F(wareloader_test, BytesOfAnyEncodingAreStoredUnchanged)
{
	const std::string names[] = {
		"Caf\xc3\xa9_\xe2\x82\xac",  // UTF-8, with a sign latin1 cannot hold
		"Caf\xe9",                   // latin1
		"\x83\x5c\x83\x93",          // Shift_JIS: the second byte of the first character is a backslash
		"\xb0\xa1\xd0\xc2",          // GBK
	};
	// A latin1 column takes each of these names, since it stores single bytes. utf8mb4 accepts
	// only valid UTF-8, so that table is used for the first name alone.
	exec(raw_item_table("item_db", "latin1"));
	exec(raw_item_table("item_utf8", "utf8mb4"));
	std::string file;
	// The name also stands between quotes in the script. In the Shift_JIS name the byte 5C is half
	// of a character but still a backslash to the SQL parser, so it must be escaped as a byte to
	// come back.
	for (int i = 0; i < 4; i++)
		file += item(std::to_string(i + 1), names[i], "{say '" + names[i] + "';},{}\r\n");
	write("db/item_db.txt", file);
	// An empty second file is allowed: it holds no item, and the run still ends with 0.
	write("db/item_db2.txt", "");
	ASSERT_EQ(run("wareloader").exit_status, 0);
	sql_rows rows = query("SELECT Name, UseScript FROM item_db ORDER BY ID");
	ASSERT_EQ(rows.size(), 4u);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(rows[i], (std::vector<sql_value>{names[i], "{say '" + names[i] + "';}"})) << i;

	write("conf/map_zavine.conf", settings("item_db_db: item_utf8\n"));
	// Keeps the file up to and including its first line feed, so only the valid UTF-8 name goes to
	// the utf8mb4 table. The other three would not be valid text there.
	write("db/item_db.txt", file.substr(0, file.find('\n') + 1));
	ASSERT_EQ(run("wareloader").exit_status, 0);
	EXPECT_EQ(query("SELECT HEX(Name) FROM item_utf8"), (sql_rows{{"436166C3A95FE282AC"}}));
	// Six characters from nine bytes: C, a, f, é, the underscore and the euro sign. If the bytes
	// had been converted as single-byte text, the length would be 9.
	EXPECT_EQ(query("SELECT CHAR_LENGTH(Name) FROM item_utf8"), (sql_rows{{"6"}}));
}

// A server whose sql_mode takes backslashes literally would let a quote in a
// Name end its literal early; the session turns that mode off for itself.
TEST_F(wareloader_test, EscapesHoldWhenTheServerDefaultsToNoBackslashEscapes)
{
	// The mode is set for the whole server because the program opens its own session, and a new
	// session starts with the global value. The old value is kept so that it can be put back.
	sql_rows mode = query("SELECT @@GLOBAL.sql_mode");
	exec("SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES')");
	exec(raw_item_table("item_db"));
	// The name is x, a backslash, a quote, y. If backslashes were taken literally, the quote after
	// an escaping backslash would end the string, and the rest of the name would be read as SQL.
	write("db/item_db.txt", item("1", "x\\'y", "{q='\\\\';},{}\r\n") + item("2", "Plain", "{},{}\r\n"));
	process_result r = run("wareloader");
	// Restored straight after the run, ahead of the comparisons, since sessions opened later would
	// otherwise start in the changed mode.
	exec("SET GLOBAL sql_mode = '" + *mode[0][0] + "'");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(query("SELECT ID, Name, JName, UseScript FROM item_db ORDER BY ID"),
	          (sql_rows{{"1", "x\\'y", "JN", "{q='\\\\';}"}, {"2", "Plain", "JN", "{}"}}));
}

// The name holds a backtick, a semicolon and a blank. Each would end or split the identifier if
// the program put the name into its SQL without quotes, or without doubling the backtick.
TEST_F(wareloader_test, TableNameIsAQuotedIdentifier)
{
	exec(raw_item_table("odd`name; items"));
	write("conf/map_zavine.conf", settings("item_db_db: odd`name; items\n"));
	write("db/item_db.txt", item("1", "One", "{},{}\r\n"));
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(query("SELECT ID FROM `odd``name; items`"), (sql_rows{{"1"}}));
}

TEST_F(wareloader_test, SettingsFileComesFromTheFirstArgumentAndImportsApplyInPlace)
{
	exec(raw_item_table("from_import"));
	write("db/item_db.txt", item("1", "One", "{},{}\r\n"));
	write("conf/map_zavine.conf", "db_server_port: 1\n");  // would fail: must not be read
	write("site/local.conf", "item_db_db: overridden\ndb_server_pw: wrong\n");
	// An import takes effect where it stands, and a later line wins. The table goes from 'before'
	// to 'overridden' to 'from_import', and the wrong password of the imported file is replaced by
	// the line after it. Keys match in either case. The import path counts from the working
	// directory, not from site, and an absent import is reported without ending the run.
	write("site/main.conf", settings("item_db_db: before\nimport: site/local.conf\n"
	                                 "DB_SERVER_PW: plumtide\nimport: site/absent.conf\nITEM_db_db: from_import\n"));
	process_result r = run("wareloader", {"site/main.conf"});
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(r.out, settings_echo() + "file not found: site/absent.conf\n" + banner +
	                     "read db/item_db.txt done (count=1)\n" + stored_one + "close DB connect....\n");
	EXPECT_EQ(query("SELECT ID FROM from_import"), (sql_rows{{"1"}}));
}

TEST_F(wareloader_test, SettingsErrorsEndTheRunBeforeAnyConnection)
{
	// Each value is one byte over its limit: 256 for 255, 81 for 80, 65 for 64. The output is
	// compared whole, so it also shows that the long value is not printed and that no connection
	// is begun.
	const struct {
		std::string settings;
		std::string out;
	} cases[] = {
		{"db_server_ip: " + std::string(256, 'h') + "\n", "conf/map_zavine.conf:1: db_server_ip is longer than 255 bytes\n"},
		{"db_server_id: " + std::string(81, 'u') + "\n", "conf/map_zavine.conf:1: db_server_id is longer than 80 bytes\n"},
		{"db_server_pw: " + std::string(256, 'p') + "\n", "conf/map_zavine.conf:1: db_server_pw is longer than 255 bytes\n"},
		{"db_server_logindb: " + std::string(65, 'd') + "\n", "conf/map_zavine.conf:1: db_server_logindb is longer than 64 bytes\n"},
		{"item_db_db: " + std::string(256, 't') + "\n", "conf/map_zavine.conf:1: item_db_db is longer than 255 bytes\n"},
	};
	for (const auto &c : cases) {
		write("conf/map_zavine.conf", c.settings);
		process_result r = run("wareloader");
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.out, c.out);
	}
	// With the directory gone, even the default settings file is missing. The message goes on to
	// name the working directory, which changes between runs, so only its start is compared.
	remove_tree(workdir + "/conf");
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_EQ(r.out.rfind("file not found: conf/map_zavine.conf\nthe default settings file is read from", 0), 0u);
}

TEST_F(wareloader_test, RefusedAndUnreachableServersEndTheRunWithTheirError)
{
	write("db/item_db.txt", item("1", "One", "{},{}\r\n"));
	write("conf/map_zavine.conf", settings("db_server_pw: not-the-password\n"));
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 1);
	const std::string target = " (server 127.0.0.1:" + std::to_string(port) + ", database " +
	                           database + ", user brindlex, password from conf/map_zavine.conf:6)\n";
	EXPECT_EQ(r.out, settings_echo() + "Connect DB server....\n"
	                     "Access denied for user 'brindlex'@'127.0.0.1' (using password: YES)" + target);
	EXPECT_EQ(r.out.find("not-the-password"), std::string::npos);

	// Port 1 on loopback: nothing listens there.
	write("conf/map_zavine.conf", settings("db_server_port: 1\n"));
	r = run("wareloader");
	EXPECT_EQ(r.exit_status, 1);
	const std::string head = settings_echo() + "set db_server_port : 1\nConnect DB server....\n";
	ASSERT_EQ(r.out.substr(0, head.size()), head);
	// The client library words this error, so only parts of it are checked: the reason, the place
	// it tried to reach, and that it all stays on one line.
	std::string error = r.out.substr(head.size());
	EXPECT_NE(error.find("Can't connect"), std::string::npos) << error;
	EXPECT_NE(error.find(" (server 127.0.0.1:1, database " + database +
	                     ", user brindlex, password from conf/map_zavine.conf:4)\n"),
	          std::string::npos) << error;
	EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
}

TEST_F(wareloader_test, AnInterruptedImportSaysSoAndFails)
{
	exec(raw_item_table("item_db"));
	write("db/item_db.txt", item("1", "One", "{},{}\r\n"));
	// The table lock holds the insert on the server while the signal arrives.
	client_ptr locker = client();
	// The write lock belongs to the locker's session and makes other sessions wait, so the
	// program's INSERT reaches the server and stays there until the signal is sent.
	client_exec(locker.get(), "LOCK TABLES item_db WRITE");
	// The run's INSERT, waiting for the lock on the server.
	const std::string waiting = run_sessions("INFO LIKE 'INSERT%' AND STATE LIKE 'Waiting%'");
	for (int sig : {SIGINT, SIGTERM}) {
		child_process c = start("wareloader");
		ASSERT_TRUE(read_until(c, "Converting....This may take a few minutes...\n", 10000)) << c.out;
		// The progress line alone does not show that an item was sent. Only when the INSERT is
		// seen waiting on the server does the expected 'last 1 sent' hold, so the signal must not
		// go out sooner.
		sql_rows held = poll_rows(waiting);
		ASSERT_EQ(held.size(), 1u);
		kill(c.pid, sig);
		process_result r = wait_process(c, 10000);
		EXPECT_EQ(r.exit_status, 1) << sig;
		// The item was sent and the lock holds it: it is in doubt.
		EXPECT_EQ(r.out, settings_echo() + banner + "conversion interrupted before it finished (items stored: 0;"
		                                            " the last 1 sent may or may not be stored)\n");
		// The abandoned session would keep the run lock from the next run.
		exec("KILL " + *held[0][0]);
		// The next signal's run looks for exactly one waiting INSERT, so the killed session must
		// be gone before it starts.
		EXPECT_TRUE(poll_until_none(waiting));
	}
}

// A file cut while the run reads it is said, and the run fails: its items
// were never the file's together. The table lock holds the run mid-file.
TEST_F(wareloader_test, AFileChangedDuringTheImportFailsTheRun)
{
	exec(raw_item_table("item_db"));
	// With one item to a statement, the run stops at the first of three items and has not yet
	// finished with the file when the file is cut.
	write("conf/map_zavine.conf", settings("db_batch_rows: 1\n"));
	const std::string file = item("1", "One", "{},{}\n") + item("2", "Two", "{},{}\n") + item("3", "Three", "{},{}\n");
	write("db/item_db.txt", file);
	client_ptr locker = client();
	client_exec(locker.get(), "LOCK TABLES item_db WRITE");
	child_process c = start("wareloader");
	// The order matters: the INSERT has to be waiting before the file is cut, and the cut has to
	// come before the lock is released. Otherwise the run could finish with the file unchanged.
	ASSERT_EQ(poll_rows(run_sessions("INFO LIKE 'INSERT%' AND STATE LIKE 'Waiting%'")).size(), 1u);
	truncate((workdir + "/db/item_db.txt").c_str(), 0);
	client_exec(locker.get(), "UNLOCK TABLES");
	locker.reset();
	process_result r = wait_process(c, 30000);
	EXPECT_EQ(r.exit_status, 1) << r.out;
	// The message gives the size when opened, the size at the end and the bytes read. This small
	// file was read whole before the cut, so the first and last numbers are equal and only the 0
	// between them shows the change.
	EXPECT_NE(r.out.find("db/item_db.txt: the file changed while it was read (" + std::to_string(file.size()) +
	                     " bytes when opened, 0 at its end, " + std::to_string(file.size()) + " read)"),
	          std::string::npos)
		<< r.out;
	EXPECT_EQ(r.out.find("read db/item_db.txt done"), std::string::npos) << r.out;
}

// --quiet leaves out the settings' echo and the progress line, never a
// fault or the closing counts, and goes with --check and --plan.
TEST_F(wareloader_test, QuietKeepsFaultsAndCountsAndDropsTheEcho)
{
	load_schema("item_db.sql");
	// The second line is there to be skipped, so that each mode has a fault it must still print
	// under --quiet.
	write("db/item_db.txt", item("1", "One", "{},{}\n") + "7,short,line\n");
	const std::string skipped = "db/item_db.txt:2: line skipped: fewer than 17 fields before the scripts\n";
	const std::string stored = skipped + "read db/item_db.txt done (count=1)\ndb/item_db.txt: lines skipped (count=1)\n"
	                           "items stored: 1; lines skipped: 1; items stored not as written: 0\n";
	const struct {
		std::vector<std::string> args;
		std::string settings_lines;
		int status;
		std::string said;
	} cases[] = {
		{{"--quiet"}, "", 0, stored + "close DB connect....\n"},
		{{"--quiet"}, "item_db_mode: replace\n", 0, stored + "close DB connect....\n"},
		// The run goes on past a skipped line, so its plan passes.
		{{"--quiet", "--plan"}, "", 0, skipped},
		{{"--check", "--quiet"}, "", 1, skipped},
		{{"--quiet"}, "item_db_mode: bogus\n", 1, "conf/map_zavine.conf:6: item_db_mode is 'bogus'"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.settings_lines + c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
		// Item 1 is stored by the runs that succeed, and the shipped table's primary key would
		// refuse it in a later case.
		exec("DELETE FROM item_db");
		write("conf/map_zavine.conf", settings(c.settings_lines));
		process_result r = run("wareloader", c.args);
		EXPECT_EQ(r.exit_status, c.status) << r.out;
		EXPECT_EQ(r.out.find("set "), std::string::npos) << r.out;
		EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
		// Only a plain run that succeeds has its whole output compared. The banner is still
		// printed under --quiet, so the lines left out are the settings' echo and not the
		// connection lines.
		if (c.args.size() == 1 && c.status == 0) {
			EXPECT_EQ(r.out, banner + stored + "close DB connect....\n");
		}
	}
}

// The text is compared whole, so a new option, key or default has to be added here; the usage
// lines also stand in the test of unknown options. The built-in password is described and not
// shown, which the last check confirms.
TEST_F(wareloader_test, HelpPrintsUsageAndEveryKeyWithItsDefault)
{
	for (const char *flag : {"-h", "--help"}) {
		process_result r = run("wareloader", {flag});
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.out, "Usage: wareloader [settings-file]   (default conf/map_zavine.conf)\n"
		                 "       wareloader --check [settings-file]   (reads the files, connects to nothing)\n"
		                 "       wareloader --plan [settings-file]    (what a run would do; writes nothing)\n"
		                 "       wareloader --plan --detailed-exitcode [settings-file]   (status 2 when it would change something)\n"
		                 "       wareloader --quiet [option] [settings-file]   (no set lines, no progress line)\n"
		                 "       wareloader --json [option] [settings-file]   (one JSON document on standard output; the lines on standard error)\n"
		                 "       wareloader --version\n"
		                 "Settings keys (one \"key: value\" a line):\n"
		                 "  db_server_ip        (default: 127.0.0.1)\n"
		                 "  db_server_port      (default: 3306)\n"
		                 "  db_server_socket    (default: none)\n"
		                 "  db_server_id        (default: brindlex)\n"
		                 "  db_server_pw        (default: built in, not shown)\n"
		                 "  db_server_pw_file   (default: none)\n"
		                 "  db_server_pw_env    (default: none)\n"
		                 "  db_server_defaults_file (default: none)\n"
		                 "  db_server_defaults_group (default: none)\n"
		                 "  db_server_logindb   (default: brindlex)\n"
		                 "  db_server_ssl       (default: off)\n"
		                 "  db_server_ssl_ca    (default: none)\n"
		                 "  db_server_ssl_cert  (default: none)\n"
		                 "  db_server_ssl_key   (default: none)\n"
		                 "  db_batch_rows       (default: 1000)\n"
		                 "  item_db_db          (default: item_db)\n"
		                 "  item_db_mode        (default: insert)\n"
		                 "  item_db_sync_delete (default: on)\n"
		                 "  item_db_cascade     (default: off)\n"
		                 "  import              reads another settings file at this point\n");
		EXPECT_EQ(r.out.find("plumtide"), std::string::npos);
	}
}

TEST_F(wareloader_test, VersionNamesTheProgramAndTheClientLibrary)
{
	process_result r = run("wareloader", {"--version"});
	EXPECT_EQ(r.exit_status, 0);
	// The library version comes from the client library this test is linked with, so the test and
	// the program have to use the same one.
	EXPECT_EQ(r.out, "wareloader " CONVERTER_VERSION " (MariaDB client library " +
	                     std::string(mysql_get_client_info()) + ")\n");
}

// Replace mode: the items go into a new table made LIKE the item table, which
// is swapped in whole only when every item is stored.
class wareloader_replace_test : public wareloader_test {
protected:
	void SetUp() override
	{
		wareloader_test::SetUp();
		load_schema("item_db.sql");
		// Id 1 also occurs in new files, where insert mode would be refused as a duplicate;
		// replace mode must not be, as it fills another table. Ids 2 and 50 show whether old rows
		// outlive a swap.
		exec("INSERT INTO item_db (ID, Name) VALUES (1, 'Old1'), (2, 'Old2'), (50, 'Old50')");
		old_rows = items();
	}
	// The extra lines follow the mode line, as they do in the echo, so a test appends their 'set'
	// lines to settings_echo().
	void use_settings(const std::string &extra)
	{
		write("conf/map_zavine.conf", settings("item_db_mode: replace\n" + extra));
	}
	// The echo of the settings use_settings writes, up to its extra lines.
	std::string settings_echo() const { return wareloader_test::settings_echo() + "set item_db_mode : replace\n"; }
	// The new table's name carries a token that differs from run to run. Masking turns it into
	// RUN, so the list can be compared with fixed text.
	sql_rows tables() { return mask_run_tokens(query("SHOW TABLES")); }
	// Rows in the table replace mode fills, or -1 while there is none.
	long long new_table_rows()
	{
		std::string fresh = run_table(conn);
		// The program may drop or rename the table between the lookup and the count. That has to
		// read as 'none yet', so the query is sent directly and a failure gives -1.
		if (fresh.empty() || mysql_query(conn, ("SELECT COUNT(*) FROM " + fresh).c_str()) != 0)
			return -1;
		MYSQL_RES *res = mysql_store_result(conn);
		MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
		// The row points into the result, so the number is taken out before the result is freed. A
		// missing row or a NULL also gives -1.
		long long n = row && row[0] ? atoll(row[0]) : -1;
		if (res)
			mysql_free_result(res);
		return n;
	}
	sql_rows old_rows;
};

TEST_F(wareloader_replace_test, SwapsTheNewItemsInWholeAndDropsLeftovers)
{
	// What runs that died before their clean-up would have left (one of the
	// version before tokens), a run that lives, and a table of the operator's.
	exec("CREATE TABLE item_db__wareloader_new (junk int); CREATE TABLE item_db__wareloader_new_0badf00d (junk int);"
	     " CREATE TABLE item_db__wareloader_old_0000beef (junk int); CREATE TABLE item_db__wareloader_newest (junk int)");
	// The test's own session holds the lock named after the token 0000beef, which marks that run
	// as alive, so its table must stay. Nobody holds the lock for 0badf00d, so that table is
	// dropped. The table ending in 'newest' only shares the start of the name and is left alone.
	ASSERT_EQ(query("SELECT GET_LOCK('wareloader-run:0000beef', 0)"), (sql_rows{{"1"}}));
	const sql_rows kept = {{"item_db"}, {"item_db__wareloader_newest"}, {"item_db__wareloader_old_0000beef"}};
	write("db/item_db.txt", item("1", "New1", "{},{}\r\n") + item("3", "New3", "{},{}\r\n"));
	write("db/item_db2.txt", item("4", "New4", "{},{}\r\n"));
	for (const char *batch : {"1", "100"}) {
		SCOPED_TRACE(batch);
		use_settings(std::string("db_batch_rows: ") + batch + "\n");
		process_result r = run("wareloader");
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.out, settings_echo() + "set db_batch_rows : " + batch + "\n" + banner +
		                     "read db/item_db.txt done (count=2)\nread db/item_db2.txt done (count=1)\n"
		                     "items stored: 3; lines skipped: 0; items stored not as written: 0\n"
		                     "close DB connect....\n");
		// The second pass replaces a table that already holds these three items. Three rows and no
		// duplicate error show that nothing of the old content is carried over.
		EXPECT_EQ(items(), (sql_rows{{"1", "New1", "JN", "0", "{}", "{}"},
		                             {"3", "New3", "JN", "0", "{}", "{}"},
		                             {"4", "New4", "JN", "0", "{}", "{}"}}));
		EXPECT_EQ(query("SHOW TABLES"), kept);
	}
}

TEST_F(wareloader_replace_test, AFailedImportLeavesTheTableAsItWas)
{
	write("db/item_db.txt", item("5", "New5", "{},{}\r\n") + item("6", "New6", "{},{}\r\n") +
	                            item("5", "Again", "{},{}\r\n"));
	// The repeated id 5 is the third item. With 1 it is sent alone, with 2 it falls into the
	// second statement, and with 100 it travels with the first 5. The item named and the state of
	// the table must not depend on that.
	for (const char *batch : {"1", "2", "100"}) {
		SCOPED_TRACE(batch);
		use_settings(std::string("db_batch_rows: ") + batch + "\n");
		process_result r = run("wareloader");
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.out, settings_echo() + "set db_batch_rows : " + batch + "\n" + banner +
		                     "\nDB server Error (insert `Again`)- Duplicate entry '5' for key 'PRIMARY'\n"
		                     "db/item_db.txt:3: the item the server refused\n"
		                     "`item_db` was not replaced and is as it was\n");
		EXPECT_EQ(items(), old_rows);
		// After a refused item the run drops its half-filled table itself, unlike after an
		// interrupt, where the table is left.
		EXPECT_EQ(tables(), (sql_rows{{"item_db"}}));
	}
}

// A table made LIKE the item table lacks its triggers and foreign keys, and
// a key of another table would follow the old one through the swap.
TEST_F(wareloader_replace_test, TablesItCannotReplaceExactlyAreLeftAlone)
{
	// The second database takes its name from the test's own, so the two can be told to belong
	// together and the last case can drop it by name.
	const std::string other = "`" + database + "_shop`";
	const struct {
		std::string setup;
		std::string undo;
		const char *why;
	} cases[] = {
		{"CREATE TRIGGER keep BEFORE INSERT ON item_db FOR EACH ROW SET NEW.Name = NEW.Name",
		 "DROP TRIGGER keep", "it has triggers, which a replaced table would lose"},
		{"CREATE TABLE kinds (Type tinyint(2) unsigned PRIMARY KEY) ENGINE=InnoDB;"
		 " INSERT INTO kinds VALUES (0), (3);"
		 " ALTER TABLE item_db ADD FOREIGN KEY (Type) REFERENCES kinds (Type)",
		 "ALTER TABLE item_db DROP FOREIGN KEY item_db_ibfk_1; DROP TABLE kinds",
		 "it has foreign keys, which a replaced table would lose"},
		{"ALTER TABLE item_db ADD Parent smallint(5) unsigned NULL, ADD FOREIGN KEY (Parent) REFERENCES item_db (ID)",
		 "ALTER TABLE item_db DROP FOREIGN KEY item_db_ibfk_1, DROP Parent",
		 "it has foreign keys, which a replaced table would lose"},
		{"CREATE TABLE shop (item smallint(5) unsigned, FOREIGN KEY (item) REFERENCES item_db (ID)) ENGINE=InnoDB;"
		 " INSERT INTO shop VALUES (50)",
		 "DROP TABLE shop",
		 "a foreign key of another table refers to it, and would go on referring to the old table"},
		{"CREATE DATABASE " + other + "; CREATE TABLE " + other + ".shop (item smallint(5) unsigned,"
		 " FOREIGN KEY (item) REFERENCES `" + database + "`.item_db (ID)) ENGINE=InnoDB",
		 "DROP DATABASE " + other,
		 "a foreign key of another table refers to it, and would go on referring to the old table"},
	};
	write("db/item_db.txt", item("5", "New5", "{},{}\r\n"));
	use_settings("");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.setup);
		exec(c.setup);
		// Some cases create tables of their own, so the list is taken after the set-up and must be
		// the same after the run: no new table was begun and nothing was dropped.
		sql_rows tables_before = tables();
		process_result r = run("wareloader");
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.out, settings_echo() + banner + "can't replace `item_db`: " + c.why + "; nothing was changed\n");
		EXPECT_EQ(items(), old_rows);
		EXPECT_EQ(tables(), tables_before);
		// Each undo makes the table replaceable again; otherwise the next case could be refused
		// for the reason of the one before.
		exec(c.undo);
	}
	EXPECT_EQ(tables(), (sql_rows{{"item_db"}}));

	write("conf/map_zavine.conf", settings("item_db_mode: merge\n"));
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 1);
	// Uses the base class's echo, because this class's version adds a 'set' line for replace mode,
	// and a mode that is refused is not echoed. The refusal comes before the banner, so before
	// connecting.
	EXPECT_EQ(r.out, wareloader_test::settings_echo() +
	                     "conf/map_zavine.conf:6: item_db_mode is 'merge'; it must be insert, replace or sync\n");
}

// The new table needs the CREATE right and the swap the ALTER right: a user
// without the one makes nothing, and one without the other fills the new
// table, is refused the RENAME, and leaves the old one in place. Each says so.
TEST_F(wareloader_replace_test, ASwapTheServerRefusesLeavesTheTableAsItWas)
{
	const std::string user = "na_" + database.substr(4, 12);
	const std::string denied = " command denied to user '" + user + "'@'127.0.0.1' for table `" + database + "`.`";
	// Without ALTER the run gets as far as storing the item, so the tail starts with the 'done'
	// line. Without CREATE it fails before it reads an item. DROP is granted in both, which lets
	// the run remove its new table after the refused swap.
	const struct {
		const char *grants;
		std::string tail;
	} cases[] = {
		{"SELECT, INSERT, CREATE, DROP", "read db/item_db.txt done (count=1)\ncan't swap the new items into `item_db`:"
		                                 " ALTER" + denied + "item_db`\n`item_db` was not replaced and is as it was\n"},
		{"SELECT, INSERT, DROP", "\ncan't replace `item_db`: CREATE" + denied + "item_db__wareloader_new_RUN`\n"
		                         "`item_db` was not replaced and is as it was\n"},
	};
	write("db/item_db.txt", item("5", "New5", "{},{}\r\n"));
	use_settings("db_server_id: " + user + "\ndb_server_pw: noalter\n");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.grants);
		exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
		// The user is made anew for each case, so that rights granted for the case before do not
		// carry over.
		exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'noalter'");
		exec(std::string("GRANT ") + c.grants + " ON `" + database + "`.* TO '" + user + "'@'127.0.0.1'");
		process_result r = run("wareloader");
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_TRUE(output_ends_with(r, c.tail));
		EXPECT_EQ(items(), old_rows);
		EXPECT_EQ(tables(), (sql_rows{{"item_db"}}));
	}
	// Users belong to the server and not to the test's database, so this one is removed by name.
	exec("DROP USER '" + user + "'@'127.0.0.1'");
}

TEST_F(wareloader_replace_test, AnInterruptKeepsTheOldAndLeavesTheNewTableForTheNextRun)
{
	// No unique id, so a file can be long enough to interrupt at leisure.
	exec("ALTER TABLE item_db DROP PRIMARY KEY, ADD KEY (ID)");
	// The batch of 1 is slow, so 20000 items keep the run busy long enough. Batches of 50 go
	// faster and get 300000. Between them the cases use both signals.
	const struct {
		const char *batch;
		int items;
		int sig;
	} runs[] = {{"1", 20000, SIGTERM}, {"50", 300000, SIGINT}, {"50", 300000, SIGTERM}};
	for (const auto &run_case : runs) {
		SCOPED_TRACE(run_case.batch);
		// Clears what the interrupted pass before left behind. Its rows would otherwise make
		// new_table_rows() report progress before the new run had stored anything.
		for (std::string left = run_table(conn); !left.empty(); left = run_table(conn))
			exec("DROP TABLE " + left);
		std::string text;
		// The remainder keeps the ids from 1 to 19999, the range the program accepts: i = 19998
		// gives 19999, and i = 19999 starts again at 1.
		for (int i = 0; i < run_case.items; i++)
			text += item(std::to_string(i % 19999 + 1), "New", "{},{}\r\n");
		write("db/item_db.txt", text);
		use_settings(std::string("db_batch_rows: ") + run_case.batch + "\n");
		child_process c = start("wareloader");
		bool filling = false;
		// Looks every 10 ms for up to 20 seconds. At 500 rows the filling has clearly begun and is
		// far from the 20000 or 300000 items of the file, so the signal lands in the middle.
		for (int waited = 0; waited < 20000 && !filling; waited += 10) {
			usleep(10 * 1000);
			filling = new_table_rows() >= 500;
		}
		ASSERT_TRUE(filling);
		kill(c.pid, run_case.sig);
		process_result r = wait_process(c, 10000);
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(mask_run_tokens(r.out), settings_echo() + "set db_batch_rows : " + run_case.batch + "\n" + banner +
		                     "conversion interrupted before it finished; `item_db` was not replaced and is as it"
		                     " was; its new table `item_db__wareloader_new_RUN` is left for the next run to drop\n");
		EXPECT_EQ(items(), old_rows);
		EXPECT_EQ(tables(), (sql_rows{{"item_db"}, {"item_db__wareloader_new_RUN"}}));
	}
	write("db/item_db.txt", item("7", "New7", "{},{}\r\n"));
	// The settings of the last pass still apply, so this is a replace run. It swaps in its one
	// item and drops the table the interrupted run left.
	EXPECT_EQ(run("wareloader").exit_status, 0);
	EXPECT_EQ(tables(), (sql_rows{{"item_db"}}));
}

} // namespace
