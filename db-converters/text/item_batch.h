// A batch of items for one bulk execution of a prepared INSERT: the values as
// the table stores them (no escaping: they travel as bound parameters), the
// line each item came from, and the bytes the batch will take on the wire.
// Pure code over strings; the connection layer sends what it holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "item_line.h"

// Wire bytes a row costs beyond its values: a null indicator and a length
// prefix (at most 9 bytes) for each parameter, rounded up.
#define ITEM_BATCH_ROW_OVERHEAD (ITEM_COLUMNS * 10)

struct item_batch {
	// As parsed: the plain fields' stored values, and the items for the
	// per-item replay of a failed batch.
	std::vector<item_line> items;
	std::vector<int> line_no;     // physical line of each item
	// The scripts' stored values, in braces: two a row, row-major.
	std::vector<std::string> scripts;
	size_t rows = 0;  // items in the batch (items and scripts keep their storage when cleared)
	size_t bytes = 0; // wire bytes of the rows, by item_batch_row_bytes
};

// The text "INSERT INTO `table` (`ID`,...,`EquipScript`) VALUES (?,...,?)",
// item_insert_sql's columns; a quoted number_column, when not empty, is a
// 20th column after EquipScript. With rows above 1, the row of markers that
// many times, separated by commas: the multi-row form with its values
// bound, for a server without bulk execution.
std::string item_batch_insert_sql(std::string_view table, std::string_view number_column = "", size_t rows = 1);

// The multi-row form of the rows lo to hi: "INSERT INTO `table` (`ID`,...)
// VALUES ('..',...),('..',...)", each value written by the one literal
// writer (sql_quote_literal) and in the column order of
// item_batch_insert_sql; with number_column, numbers[r] is row r's value
// of it. For servers without bulk execution.
std::string item_batch_multi_row_sql(std::string_view table, std::string_view number_column,
                                     const item_batch &batch, const std::vector<std::string> &numbers,
                                     size_t lo, size_t hi);

// The wire bytes one item's row takes in a bulk execution (an upper bound).
size_t item_batch_row_bytes(const item_line &item);

// Whether item still fits a statement of `limit` bytes with the batch's rows:
// their bytes times `factor` (2 where every byte may double as an escaped
// literal), and `row_extra` more bytes a row. An empty batch takes any item.
bool item_batch_fits(const item_batch &batch, const item_line &item, size_t factor, size_t row_extra, size_t limit);

// Appends item (read on line line_no) to the batch.
void item_batch_add(item_batch &batch, const item_line &item, int line_no);

// Empties the batch, keeping its storage for the next one.
void item_batch_clear(item_batch &batch);

// The value of column `column` of row `row`.
// REQUIRES: row < batch.rows and column < ITEM_COLUMNS.
const std::string &item_batch_value(const item_batch &batch, size_t row, size_t column);

// Numbers a table's AUTO_INCREMENT column would give, computed as the server
// computes them for rows it numbers itself (auto_increment_increment and
// auto_increment_offset as the session has them), so that a batch can send
// them as values and a bulk statement cannot leave gaps between its rows.
struct item_numbering {
	unsigned long long increment = 1;
	unsigned long long offset = 1;  // at most increment
	unsigned long long max = 0;     // the column's largest value
};

// The number the server gives the next row when the table's counter stands at counter.
unsigned long long item_numbering_first(const item_numbering &n, unsigned long long counter);

// The number the server gives the row after one numbered last.
unsigned long long item_numbering_next(const item_numbering &n, unsigned long long last);

// The largest value of an integer column type as information_schema.COLUMNS
// writes it ("int(11)", "bigint(20) unsigned"); 0 for any other type.
unsigned long long item_numbering_column_max(std::string_view column_type);

// A server message about one row ends in " at row N" (N counted from 1 in the
// statement). Returns N, or 0 when the message names no row.
size_t item_batch_message_row(std::string_view message);

// The message as a statement of that one row gives it: " at row N" becomes
// " at row 1"; a message naming no row is returned unchanged.
std::string item_batch_message_as_lone(std::string_view message);
