// See login_digest.h. The "already a digest" rule lives in SQL alone: the
// slice's flag counts by it, and the update's guard decides by it, judging
// the row as stored when the update runs.
#include "login_digest.h"

#include "strlib.h"

// Longest integer an id column holds: 20 digits (BIGINT UNSIGNED) or a
// sign and 19 digits.
#define LOGIN_ID_MAX_DIGITS 20

const char LOGIN_DIGEST_NULL_ID_SQL[] = "SELECT COUNT(*) FROM `login` WHERE account_id IS NULL";

// A digest is exactly 32 hexadecimal digits, in either case: a run leaves it
// alone so that nothing is digested twice. UNHEX() is NULL as soon as one
// byte is not a hexadecimal digit (a NUL byte included), and LENGTH() counts
// bytes, so trailing blanks and newlines count too.
// In a column of two or four bytes a character (UTF-16, UCS-2, UTF-32) the
// rule is applied to the password converted to UTF-8, which every such
// value converts to, so 32 digits there are a digest as they are elsewhere.
static bool wide_password = false;

static std::string password_text(void)
{
	return wide_password ? "CONVERT(`user_pass` USING utf8mb4)" : "`user_pass`";
}

static std::string is_digest_sql(void)
{
	return "LENGTH(" + password_text() + ") = 32 AND UNHEX(" + password_text() + ") IS NOT NULL";
}

// MD5() is taken over the password as the column stores it, as the
// server's own UPDATE takes it. Typed as binary, as the session is, its 32
// bytes would be stored in a wide column as 16 or 8 characters made of
// them; typed as ASCII text they are converted into 32 characters.
static std::string update_set(void)
{
	return std::string(" SET `user_pass`=") +
	       (wide_password ? "CAST(MD5(`user_pass`) AS CHAR CHARACTER SET ascii)" : "MD5(`user_pass`)") + " WHERE ";
}

// The statements' text up to their key range, with the index hint when one is set.
static std::string key_index;
static std::string update_head = "UPDATE `login`" + update_set();
static std::string update_tail(void);
static std::string update_tail_sql = update_tail();

// The statements' fixed text, made again when the index or the column changes.
static void make_update_text(void)
{
	update_head = "UPDATE `login`";
	if (!key_index.empty())
		update_head += " FORCE INDEX (" + sql_quote_identifier(key_index) + ")";
	update_head += update_set();
	update_tail_sql = update_tail();
}

void login_digest_set_key_index(std::string_view index_name)
{
	key_index = index_name;
	make_update_text();
}

void login_digest_set_wide_password(bool wide)
{
	wide_password = wide;
	make_update_text();
}

static bool is_plain_integer(std::string_view id)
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

std::string login_digest_id_literal(std::string_view id, bool numeric_column)
{
	if (numeric_column && is_plain_integer(id))
		return std::string(id);
	return sql_quote_literal(id);
}

std::string login_digest_slice_sql(std::string_view after_literal, size_t limit)
{
	std::string sql = "SELECT account_id, IF(`user_pass` IS NULL, NULL, " + is_digest_sql() +
	                  ") FROM `login` WHERE account_id ";
	if (after_literal.empty())
		sql += "IS NOT NULL";
	else
		sql.append("> ").append(after_literal);
	return sql + " ORDER BY account_id LIMIT " + std::to_string(limit);
}

// A range, compared as the slice's ORDER BY compared its ids: one index
// range read, where a list of ids costs an index lookup each.
static std::string range_sql(const login_digest_range &range)
{
	std::string sql;
	if (!range.after.empty())
		sql = "account_id > " + range.after + " AND ";
	return sql + "account_id <= " + range.last;
}

// The last conjunct runs for a row only once the others let it through,
// just before the row is updated: after a failed statement the variable
// names the row it failed on (user variables outlive a rollback).
static std::string update_tail(void)
{
	return " AND `user_pass` IS NOT NULL AND NOT (" + is_digest_sql() + ") AND (" + LOGIN_DIGEST_ROW_VARIABLE +
	       " := account_id) IS NOT NULL";
}

std::string login_digest_update_sql(const login_digest_range &range)
{
	return update_head + range_sql(range) + update_tail_sql;
}

std::string login_digest_count_digested_sql(const login_digest_range &range, std::string_view split_last)
{
	std::string up_to = split_last.empty() ? "0" : "account_id <= " + std::string(split_last);
	return "SELECT COUNT(*), COALESCE(SUM(" + up_to + "), 0) FROM `login` WHERE " + range_sql(range) + " AND " +
	       is_digest_sql();
}
