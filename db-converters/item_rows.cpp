// Reading the item table for a comparison. Every row is read at once: ids
// run from 1 to 19999, so a table the files describe holds at most that many
// rows, and a larger one is a table the operator should hear about anyway.
#include "item_rows.h"

#include "connection.h"
#include "strlib.h"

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
