// The password a file or variable holds: its one line, exactly.
#include "connection_password.h"

#include <gtest/gtest.h>

namespace {

TEST(ConnectionPasswordParse, TakesTheOneLineWithoutItsEnd)
{
	const size_t width = 8; // 7 bytes at most
	const struct {
		std::string bytes;
		const char *password; // null: refused
		const char *why;
		const char *note = ""; // what is said of a password taken
	} cases[] = {
		{"secret", "secret", ""},
		{"secret\n", "secret", ""},
		{"secret\r\n", "secret", ""},
		{"secret\n\n\r\n", "secret", ""},
		// Blanks are kept, and said: the same blank in the settings file is.
		{" se cr\t", " se cr\t", "", "the password starts with 1 blank, which is part of it; the password ends in 1 "
		                             "blank, which is part of it"},
		{"secret \n", "secret ", "", "the password ends in 1 blank, which is part of it"},
		{"\t\tsecret", nullptr, "holds a password longer than 7 bytes"},
		{"  pw\r\n", "  pw", "", "the password starts with 2 blanks, which are part of it"},
		{"   ", "   ", "", "the password starts with 3 blanks, which are part of it"},
		// An editor's marks are refused, never sent.
		{"sec\rret", nullptr, "holds a carriage return in column 4 that ends no line; a password file ends its line "
		                      "with LF or CR LF"},
		{"secret\r", nullptr, "holds a carriage return in column 7 that ends no line; a password file ends its line "
		                      "with LF or CR LF"},
		// One CR goes with the LF; another before it is the password's.
		{"secret\r\r\n", nullptr, "holds a carriage return in column 7 that ends no line; a password file ends its "
		                          "line with LF or CR LF"},
		{"1234567\r\n", "1234567", ""},
		{"\xef\xbb\xbfpw\n", nullptr, "starts with a UTF-8 byte-order mark; save it without one"},
		{"1234567", "1234567", ""},
		{"12345678", nullptr, "holds a password longer than 7 bytes"},
		{"", nullptr, "holds no password"},
		{"\n", nullptr, "holds no password"},
		{"\r\n", nullptr, "holds no password"},
		{"secret\nother\n", nullptr, "holds more than one line; the password is its one line"},
		{"\nsecret", nullptr, "holds more than one line; the password is its one line"},
		{std::string("sec\0ret", 7), nullptr, "holds a NUL byte, which no password can"},
	};
	for (const auto &c : cases) {
		std::string password = "unchanged", note = "unchanged";
		std::string why = connection_password_parse(c.bytes, width, &password, &note);
		EXPECT_EQ(why, c.why) << c.bytes;
		EXPECT_EQ(password, c.password ? c.password : "unchanged") << c.bytes;
		if (c.password) {
			EXPECT_EQ(note, c.note) << c.bytes;
		}
	}
}

} // namespace
