// Item line splitting and the insert statement. The format comes from files
// edited by hand over many years, so the rules are kept byte-exact, including
// the quirks of empty scripts: a first script of exactly "," and a second of
// exactly "\r\n" are what an empty script yields, and count as empty.
#include "item_line.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "strlib.h"

namespace {

const char *const item_columns[ITEM_COLUMNS] = {
	"ID", "Name", "JName", "Type", "Price", "Sell", "Weight", "ATK", "DEF", "Range",
	"Slot", "Job", "Gender", "Loc", "wLV", "eLV", "View", "UseScript", "EquipScript",
};

bool is_brace(char c)
{
	return c == '{' || c == '}';
}

// The blanks str_atoi skips before a number.
bool is_blank(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// Where str_atoi finds digits: blanks, an optional sign, then a digit.
bool starts_with_number(std::string_view text)
{
	size_t i = 0;
	while (i < text.size() && is_blank(text[i]))
		i++;
	if (i < text.size() && (text[i] == '-' || text[i] == '+'))
		i++;
	return i < text.size() && is_digit(text[i]);
}

// Digits with nothing but blanks around them: the one form every numeric
// column reads as the same number the range check read.
bool is_plain_number(std::string_view text)
{
	size_t i = 0;
	while (i < text.size() && is_blank(text[i]))
		i++;
	return i < text.size() && is_digit(text[i]) && str_is_plain_number(text);
}

// The id field quoted for a message: without the line end that the field of
// a line without commas carries, and cut when long.
std::string shown_id(std::string_view field)
{
	while (!field.empty() && (field.back() == '\n' || field.back() == '\r'))
		field.remove_suffix(1);
	if (field.size() <= ITEM_ID_SHOWN_MAX)
		return "'" + str_shown(field) + "'";
	return "'" + str_shown(field.substr(0, ITEM_ID_SHOWN_MAX)) + "...'";
}

// The number at the start of text as a numeric column reads it (blanks, a
// sign, digits with a fraction and an exponent); false when there is none.
bool numeric_value(std::string_view text, double *value)
{
	size_t i = 0;
	while (i < text.size() && is_blank(text[i]))
		i++;
	size_t start = i;
	if (i < text.size() && (text[i] == '-' || text[i] == '+'))
		i++;
	size_t digits = 0;
	for (; i < text.size() && is_digit(text[i]); i++)
		digits++;
	if (i < text.size() && text[i] == '.')
		for (i++; i < text.size() && is_digit(text[i]); i++)
			digits++;
	if (digits == 0)
		return false;
	if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
		size_t e = i + 1;
		if (e < text.size() && (text[e] == '-' || text[e] == '+'))
			e++;
		if (e < text.size() && is_digit(text[e])) {
			for (i = e; i < text.size() && is_digit(text[i]); i++)
				;
		}
	}
	*value = strtod(std::string(text.substr(start, i - start)).c_str(), nullptr);
	return true;
}

// An id in another notation ("1e-1", "19999.5") that the ID column rounds
// to a number outside the range, though its leading digits are inside.
bool rounds_out_of_range(std::string_view field, double *value)
{
	if (!numeric_value(field, value))
		return false;
	double rounded = std::round(*value); // halves away from zero, as the server rounds
	return rounded < ITEM_ID_MIN || rounded > ITEM_ID_MAX;
}

// Why a line that looks like an item has no id that can be imported.
std::string id_reason(const std::string &field)
{
	if (!starts_with_number(field))
		return "the id " + shown_id(field) + " is not a number";
	return "id " + shown_id(field) + " is not from " + std::to_string(ITEM_ID_MIN) + " to " +
	       std::to_string(ITEM_ID_MAX);
}

// Cuts the plain fields at the first commas. Returns how many commas were
// found (at most ITEM_PLAIN_FIELDS) and leaves the rest after the last in script_part.
int split_fields(std::string_view line, item_line &item, std::string_view &script_part)
{
	size_t start = 0;
	for (int i = 0; i < ITEM_PLAIN_FIELDS; i++) {
		size_t comma = line.find(',', start);
		if (comma == std::string_view::npos) {
			item.field[i] = line.substr(start);
			return i;
		}
		item.field[i] = line.substr(start, comma - start);
		start = comma + 1;
	}
	script_part = line.substr(start);
	return ITEM_PLAIN_FIELDS;
}

// The text of the script whose opening brace is at `open`: braces right after
// it are skipped, and the text runs to the next brace or the end of the line.
std::string_view script_text(std::string_view part, size_t open)
{
	size_t begin = open;
	while (begin < part.size() && is_brace(part[begin]))
		begin++;
	size_t end = begin;
	while (end < part.size() && !is_brace(part[end]))
		end++;
	return part.substr(begin, end - begin);
}

// A script part as meant has exactly the braces "{}{}" from its first
// opening brace on. The first brace that breaks that pattern shows which
// script the extraction stopped short, and where: at a brace inside it, or,
// when a closing brace comes too early, at the brace it took for its end.
// Returns how many braces of the pattern were matched, their offsets in matched.
size_t find_brace_cut(std::string_view part, size_t first, item_line &item, size_t matched[4])
{
	static const char pattern[] = "{}{}";
	size_t k = 0;
	for (size_t i = first; i < part.size(); i++) {
		if (!is_brace(part[i]))
			continue;
		if (k < 4 && part[i] == pattern[k]) {
			matched[k++] = i;
			continue;
		}
		item.cut_script = k <= 2 ? 1 : 2;
		item.cut_at = k == 1 || k == 3 ? i : matched[k - 1];
		return k;
	}
	return k;
}

// text without the blanks around it, and without a line end.
std::string_view trimmed(std::string_view text)
{
	while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
		text.remove_suffix(1);
	while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
		text.remove_prefix(1);
	return text;
}

// With every brace where it belongs, what else of the script part is not
// stored: text before the first script, between the two (other than their
// comma), after the second, or a second script that never closes.
void find_lost_text(std::string_view part, const size_t matched[4], size_t braces, item_line &item)
{
	if (braces == 3) {
		item.lost = item_line::LOST_UNCLOSED;
		return;
	}
	std::string_view before = trimmed(part.substr(0, matched[0]));
	std::string_view between = trimmed(part.substr(matched[1] + 1, matched[2] - matched[1] - 1));
	std::string_view after = trimmed(part.substr(matched[3] + 1));
	if (!before.empty()) {
		item.lost = item_line::LOST_BEFORE;
		item.lost_text = before;
	} else if (!between.empty() && between != ",") {
		item.lost = item_line::LOST_BETWEEN;
		item.lost_text = between;
	} else if (!after.empty()) {
		item.lost = item_line::LOST_AFTER;
		item.lost_text = after;
	}
}

bool read_scripts(std::string_view part, item_line &item)
{
	size_t first = part.find('{');
	size_t second = first == std::string_view::npos ? first : part.find('{', first + 1);
	if (second == std::string_view::npos) {
		item.reason = "fewer than two scripts";
		return false;
	}
	std::string_view use = script_text(part, first);
	std::string_view equip = script_text(part, second);
	if (use.empty() || equip.empty()) {
		item.reason = use.empty() ? "the first script has no text" : "the second script has no text";
		return false;
	}
	item.use_script = use == "," ? std::string_view() : use;
	item.equip_script = equip == "\r\n" ? std::string_view() : equip;
	size_t matched[4] = {};
	size_t braces = find_brace_cut(part, first, item, matched);
	if (!item.cut_script)
		find_lost_text(part, matched, braces, item);
	return true;
}

} // namespace

item_line_kind item_parse_line(std::string_view line, item_line &item)
{
	if (line.substr(0, 2) == "//")
		return ITEM_LINE_SKIP;
	for (std::string &f : item.field)
		f.clear();
	item.use_script.clear();
	item.equip_script.clear();
	item.reason.clear();
	item.cut_script = 0;
	item.cut_at = 0;
	item.lost = item_line::LOST_NONE;
	item.lost_text.clear();
	item.blank_number_field = 0;
	item.id_not_plain = false;
	item.id = 0;

	std::string_view script_part;
	int commas = split_fields(line, item, script_part);
	int id = str_atoi(item.field[0].c_str());
	if (id < ITEM_ID_MIN || id > ITEM_ID_MAX) {
		// Blank lines and headings stay silent; a line meant as an item does not.
		if (commas < ITEM_PLAIN_FIELDS && !starts_with_number(line))
			return ITEM_LINE_SKIP;
		item.reason = id_reason(item.field[0]);
		return ITEM_LINE_MALFORMED;
	}
	item.id_not_plain = !is_plain_number(item.field[0]);
	item.id = id;
	double value = id;
	if (item.id_not_plain && rounds_out_of_range(item.field[0], &value)) {
		char number[32];
		snprintf(number, sizeof number, "%g", value);
		item.reason = id_reason(item.field[0]) + ": as a number it is " + number;
		return ITEM_LINE_MALFORMED;
	}
	if (item.id_not_plain)
		item.id = (int)std::round(value);
	if (commas < ITEM_PLAIN_FIELDS) {
		item.reason = "fewer than 17 fields before the scripts";
		return ITEM_LINE_MALFORMED;
	}
	if (!read_scripts(script_part, item))
		return ITEM_LINE_MALFORMED;
	if (item.cut_script)
		item.cut_at += (size_t)(script_part.data() - line.data());
	for (int i = 0; i < ITEM_PLAIN_FIELDS && !item.blank_number_field; i++) {
		const std::string &f = item.field[i];
		// Every blank str_is_plain_number allows after the digits, not just
		// the visible ones: a numeric column refuses a VT or FF as it does a space.
		if (!f.empty() && is_blank(f.back()) && str_is_plain_number(f))
			item.blank_number_field = i + 1;
	}
	return ITEM_LINE_ITEM;
}

// Longest text of a line quoted whole in a warning; a longer one is cut there.
static const size_t ITEM_TEXT_SHOWN_MAX = 40;

static std::string shown_text(std::string_view text)
{
	if (text.size() <= ITEM_TEXT_SHOWN_MAX)
		return "'" + str_shown(text) + "'";
	return "'" + str_shown(text.substr(0, ITEM_TEXT_SHOWN_MAX)) + "...'";
}

std::string item_cut_warning(const item_line &item, size_t line_offset)
{
	assert(item.cut_script == 1 || item.cut_script == 2);
	std::string warning = std::string(item.cut_script == 1 ? "the first" : "the second") +
	                      " script was stored cut at the brace in column " +
	                      std::to_string(line_offset + item.cut_at + 1) + " (a script cannot hold braces)";
	// The second script is looked for after the first's opening brace, so a
	// cut first script takes the second's place with a piece of itself.
	if (item.cut_script == 1)
		warning += ", and the second script stored is " + shown_text("{" + item.equip_script + "}");
	return warning;
}

std::string item_lost_warning(const item_line &item)
{
	switch (item.lost) {
	case item_line::LOST_BEFORE:
		return "text " + shown_text(item.lost_text) + " before the first script is not stored";
	case item_line::LOST_BETWEEN:
		return "text " + shown_text(item.lost_text) + " between the two scripts is not stored";
	case item_line::LOST_AFTER:
		return "text " + shown_text(item.lost_text) + " after the second script is not stored";
	case item_line::LOST_UNCLOSED:
		break;
	case item_line::LOST_NONE:
		assert(false);
	}
	return "the second script has no closing brace: stored to the end of the line, as " +
	       shown_text("{" + item.equip_script + "}");
}

std::string item_blank_number_warning(const item_line &item)
{
	assert(item.blank_number_field >= 1 && item.blank_number_field <= ITEM_PLAIN_FIELDS);
	int i = item.blank_number_field - 1;
	return std::string(item_columns[i]) + " " + shown_text(item.field[i]) +
	       " is a number followed by blanks: a numeric column refuses it (a server that is not strict cuts "
	       "the blanks with a warning), a text column keeps them";
}

std::string item_id_warning(const item_line &item)
{
	assert(item.id_not_plain);
	return "id " + shown_id(item.field[0]) + " is not a plain whole number; the ID column decides what it becomes";
}

const char *item_column_name(int column)
{
	return item_columns[column];
}

int item_column_index(std::string_view name)
{
	for (int c = 0; c < ITEM_COLUMNS; c++) {
		const char *column = item_columns[c];
		if (name.size() == strlen(column) && strncasecmp(name.data(), column, name.size()) == 0)
			return c;
	}
	return -1;
}

bool item_is_column(std::string_view name)
{
	return item_column_index(name) >= 0;
}

void item_braced_script(std::string_view script, std::string &out)
{
	out.assign(1, '{');
	out += script;
	out += '}';
}

std::string item_column_value(const item_line &item, int c)
{
	if (c < ITEM_PLAIN_FIELDS)
		return item.field[c];
	std::string braced;
	item_braced_script(c == ITEM_PLAIN_FIELDS ? item.use_script : item.equip_script, braced);
	return braced;
}

std::string item_insert_columns_sql(std::string_view table, std::string_view extra_column)
{
	std::string sql = "INSERT INTO " + sql_quote_identifier(table) + " (";
	for (int i = 0; i < ITEM_COLUMNS; i++) {
		if (i)
			sql += ',';
		sql += sql_quote_identifier(item_columns[i]);
	}
	if (!extra_column.empty())
		sql.append(",").append(extra_column);
	return sql;
}

std::string item_insert_sql(std::string_view table, const item_line &item)
{
	std::string sql = item_insert_columns_sql(table) + ") VALUES (";
	for (int i = 0; i < ITEM_COLUMNS; i++) {
		if (i)
			sql += ',';
		sql += sql_quote_literal(item_column_value(item, i));
	}
	return sql + ")\n";
}
