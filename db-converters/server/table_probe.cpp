// Table probes. Each is one query (of information_schema, but for the count
// of rows), named after what it asks, so a program reads "is the engine
// transactional" rather than the join that answers it; the names travel as
// escaped literals.
#include "table_probe.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "connection.h"
#include "strlib.h"

std::string table_probe_folded_sql(const std::string &name)
{
	// The connection's character set is binary, and LOWER() leaves binary
	// strings alone: the name is read as the server's names are, utf8.
	return "IF(@@lower_case_table_names = 0, " + name + ", LOWER(CONVERT(" + name + " USING utf8mb3)))";
}

namespace {

// A whole unsigned number as the server writes one; false for anything else
// (empty, NULL's empty text, a sign, trailing bytes).
bool parse_unsigned(const std::string &text, unsigned long long *n)
{
	if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
		return false;
	errno = 0;
	*n = strtoull(text.c_str(), nullptr, 10);
	return errno == 0;
}

// column = table, compared as the server compares table names.
std::string is_table(const std::string &column, const std::string &table)
{
	return table_probe_folded_sql("BINARY " + column) + " = " + table_probe_folded_sql(sql_quote_literal(table));
}

// The condition that selects the table's rows of an information_schema view
// (its columns prefixed with alias).
std::string of_table(const std::string &table, const char *alias = "")
{
	return std::string(alias) + "TABLE_SCHEMA = DATABASE() AND " + is_table(std::string(alias) + "TABLE_NAME", table);
}

} // namespace

int table_probe_exists(const std::string &table, bool *exists)
{
	unsigned long long n = 0;
	if (connection_read_count("SELECT COUNT(*) FROM information_schema.TABLES WHERE " + of_table(table), &n) != 0)
		return 1;
	*exists = n > 0;
	return 0;
}

// One column of the table's row of information_schema.TABLES; empty for no
// row or NULL (connection_read_value leaves it so).
static int read_tables_column(const std::string &table, const char *column, std::string *out)
{
	bool is_null = true;
	return connection_read_value(std::string("SELECT ") + column + " FROM information_schema.TABLES WHERE " +
	                                 of_table(table),
	                             out, &is_null);
}

int table_probe_kind(const std::string &table, std::string *kind)
{
	return read_tables_column(table, "TABLE_TYPE", kind);
}

std::string table_probe_kind_refusal(const std::string &kind)
{
	if (kind.empty())
		return "there is no such table";
	return kind == "BASE TABLE" ? "" : "it is a " + str_shown(kind) + ", not a table";
}

int table_probe_engine(const std::string &table, std::string *engine)
{
	return read_tables_column(table, "ENGINE", engine);
}

int table_probe_transactional(const std::string &table, bool *transactional, bool *known)
{
	std::string v;
	bool is_null = true;
	if (connection_read_value("SELECT e.TRANSACTIONS FROM information_schema.TABLES t JOIN information_schema.ENGINES e"
	                          " ON e.ENGINE = t.ENGINE WHERE " + of_table(table, "t."), &v, &is_null) != 0)
		return 1;
	*known = !is_null;
	*transactional = v == "YES";
	return 0;
}

int table_probe_auto_increment(const std::string &table, table_auto_increment *out)
{
	std::vector<connection_record> rows;
	if (connection_read_records("SELECT c.COLUMN_NAME, c.COLUMN_TYPE, t.AUTO_INCREMENT,"
	                            " @@SESSION.auto_increment_increment, @@SESSION.auto_increment_offset"
	                            " FROM information_schema.COLUMNS c JOIN information_schema.TABLES t"
	                            " ON t.TABLE_SCHEMA = c.TABLE_SCHEMA AND t.TABLE_NAME = c.TABLE_NAME"
	                            // Named on both sides: the server fills TABLES for the
	                            // schemas its WHERE names, and without it opens every
	                            // table it has (18 of a run's 32 ms on a bare server).
	                            " WHERE " + of_table(table, "c.") + " AND " + of_table(table, "t.") +
	                            " AND c.EXTRA LIKE '%auto_increment%' LIMIT 1",
	                            rows) != 0)
		return 1;
	*out = table_auto_increment{};
	if (rows.empty())
		return 0;
	const connection_record &r = rows[0];
	out->column = r.value[0];
	out->type = r.value[1];
	// A counter the server does not show (a table it cannot open) is not 0:
	// numbers counted on from it would be guesses.
	out->counter_null = r.null[2] || !parse_unsigned(r.value[2], &out->counter);
	if (!parse_unsigned(r.value[3], &out->increment) || !parse_unsigned(r.value[4], &out->offset))
		out->counter_null = true;
	return 0;
}

// Keys of every database that refer to the table count, not only its own
// database's: the account sees those of the tables it has rights on.
int table_probe_dependents(const std::string &table, table_dependents *out)
{
	return connection_read_count("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA ="
	                             " DATABASE() AND " + is_table("EVENT_OBJECT_TABLE", table), &out->triggers) != 0 ||
	               connection_read_count("SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE"
	                                     " CONSTRAINT_SCHEMA = DATABASE() AND " + is_table("TABLE_NAME", table),
	                                     &out->own_foreign_keys) != 0 ||
	               connection_read_count("SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE"
	                                     " UNIQUE_CONSTRAINT_SCHEMA = DATABASE() AND " +
	                                     is_table("REFERENCED_TABLE_NAME", table), &out->referring_foreign_keys) != 0
	           ? 1
	           : 0;
}

// The account as information_schema's GRANTEE writes it, 'user'@'host';
// CURRENT_USER() is user@host, and a user name may hold an @ of its own, a
// host name may not.
static std::string grantee_sql(void)
{
	const std::string host = "SUBSTRING_INDEX(CURRENT_USER(), '@', -1)";
	return "CONCAT('''', LEFT(CURRENT_USER(), CHAR_LENGTH(CURRENT_USER()) - CHAR_LENGTH(" + host + ") - 1), '''@''', " +
	       host + ", '''')";
}

// Global rights any one of which makes every table visible to the account.
static const char TABLE_RIGHTS_SQL[] = "('SELECT', 'INSERT', 'UPDATE', 'DELETE', 'CREATE', 'DROP', 'REFERENCES',"
                                       " 'INDEX', 'ALTER', 'CREATE VIEW', 'SHOW VIEW', 'TRIGGER', 'DELETE HISTORY')";

int table_probe_referring_keys(const std::string &table, std::vector<table_referring_key> *keys, bool *all_seen)
{
	std::vector<connection_record> rows;
	unsigned long long global_rights = 0;
	if (connection_read_count("SELECT COUNT(*) FROM information_schema.USER_PRIVILEGES WHERE GRANTEE = " +
	                              grantee_sql() + " AND PRIVILEGE_TYPE IN " + TABLE_RIGHTS_SQL,
	                          &global_rights) != 0 ||
	    connection_read_records(
	        "SELECT r.CONSTRAINT_SCHEMA, r.TABLE_NAME, r.CONSTRAINT_NAME, r.DELETE_RULE, r.UPDATE_RULE, k.COLUMN_NAME,"
	        " k.REFERENCED_COLUMN_NAME FROM information_schema.REFERENTIAL_CONSTRAINTS r"
	        " JOIN information_schema.KEY_COLUMN_USAGE k ON k.CONSTRAINT_SCHEMA = r.CONSTRAINT_SCHEMA"
	        " AND k.TABLE_NAME = r.TABLE_NAME AND k.CONSTRAINT_NAME = r.CONSTRAINT_NAME"
	        " AND k.REFERENCED_TABLE_NAME IS NOT NULL"
	        " WHERE r.UNIQUE_CONSTRAINT_SCHEMA = DATABASE() AND " + is_table("r.REFERENCED_TABLE_NAME", table) +
	            " ORDER BY r.CONSTRAINT_SCHEMA, r.TABLE_NAME, r.CONSTRAINT_NAME, k.ORDINAL_POSITION",
	        rows) != 0)
		return 1;
	*all_seen = global_rights > 0;
	keys->clear();
	for (const connection_record &r : rows) {
		if (keys->empty() || keys->back().schema != r.value[0] || keys->back().table != r.value[1] ||
		    keys->back().name != r.value[2])
			keys->push_back({r.value[0], r.value[1], r.value[2], {}, {}, r.value[3], r.value[4]});
		keys->back().columns.push_back(r.value[5]);
		keys->back().referred.push_back(r.value[6]);
	}
	return 0;
}

int table_probe_row_rules(const std::string &table, table_row_rules *out)
{
	*out = table_row_rules{};
	std::vector<connection_record> triggers, checks, columns;
	if (connection_read_records("SELECT ACTION_TIMING, EVENT_MANIPULATION, TRIGGER_NAME FROM information_schema.TRIGGERS"
	                            " WHERE EVENT_OBJECT_SCHEMA = DATABASE() AND " + is_table("EVENT_OBJECT_TABLE", table) +
	                                " ORDER BY ACTION_ORDER, TRIGGER_NAME",
	                            triggers) != 0 ||
	    connection_read_records("SELECT CONSTRAINT_NAME FROM information_schema.CHECK_CONSTRAINTS WHERE"
	                            " CONSTRAINT_SCHEMA = DATABASE() AND " + is_table("TABLE_NAME", table) +
	                                " ORDER BY CONSTRAINT_NAME",
	                            checks) != 0 ||
	    // COLUMN_DEFAULT is NULL for no default, the text NULL for a default of NULL.
	    connection_read_records("SELECT COLUMN_NAME, IS_GENERATED <> 'NEVER', IS_NULLABLE = 'NO' AND COLUMN_DEFAULT IS"
	                            " NULL AND EXTRA NOT LIKE '%auto_increment%' FROM information_schema.COLUMNS WHERE " +
	                                of_table(table) + " ORDER BY ORDINAL_POSITION",
	                            columns) != 0)
		return 1;
	for (const connection_record &r : triggers) {
		out->triggers.push_back(r.value[0] + " " + r.value[1] + " " + sql_quote_identifier(r.value[2]));
		out->trigger_events.push_back(r.value[1]);
	}
	for (const connection_record &r : checks)
		out->checks.push_back(r.value[0]);
	for (const connection_record &r : columns) {
		if (r.value[1] == "1")
			out->generated.push_back(r.value[0]);
		else if (r.value[2] == "1")
			out->no_default.push_back(r.value[0]);
	}
	return 0;
}

// The columns of table that condition picks, in table order.
static int read_columns(const std::string &table, const std::string &condition, std::vector<table_named_column> *out)
{
	std::vector<connection_record> rows;
	if (connection_read_records("SELECT COLUMN_NAME, COLUMN_TYPE, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, NUMERIC_SCALE,"
	                           " CHARACTER_SET_NAME FROM information_schema.COLUMNS WHERE " + of_table(table) +
	                           condition + " ORDER BY ORDINAL_POSITION", rows) != 0)
		return 1;
	out->clear();
	for (const connection_record &r : rows) {
		table_named_column &c = out->emplace_back();
		c.name = r.value[0];
		c.column.type = r.value[1];
		c.column.data_type = r.value[2];
		c.column.text = !r.null[3];
		if (c.column.text)
			parse_unsigned(r.value[3], &c.column.chars);
		parse_unsigned(r.value[4], &c.column.scale);
		c.column.charset = r.value[5];
	}
	return 0;
}

int table_probe_columns(const std::string &table, std::vector<table_named_column> *out)
{
	return read_columns(table, "", out);
}

int table_probe_column(const std::string &table, const std::string &column, table_column *out, bool *found)
{
	std::vector<table_named_column> columns;
	if (read_columns(table, " AND COLUMN_NAME = " + sql_quote_literal(column), &columns) != 0)
		return 1;
	*found = !columns.empty();
	if (*found)
		*out = columns[0].column;
	return 0;
}

// Character sets of two or four bytes a character, which read the bytes
// the programs send as other characters.
const char *const WIDE_CHARSETS[] = {"utf16", "utf16le", "ucs2", "utf32"};

bool table_charset_is_wide(const std::string &charset)
{
	for (const char *wide : WIDE_CHARSETS) {
		if (charset == wide)
			return true;
	}
	return false;
}

// The wide character sets as an SQL list: ('utf16', 'utf16le', ...).
static std::string wide_charsets_sql(void)
{
	std::string list;
	for (const char *wide : WIDE_CHARSETS)
		list += (list.empty() ? "(" : ", ") + sql_quote_literal(wide);
	return list + ")";
}

int table_probe_wide_column(const std::string &table, std::string *column, std::string *charset)
{
	std::vector<connection_row> rows;
	bool numeric = false;
	column->clear();
	charset->clear();
	if (connection_read_rows("SELECT COLUMN_NAME, CHARACTER_SET_NAME FROM information_schema.COLUMNS WHERE " +
	                         of_table(table) + " AND CHARACTER_SET_NAME IN " + wide_charsets_sql() +
	                         " ORDER BY ORDINAL_POSITION LIMIT 1", rows, &numeric) != 0)
		return 1;
	if (!rows.empty()) {
		*column = rows[0].key;
		*charset = rows[0].value;
	}
	return 0;
}

int table_probe_unique_on(const std::string &table, const std::string &column, bool *unique)
{
	unsigned long long n = 0;
	if (connection_read_count("SELECT COUNT(*) FROM information_schema.STATISTICS s WHERE " + of_table(table, "s.") +
	                          " AND s.COLUMN_NAME = " + sql_quote_literal(column) + " AND s.NON_UNIQUE = 0 AND"
	                          " (SELECT COUNT(*) FROM information_schema.STATISTICS t WHERE t.TABLE_SCHEMA ="
	                          " s.TABLE_SCHEMA AND t.TABLE_NAME = s.TABLE_NAME AND t.INDEX_NAME = s.INDEX_NAME) = 1",
	                          &n) != 0)
		return 1;
	*unique = n > 0;
	return 0;
}

int table_probe_unique_indexes(const std::string &table, std::vector<table_unique_index> *out)
{
	std::vector<connection_record> rows;
	if (connection_read_records("SELECT INDEX_NAME, COLUMN_NAME FROM information_schema.STATISTICS s WHERE " +
	                                of_table(table, "s.") + " AND s.NON_UNIQUE = 0 AND NOT EXISTS (SELECT 1 FROM"
	                                " information_schema.STATISTICS p WHERE p.TABLE_SCHEMA = s.TABLE_SCHEMA AND"
	                                " p.TABLE_NAME = s.TABLE_NAME AND p.INDEX_NAME = s.INDEX_NAME AND p.SUB_PART IS NOT"
	                                " NULL) ORDER BY INDEX_NAME, SEQ_IN_INDEX",
	                            rows) != 0)
		return 1;
	out->clear();
	for (const connection_record &r : rows) {
		if (out->empty() || out->back().name != r.value[0])
			out->push_back({r.value[0], {}});
		out->back().columns.push_back(r.value[1]);
	}
	return 0;
}

int table_probe_index_on(const std::string &table, const std::string &column, std::string *index, bool *found)
{
	bool is_null = true;
	if (connection_read_value("SELECT INDEX_NAME FROM information_schema.STATISTICS WHERE " + of_table(table) +
	                          " AND COLUMN_NAME = " + sql_quote_literal(column) + " AND SEQ_IN_INDEX = 1"
	                          " AND INDEX_TYPE IN ('BTREE', 'HASH')"
	                          " ORDER BY INDEX_NAME = 'PRIMARY' DESC, NON_UNIQUE, INDEX_NAME LIMIT 1",
	                          index, &is_null) != 0)
		return 1;
	*found = !is_null;
	return 0;
}

int table_probe_rights(const std::string &table, std::vector<std::string> *rights)
{
	const std::string me = grantee_sql();
	std::vector<connection_record> rows;
	if (connection_read_records(
	        "SELECT DISTINCT PRIVILEGE_TYPE FROM (SELECT GRANTEE, PRIVILEGE_TYPE FROM information_schema.USER_PRIVILEGES"
	        " UNION ALL SELECT GRANTEE, PRIVILEGE_TYPE FROM information_schema.SCHEMA_PRIVILEGES"
	        " WHERE DATABASE() LIKE TABLE_SCHEMA"
	        " UNION ALL SELECT GRANTEE, PRIVILEGE_TYPE FROM information_schema.TABLE_PRIVILEGES WHERE " +
	            of_table(table) + ") g WHERE GRANTEE = " + me,
	        rows) != 0)
		return 1;
	rights->clear();
	for (const connection_record &r : rows)
		rights->push_back(r.value[0]);
	return 0;
}

std::string table_rights_missing(const std::vector<std::string> &held, const std::vector<const char *> &needed)
{
	std::string missing;
	for (const char *right : needed) {
		if (std::find(held.begin(), held.end(), right) == held.end())
			missing += (missing.empty() ? "" : ", ") + std::string(right);
	}
	return missing;
}

int table_probe_row_count(const std::string &quoted_table, unsigned long long *rows)
{
	return connection_read_count("SELECT COUNT(*) FROM " + quoted_table, rows);
}

int table_probe_names_starting(const std::string &prefix, std::vector<std::string> *names)
{
	const std::string folded = table_probe_folded_sql(sql_quote_literal(prefix));
	std::vector<connection_record> rows;
	if (connection_read_records("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"
	                            " AND LEFT(" + table_probe_folded_sql("BINARY TABLE_NAME") + ", CHAR_LENGTH(" +
	                            folded + ")) = " + folded, rows) != 0)
		return 1;
	for (const connection_record &r : rows)
		names->push_back(r.value[0]);
	return 0;
}
