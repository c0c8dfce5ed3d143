// Item files read whole: which items are handed on, with which physical line
// numbers, and the lines printed about the file on the way.
#include "item_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

const std::string fields16 = "Name,JName,3,10,5,1,0,0,0,0,0,2,0,0,0,0";

std::string item(const std::string &id, const std::string &scripts = "{},{}\n")
{
	return id + "," + fields16 + "," + scripts;
}

const std::string cut_1019 =
	"F:1: line longer than 1019 characters: cut after column 1019, the rest is read as a line of its own\n";

struct item_file_fixture : ::testing::Test {
	std::filesystem::path dir;
	std::string path;
	std::vector<std::string> ids;
	std::vector<int> lines;
	int count = -1;
	item_file_tally tally;

	void SetUp() override
	{
		char tmpl[] = "/tmp/item_file_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		path = (dir / "F").string();
	}
	void TearDown() override { std::filesystem::remove_all(dir); }

	void write(const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }

	// Reads the file, recording each item's id and line, and returns what was
	// printed with the file's path shortened to "F".
	std::string read(item_file_status expected = ITEM_FILE_DONE, int stop_after = -1,
	                 const item_file_print_hook &hook = nullptr)
	{
		auto record = [&](const item_line &it, int line_no, long long) {
			if ((int)ids.size() == stop_after)
				return false;
			ids.push_back(it.field[0]);
			lines.push_back(line_no);
			return true;
		};
		testing::internal::CaptureStdout();
		item_file_status st = item_file_read(path.c_str(), record, &count, hook, &tally);
		fflush(stdout);
		std::string out = testing::internal::GetCapturedStdout();
		EXPECT_EQ(st, expected);
		for (size_t at; (at = out.find(path)) != std::string::npos;)
			out.replace(at, path.size(), "F");
		return out;
	}
};

TEST_F(item_file_fixture, HandsOnItemsInOrderAndReportsMalformedLines)
{
	write("// comment\n" + item("1") + "\n" + item("2", "{only one}\n") + item("20000") +
	      item("19999", "{a},{b}"));
	EXPECT_EQ(read(), "F:4: line skipped: fewer than two scripts\n"
	                  "F:5: line skipped: id '20000' is not from 1 to 19999\n");
	EXPECT_EQ(ids, (std::vector<std::string>{"1", "19999"}));
	EXPECT_EQ(lines, (std::vector<int>{2, 6}));
	EXPECT_EQ(count, 2);
	EXPECT_EQ(tally.skipped, 2);
	EXPECT_EQ(tally.warned, 0);
}

// Physical line numbers survive pieces and NUL bytes: the line after a long
// or NUL-holding line is numbered as the next line of the file.
TEST_F(item_file_fixture, LineNumbersStayPhysicalAfterLongLinesAndNulBytes)
{
	const struct {
		std::string first_line;
		std::string printed;
	} cases[] = {
		{std::string(1018, 'x') + "\n", ""}, // 1019 bytes with its line end: one piece
		{std::string(1019, 'x') + "\n", cut_1019},
		{"//" + std::string(1018, 'x') + "\r\n", cut_1019},
		{std::string(2500, 'x') + "\n",
		 cut_1019 + "F:1: line longer than 1019 characters: cut after column 2038, the rest is read as a "
		            "line of its own\n"},
		// A NUL byte would end the line's text there: the line is skipped, and said.
		{item("5", std::string("{a\0b},{c}\n", 10)), "F:1: line skipped: a NUL byte in column 45\n"},
		{std::string("x\0", 2) + std::string(1500, 'y') + "\n", cut_1019 + "F:1: line skipped: a NUL byte in column 2\n"},
		{std::string(1, '\0') + "\n", "F:1: line skipped: a NUL byte in column 1\n"},
		{std::string("//\0", 3) + "\n", ""},
		// A carriage return that ends no line: an editor shows two lines.
		{item("5", "{a},{b}\r") + item("6"), "F:1: line skipped: a carriage return in column 50 does not end the line "
		                                     "(lines end in LF or CR LF)\n"},
		{"// note\r" + item("6"), "F:1: line skipped: a carriage return in column 8 does not end the line (lines end "
		                          "in LF or CR LF)\n"},
		{"// note\r\n", ""},
	};
	for (const auto &c : cases) {
		ids.clear();
		lines.clear();
		write(c.first_line + item("9"));
		EXPECT_EQ(read(), c.printed) << c.first_line.size();
		EXPECT_EQ(ids, (std::vector<std::string>{"9"})) << c.first_line.size();
		EXPECT_EQ(lines, (std::vector<int>{2})) << c.first_line.size();
	}
}

TEST_F(item_file_fixture, AnItemInALaterPieceIsHandedOnWithItsCutScript)
{
	// The first piece is a comment; the rest of the line reads as an item
	// whose first script holds a brace, reported at the line's own column.
	std::string rest = item("7", "{a{b},{c}\n");
	write("//" + std::string(1017, 'x') + rest + item("8"));
	size_t column = 1019 + rest.find("{b") + 1;
	EXPECT_EQ(read(), cut_1019 + "F:1: the first script was stored cut at the brace in column " +
	                      std::to_string(column) + " (a script cannot hold braces), and the second script stored is "
	                      "'{b}'\n");
	EXPECT_EQ(ids, (std::vector<std::string>{"7", "8"}));
	EXPECT_EQ(lines, (std::vector<int>{1, 2}));
	EXPECT_EQ(tally.warned, 2);
}

// The first cuts of a line are told one by one; a line cut more often is
// told once more at its end, and its later cuts and skipped pieces only
// counted there.
TEST_F(item_file_fixture, ALineCutManyTimesIsReportedOnceWithItsPieces)
{
	std::string line;
	while (line.size() < 5 * 1019 + 100)
		line += "5,";
	write(line + "\n" + item("9"));
	std::string cut = "F:1: line longer than 1019 characters: cut after column ";
	std::string tail = ", the rest is read as a line of its own\n";
	std::string odd = "F:1: line skipped: the id '' is not a number\n";
	std::string even = "F:1: line skipped: fewer than two scripts\n";
	EXPECT_EQ(read(), cut + "1019" + tail + even + cut + "2038" + tail + odd + cut + "3057" + tail + even + odd +
	                      "F:1: line longer than 1019 characters: cut into 6 pieces, each read as a line of its own; "
	                      "the cuts after the first 3 and 2 skipped pieces were not reported one by one\n");
	EXPECT_EQ(ids, (std::vector<std::string>{"9"}));
	EXPECT_EQ(lines, (std::vector<int>{2}));
	EXPECT_EQ(tally.skipped, 6);
	EXPECT_EQ(tally.warned, 4);
}

// Columns past 2^31 are told as they are: a sparse file whose first line
// holds more than 2 GiB (NUL bytes after the first piece) before an item
// with a cut script.
TEST_F(item_file_fixture, ColumnsOfLinesLongerThanTwoGibibytesStayRight)
{
	const long long pieces_before = (1LL << 31) / 1019 + 1;
	const std::string rest = item("7", "{a{b},{c}\n");
	write(std::string(1019, 'x')); // text first, or the NUL bytes would make it UTF-32
	ASSERT_EQ(truncate(path.c_str(), pieces_before * 1019), 0);
	std::ofstream(path, std::ios::binary | std::ios::app) << rest;
	std::string out = read();
	long long column = pieces_before * 1019 + (long long)rest.find("{b") + 1;
	EXPECT_NE(out.find("F:1: the first script was stored cut at the brace in column " + std::to_string(column) +
	                   " (a script cannot hold braces)"), std::string::npos) << out.substr(0, 2000);
	EXPECT_NE(out.find("cut into " + std::to_string(pieces_before + 1) + " pieces"), std::string::npos);
	// Three cuts, the NUL pieces among the first told, the item, the end.
	EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8);
	EXPECT_EQ(ids, (std::vector<std::string>{"7"}));
}

TEST_F(item_file_fixture, AByteOrderMarkAtTheStartIsSkipped)
{
	write("\xef\xbb\xbf" + item("1") + "\xef\xbb\xbf" + item("2"));
	EXPECT_EQ(read(), "F:2: line skipped: the id '\\xef\\xbb\\xbf2' is not a number\n"); // U+FEFF shown escaped
	// Only the first mark is the file's; the second is part of its line.
	EXPECT_EQ(ids, (std::vector<std::string>{"1"}));
}

TEST_F(item_file_fixture, OpenFailuresAndAStopAreStatuses)
{
	EXPECT_EQ(read(ITEM_FILE_MISSING), "");
	EXPECT_EQ(errno, ENOENT);
	std::filesystem::create_directory(path);
	EXPECT_EQ(read(ITEM_FILE_UNREADABLE), "");
	EXPECT_EQ(errno, EISDIR);
	std::filesystem::remove(path);

	write(item("1") + item("2") + item("3"));
	EXPECT_EQ(read(ITEM_FILE_STOPPED, 2), "");
	EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));
	EXPECT_EQ(count, 2);
}

// A file written while it is read is said, and its read not taken as whole:
// the items handed on never stood in the file together.
TEST_F(item_file_fixture, AFileThatChangesWhileItIsReadIsSaid)
{
	const struct {
		const char *what;
		std::function<void()> change; // run on the first item
		bool changed;
	} cases[] = {
		{"nothing", [] {}, false},
		{"truncated", [&] { std::filesystem::resize_file(path, 10); }, true},
		{"appended to", [&] { std::ofstream(path, std::ios::app) << item("9"); }, true},
	};
	for (const auto &c : cases) {
		write(item("1") + item("2") + item("3"));
		int items = 0;
		auto record = [&](const item_line &, int, long long) {
			if (items++ == 0)
				c.change();
			return true;
		};
		testing::internal::CaptureStdout();
		item_file_status st = item_file_read(path.c_str(), record, &count);
		std::string out = testing::internal::GetCapturedStdout();
		EXPECT_EQ(st, c.changed ? ITEM_FILE_CHANGED : ITEM_FILE_DONE) << c.what;
		EXPECT_EQ(out.find(path + ": the file changed while it was read (144 bytes when opened, ") == 0, c.changed)
			<< out;
		EXPECT_EQ(out.find("its items may not be the file's: run again once nothing writes to it\n") != std::string::npos,
		          c.changed)
			<< out;
	}
}

// The hook runs before every line printed about the file, so a caller holding
// items back can send them first; a false stops the reading unprinted.
TEST_F(item_file_fixture, ThePrintHookRunsBeforeEveryLineItPrints)
{
	write(item("1", "{a{b},{c}\n") + item("2", "{x}\n") + std::string(1100, 'x') + "\n" + item("3"));
	int calls = 0;
	std::string out = read(ITEM_FILE_DONE, -1, [&] {
		calls++;
		return true;
	});
	EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), calls);
	EXPECT_EQ(calls, 3);

	ids.clear();
	out = read(ITEM_FILE_STOPPED, -1, [&] { return false; });
	EXPECT_EQ(out, "");
	EXPECT_TRUE(ids.empty());
}

} // namespace

namespace {

// Past the first ITEM_FILE_LINES_TOLD lines about a file the rest are
// counted, and the file's end says how many: millions of skipped lines are
// not gigabytes of output. Items go on being handed on.
TEST_F(item_file_fixture, LinesPastTheFirstHundredAreCountedNotPrinted)
{
	std::string file;
	for (int i = 0; i < ITEM_FILE_LINES_TOLD + 1; i++)
		file += item("20000");
	file += item("5", "{a},{b} tail\n") + item("6");
	write(file);
	std::string out = read();
	EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), ITEM_FILE_LINES_TOLD);
	EXPECT_EQ(out.substr(out.rfind("F:")), "F:100: line skipped: id '20000' is not from 1 to 19999\n");
	EXPECT_EQ(tally.skipped, ITEM_FILE_LINES_TOLD + 1);
	EXPECT_EQ(tally.untold, 2);
	EXPECT_EQ(tally.cut_items, 1);
	EXPECT_EQ(ids, (std::vector<std::string>{"5", "6"}));
	testing::internal::CaptureStdout();
	item_file_print_done("F", count, tally);
	item_file_print_summary(count, tally.skipped, tally.cut_items);
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
	          "F: 2 more lines about the file not shown (the first 100 are)\nread F done (count=2)\n"
	          "F: lines skipped (count=101)\nitems stored: 2; lines skipped: 101; items stored not as written: 1\n");
}

} // namespace
