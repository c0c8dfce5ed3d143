// The password a file or variable holds: its one line, exactly.
#include "connection_password.h"

#include <gtest/gtest.h>

namespace {

// Feeds byte strings to connection_password_parse and checks two results: the reason, empty when
// the password is taken, and the output string, which a refusal must leave as it was.
TEST(ConnectionPasswordParse, TakesTheOneLineWithoutItsEnd)
{
	// The width counts one byte more than the longest password: "1234567" passes and "12345678" is
	// refused.
	const size_t width = 8; // 7 bytes at most
	const struct {
		// A std::string, because the NUL case needs its explicit length of 7; a plain literal
		// would end at "sec".
		std::string bytes;
		const char *password; // null: refused
		const char *why;
	} cases[] = {
		{"secret", "secret", ""},
		{"secret\n", "secret", ""},
		{"secret\r\n", "secret", ""},
		{"secret\n\n\r\n", "secret", ""},
		{" se cr\t", " se cr\t", ""},
		{"sec\rret", "sec\rret", ""},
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
		std::string password = "unchanged";
		std::string why = connection_password_parse(c.bytes, width, &password);
		EXPECT_EQ(why, c.why) << c.bytes;
		EXPECT_EQ(password, c.password ? c.password : "unchanged") << c.bytes;
	}
}

} // namespace
