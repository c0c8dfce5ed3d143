// Reading the item table for a comparison. Every row is read at once: ids
// run from 1 to 19999, so a table the files describe holds at most that many
// rows, and a larger one is a table the operator should hear about anyway.
#include "item_rows.h"

#include <algorithm>
#include <unordered_map>

#include "connection.h"
#include "strlib.h"
#include "table_probe.h"

int item_rows_read(const std::string &table, item_diff_table *out, bool for_update)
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
	std::vector<connection_record> rows;
	if (connection_read_records("SELECT " + select + " FROM " + sql_quote_identifier(table) +
	                           (for_update ? " FOR UPDATE" : ""), rows) != 0)
		return 1;
	out->rows.reserve(rows.size());
	for (connection_record &r : rows) {
		item_diff_row &row = out->rows.emplace_back();
		for (int c = 0; c < ITEM_COLUMNS; c++) {
			if (!r.null[c])
				row[c] = std::move(r.value[c]);
		}
	}
	return 0;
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

} // namespace

int item_rows_server_unlike(const std::string &table, const item_diff_table &now, const item_diff &diff,
                            const std::vector<item_diff_item> &items, std::vector<size_t> *unlike)
{
	unlike->clear();
	std::vector<size_t> asked;
	for (size_t i = 0; i < items.size(); i++) {
		const item_diff_entry &e = diff.entries[i];
		if (e.kind == ITEM_DIFF_CHANGED && !e.server_columns.empty() && e.server_columns.size() == e.columns.size() &&
		    now.rows[e.row][0])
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
		bool asked = e.kind == ITEM_DIFF_CHANGED && !e.server_columns.empty() &&
		             e.server_columns.size() == e.columns.size() && now.rows[e.row][0];
		if (!asked || std::binary_search(unlike.begin(), unlike.end(), i))
			continue;
		e.kind = ITEM_DIFF_SAME;
		e.columns.clear();
		e.server_columns.clear();
		e.server_decides = false;
		diff->changed--;
		diff->same++;
	}
	return 0;
}
