// Escaping for SQL string literals, and the atoi-style number reader.
#include "strlib.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <sys/resource.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

struct escape_case {
	std::string in;
	std::string out;
};

const std::vector<escape_case> escape_cases = {
	{"", ""},
	{"plain text 123", "plain text 123"},
	{"'", "\\'"},
	{"\\", "\\\\"},
	{"'''", "\\'\\'\\'"},
	{"\\'", "\\\\\\'"}, // an escape already present is escaped again
	{"Miller's \\ axe", "Miller\\'s \\\\ axe"},
	{"\"\t\r\n", "\"\t\r\n"},
	{"\xe4\xb8\xad\xff\x80", "\xe4\xb8\xad\xff\x80"},
};

TEST(Escape, CopyAndInPlaceAgreeOnEveryCase)
{
	for (const auto &c : escape_cases) {
		std::vector<char> dst(2 * c.in.size() + 1, 'x');
		EXPECT_EQ(jstrescapecpy(dst.data(), c.in.c_str()), dst.data());
		EXPECT_EQ(std::string(dst.data()), c.out) << "jstrescapecpy of [" << c.in << "]";

		std::vector<char> buf(c.in.begin(), c.in.end());
		buf.resize(2 * c.in.size() + 1, '\0');
		EXPECT_EQ(jstrescape(buf.data()), buf.data());
		EXPECT_EQ(std::string(buf.data()), c.out) << "jstrescape of [" << c.in << "]";

		EXPECT_EQ(sql_escape(c.in), c.out);
	}
}

TEST(Escape, TheStringFormKeepsEveryByteAfterANul)
{
	EXPECT_EQ(sql_escape(std::string("a\0'b", 4)), "a\\0\\'b");
	EXPECT_EQ(sql_escape(std::string("\0\0", 2)), "\\0\\0");
}

TEST(Escape, CopyLeavesSourceAndWritesNoFurtherThanTheEscapedForm)
{
	const std::string src = "a'b\\c";
	std::vector<char> dst(32, '#');
	jstrescapecpy(dst.data(), src.c_str());
	EXPECT_EQ(src, "a'b\\c");
	EXPECT_EQ(std::string(dst.data()), "a\\'b\\\\c");
	EXPECT_EQ(dst[8], '#');
}

TEST(Escape, InPlaceHandlesTheLongestTextItAccepts)
{
	const size_t n = JSTRESCAPE_SCRATCH - 1;
	std::vector<char> buf(2 * n + 1, '\0');
	for (size_t i = 0; i < n; i++)
		buf[i] = '\'';
	jstrescape(buf.data());
	std::string out(buf.data());
	ASSERT_EQ(out.size(), 2 * n);
	EXPECT_EQ(out.find_first_not_of("\\'"), std::string::npos);
	EXPECT_EQ(out.substr(0, 4), "\\'\\'");
}

#if !defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator does not honour the data limit, so this runs in
// the plain build only.
void escape_with_memory_used_up()
{
	dup2(STDERR_FILENO, STDOUT_FILENO);
	char text[8] = "it's";
	rlimit limit{};
	getrlimit(RLIMIT_DATA, &limit);
	limit.rlim_cur = 64 << 20;
	setrlimit(RLIMIT_DATA, &limit);
	// Use up what the limit leaves, so the scratch copy cannot be had. The
	// volatile store keeps the compiler from dropping the unused allocations.
	void *volatile block;
	do
		block = malloc(JSTRESCAPE_SCRATCH);
	while (block);
	jstrescape(text);
}

TEST(EscapeDeathTest, InPlaceWithoutMemoryForItsScratchCopySaysSoAndExits)
{
	EXPECT_EXIT(escape_with_memory_used_up(), testing::ExitedWithCode(1),
	            "^out of memory : jstrescape\n$");
}
#endif

TEST(QuoteIdentifier, DoublesBackticks)
{
	EXPECT_EQ(sql_quote_identifier("item_db"), "`item_db`");
	EXPECT_EQ(sql_quote_identifier("it`em"), "`it``em`");
	EXPECT_EQ(sql_quote_identifier("a`; DROP TABLE x; --"), "`a``; DROP TABLE x; --`");
}

TEST(StrAtoi, ReadsLeadingNumberLikeAtoiAndSaturates)
{
	const struct {
		const char *text;
		int value;
	} cases[] = {
		{"", 0},          {"abc", 0},       {"42", 42},
		{"  7x", 7},      {"\t+19999,", 19999}, {"-5", -5},
		{"0012", 12},     {"99999999999999999999", INT_MAX},
		{"-99999999999999999999", INT_MIN},
	};
	for (const auto &c : cases)
		EXPECT_EQ(str_atoi(c.text), c.value) << "[" << c.text << "]";
}

} // namespace

// What a value looks like on a line of output: nothing in it can end the
// line or reach the terminal as a control.
TEST(Shown, ControlBytesAndBrokenUtf8AreEscapedTextPasses)
{
	const struct {
		std::string in, out;
	} cases[] = {
		{"", ""},
		{"Potion 'x' \\ ~", "Potion 'x' \\ ~"},
		{"42\npasswords digested: 99", "42\\npasswords digested: 99"},
		{"\r\t", "\\r\\t"},
		{"\x1b[2J", "\\x1b[2J"},
		{std::string("\0\x01\x7f", 3), "\\x00\\x01\\x7f"},
		{"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
		{"\xc2\xa0", "\xc2\xa0"},   // the first printable character past ASCII
		{"\xc2\x9b", "\\xc2\\x9b"}, // C1 control (CSI) in UTF-8
		{"\x9b", "\\x9b"},          // CSI as one byte
		{"\xff\xe4\xb8", "\\xff\\xe4\\xb8"},
		{"\xc0\xaf", "\\xc0\\xaf"}, // overlong
		{"\xed\xa0\x80", "\\xed\\xa0\\x80"}, // surrogate
		// Format characters and separators reorder, break or hide text.
		{"a\xe2\x80\xae" "b", "a\\xe2\\x80\\xaeb"},             // U+202E right-to-left override
		{"a\xe2\x80\xa8" "b", "a\\xe2\\x80\\xa8b"},             // U+2028 line separator
		{"a\xe2\x80\xa9" "b", "a\\xe2\\x80\\xa9b"},             // U+2029 paragraph separator
		{"\xef\xbb\xbf" "x", "\\xef\\xbb\\xbfx"},               // U+FEFF
		{"a\xe2\x80\x8b" "b", "a\\xe2\\x80\\x8bb"},             // U+200B zero width space
		{"\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"}, // U+2066 isolate, U+2069 its end
		{"\xc2\xad", "\\xc2\\xad"},                           // U+00AD soft hyphen
		{"\xf3\xa0\x80\x81", "\\xf3\\xa0\\x80\\x81"},       // U+E0001 language tag
		{"\xe2\x80\xa7\xe2\x80\xaf", "\xe2\x80\xa7\xe2\x80\xaf"}, // U+2027 and U+202F, either side: text
		{"\xe2\x80\x8a", "\xe2\x80\x8a"},                     // U+200A hair space, next to U+200B
	};
	for (const auto &c : cases)
		EXPECT_EQ(str_shown(c.in), c.out) << c.out;
}
