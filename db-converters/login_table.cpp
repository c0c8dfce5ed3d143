// The checks run before creddigest writes. Each guards a fault that would
// otherwise pass as success: a column narrower than a digest stores it cut
// (under a non-strict sql_mode), and the next run, seeing no digest, digests
// the cut value again; an approximate account_id (FLOAT) never equals the
// literal it is read back as, so a slice can be read again for ever; a
// non-unique one lets the slice after a run of equal ids skip some of them.
#include "login_table.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "connection.h"

namespace {

// Characters of a digest: MD5's 32 hexadecimal digits.
const unsigned long long DIGEST_CHARS = 32;

const char NOTHING_CHANGED[] = "; nothing was changed";

// One column of the login table: its type as declared, whether it holds
// text and how many characters, its numeric scale. false when it is not there.
struct column_info {
	std::string type;      // COLUMN_TYPE, as "varchar(16)"
	std::string data_type; // DATA_TYPE, as "varchar"
	bool text = false;     // CHARACTER_MAXIMUM_LENGTH is set
	unsigned long long chars = 0;
	unsigned long long scale = 0;
};

bool read_column(const char *name, column_info *c)
{
	std::vector<connection_row> rows;
	bool numeric = false;
	std::string where = std::string(" FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE()"
	                                " AND TABLE_NAME = 'login' AND COLUMN_NAME = '") + name + "'";
	if (connection_read_rows("SELECT COLUMN_TYPE, CONCAT_WS(' ', DATA_TYPE, IFNULL(CHARACTER_MAXIMUM_LENGTH, '-'),"
	                         " IFNULL(NUMERIC_SCALE, 0))" + where, rows, &numeric) != 0 ||
	    rows.empty() || rows[0].value_null)
		return false;
	c->type = rows[0].key;
	const std::string &v = rows[0].value;
	size_t a = v.find(' '), b = v.find(' ', a + 1);
	c->data_type = v.substr(0, a);
	std::string chars = v.substr(a + 1, b - a - 1);
	c->text = chars != "-";
	c->chars = c->text ? strtoull(chars.c_str(), nullptr, 10) : 0;
	c->scale = strtoull(v.c_str() + b + 1, nullptr, 10);
	return true;
}

bool holds_a_digest(const column_info &c)
{
	return c.text && c.data_type != "enum" && c.data_type != "set" && c.chars >= DIGEST_CHARS;
}

// Approximate numbers, and exact ones with digits after the point.
bool is_fractional(const column_info &c)
{
	return c.data_type == "float" || c.data_type == "double" || (c.data_type == "decimal" && c.scale > 0);
}

// A PRIMARY KEY or UNIQUE index of account_id alone; *known false when the
// indexes could not be read.
bool has_unique_index(bool *known)
{
	unsigned long long n = 0;
	*known = connection_read_count(
		"SELECT COUNT(*) FROM information_schema.STATISTICS s WHERE s.TABLE_SCHEMA = DATABASE() AND"
		" s.TABLE_NAME = 'login' AND s.COLUMN_NAME = 'account_id' AND s.NON_UNIQUE = 0 AND"
		" (SELECT COUNT(*) FROM information_schema.STATISTICS t WHERE t.TABLE_SCHEMA = s.TABLE_SCHEMA AND"
		" t.TABLE_NAME = s.TABLE_NAME AND t.INDEX_NAME = s.INDEX_NAME) = 1", &n) == 0;
	return n > 0;
}

} // namespace

int login_table_check(void)
{
	column_info pass, id;
	if (read_column("user_pass", &pass) && !holds_a_digest(pass)) {
		printf("`login`.`user_pass` is %s, which cannot hold a digest of %llu characters%s\n", pass.type.c_str(),
		       DIGEST_CHARS, NOTHING_CHANGED);
		return 1;
	}
	if (!read_column("account_id", &id))
		return 0;
	if (is_fractional(id)) {
		printf("`login`.`account_id` is %s, not a whole number, so it cannot name each account exactly%s\n",
		       id.type.c_str(), NOTHING_CHANGED);
		return 1;
	}
	bool known = true;
	if (!has_unique_index(&known) && known) {
		printf("`login`.`account_id` is not unique (no PRIMARY KEY or UNIQUE index of it alone), so it cannot"
		       " name each account%s\n", NOTHING_CHANGED);
		return 1;
	}
	return 0;
}

int login_table_strict_session(void)
{
	std::string strict;
	bool is_null = true;
	if (connection_query("SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), 'STRICT_ALL_TABLES')") != 0 ||
	    connection_read_value("SELECT FIND_IN_SET('STRICT_ALL_TABLES', @@SESSION.sql_mode)", &strict, &is_null) != 0) {
		printf("the session could not be made strict (%s); nothing was changed\n", connection_error());
		return 1;
	}
	if (is_null || strict == "0") {
		puts("the server keeps STRICT_ALL_TABLES out of the session's sql_mode; nothing was changed");
		return 1;
	}
	return 0;
}
