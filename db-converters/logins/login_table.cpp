// The checks run before creddigest writes. Each guards a fault that would
// otherwise pass as success: a column narrower than a digest stores it cut
// (under a non-strict sql_mode), and the next run, seeing no digest, digests
// the cut value again; an approximate account_id (FLOAT) never equals the
// literal it is read back as, so a slice can be read again for ever; a
// non-unique one lets the slice after a run of equal ids skip some of them;
// a type whose ids the server does not read back as themselves (ENUM) skips
// accounts or reads one slice for ever.
#include "login_table.h"

#include <cstdio>
#include <string>

#include "connection.h"
#include "login_digest.h"
#include "session_mode.h"
#include "strlib.h"
#include "table_probe.h"

namespace {


// A failed read of what the table is stops the run: taken as an answer, it
// would let a run go on unchecked (without a unique account_id, say).
int read_failed(const char *what)
{
	printf("%s could not be read (%s)%s\n", what, connection_error(), STR_NOTHING_CHANGED_SUFFIX);
	return 1;
}

// A column of the login table, *found false when it is not there.
int read_column(const char *name, table_column *c, bool *found)
{
	*found = false;
	return table_probe_column("login", name, c, found) == 0 ? 0 : read_failed("the columns of `login`");
}

bool holds_a_digest(const table_column &c)
{
	return c.text && c.data_type != "enum" && c.data_type != "set" && c.chars >= LOGIN_DIGEST_HEX_DIGITS;
}

// Approximate numbers, and exact ones with digits after the point.
bool is_fractional(const table_column &c)
{
	return c.data_type == "float" || c.data_type == "double" || (c.data_type == "decimal" && c.scale > 0);
}

// How the column's values go back to the server as the same values; false
// for a type whose text does not (ENUM and SET compare as text but sort by
// their list, so slices would skip accounts; a TIMESTAMP's text repeats
// where the clock goes back), or one this program does not know.
bool key_form_of(const table_column &c, login_key_form *key)
{
	static const char *const as_read[] = {
		"tinyint", "smallint", "mediumint", "int", "bigint", "decimal", "year", "char", "varchar", "binary",
		"varbinary", "tinytext", "text", "mediumtext", "longtext", "tinyblob", "blob", "mediumblob", "longblob",
		"date", "datetime", "time"};
	static const char *const typed_text[] = {"uuid", "inet4", "inet6"};
	*key = LOGIN_KEY_AS_READ;
	for (const char *t : as_read) {
		if (c.data_type == t)
			return true;
	}
	*key = LOGIN_KEY_TYPED_TEXT;
	for (const char *t : typed_text) {
		if (c.data_type == t)
			return true;
	}
	*key = LOGIN_KEY_BITS_AS_NUMBER;
	return c.data_type == "bit";
}

// A PRIMARY KEY or UNIQUE index of account_id alone.
int read_unique_index(bool *unique)
{
	*unique = false;
	return table_probe_unique_on("login", "account_id", unique) == 0 ? 0 : read_failed("the indexes of `login`");
}

} // namespace

int login_table_check(login_digest_form *form)
{
	// A view's index is its tables', out of sight: "not unique" would be
	// said of what is not a table at all.
	std::string kind;
	if (table_probe_kind("login", &kind) != 0)
		return read_failed("the table type of `login`");
	if (!kind.empty() && kind != "BASE TABLE") {
		printf("`login` is a %s, not a table: creddigest digests the passwords of a table%s\n",
		       kind == "VIEW" ? "view" : str_shown(kind).c_str(), STR_NOTHING_CHANGED_SUFFIX);
		return 1;
	}
	table_column pass, id;
	bool found = false;
	if (read_column("user_pass", &pass, &found) != 0)
		return 1;
	if (found && !holds_a_digest(pass)) {
		printf("`login`.`user_pass` is %s, which cannot hold a digest of %llu characters%s\n", str_shown(pass.type).c_str(),
		       (unsigned long long)LOGIN_DIGEST_HEX_DIGITS, STR_NOTHING_CHANGED_SUFFIX);
		return 1;
	}
	// Digests are ASCII text, stored as characters of the column's set.
	form->wide_password = table_charset_is_wide(pass.charset);
	if (read_column("account_id", &id, &found) != 0)
		return 1;
	if (!found)
		return 0;
	// Ids are read and sent back as the bytes stored; in a wide set those
	// would be compared as other characters.
	if (table_charset_is_wide(id.charset)) {
		printf("`login`.`account_id` is in %s, whose ids creddigest cannot send back exactly%s\n",
		       str_shown(id.charset).c_str(), STR_NOTHING_CHANGED_SUFFIX);
		return 1;
	}
	if (is_fractional(id)) {
		printf("`login`.`account_id` is %s, not a whole number, so it cannot name each account exactly%s\n",
		       str_shown(id.type).c_str(), STR_NOTHING_CHANGED_SUFFIX);
		return 1;
	}
	if (!key_form_of(id, &form->key)) {
		printf("`login`.`account_id` is %s, whose values the server does not read back from their text as the"
		       " same values, so it cannot name each account%s\n", str_shown(id.type).c_str(), STR_NOTHING_CHANGED_SUFFIX);
		return 1;
	}
	bool unique = false;
	if (read_unique_index(&unique) != 0)
		return 1;
	if (!unique) {
		printf("`login`.`account_id` is not unique (no PRIMARY KEY or UNIQUE index of it alone), so it cannot"
		       " name each account%s\n", STR_NOTHING_CHANGED_SUFFIX);
		return 1;
	}
	return 0;
}

int login_table_strict_session(void)
{
	bool kept = false;
	if (connection_session_strictness(SESSION_STRICT_ALWAYS, &kept) != 0) {
		printf("the session could not be made strict (%s)" STR_NOTHING_CHANGED_SUFFIX "\n", connection_error());
		return 1;
	}
	if (!kept) {
		printf("%s" STR_NOTHING_CHANGED_SUFFIX "\n", SESSION_STRICT_KEPT_OUT);
		return 1;
	}
	return 0;
}
