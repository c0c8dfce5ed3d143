// See login_digest.h. The "already a digest" rule lives in SQL alone: the
// slice's flag counts by it, and the update's guard decides by it, judging
// the row as stored when the update runs.
#include "login_digest.h"

#include "strlib.h"

// Longest integer an id column holds: 20 digits (BIGINT UNSIGNED) or a
// sign and 19 digits.
#define LOGIN_ID_MAX_DIGITS 20

const char LOGIN_DIGEST_NULL_ID_SQL[] = "SELECT COUNT(*) FROM `login` WHERE account_id IS NULL";

namespace {

std::string password_text(const login_digest_form &form)
{
	return form.wide_password ? "CONVERT(`user_pass` USING utf8mb4)" : "`user_pass`";
}

} // namespace

// A digest is exactly 32 hexadecimal digits, in either case: a run leaves it
// alone so that nothing is digested twice. UNHEX() is NULL as soon as one
// byte is not a hexadecimal digit (a NUL byte included), and LENGTH() counts
// bytes, so trailing blanks and newlines count too.
// In a column of two or four bytes a character (UTF-16, UCS-2, UTF-32) the
// rule is applied to the password converted to UTF-8, which every such
// value converts to, so 32 digits there are a digest as they are elsewhere.
std::string login_digest_is_digest_sql(const login_digest_form &form)
{
	const std::string text = password_text(form);
	return "LENGTH(" + text + ") = " + std::to_string(LOGIN_DIGEST_HEX_DIGITS) + " AND UNHEX(" + text +
	       ") IS NOT NULL";
}

namespace {

// The statements' text up to their key range, with the index hint when one
// is set. MD5() is taken over the password as the column stores it, as the
// server's own UPDATE takes it. Typed as binary, as the session is, its 32
// bytes would be stored in a wide column as 16 or 8 characters made of
// them; typed as ASCII text they are converted into 32 characters.
std::string update_head(const login_digest_form &form)
{
	std::string head = "UPDATE `login`";
	if (!form.key_index.empty())
		head += " FORCE INDEX (" + sql_quote_identifier(form.key_index) + ")";
	return head + " SET `user_pass`=" +
	       (form.wide_password ? "CAST(MD5(`user_pass`) AS CHAR CHARACTER SET ascii)" : "MD5(`user_pass`)") +
	       " WHERE ";
}

// The last conjunct runs for a row only once the others let it through,
// just before the row is updated: after a failed statement the variable
// names the row it failed on (user variables outlive a rollback).
std::string update_tail(const login_digest_form &form)
{
	return " AND `user_pass` IS NOT NULL AND NOT (" + login_digest_is_digest_sql(form) + ") AND (" +
	       LOGIN_DIGEST_ROW_VARIABLE + " := " + login_digest_key_sql(form) + ") IS NOT NULL";
}

// A range, compared as the slice's ORDER BY compared its ids: one index
// range read, where a list of ids costs an index lookup each.
std::string range_sql(const login_digest_range &range)
{
	if (range.alone)
		return "account_id = " + range.last;
	std::string sql;
	if (!range.after.empty())
		sql = "account_id > " + range.after + " AND ";
	return sql + "account_id <= " + range.last;
}

bool is_plain_integer(std::string_view id)
{
	size_t start = !id.empty() && id[0] == '-' ? 1 : 0;
	size_t digits = id.size() - start;
	if (digits == 0 || digits > LOGIN_ID_MAX_DIGITS)
		return false;
	for (size_t i = start; i < id.size(); i++) {
		if (id[i] < '0' || id[i] > '9')
			return false;
	}
	return true;
}

} // namespace

std::string login_digest_id_literal(std::string_view id, bool numeric_column, login_key_form key)
{
	if (numeric_column && is_plain_integer(id))
		return std::string(id);
	if (key == LOGIN_KEY_TYPED_TEXT)
		return "CONVERT(" + sql_quote_literal(id) + " USING ascii)";
	return sql_quote_literal(id);
}

std::string login_digest_key_sql(const login_digest_form &form)
{
	return form.key == LOGIN_KEY_BITS_AS_NUMBER ? "CAST(account_id AS UNSIGNED)" : "account_id";
}

std::string login_digest_slice_sql(std::string_view after_literal, size_t limit, const login_digest_form &form)
{
	std::string sql = "SELECT " + login_digest_key_sql(form) + ", IF(`user_pass` IS NULL, NULL, " + login_digest_is_digest_sql(form) +
	                  ") FROM `login` WHERE account_id ";
	if (after_literal.empty())
		sql += "IS NOT NULL";
	else
		sql.append("> ").append(after_literal);
	return sql + " ORDER BY account_id LIMIT " + std::to_string(limit);
}

std::string login_digest_update_sql(const login_digest_range &range, const login_digest_form &form)
{
	return update_head(form) + range_sql(range) + update_tail(form);
}

std::string login_digest_count_digested_sql(const login_digest_range &range, std::string_view split_last,
                                            const login_digest_form &form)
{
	std::string up_to = split_last.empty() ? "0" : "account_id <= " + std::string(split_last);
	return "SELECT COUNT(*), COALESCE(SUM(" + up_to + "), 0) FROM `login` WHERE " + range_sql(range) + " AND " +
	       login_digest_is_digest_sql(form);
}
