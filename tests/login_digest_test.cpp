// The login digest rules: which stored values are digests already, how ids
// become literals, and how accounts are packed into update statements.
#include "login_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(login_digest, TellsADigestFromAPassword)
{
	const std::string hex32 = "0123456789abcdef0123456789abcdef";
	struct {
		std::string stored;
		bool digest;
	} cases[] = {
		{"", false},
		{hex32.substr(0, 31), false},
		{hex32, true},
		{hex32 + "0", false},
		{"0123456789abcdef0123456789abcdeg", false},
		{"0123456789ABCDEF0123456789ABCDEF", true},
		{"0123456789AbCdEf0123456789aBcDeF", true},
		{hex32.substr(0, 31) + " ", false},
		{hex32.substr(0, 31) + "\n", false},
		{std::string("0123456789abcdef\0" "123456789abcde", 31) + "f", false},
		{"x123456789abcdef0123456789abcdef", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(login_digest_is_digest(c.stored), c.digest) << '"' << c.stored << '"';
}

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
}

TEST(login_digest, SlicesFollowTheKeyOrder)
{
	EXPECT_EQ(login_digest_slice_sql("", 1000),
	          "SELECT account_id, user_pass FROM `login` WHERE account_id IS NOT NULL"
	          " ORDER BY account_id LIMIT 1000");
	EXPECT_EQ(login_digest_slice_sql("'x\\''", 1),
	          "SELECT account_id, user_pass FROM `login` WHERE account_id > 'x\\'' ORDER BY account_id LIMIT 1");
}

TEST(login_digest, UpdatesDigestTheStoredValueUnderTheGuard)
{
	std::vector<login_digest_statement> s = login_digest_update_statements({"7"}, SIZE_MAX);
	ASSERT_EQ(s.size(), 1u);
	EXPECT_EQ(s[0].sql, "UPDATE `login` SET `user_pass`=MD5(`user_pass`) WHERE account_id IN (7) AND "
	                    "`user_pass` IS NOT NULL AND NOT (LENGTH(`user_pass`) = 32 AND UNHEX(`user_pass`) IS NOT NULL)"
	                    " AND (@creddigest_row := account_id) IS NOT NULL");
	EXPECT_EQ(login_digest_update_sql({"1", "2", "3"}, 1, 2), login_digest_update_statements({"2", "3"}, SIZE_MAX)[0].sql);
	EXPECT_EQ(login_digest_count_digested_sql({"1", "2", "'3'"}, 1, 2, 1),
	          "SELECT COUNT(*), COALESCE(SUM(account_id <= 2), 0) FROM `login` WHERE account_id IN (2,'3') AND"
	          " LENGTH(`user_pass`) = 32 AND UNHEX(`user_pass`) IS NOT NULL");
}

// The hint names the index as an identifier, and counts toward the limit.
TEST(login_digest, UpdatesLookAccountsUpThroughTheKeyIndexWhenOneIsSet)
{
	login_digest_form hinted_form;
	hinted_form.key_index = "by`id";
	std::vector<login_digest_statement> s = login_digest_update_statements({"7"}, SIZE_MAX, hinted_form);
	const size_t hinted = s[0].sql.size();
	EXPECT_EQ(s[0].sql.rfind("UPDATE `login` FORCE INDEX (`by``id`) SET `user_pass`=MD5(`user_pass`) WHERE", 0), 0u);
	EXPECT_EQ(login_digest_update_statements({"7", "8"}, hinted + 1, hinted_form).size(), 2u);
	EXPECT_EQ(login_digest_update_statements({"7", "8"}, hinted + 2, hinted_form).size(), 1u);
	EXPECT_EQ(login_digest_update_statements({"7"}, SIZE_MAX)[0].sql.rfind("UPDATE `login` SET", 0), 0u);
}

// Every account lands in exactly one statement, in order, and no statement
// passes the limit unless it holds a single account too long for any.
TEST(login_digest, PacksAccountsIntoStatementsThatFit)
{
	const std::vector<std::string> ids = {"1", "22", "333", "4444", "'" + std::string(300, 'x') + "'", "6"};
	const size_t one = login_digest_update_statements({"1"}, SIZE_MAX)[0].sql.size();
	for (size_t limit : {size_t(0), one, one + 2, one + 3, one + 8, one + 100, SIZE_MAX}) {
		std::vector<login_digest_statement> s = login_digest_update_statements(ids, limit);
		size_t next = 0;
		for (const login_digest_statement &st : s) {
			EXPECT_EQ(st.first, next) << limit;
			ASSERT_GE(st.count, 1u);
			if (st.count > 1) {
				EXPECT_LE(st.sql.size(), limit);
			}
			std::string list;
			for (size_t i = st.first; i < st.first + st.count; i++)
				list += (i > st.first ? "," : "") + ids[i];
			EXPECT_NE(st.sql.find("IN (" + list + ")"), std::string::npos) << st.sql;
			next += st.count;
		}
		EXPECT_EQ(next, ids.size()) << limit;
	}
	EXPECT_EQ(login_digest_update_statements(ids, SIZE_MAX).size(), 1u);
	EXPECT_EQ(login_digest_update_statements(ids, one + 2).size(), 6u);
	EXPECT_EQ(login_digest_update_statements(ids, one + 3).size(), 5u); // "1,22" is 3 longer than "1"
	EXPECT_TRUE(login_digest_update_statements({}, SIZE_MAX).empty());
}

} // namespace
