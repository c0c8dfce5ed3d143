// The login digest rules: how ids become literals, and the statements that
// read slices and digest their key ranges.
#include "login_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(login_digest, IdsBecomeLiteralsThatCannotLeaveTheirQuotes)
{
	struct {
		std::string id;
		bool numeric;
		std::string literal;
	} cases[] = {
		{"2000000", true, "2000000"},
		{"18446744073709551615", true, "18446744073709551615"},
		{"-9223372036854775808", true, "-9223372036854775808"},
		{"123456789012345678901", true, "'123456789012345678901'"},
		{"", true, "''"},
		{"-", true, "'-'"},
		{"1 OR 1=1", true, "'1 OR 1=1'"},
		{"2000000", false, "'2000000'"},
		{"o'neil\\", false, "'o\\'neil\\\\'"},
		{std::string("a\0b", 3), false, "'a\\0b'"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(login_digest_id_literal(c.id, c.numeric), c.literal) << c.id;
	// Texts of a type the session's binary set would take for its binary form.
	EXPECT_EQ(login_digest_id_literal("::1", false, LOGIN_KEY_TYPED_TEXT), "CONVERT('::1' USING ascii)");
	EXPECT_EQ(login_digest_id_literal("a'b", false, LOGIN_KEY_TYPED_TEXT), "CONVERT('a\\'b' USING ascii)");
	// A BIT is read as its number and names itself by it.
	EXPECT_EQ(login_digest_id_literal("65535", true, LOGIN_KEY_BITS_AS_NUMBER), "65535");
	login_digest_form bits;
	bits.key = LOGIN_KEY_BITS_AS_NUMBER;
	EXPECT_EQ(login_digest_slice_sql("", 2, bits).substr(0, 37), "SELECT CAST(account_id AS UNSIGNED), ");
}

const std::string is_digest = "LENGTH(`user_pass`) = 32 AND UNHEX(`user_pass`) IS NOT NULL";

// A slice reads ids and the flags, never a password.
TEST(login_digest, SlicesFollowTheKeyOrderAndReadNoPassword)
{
	EXPECT_EQ(login_digest_slice_sql("", 1000),
	          "SELECT account_id, IF(`user_pass` IS NULL, NULL, " + is_digest +
	              ") FROM `login` WHERE account_id IS NOT NULL ORDER BY account_id LIMIT 1000");
	EXPECT_EQ(login_digest_slice_sql("'x\\''", 1),
	          "SELECT account_id, IF(`user_pass` IS NULL, NULL, " + is_digest +
	              ") FROM `login` WHERE account_id > 'x\\'' ORDER BY account_id LIMIT 1");
}

// The range runs from after the id before it (or the table's start) to its
// last id included, as the slices were read.
TEST(login_digest, UpdatesDigestTheStoredValueOfARangeUnderTheGuard)
{
	const std::string guard = " AND `user_pass` IS NOT NULL AND NOT (" + is_digest +
	                          ") AND (@creddigest_row := account_id) IS NOT NULL";
	EXPECT_EQ(login_digest_update_sql({"", "7"}),
	          "UPDATE `login` SET `user_pass`=MD5(`user_pass`) WHERE account_id <= 7" + guard);
	// One account alone is named by equality: a range would lock the row after it.
	EXPECT_EQ(login_digest_update_sql({"3", "5", true}),
	          "UPDATE `login` SET `user_pass`=MD5(`user_pass`) WHERE account_id = 5" + guard);
	EXPECT_EQ(login_digest_update_sql({"3", "'7'"}),
	          "UPDATE `login` SET `user_pass`=MD5(`user_pass`) WHERE account_id > 3 AND account_id <= '7'" + guard);
	EXPECT_EQ(login_digest_count_digested_sql({"1", "'3'"}, "2"),
	          "SELECT COUNT(*), COALESCE(SUM(account_id <= 2), 0) FROM `login` WHERE account_id > 1 AND"
	          " account_id <= '3' AND " + is_digest);
	EXPECT_EQ(login_digest_count_digested_sql({"", "3"}, ""),
	          "SELECT COUNT(*), COALESCE(SUM(0), 0) FROM `login` WHERE account_id <= 3 AND " + is_digest);
}

// The hint names the index as an identifier.
TEST(login_digest, StatementsFollowTheTablesForm)
{
	login_digest_form hinted;
	hinted.key_index = "by`id";
	EXPECT_EQ(login_digest_update_sql({"", "7"}, hinted).rfind(
	              "UPDATE `login` FORCE INDEX (`by``id`) SET `user_pass`=MD5(`user_pass`) WHERE account_id <= 7", 0),
	          0u);
	EXPECT_EQ(login_digest_update_sql({"", "7"}).rfind("UPDATE `login` SET", 0), 0u);
}

} // namespace
