// The comparison of items with rows. A value's stored form is derived only
// for the column types whose conversion is plain (integers written as whole
// numbers, text and bytes that fit); for the rest a row is the same only when
// it shows the very bytes sent. Erring that way costs at most an UPDATE that
// changes nothing, where the other way would leave a stale row in place.
#include "item_diff.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <unordered_map>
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
	size_t zerofill_width;    // digits a ZEROFILL column shows when its type names no width
};
const integer_range INTEGER_RANGES[] = {
	{"tinyint", "127", "128", "255", 3},
	{"smallint", "32767", "32768", "65535", 5},
	{"mediumint", "8388607", "8388608", "16777215", 8},
	{"int", "2147483647", "2147483648", "4294967295", 10},
	{"integer", "2147483647", "2147483648", "4294967295", 10},
	{"bigint", "9223372036854775807", "9223372036854775808", "18446744073709551615", 20},
};

// How a column stores what is sent, settled once per column: every item is
// compared with it, and a type's name is not looked up again for each.
struct column_rule {
	enum { OTHER, INTEGER, TEXT, LOB } kind = OTHER;
	const char *largest = nullptr; // INTEGER: the largest value
	const char *least = nullptr;   // INTEGER: the magnitude of the least, null when unsigned
	size_t zerofill_width = 0;                     // INTEGER: digits a ZEROFILL column pads to; 0 without
	enum { PLAIN, CHAR, BINARY } pad = PLAIN; // TEXT: what the column does to trailing bytes
	unsigned long long longest = 0;           // TEXT: characters; LOB: bytes
	enum { BYTES, UTF8MB4, UTF8MB3, ASCII } chars = BYTES; // TEXT, LOB: which bytes are characters
};
using column_rules = std::array<column_rule, ITEM_COLUMNS>;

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

auto chars_of(const std::string &cs)
{
	return cs.empty() || cs == "binary" || cs == "latin1" ? column_rule::BYTES
	       : cs == "utf8mb4"                               ? column_rule::UTF8MB4
	       : cs.compare(0, 4, "utf8") == 0                  ? column_rule::UTF8MB3
	                                                        : column_rule::ASCII;
}

// The display width a type names ("mediumint(10) unsigned"), or fallback.
size_t display_width(const std::string &type, size_t fallback)
{
	size_t open = type.find('(');
	if (open == std::string::npos)
		return fallback;
	size_t width = 0;
	for (size_t i = open + 1; i < type.size() && type[i] >= '0' && type[i] <= '9'; i++)
		width = width * 10 + (size_t)(type[i] - '0');
	return width > 0 ? width : fallback;
}

column_rule rule_of(const table_column &col)
{
	column_rule r;
	r.chars = chars_of(col.charset);
	for (const integer_range &range : INTEGER_RANGES) {
		if (!type_is(col, range.type))
			continue;
		bool is_unsigned = col.type.find("unsigned") != std::string::npos;
		r.kind = column_rule::INTEGER;
		r.largest = is_unsigned ? range.unsigned_max : range.signed_max;
		r.least = is_unsigned ? nullptr : range.signed_least;
		if (col.type.find("zerofill") != std::string::npos)
			r.zerofill_width = display_width(col.type, range.zerofill_width);
		return r;
	}
	for (const char *t : {"tinytext", "text", "mediumtext", "longtext", "tinyblob", "blob", "mediumblob", "longblob"}) {
		if (type_is(col, t)) {
			r.kind = column_rule::LOB;
			r.longest = lob_bytes(col);
			return r;
		}
	}
	for (const char *t : {"char", "varchar", "binary", "varbinary"}) {
		if (!type_is(col, t))
			continue;
		r.kind = column_rule::TEXT;
		r.pad = type_is(col, "char") ? column_rule::CHAR : type_is(col, "binary") ? column_rule::BINARY : column_rule::PLAIN;
		r.longest = col.chars;
		return r;
	}
	return r;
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
// sign, digits and nothing after them, shown padded with zeros to its width
// in a ZEROFILL column; out of range (refused when strict, clipped
// otherwise) left to the server.
item_stored_form integer_form(const column_rule &r, std::string_view sent)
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
	if (i == digits || i != sent.size())
		return {};
	while (digits + 1 < i && sent[digits] == '0')
		digits++;
	std::string number(sent.substr(digits, i - digits));
	// A plain number out of the type's range is refused, never clipped, when strict.
	if (number != "0" && negative && !r.least)
		return {false, "", true};
	if (number != "0" && digits_above(number, negative ? r.least : r.largest))
		return {false, "", true};
	if (number != "0" && negative)
		number.insert(0, "-");
	if (number.size() < r.zerofill_width)
		number.insert(0, r.zerofill_width - number.size(), '0');
	return {true, number};
}

// Bytes of the UTF-8 character text[i] starts, in its shortest form and at
// most U+10FFFF, surrogates refused; 0 when it is none of those.
size_t utf8_char_length(std::string_view text, size_t i)
{
	unsigned char c = (unsigned char)text[i];
	size_t len = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : (c >> 4) == 14 ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
	if (len == 0 || i + len > text.size())
		return 0;
	for (size_t k = 1; k < len; k++) {
		if (((unsigned char)text[i + k] >> 6) != 2)
			return 0;
	}
	unsigned char next = len > 1 ? (unsigned char)text[i + 1] : 0;
	if ((c == 0xe0 && next < 0xa0) || (c == 0xed && next >= 0xa0) || (c == 0xf0 && next < 0x90) ||
	    (c == 0xf4 && next >= 0x90))
		return 0;
	return len;
}

// Characters of text counted as the column counts them; -1 when the server
// would not take the bytes as they are (not UTF-8 in a UTF-8 column, not
// ASCII in a character set this comparison does not know).
long long text_chars(const column_rule &r, std::string_view text)
{
	if (r.chars == column_rule::BYTES)
		return (long long)text.size();
	bool utf8 = r.chars != column_rule::ASCII;
	long long chars = 0;
	for (size_t i = 0; i < text.size(); chars++) {
		size_t len = utf8 ? utf8_char_length(text, i) : (unsigned char)text[i] < 0x80 ? 1 : 0;
		if (len == 0 || (len == 4 && r.chars != column_rule::UTF8MB4))
			return -1;
		i += len;
	}
	return chars;
}

item_stored_form text_form(const column_rule &r, std::string_view sent)
{
	long long chars = text_chars(r, sent);
	// Bytes that are no characters of a character set this comparison knows
	// are refused when strict, as is a text too long; in another character
	// set only the server knows its characters.
	bool refused = (chars < 0 && r.chars != column_rule::ASCII) ||
	               (r.kind == column_rule::LOB ? sent.size() > r.longest
	                                           : chars >= 0 && (unsigned long long)chars > r.longest);
	if (r.kind == column_rule::LOB)
		return chars >= 0 && sent.size() <= r.longest ? item_stored_form{true, std::string(sent)}
		                                              : item_stored_form{false, "", refused};
	if (chars < 0 || (unsigned long long)chars > r.longest)
		return {false, "", refused};
	std::string text(sent);
	if (r.pad == column_rule::CHAR) {
		while (!text.empty() && text.back() == ' ')
			text.pop_back();
	} else if (r.pad == column_rule::BINARY) {
		text.append(r.longest - text.size(), '\0');
	}
	return {true, text};
}

item_stored_form form_by(const column_rule &r, std::string_view sent)
{
	switch (r.kind) {
	case column_rule::INTEGER:
		return integer_form(r, sent);
	case column_rule::TEXT:
	case column_rule::LOB:
		return text_form(r, sent);
	default:
		return {};
	}
}

} // namespace

bool item_diff_type_known(const table_column &col)
{
	return rule_of(col).kind != column_rule::OTHER;
}

bool item_diff_type_integer(const table_column &col)
{
	return rule_of(col).kind == column_rule::INTEGER;
}

item_stored_form item_diff_stored_form(const table_column &col, std::string_view sent)
{
	return form_by(rule_of(col), sent);
}

long long item_diff_unfit(const table_column &col, int c, const std::vector<item_diff_item> &items,
                          const item_diff_item **first, long long *refused, const item_diff_item **first_refused)
{
	const column_rule rule = rule_of(col);
	long long unfit = 0;
	*first = *first_refused = nullptr;
	*refused = 0;
	for (const item_diff_item &it : items) {
		item_stored_form form = form_by(rule, item_column_value(it.item, c));
		if (form.known)
			continue;
		unfit++;
		*first = *first ? *first : &it;
		if (form.strict_refuses) {
			(*refused)++;
			*first_refused = *first_refused ? *first_refused : &it;
		}
	}
	return unfit;
}

namespace {

// Whether the row's value is what sending sent into col stores: 1 yes, 0 no,
// -1 only the server can say.
template <typename Shown> int value_matches(const column_rule &rule, std::string_view sent, const Shown &shown)
{
	if (!shown)
		return 0;
	item_stored_form form = form_by(rule, sent);
	if (form.known)
		return form.text == *shown ? 1 : 0;
	return sent == *shown ? 1 : -1;
}

// The columns in which row differs from what an import stores of item.
template <typename Row>
item_diff_entry compare_values(const std::array<bool, ITEM_COLUMNS> &present, const column_rules &rules,
                               const item_line &item, const Row &row)
{
	item_diff_entry e;
	for (int c = 1; c < ITEM_COLUMNS; c++) {
		if (!present[c])
			continue;
		int m = c < ITEM_PLAIN_FIELDS ? value_matches(rules[c], item.field[c], row[c])
		                              : value_matches(rules[c], item_column_value(item, c), row[c]);
		if (m == 1)
			continue;
		e.columns.push_back(c);
		if (m < 0)
			e.server_columns.push_back(c);
	}
	e.kind = e.columns.empty() ? ITEM_DIFF_SAME : ITEM_DIFF_CHANGED;
	return e;
}

item_diff_entry compare_row(const item_diff_table &table, const column_rules &rules, const item_line &item, size_t row)
{
	item_diff_entry e = compare_values(table.present, rules, item, table.rows[row]);
	e.row = row;
	return e;
}

// The text an item's id is found by among the rows' IDs: its stored form
// where that is known. An id in another notation ("5e3") is the number the
// column makes of it (*by_number): it repeats an earlier item of that
// number, and an INSERT meets the row of that number; which row an UPDATE
// names is still the server's to say.
item_stored_form id_key(const column_rule &rule, const item_line &item, bool *by_number)
{
	item_stored_form key = form_by(rule, item.field[0]);
	*by_number = !key.known && rule.kind == column_rule::INTEGER && item.id_not_plain;
	if (!key.known)
		key.text = *by_number ? std::to_string(item.id) : item.field[0];
	return key;
}

} // namespace

item_diff item_diff_compare(const item_diff_table &table, const std::vector<item_diff_item> &items)
{
	std::unordered_map<std::string, size_t> row_of(table.rows.size());
	for (size_t r = 0; r < table.rows.size(); r++) {
		if (table.rows[r][0])
			row_of.emplace(*table.rows[r][0], r);
	}
	column_rules rules;
	for (int c = 0; c < ITEM_COLUMNS; c++)
		rules[c] = rule_of(table.columns[c]);
	item_diff d;
	std::unordered_map<std::string, size_t> item_of(items.size());
	std::vector<bool> matched(table.rows.size(), false);
	d.entries.reserve(items.size());
	std::vector<bool> same(items.size(), false);
	for (size_t i : table.same_items)
		same[i] = true;
	for (size_t i = 0; i < items.size(); i++) {
		const item_line &item = items[i].item;
		bool by_number = false;
		item_stored_form key = id_key(rules[0], item, &by_number);
		item_diff_entry e;
		auto earlier = item_of.find(key.text);
		auto row = row_of.find(key.text);
		if (earlier != item_of.end()) {
			e.kind = ITEM_DIFF_REPEATED;
			e.row = earlier->second;
			d.repeated++;
		} else if (by_number) {
			e.kind = ITEM_DIFF_UNKNOWN_ID;
			e.id_in_table = row != row_of.end();
			e.row = e.id_in_table ? row->second : 0;
			d.unknown_ids++;
		} else if (same[i]) {
			e.kind = ITEM_DIFF_SAME;
			e.row = ITEM_DIFF_NO_ROW;
			d.same++;
		} else if (row != row_of.end()) {
			e = compare_row(table, rules, item, row->second);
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
	d.removed_rows = (long long)d.removed.size() + table.unheld;
	return d;
}

std::string item_diff_server_form_sql(const table_column &col, std::string_view sent)
{
	const std::string value = sql_quote_literal(sent);
	const std::string &t = col.data_type;
	auto is = [&](const char *name) { return strcasecmp(t.c_str(), name) == 0; };
	size_t open = col.type.find('(');
	std::string args = open == std::string::npos ? "" : col.type.substr(open, col.type.find(')', open) - open + 1);
	if (is("decimal") || is("numeric"))
		return "CAST(" + value + " AS DECIMAL" + args + ")";
	if (is("float") || is("double") || is("real")) {
		std::string cast = "CAST(" + value + (is("float") ? " AS FLOAT)" : " AS DOUBLE)");
		// float(M,D) and double(M,D) store the value rounded to D decimals.
		size_t comma = args.find(',');
		return comma == std::string::npos ? cast
		                                  : "ROUND(" + cast + ", " + args.substr(comma + 1, args.size() - comma - 2) + ")";
	}
	if (is("date"))
		return "CAST(" + value + " AS DATE)";
	if (is("datetime") || is("timestamp"))
		return "CAST(" + value + " AS DATETIME" + args + ")";
	if (is("time"))
		return "CAST(" + value + " AS TIME" + args + ")";
	return value;
}

bool item_diff_server_decides(const item_diff_entry &e)
{
	return !e.server_columns.empty();
}

bool item_diff_server_alone_decides(const item_diff_entry &e)
{
	return e.kind == ITEM_DIFF_CHANGED && item_diff_server_decides(e) && e.server_columns.size() == e.columns.size();
}

std::string item_diff_column_list(const std::vector<int> &columns)
{
	std::string list;
	for (int c : columns)
		list += (list.empty() ? "" : ", ") + sql_quote_identifier(item_column_name(c));
	return list;
}

std::string item_diff_place(const item_diff_item &it)
{
	return str_place(it.path, it.line_no);
}

namespace {

bool on_id_alone(const table_unique_index &index)
{
	return index.columns.size() == 1 && item_column_index(index.columns[0]) == 0;
}

} // namespace

bool item_diff_unique_on_id(const std::vector<table_unique_index> &indexes)
{
	return std::any_of(indexes.begin(), indexes.end(), on_id_alone);
}

std::vector<item_unique_key> item_diff_unique_keys(const std::vector<table_unique_index> &indexes)
{
	std::vector<item_unique_key> keys;
	for (const table_unique_index &index : indexes) {
		if (on_id_alone(index))
			continue;
		item_unique_key k{index.name, {}};
		for (const std::string &column : index.columns) {
			int c = item_column_index(column);
			if (c < 0) {
				k.columns.clear();
				break;
			}
			k.columns.push_back(c);
		}
		if (!k.columns.empty())
			keys.push_back(k);
	}
	return keys;
}

namespace {

// A key's values in a row, as one text of length-prefixed parts; false when
// one is NULL (a unique index lets NULLs repeat).
template <typename Row> bool row_tuple(const item_unique_key &k, const Row &row, std::string *t)
{
	t->clear();
	for (int c : k.columns) {
		if (!row[c])
			return false;
		t->append(std::to_string(row[c]->size()));
		t->push_back(':');
		t->append(row[c]->data(), row[c]->size());
	}
	return true;
}

// The same of an item, as the columns store it; false when a form is unknown.
bool item_tuple(const item_unique_key &k, const column_rules &rules, const item_line &item, std::string *t)
{
	t->clear();
	for (int c : k.columns) {
		item_stored_form f = form_by(rules[c], item_column_value(item, c));
		if (!f.known)
			return false;
		*t += std::to_string(f.text.size()) + ":" + f.text;
	}
	return true;
}

column_rules rules_of(const item_diff_table &table)
{
	column_rules rules;
	for (int c = 0; c < ITEM_COLUMNS; c++)
		rules[c] = rule_of(table.columns[c]);
	return rules;
}

std::string row_named(const item_diff_table &table, size_t r)
{
	return "the row of id " + (table.rows[r][0] ? str_shown(*table.rows[r][0]) : std::string("NULL"));
}

} // namespace

namespace {

// Which changed items wait for which before their UPDATE, under the keys.
struct unique_waits {
	std::vector<std::vector<size_t>> unblocks; // for each item, the items that wait for it
	std::vector<int> waits;                    // for each item, how many it waits for
	std::vector<std::string> key;              // for each waiting item, the key it waits under
};

// The waits under one key, or why no order can keep to it (empty when one can).
std::string wait_under(const item_unique_key &key, const item_diff_table &table, const column_rules &rules,
                       const std::vector<item_diff_item> &items, const item_diff &diff,
                       const std::vector<bool> &goes, const std::vector<long> &item_of_row, unique_waits &w)
{
	const std::string named = "the unique key " + str_shown(sql_quote_identifier(key.name));
	std::unordered_map<std::string, size_t> held, taken;
	std::string t, other;
	for (size_t r = 0; r < table.rows.size(); r++) {
		if (!goes[r] && row_tuple(key, table.rows[r], &t))
			held.emplace(t, r);
	}
	for (size_t i = 0; i < items.size(); i++) {
		const item_diff_entry &e = diff.entries[i];
		if ((e.kind != ITEM_DIFF_CHANGED && e.kind != ITEM_DIFF_NEW) || !item_tuple(key, rules, items[i].item, &t))
			continue;
		if (auto first = taken.emplace(t, i); !first.second)
			return item_diff_place(items[i]) + " and " + item_diff_place(items[first.first->second]) +
			       " hold the same value of " + named;
		auto h = held.find(t);
		if (h == held.end() || (e.kind == ITEM_DIFF_CHANGED && h->second == e.row))
			continue;
		long j = item_of_row[h->second];
		if (j >= 0 && !item_tuple(key, rules, items[(size_t)j].item, &other))
			continue; // where that row goes only the server knows
		if (j < 0 || other == t)
			return item_diff_place(items[i]) + " takes the value of " + named + " that " +
			       row_named(table, h->second) + " keeps";
		// A new item goes in after every UPDATE, so only a changed one waits.
		if (e.kind == ITEM_DIFF_CHANGED) {
			w.unblocks[(size_t)j].push_back(i);
			w.waits[i]++;
			w.key[i] = named;
		}
	}
	return "";
}

} // namespace

item_unique_order item_diff_unique_order(const item_diff_table &table, const std::vector<item_diff_item> &items,
                                         const item_diff &diff, const std::vector<item_unique_key> &keys,
                                         bool delete_missing)
{
	item_unique_order o;
	const column_rules rules = rules_of(table);
	std::vector<long> item_of_row(table.rows.size(), -1);
	for (size_t i = 0; i < items.size(); i++) {
		if (diff.entries[i].kind == ITEM_DIFF_CHANGED)
			item_of_row[diff.entries[i].row] = (long)i;
	}
	std::vector<bool> goes(table.rows.size(), false);
	for (size_t r : delete_missing ? diff.removed : std::vector<size_t>{})
		goes[r] = true;
	unique_waits w{std::vector<std::vector<size_t>>(items.size()), std::vector<int>(items.size(), 0),
	               std::vector<std::string>(items.size())};
	for (const item_unique_key &key : keys) {
		o.refusal = wait_under(key, table, rules, items, diff, goes, item_of_row, w);
		if (!o.refusal.empty())
			return o;
	}
	// In file order where nothing waits; a row once the rows it waits for moved.
	std::deque<size_t> ready;
	size_t changed = 0;
	for (size_t i = 0; i < items.size(); i++) {
		if (diff.entries[i].kind != ITEM_DIFF_CHANGED)
			continue;
		changed++;
		if (w.waits[i] == 0)
			ready.push_back(i);
	}
	for (; !ready.empty(); ready.pop_front()) {
		o.updates.push_back(ready.front());
		for (size_t k : w.unblocks[ready.front()]) {
			if (--w.waits[k] == 0)
				ready.push_back(k);
		}
	}
	for (size_t i = 0; o.updates.size() < changed && i < items.size(); i++) {
		if (w.waits[i] == 0)
			continue;
		o.refusal = item_diff_place(items[i]) + " and the rows it waits for exchange values of " + w.key[i] +
		            ", which UPDATEs of one row at a time cannot do (replace mode can)";
		o.updates.clear();
		break;
	}
	return o;
}

size_t item_diff_first_unique_clash(const item_diff_table &table, const std::vector<item_diff_item> &items,
                                    const std::vector<item_unique_key> &keys, std::string *key)
{
	const column_rules rules = rules_of(table);
	std::vector<std::unordered_map<std::string, bool>> held(keys.size());
	std::string t;
	for (size_t k = 0; k < keys.size(); k++) {
		for (const item_diff_row &row : table.rows) {
			if (row_tuple(keys[k], row, &t))
				held[k].emplace(t, true);
		}
		// A row not kept holds its item's values.
		for (size_t i : table.same_items) {
			if (item_tuple(keys[k], rules, items[i].item, &t))
				held[k].emplace(t, true);
		}
	}
	for (size_t i = 0; i < items.size(); i++) {
		for (size_t k = 0; k < keys.size(); k++) {
			if (!item_tuple(keys[k], rules, items[i].item, &t))
				continue;
			if (!held[k].emplace(t, true).second) {
				*key = keys[k].name;
				return i;
			}
		}
	}
	return items.size();
}

struct item_diff_rules {
	column_rules rules;
};

long long item_diff_rows_read(const item_diff_table &table)
{
	return (long long)(table.rows.size() + table.same_items.size()) + table.unheld;
}

item_diff_holder::item_diff_holder(item_diff_table &table, const std::vector<item_diff_item> &items,
                                   const std::vector<item_unique_key> &keys)
	: table_(table), items_(items), keys_(keys), rules_(new item_diff_rules{rules_of(table)})
{
	const column_rules &rules = rules_->rules;
	// Only integer and text IDs are shown as the very value the server
	// compares, which a range of them must be to name the rows between.
	hold_all_ = rules[0].kind != column_rule::INTEGER && rules[0].kind != column_rule::TEXT;
	integer_ids_ = rules[0].kind == column_rule::INTEGER;
	by_number_.resize(items.size());
	same_seen_.resize(items.size());
	for (size_t i = 0; i < items.size(); i++) {
		bool by_number = false;
		std::string text = id_key(rules[0], items[i].item, &by_number).text;
		by_number_[i] = by_number;
		integer_id n;
		if (!integer_ids_)
			text_ids_.emplace_back(std::move(text), i);
		else if (parse_integer(text, &n)) // else no integer column shows it
			sorted_ids_.emplace_back(n, std::move(text), i);
	}
	std::sort(sorted_ids_.begin(), sorted_ids_.end(), [](const auto &a, const auto &b) {
		if (integer_less(std::get<0>(a), std::get<0>(b)) || integer_less(std::get<0>(b), std::get<0>(a)))
			return integer_less(std::get<0>(a), std::get<0>(b));
		return std::tie(std::get<1>(a), std::get<2>(a)) < std::tie(std::get<1>(b), std::get<2>(b));
	});
	std::sort(text_ids_.begin(), text_ids_.end());
	wanted_.resize(keys.size());
	for (size_t k = 0; k < keys.size(); k++) {
		for (const item_diff_item &it : items) {
			if (item_tuple(keys[k], rules, it.item, &tuple_))
				wanted_[k].push_back(tuple_);
		}
		std::sort(wanted_[k].begin(), wanted_[k].end());
	}
	table_.rows.reserve(items.size() + ITEM_DIFF_UNNAMED_HELD);
}

item_diff_holder::~item_diff_holder() = default;

bool item_diff_holder::parse_integer(std::string_view text, integer_id *out)
{
	out->negative = !text.empty() && text[0] == '-';
	size_t i = out->negative ? 1 : 0;
	if (i == text.size())
		return false;
	out->magnitude = 0;
	for (; i < text.size(); i++) {
		unsigned digit = (unsigned)(text[i] - '0');
		if (digit > 9 || out->magnitude > (~0ULL - digit) / 10)
			return false;
		out->magnitude = out->magnitude * 10 + digit;
	}
	out->negative = out->negative && out->magnitude != 0;
	return true;
}

bool item_diff_holder::integer_less(const integer_id &a, const integer_id &b)
{
	if (a.negative != b.negative)
		return a.negative;
	return a.negative ? a.magnitude > b.magnitude : a.magnitude < b.magnitude;
}

size_t item_diff_holder::item_named(std::string_view id)
{
	if (!integer_ids_) {
		auto it = std::lower_bound(text_ids_.begin(), text_ids_.end(), id,
		                           [](const auto &a, std::string_view b) { return a.first < b; });
		return it != text_ids_.end() && it->first == id ? it->second : SIZE_MAX;
	}
	integer_id n;
	if (!parse_integer(id, &n))
		return SIZE_MAX;
	// Rows come in the order the items were sorted in: the cursor walks on.
	// One that comes back behind it (the server's order is not the
	// column's) is looked for from the start.
	if (cursor_ > 0 && integer_less(n, std::get<0>(sorted_ids_[cursor_ - 1])))
		cursor_ = 0;
	while (cursor_ < sorted_ids_.size() && integer_less(std::get<0>(sorted_ids_[cursor_]), n))
		cursor_++;
	for (size_t k = cursor_; k < sorted_ids_.size() && !integer_less(n, std::get<0>(sorted_ids_[k])); k++) {
		if (std::get<1>(sorted_ids_[k]) == id)
			return std::get<2>(sorted_ids_[k]);
	}
	return SIZE_MAX;
}

bool item_diff_holder::holds_wanted_value(const item_diff_row_view &row)
{
	for (size_t k = 0; k < keys_.size(); k++) {
		if (!wanted_[k].empty() && row_tuple(keys_[k], row, &tuple_) &&
		    std::binary_search(wanted_[k].begin(), wanted_[k].end(), tuple_))
			return true;
	}
	return false;
}

bool item_diff_holder::values_only_its_own(size_t item, const item_diff_row_view &row)
{
	std::string own;
	for (size_t k = 0; k < keys_.size(); k++) {
		if (wanted_[k].empty() || !row_tuple(keys_[k], row, &tuple_))
			continue;
		auto [first, last] = std::equal_range(wanted_[k].begin(), wanted_[k].end(), tuple_);
		if (first == last)
			continue;
		if (last - first > 1 || !item_tuple(keys_[k], rules_->rules, items_[item].item, &own) || own != tuple_)
			return false;
	}
	return true;
}

void item_diff_holder::hold(const item_diff_row_view &row)
{
	item_diff_row &held = table_.rows.emplace_back();
	for (int c = 0; c < ITEM_COLUMNS; c++) {
		if (row[c])
			held[c].emplace(*row[c]);
	}
}

void item_diff_holder::bound(const std::optional<std::string_view> &id)
{
	if (!id)
		return;
	if (gap_)
		table_.unheld_ranges.push_back({last_bound_, std::string(*id)});
	gap_ = false;
	last_bound_.emplace(*id);
}

void item_diff_holder::take(const item_diff_row_view &row)
{
	size_t item = row[0] ? item_named(*row[0]) : SIZE_MAX;
	// A row that holds its item already, whose unique values no other item
	// takes, is only noted.
	if (item != SIZE_MAX && !hold_all_ && !by_number_[item] && !same_seen_[item] &&
	    compare_values(table_.present, rules_->rules, items_[item].item, row).kind == ITEM_DIFF_SAME &&
	    values_only_its_own(item, row)) {
		same_seen_[item] = true;
		table_.same_items.push_back(item);
		bound(row[0]);
		return;
	}
	bool keep = hold_all_ || item != SIZE_MAX || holds_wanted_value(row);
	if (!keep && unnamed_held_ < ITEM_DIFF_UNNAMED_HELD) {
		unnamed_held_++;
		keep = true;
	}
	if (keep) {
		hold(row);
		bound(row[0]);
		return;
	}
	table_.unheld++;
	if (!row[0])
		table_.unheld_null_ids++;
	else
		gap_ = true;
}

void item_diff_holder::finish()
{
	if (gap_)
		table_.unheld_ranges.push_back({last_bound_, std::nullopt});
	gap_ = false;
}
