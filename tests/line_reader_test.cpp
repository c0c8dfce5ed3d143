// The line reader's judgement of encodings it cannot read as text.
#include "line_reader.h"

#include <gtest/gtest.h>

#include <string>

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

} // namespace
