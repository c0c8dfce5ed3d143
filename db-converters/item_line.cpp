// Item line splitting and the insert statement. The format comes from files
// edited by hand over many years, so the rules are kept byte-exact, including
// the quirks of empty scripts: a first script of exactly "," and a second of
// exactly "\r\n" are what an empty script yields, and count as empty.
#include "item_line.h"

#include "strlib.h"

namespace {

const char *const item_columns[ITEM_PLAIN_FIELDS + 2] = {
	"ID", "Name", "JName", "Type", "Price", "Sell", "Weight", "ATK", "DEF", "Range",
	"Slot", "Job", "Gender", "Loc", "wLV", "eLV", "View", "UseScript", "EquipScript",
};

bool is_brace(char c)
{
	return c == '{' || c == '}';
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
void find_brace_cut(std::string_view part, size_t first, item_line &item)
{
	static const char pattern[] = "{}{}";
	size_t matched[4] = {};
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
		return;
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
	find_brace_cut(part, first, item);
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

	std::string_view script_part;
	int commas = split_fields(line, item, script_part);
	int id = str_atoi(item.field[0].c_str());
	if (id < ITEM_ID_MIN || id > ITEM_ID_MAX)
		return ITEM_LINE_SKIP;
	if (commas < ITEM_PLAIN_FIELDS) {
		item.reason = "fewer than 17 fields before the scripts";
		return ITEM_LINE_MALFORMED;
	}
	if (!read_scripts(script_part, item))
		return ITEM_LINE_MALFORMED;
	if (item.cut_script)
		item.cut_at += (size_t)(script_part.data() - line.data());
	return ITEM_LINE_ITEM;
}

std::string item_cut_warning(const item_line &item, size_t line_offset)
{
	return std::string(item.cut_script == 1 ? "the first" : "the second") +
	       " script was stored cut at the brace in column " +
	       std::to_string(line_offset + item.cut_at + 1) + " (a script cannot hold braces)";
}

std::string item_insert_sql(std::string_view table, const item_line &item)
{
	std::string sql = "INSERT INTO " + sql_quote_identifier(table) + " (";
	for (int i = 0; i < ITEM_PLAIN_FIELDS + 2; i++) {
		if (i)
			sql += ',';
		sql += '`';
		sql += item_columns[i];
		sql += '`';
	}
	sql += ") VALUES (";
	for (int i = 0; i < ITEM_PLAIN_FIELDS; i++) {
		sql += '\'';
		sql += sql_escape(item.field[i]);
		sql += "',";
	}
	sql += "'{" + sql_escape(item.use_script) + "}','{" + sql_escape(item.equip_script) + "}')\n";
	return sql;
}
