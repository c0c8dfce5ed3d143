// See login_digest.h. The "already a digest" rule exists twice, here for
// counting and in SQL for the update itself; the SQL one decides, because it
// judges the row as stored when the update runs.
#include "login_digest.h"

#include <cassert>
#include <cctype>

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

// The server's form of login_digest_is_digest: UNHEX() is NULL as soon as one
// byte is not a hexadecimal digit (a NUL byte included), and LENGTH() counts
// bytes, so trailing blanks and newlines count too.
// In a column of two or four bytes a character (UTF-16, UCS-2, UTF-32) the
// rule is applied to the password converted to UTF-8, which every such
// value converts to, so 32 digits there are a digest as they are elsewhere.
std::string is_digest_sql(const login_digest_form &form)
{
	const std::string text = password_text(form);
	return "LENGTH(" + text + ") = " + std::to_string(LOGIN_DIGEST_HEX_DIGITS) + " AND UNHEX(" + text +
	       ") IS NOT NULL";
}

// The statements' text up to their IN list, with the index hint when one is
// set. MD5() is taken over the password as the column stores it, as the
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
	       " WHERE account_id IN (";
}

// The last conjunct runs for a row only once the others let it through,
// just before the row is updated: after a failed statement the variable
// names the row it failed on (user variables outlive a rollback).
std::string update_tail(const login_digest_form &form)
{
	return ") AND `user_pass` IS NOT NULL AND NOT (" + is_digest_sql(form) + ") AND (" +
	       LOGIN_DIGEST_ROW_VARIABLE + " := account_id) IS NOT NULL";
}

std::string id_list(const std::vector<std::string> &ids, size_t first, size_t count)
{
	std::string list;
	for (size_t i = first; i < first + count; i++) {
		if (i > first)
			list += ',';
		list += ids[i];
	}
	return list;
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

std::string login_digest_is_digest_sql(const login_digest_form &form)
{
	return is_digest_sql(form);
}

bool login_digest_is_digest(std::string_view stored)
{
	if (stored.size() != LOGIN_DIGEST_HEX_DIGITS)
		return false;
	for (unsigned char c : stored) {
		if (!isxdigit(c))
			return false;
	}
	return true;
}

std::string login_digest_id_literal(std::string_view id, bool numeric_column)
{
	if (numeric_column && is_plain_integer(id))
		return std::string(id);
	return sql_quote_literal(id);
}

std::string login_digest_slice_sql(std::string_view after_literal, size_t limit, const login_digest_form &form)
{
	std::string sql = "SELECT account_id, " + std::string(form.wide_password ? password_text(form) : "user_pass") +
	                  " FROM `login` WHERE account_id ";
	if (after_literal.empty())
		sql += "IS NOT NULL";
	else
		sql.append("> ").append(after_literal);
	return sql + " ORDER BY account_id LIMIT " + std::to_string(limit);
}

std::string login_digest_update_sql(const std::vector<std::string> &id_literals, size_t first, size_t count,
                                    const login_digest_form &form)
{
	return update_head(form) + id_list(id_literals, first, count) + update_tail(form);
}

std::vector<login_digest_statement> login_digest_update_statements(
	const std::vector<std::string> &id_literals, size_t max_length, const login_digest_form &form)
{
	const std::string head = update_head(form), tail = update_tail(form);
	const size_t fixed = head.size() + tail.size();
	std::vector<login_digest_statement> out;
	size_t first = 0;
	while (first < id_literals.size()) {
		size_t count = 1;
		size_t length = fixed + id_literals[first].size();
		while (first + count < id_literals.size() &&
		       length + 1 + id_literals[first + count].size() <= max_length) {
			length += 1 + id_literals[first + count].size();
			count++;
		}
		out.push_back({head + id_list(id_literals, first, count) + tail, first, count});
		first += count;
	}
	return out;
}

std::string login_digest_count_digested_sql(const std::vector<std::string> &id_literals,
                                            size_t first, size_t count, size_t split,
                                            const login_digest_form &form)
{
	assert(count > 0 && first + count <= id_literals.size() && split <= count);
	// The accounts are in account_id order, so the first `split` are those
	// up to the last of them, compared as the slice's ORDER BY compared them.
	std::string up_to = split == 0 ? "0" : "account_id <= " + id_literals[first + split - 1];
	return "SELECT COUNT(*), COALESCE(SUM(" + up_to + "), 0) FROM `login` WHERE account_id IN (" +
	       id_list(id_literals, first, count) + ") AND " + is_digest_sql(form);
}
