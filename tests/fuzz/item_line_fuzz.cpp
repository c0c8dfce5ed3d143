// Fuzzes the item line splitter, the script extraction and both forms of the
// statement: whatever the line, an item's INSERT must read back, literal by
// literal as the server reads it, to exactly the fields and scripts that were
// cut, the batched form must hold the same values, and a reported script cut
// must point at a brace of the line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../sql_literal_reader.h"
#include "item_batch.h"
#include "item_line.h"
#include "strlib.h"

namespace {

void check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "item_line_fuzz: %s\n", what);
		abort();
	}
}

bool has_brace(const std::string &s)
{
	return s.find_first_of("{}") != std::string::npos;
}

void check_item(const std::string &line, const item_line &item)
{
	int id = str_atoi(item.field[0].c_str());
	check(id >= ITEM_ID_MIN && id <= ITEM_ID_MAX, "an item's id is in range");
	std::string rejoined;
	for (const std::string &f : item.field) {
		check(f.find(',') == std::string::npos, "plain fields hold no comma");
		rejoined += f + ",";
	}
	check(line.compare(0, rejoined.size(), rejoined) == 0, "the fields are the line's first 17");
	check(!has_brace(item.use_script) && !has_brace(item.equip_script), "scripts hold no brace");
	if (item.cut_script) {
		check(item.cut_script == 1 || item.cut_script == 2, "a cut names one of the scripts");
		check(item.cut_at >= rejoined.size() && item.cut_at < line.size(), "a cut lies in the script part");
		check(line[item.cut_at] == '{' || line[item.cut_at] == '}', "a cut is at a brace");
		check(!item_cut_warning(item, 0).empty(), "a cut has a warning");
	}

	std::vector<std::string> expected(item.field, item.field + ITEM_PLAIN_FIELDS);
	expected.push_back("{" + item.use_script + "}");
	expected.push_back("{" + item.equip_script + "}");
	check(sql_row_values(item_insert_sql("item_db", item)) == expected,
	      "the INSERT reads back as the values cut");

	item_batch batch;
	item_batch_add(batch, item, 1);
	check(batch.rows == 1, "the batch holds the item");
	for (size_t c = 0; c < ITEM_COLUMNS; c++)
		check(item_batch_value(batch, 0, c) == expected[c], "the batched values are the INSERT's");
	size_t value_bytes = 0;
	for (const std::string &v : expected)
		value_bytes += v.size();
	check(item_batch_row_bytes(item) >= value_bytes, "a row's wire bytes bound its values");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The parser is handed what the line reader gives: text up to a NUL byte.
	std::string line(reinterpret_cast<const char *>(data), size);
	line = line.substr(0, line.find('\0'));
	item_line item;
	switch (item_parse_line(line, item)) {
	case ITEM_LINE_SKIP:
		break;
	case ITEM_LINE_MALFORMED:
		check(!item.reason.empty(), "a malformed line says why");
		break;
	case ITEM_LINE_ITEM:
		check_item(line, item);
		break;
	}
	return 0;
}
