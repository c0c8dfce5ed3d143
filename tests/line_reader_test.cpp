// The line reader: pieces and line numbers across its block edges, and its
// judgement of encodings it cannot read as text.
#include "line_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// text widened to UTF-16 or UTF-32 code units of the given byte order.
std::string widen(const std::string &text, int unit, bool big)
{
	std::string out;
	for (char c : text) {
		std::string u(unit, '\0');
		u[big ? unit - 1 : 0] = c;
		out += u;
	}
	return out;
}

TEST(LineReaderEncodingOf, TellsUtf16And32ByTheirMarkOrTheirNulBytes)
{
	const std::string text = "db_server_pw: secret\nport: 1\n";
	const struct {
		std::string start;
		const char *encoding; // null: read as text
	} cases[] = {
		{text, nullptr},
		{"\xef\xbb\xbf" + text, nullptr},
		{"", nullptr},
		{std::string("\0", 1), nullptr},
		{std::string("x\0y\nmore text\n", 14), nullptr}, // one NUL byte is a line's own
		{std::string("\0\n", 2) + text, nullptr},
		{"\xff\xfe" + widen(text, 2, false), "UTF-16LE"},
		{"\xfe\xff" + widen(text, 2, true), "UTF-16BE"},
		{std::string("\xff\xfe\0\0", 4) + widen(text, 4, false), "UTF-32LE"},
		{std::string("\0\0\xfe\xff", 4) + widen(text, 4, true), "UTF-32BE"},
		{"\xff\xfe", "UTF-16LE"},
		{widen(text, 2, false), "UTF-16LE"},
		{widen(text, 2, true), "UTF-16BE"},
		{widen(text, 4, false), "UTF-32LE"},
		{widen(text, 4, true), "UTF-32BE"},
		{widen("\n" + text, 2, false), "UTF-16LE"}, // a blank first line
		{widen(std::string(2000, 'x'), 2, false), "UTF-16LE"}, // no line end in sight
	};
	for (const auto &c : cases) {
		const char *got = line_reader_encoding_of(c.start);
		if (!c.encoding)
			EXPECT_EQ(got, nullptr) << c.start.size();
		else
			EXPECT_STREQ(got, c.encoding) << c.start.size();
	}
}

struct piece {
	std::string text; // up to its first NUL byte, as the reader's buffer shows it
	int line_no;
	bool continued;
	bool operator==(const piece &) const = default;
};

// An oracle that walks the bytes one at a time: a piece ends after a line
// feed or at LINE_READ_MAX bytes, whatever block the bytes came in.
std::vector<piece> pieces_by_bytes(const std::string &bytes)
{
	std::vector<piece> out;
	int line_no = 0;
	bool at_start = true;
	std::string cur;
	auto flush = [&](bool line_end) {
		if (at_start)
			line_no++;
		out.push_back({cur.substr(0, strlen(cur.c_str())), line_no, !at_start});
		at_start = line_end;
		cur.clear();
	};
	for (char c : bytes) {
		cur += c;
		if (c == '\n')
			flush(true);
		else if (cur.size() == LINE_READ_MAX)
			flush(false);
	}
	if (!cur.empty())
		flush(false);
	return out;
}

std::vector<piece> pieces_by_reader(const std::string &bytes)
{
	FILE *fp = tmpfile();
	fwrite(bytes.data(), 1, bytes.size(), fp);
	rewind(fp);
	line_reader reader{fp};
	std::vector<piece> out;
	char buf[LINE_BUFFER_SIZE];
	while (line_reader_read(reader, buf) == LINE_READ_OK)
		out.push_back({buf, reader.line_no, reader.continued});
	EXPECT_EQ(reader.bytes_read, (long long)bytes.size());
	fclose(fp);
	return out;
}

TEST(LineReaderRead, PiecesAndLineNumbersDoNotDependOnWhereABlockEnds)
{
	const size_t block = LINE_READER_BLOCK;
	// Each case puts a line end, a long line or a NUL byte at the edge of a block.
	const struct {
		const char *what;
		std::string bytes;
	} cases[] = {
		{"line feed as the block's last byte", std::string(block - 1, 'a') + "\nnext\n"},
		{"line feed as the next block's first byte", std::string(block, 'a') + "\nnext\n"},
		{"short line across the edge", std::string(block - 3, 'a').replace(500, 1, "\n") + "bcdef\nlast"},
		{"piece limit across the edge",
		 std::string(block - LINE_READ_MAX / 2, '\n') + std::string(3 * LINE_READ_MAX, 'x') + "\n"},
		{"NUL byte at the edge", std::string(block - 1, '\n') + std::string("\0tail\nend\n", 11)},
		{"many blocks of short lines", [] {
			 std::string s;
			 for (int i = 0; s.size() < 3 * LINE_READER_BLOCK; i++)
				 s += std::string(i % 97, 'k') + "\n";
			 return s;
		 }()},
	};
	for (const auto &c : cases)
		EXPECT_EQ(pieces_by_reader(c.bytes), pieces_by_bytes(c.bytes)) << c.what;
}

// Where each piece's carriage return that ends no line stands, as
// "line:offset", for bytes read through the reader.
std::vector<std::string> lone_crs(const std::string &bytes)
{
	FILE *fp = tmpfile();
	fwrite(bytes.data(), 1, bytes.size(), fp);
	rewind(fp);
	line_reader reader{fp};
	std::vector<std::string> out;
	char buf[LINE_BUFFER_SIZE];
	size_t length;
	while (line_reader_read(reader, buf, &length) == LINE_READ_OK) {
		size_t cr = line_reader_lone_cr(reader, std::string_view(buf, length));
		if (cr != std::string::npos)
			out.push_back(std::to_string(reader.line_no) + ":" + std::to_string(cr));
	}
	fclose(fp);
	return out;
}

TEST(LineReaderLoneCr, ACarriageReturnNotBeforeALineFeedIsFoundWhereverItStands)
{
	const size_t block = LINE_READER_BLOCK;
	const std::string line = std::string(LINE_READ_MAX - 1, 'x');
	const struct {
		const char *what;
		std::string bytes;
		std::vector<std::string> found;
	} cases[] = {
		{"CR LF line ends", "a: 1\r\nb: 2\r\n", {}},
		{"CR alone between two lines, one LF at the end", "a: 1\rb: 2\rc: 3\n", {"1:4"}},
		{"CR as the file's last byte ends its line", "a: 1\nb: 2\r", {}},
		{"CR as a piece's last byte, its LF in the next piece", line + "\r\nnext\n", {}},
		{"CR as a piece's last byte, text after it", line + "\rnext\n", {"1:1018"}},
		{"CR at a block's edge, its LF in the next block", std::string(block - LINE_READ_MAX, '\n') + line + "\r\n", {}},
		{"CR at a block's edge, text in the next block", std::string(block - LINE_READ_MAX, '\n') + line + "\ry\n",
		 {std::to_string(block - LINE_READ_MAX + 1) + ":1018"}},
		{"a second CR after a CR LF", "a\r\r\n", {"1:1"}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(lone_crs(c.bytes), c.found) << c.what;
}

TEST(LineReaderOpen, RefusesWhatIsNotARegularFile)
{
	errno = 0;
	EXPECT_EQ(line_reader_open(std::filesystem::temp_directory_path().c_str()), nullptr);
	EXPECT_EQ(errno, EISDIR);
	EXPECT_EQ(line_reader_open("/dev/null"), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(line_reader_open("/nonexistent/file"), nullptr);
	EXPECT_EQ(errno, ENOENT);
}

} // namespace
