// Reading the item table for a comparison: as a stream in `ID` order, each
// row kept only when the comparison needs it (item_diff_holder), so a table
// of a million rows costs what the files' items cost.
#include "item_rows.h"

#include <algorithm>
#include <unordered_map>

#include "connection.h"
#include "strlib.h"
#include "table_probe.h"

int item_rows_read(const std::string &table, const std::vector<item_diff_item> &items,
                   const std::vector<item_unique_key> &keys, item_diff_table *out, bool for_update)
{
	*out = item_diff_table{};
	std::vector<table_named_column> columns;
	if (table_probe_columns(table, &columns) != 0)
		return 1;
	for (const table_named_column &named : columns) {
		int c = item_column_index(named.name);
		if (c >= 0) {
			out->columns[c] = named.column;
			out->present[c] = true;
		}
	}
	std::string select;
	for (int c = 0; c < ITEM_COLUMNS; c++)
		select += (c ? ", " : "") + (out->present[c] ? sql_quote_identifier(item_column_name(c)) : std::string("NULL"));
	if (!out->present[0])
		return 0;
	item_diff_holder holder(*out, items, keys);
	item_diff_row_view view;
	bool short_row = false;
	int rc = connection_each_record("SELECT " + select + " FROM " + sql_quote_identifier(table) + " ORDER BY " +
	                                    sql_quote_identifier(item_column_name(0)) + (for_update ? " FOR UPDATE" : ""),
	                                [&](const char *const *values, const unsigned long *lengths, unsigned int fields) {
		if (fields < ITEM_COLUMNS) {
			short_row = true;
			return;
		}
		for (int c = 0; c < ITEM_COLUMNS; c++) {
			if (values[c])
				view[c].emplace(values[c], lengths[c]);
			else
				view[c].reset();
		}
		holder.take(view);
	});
	holder.finish();
	return rc != 0 || short_row ? 1 : 0;
}

namespace {

// An ID as a literal: an integer column's shown digits bare, so that the
// server compares them as integers (a quoted one it would compare as a
// double, which cannot tell large ids apart), any other quoted.
std::string id_literal(const table_column &col, const std::string &id)
{
	size_t first = !id.empty() && id[0] == '-' ? 1 : 0;
	bool digits = item_diff_type_integer(col) && id.size() > first;
	for (size_t i = first; digits && i < id.size(); i++)
		digits = id[i] >= '0' && id[i] <= '9';
	return digits ? id : sql_quote_literal(id);
}

} // namespace

std::vector<std::string> item_rows_removed_conditions(const item_diff_table &rows, const item_diff &diff,
                                                      const std::string &alias)
{
	const std::string id = alias + sql_quote_identifier(item_column_name(0));
	const table_column &col = rows.columns[0];
	std::vector<std::string> where;
	bool null_ids = rows.unheld_null_ids > 0;
	for (size_t r : diff.removed) {
		if (rows.rows[r][0])
			where.push_back(id + " = " + id_literal(col, *rows.rows[r][0]));
		else
			null_ids = true;
	}
	if (null_ids)
		where.push_back(id + " IS NULL");
	// The rows left out between two others are those the server orders
	// between them, as it ordered them when they were read under the lock.
	for (const item_diff_id_range &range : rows.unheld_ranges) {
		std::string above = range.above ? id + " > " + id_literal(col, *range.above) : "";
		std::string below = range.below ? id + " < " + id_literal(col, *range.below) : "";
		where.push_back(above.empty() && below.empty() ? id + " IS NOT NULL"
		                : above.empty() || below.empty() ? above + below
		                                                 : above + " AND " + below);
	}
	return where;
}

int item_rows_wide_refusal(const std::string &table, std::string *why)
{
	std::string column, charset;
	why->clear();
	if (table_probe_wide_column(table, &column, &charset) != 0)
		return 1;
	if (!column.empty())
		*why = str_shown(sql_quote_identifier(table)) + "." + str_shown(sql_quote_identifier(column)) + " is in " +
		       str_shown(charset) + ", where the item files' bytes would be stored as other characters; convert it "
		       "to utf8mb4 (or the files' character set) to import into it";
	return 0;
}

namespace {

// Rows one statement asks about: each is a few short literals.
const size_t SERVER_JUDGED_AT_ONCE = 500;

// The condition true for the row of entry e unless it holds every value
// the server judges as the server stores it.
std::string unlike_condition(const item_diff_table &now, const item_diff_entry &e, const item_line &item)
{
	std::string holds;
	for (int c : e.server_columns) {
		holds += (holds.empty() ? "" : " AND ") + sql_quote_identifier(item_column_name(c)) + " <=> " +
		         item_diff_server_form_sql(now.columns[c], item_column_value(item, c));
	}
	return "(`ID` = " + sql_quote_literal(*now.rows[e.row][0]) + " AND NOT (" + holds + "))";
}

// An entry only the server can settle, whose row has an id to be asked by.
bool asked_of_server(const item_diff_table &now, const item_diff_entry &e)
{
	return item_diff_server_alone_decides(e) && now.rows[e.row][0];
}

} // namespace

int item_rows_server_unlike(const std::string &table, const item_diff_table &now, const item_diff &diff,
                            const std::vector<item_diff_item> &items, std::vector<size_t> *unlike)
{
	unlike->clear();
	std::vector<size_t> asked;
	for (size_t i = 0; i < items.size(); i++) {
		if (asked_of_server(now, diff.entries[i]))
			asked.push_back(i);
	}
	for (size_t k = 0; k < asked.size(); k += SERVER_JUDGED_AT_ONCE) {
		std::string where;
		std::unordered_map<std::string, size_t> item_of;
		for (size_t j = k; j < asked.size() && j < k + SERVER_JUDGED_AT_ONCE; j++) {
			const item_diff_entry &e = diff.entries[asked[j]];
			where += (where.empty() ? "" : " OR ") + unlike_condition(now, e, items[asked[j]].item);
			item_of.emplace(*now.rows[e.row][0], asked[j]);
		}
		std::vector<connection_record> rows;
		if (connection_read_records("SELECT `ID` FROM " + sql_quote_identifier(table) + " WHERE " + where, rows) != 0)
			return 1;
		for (const connection_record &r : rows) {
			auto it = item_of.find(r.value[0]);
			if (it != item_of.end())
				unlike->push_back(it->second);
		}
	}
	std::sort(unlike->begin(), unlike->end());
	return 0;
}

int item_rows_settle(const std::string &table, const item_diff_table &now, const std::vector<item_diff_item> &items,
                     item_diff *diff)
{
	std::vector<size_t> unlike;
	if (item_rows_server_unlike(table, now, *diff, items, &unlike) != 0)
		return 1;
	for (size_t i = 0; i < items.size(); i++) {
		item_diff_entry &e = diff->entries[i];
		if (!asked_of_server(now, e) || std::binary_search(unlike.begin(), unlike.end(), i))
			continue;
		e.kind = ITEM_DIFF_SAME;
		e.columns.clear();
		e.server_columns.clear();
		diff->changed--;
		diff->same++;
	}
	return 0;
}
