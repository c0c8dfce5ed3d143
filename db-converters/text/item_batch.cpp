// Item batches. The row numbers inside server messages are the only place a
// row's position in its batch shows through; they are mapped back here so
// the messages read as the one-statement-per-item form prints them.
#include "item_batch.h"

#include <cassert>
#include <cctype>

#include "strlib.h"

namespace {

const char ROW_SUFFIX[] = " at row ";
// Digits of a row number: the server counts a statement's rows in 32 bits,
// and 9 digits hold every row a batch can have (BATCH_ROWS_MAX of item_store).
const size_t ROW_DIGITS_MAX = 9;

// Where the " at row N" ending starts, or npos; *row gets N.
size_t row_suffix(std::string_view message, size_t *row)
{
	size_t at = message.rfind(ROW_SUFFIX);
	if (at == std::string_view::npos)
		return at;
	std::string_view digits = message.substr(at + sizeof ROW_SUFFIX - 1);
	if (digits.empty() || digits.size() > ROW_DIGITS_MAX)
		return std::string_view::npos;
	size_t n = 0;
	for (char c : digits) {
		if (!isdigit((unsigned char)c))
			return std::string_view::npos;
		n = n * 10 + (size_t)(c - '0');
	}
	if (n == 0)
		return std::string_view::npos;
	*row = n;
	return at;
}

} // namespace

std::string item_batch_insert_sql(std::string_view table, std::string_view number_column, size_t rows)
{
	std::string sql = item_insert_columns_sql(table, number_column) + ") VALUES ";
	std::string row = "(";
	for (size_t i = 0; i < ITEM_COLUMNS + (number_column.empty() ? 0 : 1); i++)
		row += i ? ",?" : "?";
	row += ')';
	for (size_t r = 0; r < rows; r++) {
		if (r > 0)
			sql += ',';
		sql += row;
	}
	return sql;
}

std::string item_batch_multi_row_sql(std::string_view table, std::string_view number_column,
                                     const item_batch &batch, const std::vector<std::string> &numbers,
                                     size_t lo, size_t hi)
{
	std::string sql = item_insert_columns_sql(table, number_column) + ") VALUES ";
	for (size_t r = lo; r < hi; r++) {
		sql += r > lo ? ",(" : "(";
		for (size_t c = 0; c < ITEM_COLUMNS; c++) {
			if (c)
				sql += ',';
			sql += sql_quote_literal(item_batch_value(batch, r, c));
		}
		if (!number_column.empty())
			sql.append(",").append(sql_quote_literal(numbers[r]));
		sql += ')';
	}
	return sql;
}

bool item_batch_fits(const item_batch &batch, const item_line &item, size_t factor, size_t row_extra, size_t limit)
{
	return batch.rows == 0 ||
	       (batch.bytes + item_batch_row_bytes(item)) * factor + (batch.rows + 1) * row_extra <= limit;
}

size_t item_batch_row_bytes(const item_line &item)
{
	size_t n = ITEM_BATCH_ROW_OVERHEAD + 4; // the four braces around the scripts
	for (const std::string &f : item.field)
		n += f.size();
	return n + item.use_script.size() + item.equip_script.size();
}

void item_batch_add(item_batch &batch, const item_line &item, int line_no)
{
	size_t row = batch.rows++;
	if (batch.items.size() < batch.rows) {
		batch.items.resize(batch.rows);
		batch.line_no.resize(batch.rows);
		batch.scripts.resize(batch.rows * 2);
	}
	batch.items[row] = item;
	batch.line_no[row] = line_no;
	item_braced_script(item.use_script, batch.scripts[row * 2]);
	item_braced_script(item.equip_script, batch.scripts[row * 2 + 1]);
	batch.bytes += item_batch_row_bytes(item);
}

void item_batch_clear(item_batch &batch)
{
	batch.rows = 0;
	batch.bytes = 0;
}

const std::string &item_batch_value(const item_batch &batch, size_t row, size_t column)
{
	assert(row < batch.rows && column < ITEM_COLUMNS);
	if (column < ITEM_PLAIN_FIELDS)
		return batch.items[row].field[column];
	return batch.scripts[row * 2 + column - ITEM_PLAIN_FIELDS];
}

unsigned long long item_numbering_first(const item_numbering &n, unsigned long long counter)
{
	return counter == 0 ? n.offset : item_numbering_next(n, counter - 1);
}

unsigned long long item_numbering_next(const item_numbering &n, unsigned long long last)
{
	if (n.increment == 1)
		return last + 1;
	// The next multiple of the increment past last, moved by the offset.
	return (last + n.increment - n.offset) / n.increment * n.increment + n.offset;
}

unsigned long long item_numbering_column_max(std::string_view column_type)
{
	static const struct {
		const char *type;
		unsigned long long max_signed;
	} types[] = {
		{"tinyint", 0x7fULL}, {"smallint", 0x7fffULL}, {"mediumint", 0x7fffffULL},
		{"int", 0x7fffffffULL}, {"bigint", 0x7fffffffffffffffULL},
	};
	size_t word = column_type.find_first_of("( ");
	std::string_view name = column_type.substr(0, word);
	bool is_unsigned = column_type.find(" unsigned") != std::string_view::npos;
	for (const auto &t : types) {
		if (name == t.type)
			return is_unsigned ? t.max_signed * 2 + 1 : t.max_signed;
	}
	return 0;
}

size_t item_batch_message_row(std::string_view message)
{
	size_t row = 0;
	return row_suffix(message, &row) == std::string_view::npos ? 0 : row;
}

std::string item_batch_message_as_lone(std::string_view message)
{
	size_t row = 0;
	size_t at = row_suffix(message, &row);
	if (at == std::string_view::npos)
		return std::string(message);
	return std::string(message.substr(0, at)) + ROW_SUFFIX + "1";
}
