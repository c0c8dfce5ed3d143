// The report's JSON strings: every byte an item file or a setting may hold
// comes out as valid JSON and valid UTF-8.
#include "report.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(report_json_string, EscapesWhatJsonForbidsAndReplacesBytesThatAreNotUtf8)
{
	const struct {
		std::string text;
		std::string json;
	} cases[] = {
		{"", "\"\""},
		{"plain, with / and 'quotes'", "\"plain, with / and 'quotes'\""},
		{"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
		{"\n\r\t", "\"\\n\\r\\t\""},
		{std::string("\x01\x1f\x7f", 3) + std::string(1, '\0'), "\"\\u0001\\u001f\\u007f\\u0000\""},
		// UTF-8 passes as it is, from two bytes to four.
		{"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
		// A lone byte, a cut sequence, an overlong form, a surrogate, past U+10FFFF.
		{"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
		{"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
		{"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
		{"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
		{"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(report_json_string(c.text), c.json) << c.json;
}

} // namespace
