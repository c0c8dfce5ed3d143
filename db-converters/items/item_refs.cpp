// The referring keys' verdict. Only the first level is counted: a row of
// another table that a cascade deletes may cascade further, in tables whose
// keys refer to that one; those are refused with the first unless allowed.
#include "item_refs.h"

#include <algorithm>
#include <strings.h>

#include "connection.h"
#include "item_rows.h"
#include "strlib.h"
#include "table_probe.h"

namespace {

// Conditions one count names at once; each is a short literal or two.
const size_t CONDITIONS_AT_ONCE = 1000;

// The setting that lets a sync change the rows of other tables.
const char ALLOW_SETTING[] = "item_db_cascade: on";

std::string column_list(const std::vector<std::string> &columns, const char *alias)
{
	std::string list;
	for (const std::string &c : columns)
		list += (list.empty() ? "" : ", ") + std::string(alias) + sql_quote_identifier(c);
	return list;
}

// The rows of the key's table that refer to the item table's rows (aliased
// t) that any of where names.
int count_referring(const std::string &table, const table_referring_key &key, const std::vector<std::string> &where,
                    bool locking, unsigned long long *rows)
{
	*rows = 0;
	for (size_t k = 0; k < where.size(); k += CONDITIONS_AT_ONCE) {
		std::string any;
		for (size_t j = k; j < where.size() && j < k + CONDITIONS_AT_ONCE; j++)
			any += (j > k ? " OR " : "") + ("(" + where[j] + ")");
		unsigned long long n = 0;
		if (connection_read_count("SELECT COUNT(*) FROM " + sql_quote_identifier(key.schema) + "." +
		                              sql_quote_identifier(key.table) + " r WHERE (" + column_list(key.columns, "r.") +
		                              ") IN (SELECT " + column_list(key.referred, "t.") + " FROM " +
		                              sql_quote_identifier(table) + " t WHERE " + any + ")" +
		                              (locking ? " LOCK IN SHARE MODE" : ""),
		                          &n) != 0)
			return 1;
		*rows += n;
	}
	return 0;
}

// The changed rows whose columns the key refers to change, each named by its ID.
std::vector<std::string> changed_referred(const item_diff_table &rows, const item_diff &diff,
                                          const table_referring_key &key)
{
	std::vector<std::string> where;
	for (const item_diff_entry &e : diff.entries) {
		if (e.kind != ITEM_DIFF_CHANGED)
			continue;
		// Column names match in any letter case, as the server matches them.
		bool reached = std::any_of(e.columns.begin(), e.columns.end(), [&](int c) {
			return std::any_of(key.referred.begin(), key.referred.end(), [&](const std::string &referred) {
				return strcasecmp(referred.c_str(), item_column_name(c)) == 0;
			});
		});
		if (reached)
			where.push_back("t.`ID` = " + sql_quote_literal(*rows.rows[e.row][0]));
	}
	return where;
}

std::string rows_of(const item_refs_effect &e)
{
	return (e.rows == 1 ? std::string("1 row") : std::to_string(e.rows) + " rows") + " of " + e.table;
}

bool forbids(const std::string &rule)
{
	return rule == "RESTRICT" || rule == "NO ACTION";
}

std::string rule_text(const item_refs_effect &e)
{
	return std::string(e.on_delete ? "ON DELETE " : "ON UPDATE ") + e.rule;
}

std::string refusal_of(const item_refs_effect &e)
{
	std::string what = rows_of(e) + (e.rows == 1 ? " refers" : " refer") + " to rows the sync would " +
	                   (e.on_delete ? "remove" : "change in the columns referred to");
	if (forbids(e.rule))
		return what + ", and its key " + e.key + " forbids that (" + rule_text(e) + ")";
	return what + ", which its key " + e.key + " would change (" + rule_text(e) + "); " + ALLOW_SETTING +
	       " lets a sync change them";
}

} // namespace

int item_refs_judge(const std::string &table, const item_diff_table &rows, const item_diff &diff,
                    bool delete_missing, bool allow_changes, bool locking, item_refs_verdict *out)
{
	*out = item_refs_verdict{};
	std::vector<table_referring_key> keys;
	if (table_probe_referring_keys(table, &keys, &out->all_seen) != 0)
		return 1;
	std::vector<std::string> removed;
	if (delete_missing)
		removed = item_rows_removed_conditions(rows, diff, "t.");
	out->writes_reach = !removed.empty() || diff.changed > 0;
	for (const table_referring_key &key : keys) {
		for (bool on_delete : {true, false}) {
			item_refs_effect e{sql_quote_identifier(key.schema) + "." + sql_quote_identifier(key.table),
			                   sql_quote_identifier(key.name), on_delete ? key.delete_rule : key.update_rule,
			                   on_delete, key.columns};
			if (count_referring(table, key, on_delete ? removed : changed_referred(rows, diff, key), locking,
			                    &e.rows) != 0)
				return 1;
			if (e.rows == 0)
				continue;
			if (out->refusal.empty() && (forbids(e.rule) || !allow_changes))
				out->refusal = refusal_of(e);
			out->effects.push_back(e);
		}
	}
	return 0;
}

std::string item_refs_effect_text(const item_refs_effect &e, bool done)
{
	std::string what = e.rule == "CASCADE" ? (e.on_delete ? "deleted" : "given the new values")
	                   : e.rule == "SET NULL" ? "set to NULL in " + column_list(e.columns, "")
	                   : e.rule == "SET DEFAULT" ? "set to their defaults in " + column_list(e.columns, "")
	                                             : "left as they are";
	return rows_of(e) + (done ? " " : " would be ") + what + " by its key " + e.key + " (" + rule_text(e) + ")";
}

std::string item_refs_unseen_text(const std::string &table)
{
	return "the account holds no global right on tables, so it sees only the foreign keys of the tables it has "
	       "rights on: a key of another table that refers to " + sql_quote_identifier(table) +
	       " may change that table's rows unseen";
}
