// Item database lines: one item per line, 17 comma-separated plain fields and
// then two brace-enclosed scripts. Pure functions over the line's bytes.
#pragma once

#include <string>
#include <string_view>

// Plain fields before the script part; the cut stops at the 17th comma, so
// only the scripts may contain commas.
#define ITEM_PLAIN_FIELDS 17
// Item ids that are imported; other lines are not items.
#define ITEM_ID_MIN 1
#define ITEM_ID_MAX 19999

// Longest id field quoted whole in a message; a longer one is cut there.
#define ITEM_ID_SHOWN_MAX 40

enum item_line_kind {
	ITEM_LINE_SKIP,      // comment, blank line or heading: ignored silently
	ITEM_LINE_ITEM,      // an item, fields filled
	// Looks like an item (starts with a number, or has an item's 17 commas)
	// but cannot be one: no id, an id out of range, or a line malformed
	// around an accepted id; reason says why.
	ITEM_LINE_MALFORMED,
};

struct item_line {
	std::string field[ITEM_PLAIN_FIELDS]; // ID to View, as written
	std::string use_script;               // script texts without their braces
	std::string equip_script;
	std::string reason;                   // why a line is malformed
	// An item whose script part holds more braces than its two pairs: the
	// extraction stopped script cut_script (1 or 2) at the brace at offset
	// cut_at of the line. cut_script is 0 when both scripts are whole.
	int cut_script = 0;
	size_t cut_at = 0;
	// Text of the script part that is not stored although the braces are
	// where they belong: lost (LOST_BEFORE, LOST_BETWEEN, LOST_AFTER) names
	// where, lost_text what; LOST_UNCLOSED is a second script without its
	// closing brace, stored up to the end of the line. Set only when
	// cut_script is 0.
	enum { LOST_NONE, LOST_BEFORE, LOST_BETWEEN, LOST_AFTER, LOST_UNCLOSED } lost = LOST_NONE;
	std::string lost_text;
	// The first plain field (1 to 17; 0 for none) that is a number followed
	// by blanks: over the session's binary character set a numeric column
	// takes the blanks for text and refuses the value (or, not strict, cuts
	// them with a warning), where a text column keeps them.
	int blank_number_field = 0;
	// The id field is more than blanks around digits ("12.6", "1e2", "12x"):
	// the range check read its leading number, but the table's ID column
	// may make another id of it.
	bool id_not_plain = false;
	// The id a numeric ID column makes of the field, in every notation the
	// server reads there: its number (a fraction and an exponent included,
	// any text after it dropped) rounded half away from zero, so "5e3" is
	// 5000 and "12.6" is 13. Ids compare by this, in --check, the plan and
	// an import's stop alike. ITEM_ID_MIN to ITEM_ID_MAX for an item.
	int id = 0;
};

// Parses one line as read (line end included).
item_line_kind item_parse_line(std::string_view line, item_line &item);

// The warning for an item with a cut script ("the first script was stored
// cut at the brace in column N ..."), without file and line. line_offset is
// where the parsed text starts in its physical line (a later piece of a long
// line), so the column is the line's own.
// REQUIRES: item.cut_script is 1 or 2.
std::string item_cut_warning(const item_line &item, size_t line_offset);

// The warning for an item whose script text is not stored as written
// ("text 'x' after the second script is not stored", ...), without file and
// line.
// REQUIRES: item.lost is not LOST_NONE.
std::string item_lost_warning(const item_line &item);

// The warning for an item with a number followed by blanks, without file
// and line.
// REQUIRES: item.blank_number_field is not 0.
std::string item_blank_number_warning(const item_line &item);

// The warning for an item whose id field is not a plain whole number,
// without file and line.
// REQUIRES: item.id_not_plain.
std::string item_id_warning(const item_line &item);

// The column an item fills that name is (0 to ITEM_COLUMNS - 1, in any
// letter case, as the server compares column names), or -1 for none.
int item_column_index(std::string_view name);

// true when name is one of the 19 columns an item fills.
bool item_is_column(std::string_view name);

// Columns of the item table an item fills, hence values of its row.
#define ITEM_COLUMNS (ITEM_PLAIN_FIELDS + 2)

// The name of column c (0 to ITEM_COLUMNS - 1), as the table has it.
const char *item_column_name(int c);

// The value the item's row stores in column c (0 to ITEM_COLUMNS - 1, in
// the order of item_insert_columns_sql): a plain field as read, or a script
// wrapped in braces.
std::string item_column_value(const item_line &item, int c);

// A script's stored value, in braces, written into out's own storage: a
// batch's strings keep their capacity from one batch to the next, so a row
// costs no allocation once they have grown.
void item_braced_script(std::string_view script, std::string &out);

// "INSERT INTO `table` (`ID`,...,`EquipScript`" with extra_column (a quoted
// identifier, when not empty) after EquipScript; every form of the INSERT
// starts so, and goes on with ") VALUES ".
std::string item_insert_columns_sql(std::string_view table, std::string_view extra_column = "");

// The INSERT statement storing item in the table named table, values escaped,
// scripts wrapped in braces, ending in a line feed.
std::string item_insert_sql(std::string_view table, const item_line &item);
