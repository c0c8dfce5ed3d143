// The comparison of items with rows. A value's stored form is derived only
// for the column types whose conversion is plain (integers written as whole
// numbers, text and bytes that fit); for the rest a row is the same only when
// it shows the very bytes sent. Erring that way costs at most an UPDATE that
// changes nothing, where the other way would leave a stale row in place.
#include "item_diff.h"

#include <map>
#include <strings.h>

#include "strlib.h"

namespace {

bool type_is(const table_column &col, const char *name)
{
	return strcasecmp(col.data_type.c_str(), name) == 0;
}

// The largest value of each integer type, signed and unsigned, as text.
struct integer_range {
	const char *type;
	const char *signed_max;
	const char *signed_least; // the magnitude of the least value, one beyond signed_max
	const char *unsigned_max;
};
const integer_range INTEGER_RANGES[] = {
	{"tinyint", "127", "128", "255"},
	{"smallint", "32767", "32768", "65535"},
	{"mediumint", "8388607", "8388608", "16777215"},
	{"int", "2147483647", "2147483648", "4294967295"},
	{"integer", "2147483647", "2147483648", "4294967295"},
	{"bigint", "9223372036854775807", "9223372036854775808", "18446744073709551615"},
};

const integer_range *integer_type(const table_column &col)
{
	for (const integer_range &r : INTEGER_RANGES) {
		if (type_is(col, r.type))
			return &r;
	}
	return nullptr;
}

// Compares two numbers written as digits without leading zeros.
bool digits_above(const std::string &a, const char *b)
{
	std::string_view bv(b);
	return a.size() != bv.size() ? a.size() > bv.size() : a > bv;
}

bool is_space(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

// A whole number as the server reads it into an integer column: blanks, a
// sign, digits and nothing after them; out of range (refused when strict,
// clipped otherwise) and ZEROFILL (shown padded) left to the server.
item_stored_form integer_form(const table_column &col, const integer_range &range, std::string_view sent)
{
	size_t i = 0;
	while (i < sent.size() && is_space(sent[i]))
		i++;
	bool negative = false;
	if (i < sent.size() && (sent[i] == '+' || sent[i] == '-'))
		negative = sent[i++] == '-';
	size_t digits = i;
	while (i < sent.size() && sent[i] >= '0' && sent[i] <= '9')
		i++;
	bool is_unsigned = col.type.find("unsigned") != std::string::npos;
	if (i == digits || i != sent.size() || col.type.find("zerofill") != std::string::npos)
		return {};
	while (digits + 1 < i && sent[digits] == '0')
		digits++;
	std::string number(sent.substr(digits, i - digits));
	if (number == "0")
		return {true, number};
	if (negative && is_unsigned)
		return {};
	const char *limit = negative ? range.signed_least : is_unsigned ? range.unsigned_max : range.signed_max;
	if (digits_above(number, limit))
		return {};
	return {true, negative ? "-" + number : number};
}

// Characters of text in a column of charset; -1 when the server would not
// take the bytes as they are (not UTF-8 in a UTF-8 column, not ASCII in a
// character set this comparison does not know).
long long text_chars(const std::string &charset, std::string_view text)
{
	if (charset.empty() || charset == "binary" || charset == "latin1")
		return (long long)text.size();
	bool utf8 = charset.compare(0, 4, "utf8") == 0;
	long long chars = 0;
	for (size_t i = 0; i < text.size(); chars++) {
		unsigned char c = (unsigned char)text[i];
		size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
		if (len != 1 && (!utf8 || len == 0 || i + len > text.size() || (len == 4 && charset != "utf8mb4")))
			return -1;
		for (size_t k = 1; k < len; k++) {
			if (((unsigned char)text[i + k] >> 6) != 2)
				return -1;
		}
		i += len;
	}
	// A shown form that str_shown leaves alone is well formed; overlong
	// and surrogate forms are the server's to judge.
	return utf8 && str_shown(text) != text ? -1 : chars;
}

// The longest value, in bytes, of the TEXT and BLOB types.
unsigned long long lob_bytes(const table_column &col)
{
	const std::string &t = col.data_type;
	if (strncasecmp(t.c_str(), "tiny", 4) == 0)
		return 255;
	if (strncasecmp(t.c_str(), "medium", 6) == 0)
		return 16777215;
	if (strncasecmp(t.c_str(), "long", 4) == 0)
		return 4294967295ULL;
	return 65535;
}

item_stored_form text_form(const table_column &col, std::string_view sent)
{
	bool lob = col.data_type.find("text") != std::string::npos || col.data_type.find("blob") != std::string::npos;
	if (lob)
		return sent.size() <= lob_bytes(col) ? item_stored_form{true, std::string(sent)} : item_stored_form{};
	long long chars = text_chars(col.charset, sent);
	if (chars < 0 || (unsigned long long)chars > col.chars)
		return {};
	std::string text(sent);
	if (type_is(col, "char")) {
		while (!text.empty() && text.back() == ' ')
			text.pop_back();
	} else if (type_is(col, "binary")) {
		text.append(col.chars - text.size(), '\0');
	}
	return {true, text};
}

bool is_text_type(const table_column &col)
{
	static const char *const types[] = {"char", "varchar", "binary", "varbinary", "tinytext", "text",
	                                    "mediumtext", "longtext", "tinyblob", "blob", "mediumblob", "longblob"};
	for (const char *t : types) {
		if (type_is(col, t))
			return true;
	}
	return false;
}

} // namespace

bool item_diff_type_known(const table_column &col)
{
	return integer_type(col) || is_text_type(col);
}

item_stored_form item_diff_stored_form(const table_column &col, std::string_view sent)
{
	if (const integer_range *range = integer_type(col))
		return integer_form(col, *range, sent);
	if (is_text_type(col))
		return text_form(col, sent);
	return {};
}

namespace {

// Whether the row's value is what sending sent into col stores: 1 yes, 0 no,
// -1 only the server can say.
int value_matches(const table_column &col, const std::string &sent, const std::optional<std::string> &shown)
{
	if (!shown)
		return 0;
	item_stored_form form = item_diff_stored_form(col, sent);
	if (form.known)
		return form.text == *shown ? 1 : 0;
	return sent == *shown ? 1 : -1;
}

item_diff_entry compare_row(const item_diff_table &table, const item_line &item, size_t row)
{
	item_diff_entry e;
	e.row = row;
	for (int c = 1; c < ITEM_COLUMNS; c++) {
		if (!table.present[c])
			continue;
		int m = value_matches(table.columns[c], item_column_value(item, c), table.rows[row][c]);
		if (m == 1)
			continue;
		e.columns.push_back(c);
		e.server_decides = e.server_decides || m < 0;
	}
	e.kind = e.columns.empty() ? ITEM_DIFF_SAME : ITEM_DIFF_CHANGED;
	return e;
}

} // namespace

item_diff item_diff_compare(const item_diff_table &table, const std::vector<item_diff_item> &items)
{
	std::map<std::string, size_t> row_of;
	for (size_t r = 0; r < table.rows.size(); r++) {
		if (table.rows[r][0])
			row_of.emplace(*table.rows[r][0], r);
	}
	item_diff d;
	std::map<std::string, size_t> item_of;
	std::vector<bool> matched(table.rows.size(), false);
	for (size_t i = 0; i < items.size(); i++) {
		const item_line &item = items[i].item;
		item_stored_form key = item_diff_stored_form(table.columns[0], item.field[0]);
		if (!key.known)
			key.text = item.field[0];
		item_diff_entry e;
		auto earlier = item_of.find(key.text);
		auto row = row_of.find(key.text);
		if (earlier != item_of.end()) {
			e.kind = ITEM_DIFF_REPEATED;
			e.row = earlier->second;
			d.repeated++;
		} else if (row != row_of.end()) {
			e = compare_row(table, item, row->second);
			matched[row->second] = true;
			(e.kind == ITEM_DIFF_SAME ? d.same : d.changed)++;
		} else if (!key.known) {
			e.kind = ITEM_DIFF_UNKNOWN_ID;
			d.unknown_ids++;
		} else {
			d.added++;
		}
		item_of.emplace(key.text, i);
		d.entries.push_back(e);
	}
	for (size_t r = 0; r < table.rows.size(); r++) {
		if (!matched[r])
			d.removed.push_back(r);
	}
	return d;
}

std::string item_diff_column_list(const std::vector<int> &columns)
{
	std::string list;
	for (int c : columns)
		list += (list.empty() ? "" : ", ") + sql_quote_identifier(item_column_name(c));
	return list;
}
