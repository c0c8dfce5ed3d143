// The comparison of items with rows: the stored form of a value by its
// column's type, at each boundary that type has, and the kinds a comparison
// gives (new, the same, changed, repeated, an id only the server can read,
// rows no item has).
#include "item_diff.h"

#include <gtest/gtest.h>

#include <iterator>

namespace {

// A nonzero chars also marks the column as text, so binary(4) counts as text even with an empty
// charset, while numeric and date columns leave chars at 0 and are not text.
table_column column(const std::string &type, const std::string &data_type, unsigned long long chars = 0,
                    const std::string &charset = "")
{
	table_column c;
	c.type = type;
	c.data_type = data_type;
	c.text = chars > 0;
	c.chars = chars;
	c.charset = charset;
	return c;
}

TEST(item_diff, StoredFormByColumnType)
{
	const table_column small_u = column("smallint(5) unsigned", "smallint");
	const table_column tiny = column("tinyint(4)", "tinyint");
	const table_column big_u = column("bigint(20) unsigned", "bigint");
	const table_column latin = column("varchar(3)", "varchar", 3, "latin1");
	const table_column utf8 = column("varchar(3)", "varchar", 3, "utf8mb4");
	const table_column utf8mb3 = column("varchar(3)", "varchar", 3, "utf8mb3");
	const struct {
		table_column col;
		std::string sent;
		bool known;
		std::string shown;
	} cases[] = {
		{small_u, "10", true, "10"},
		{small_u, "007", true, "7"},
		{small_u, " 12", true, "12"},
		{small_u, "-0", true, "0"},
		{small_u, "+5", true, "5"},
		{small_u, "65535", true, "65535"},
		{small_u, "65536", false, ""},
		{small_u, "-1", false, ""},
		{small_u, "10 ", false, ""},
		{small_u, "1e2", false, ""},
		{small_u, "12.6", false, ""},
		{small_u, "", false, ""},
		{tiny, "127", true, "127"},
		{tiny, "128", false, ""},
		{tiny, "-128", true, "-128"},
		{tiny, "-129", false, ""},
		{big_u, "18446744073709551615", true, "18446744073709551615"},
		{big_u, "18446744073709551616", false, ""},
		// ZEROFILL shows the number padded to the type's width.
		{column("int(5) unsigned zerofill", "int"), "7", true, "00007"},
		{column("int(5) unsigned zerofill", "int"), "007", true, "00007"},
		{column("int(5) unsigned zerofill", "int"), "0", true, "00000"},
		{column("int(3) unsigned zerofill", "int"), "12345", true, "12345"},
		{column("int(5) unsigned zerofill", "int"), "-7", false, ""},
		{column("mediumint unsigned zerofill", "mediumint"), "30", true, "00000030"},
		{column("mediumint(9)", "mediumint"), "8388607", true, "8388607"},
		{column("mediumint(9)", "mediumint"), "8388608", false, ""},
		{column("mediumint(9)", "mediumint"), "-8388608", true, "-8388608"},
		{column("mediumint(9)", "mediumint"), "-8388609", false, ""},
		{column("mediumint(8) unsigned", "mediumint"), "16777215", true, "16777215"},
		{column("mediumint(8) unsigned", "mediumint"), "16777216", false, ""},
		{latin, "abc", true, "abc"},
		{latin, "ab\xe9", true, "ab\xe9"},
		{latin, "abcd", false, ""},
		{utf8, "\xc3\xa9\xc3\xa9x", true, "\xc3\xa9\xc3\xa9x"},
		{utf8, "\xc3\xa9\xc3\xa9xy", false, ""},
		{utf8, "a\xff", false, ""},
		{utf8, "\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
		{utf8mb3, "\xf0\x9f\x98\x80", false, ""},
		// Two bytes, one character: three fit in three.
		{utf8mb3, "\xc3\xa9\xc3\xa9x", true, "\xc3\xa9\xc3\xa9x"},
		{utf8mb3, "\xc3\xa9\xc3\xa9xy", false, ""},
		// Controls are characters like any other; malformed forms are not.
		{utf8, "a\tb", true, "a\tb"},
		{utf8, "a\xc2\x85", true, "a\xc2\x85"},
		{utf8, "\xc0\xaf", false, ""},
		{utf8, "\xed\xa0\x80", false, ""},
		{utf8, "\xf4\x90\x80\x80", false, ""},
		{column("text", "text", 65535, "utf8mb4"), "\tb\xc3\xa9", true, "\tb\xc3\xa9"},
		{column("text", "text", 65535, "utf8mb4"), "b\xe0\x80\xaf", false, ""},
		{column("char(5)", "char", 5, "latin1"), "ab  ", true, "ab"},
		{column("binary(4)", "binary", 4), "ab", true, std::string("ab\0\0", 4)},
		{column("text", "text", 65535, "latin1"), std::string(65535, 'x'), true, std::string(65535, 'x')},
		{column("text", "text", 65535, "latin1"), std::string(65536, 'x'), false, ""},
		{column("date", "date"), "2024-01-01", false, ""},
	};
	for (const auto &c : cases) {
		item_stored_form f = item_diff_stored_form(c.col, c.sent);
		EXPECT_EQ(f.known, c.known) << c.col.type << " '" << c.sent << "'";
		if (c.known) {
			EXPECT_EQ(f.text, c.shown) << c.col.type << " '" << c.sent << "'";
		}
	}
}

// Of the values with no known form, those a strict session refuses for
// certain: a plain number out of range, a text too long or not of the
// column's characters; a number written otherwise only the server judges.
TEST(item_diff, WhatAStrictSessionRefuses)
{
	const table_column small_u = column("smallint(5) unsigned", "smallint");
	const table_column utf8 = column("varchar(3)", "varchar", 3, "utf8mb4");
	const struct {
		table_column col;
		std::string sent;
		bool refused;
	} cases[] = {
		{small_u, "65536", true},
		{small_u, "-1", true},
		{small_u, "1e2", false},
		{small_u, "12.6", false},
		{utf8, "abcd", true},
		{utf8, "a\xff", true},
		{column("varchar(3)", "varchar", 3, "cp1251"), "\xe9", false},
		{column("tinytext", "tinytext", 255, "latin1"), std::string(256, 'x'), true},
		{column("date", "date"), "5", false},
	};
	for (const auto &c : cases) {
		item_stored_form f = item_diff_stored_form(c.col, c.sent);
		EXPECT_FALSE(f.known) << c.col.type << " '" << c.sent << "'";
		EXPECT_EQ(f.strict_refuses, c.refused) << c.col.type << " '" << c.sent << "'";
	}
}

item_diff_item make_item(const std::string &id, const std::string &name, int line_no)
{
	// Fields start as "0" so that the Price of each item equals the "0" most rows show, and a test
	// item differs only where its id or name does.
	item_diff_item it;
	for (std::string &f : it.item.field)
		f = "0";
	it.item.field[0] = id;
	it.item.field[1] = name;
	it.path = "db/item_db.txt";
	it.line_no = line_no;
	return it;
}

// A table of ID, Name and a DATE in Price's place, the other columns absent.
item_diff_table table_of(const std::vector<std::vector<std::optional<std::string>>> &rows)
{
	item_diff_table t;
	// Only these three columns take part; the "0" that items hold in the other fields is compared
	// with nothing.
	t.present[0] = t.present[1] = t.present[4] = true;
	t.columns[0] = column("smallint(5) unsigned", "smallint");
	t.columns[1] = column("varchar(24)", "varchar", 24, "latin1");
	t.columns[4] = column("date", "date");
	// Each row must list exactly three values, as r[0] to r[2] are read unchecked; the third lands
	// at index 4, not 2.
	for (const auto &r : rows) {
		item_diff_row row;
		row[0] = r[0];
		row[1] = r[1];
		row[4] = r[2];
		t.rows.push_back(row);
	}
	return t;
}

TEST(item_diff, KindsOfItemsAndRows)
{
	item_diff_table t = table_of({{"1", "Apple", "0"},
	                              {"2", "Pear", "0"},
	                              {"3", std::nullopt, "0"},
	                              {"4", "Fig", "0000-00-00"},
	                              {"9", "Gone", "0"},
	                              {"10", "Fig", "0000-00-00"}});
	std::vector<item_diff_item> items = {
		make_item("001", "Apple", 1), // the same: 001 is stored as 1
		make_item("2", "pear", 2),    // changed: bytes, not a collation, compare
		make_item("3", "", 3),        // changed: '' is not NULL
		make_item("4", "Fig", 4),     // a DATE shown otherwise than sent: the server decides
		make_item("10", "fig", 8),    // the DATE the server's, the Name certainly changed
		make_item("5", "New", 5),
		make_item("5", "Again", 6),
		make_item("6x", "Odd", 7),
	};
	item_diff d = item_diff_compare(t, items);
	const item_diff_kind kinds[] = {ITEM_DIFF_SAME,    ITEM_DIFF_CHANGED, ITEM_DIFF_CHANGED,   ITEM_DIFF_CHANGED,
	                                ITEM_DIFF_CHANGED, ITEM_DIFF_NEW,     ITEM_DIFF_REPEATED, ITEM_DIFF_UNKNOWN_ID};
	ASSERT_EQ(d.entries.size(), std::size(kinds));
	for (size_t i = 0; i < std::size(kinds); i++)
		EXPECT_EQ(d.entries[i].kind, kinds[i]) << i;
	EXPECT_EQ(d.entries[1].columns, std::vector<int>{1});
	EXPECT_FALSE(item_diff_server_decides(d.entries[1]));
	EXPECT_EQ(d.entries[3].columns, std::vector<int>{4});
	EXPECT_TRUE(item_diff_server_decides(d.entries[3]));
	EXPECT_TRUE(item_diff_server_alone_decides(d.entries[3]));
	EXPECT_EQ(d.entries[3].server_columns, std::vector<int>{4});
	EXPECT_EQ(d.entries[4].columns, (std::vector<int>{1, 4}));
	EXPECT_EQ(d.entries[4].server_columns, std::vector<int>{4});
	EXPECT_FALSE(item_diff_server_alone_decides(d.entries[4]));
	EXPECT_EQ(d.entries[6].row, 5u);
	EXPECT_EQ(d.removed, std::vector<size_t>{4});
	EXPECT_EQ(d.added, 1);
	EXPECT_EQ(d.same, 1);
	EXPECT_EQ(d.changed, 4);
	EXPECT_EQ(d.repeated, 1);
	EXPECT_EQ(d.unknown_ids, 1);
	EXPECT_EQ(item_diff_column_list({1, 4}), "`Name`, `Price`");
}

// Under a unique Name, UPDATEs go in an order no row refuses: a row whose
// new Name another changed row holds waits for it; an exchange, or a Name a
// row keeps, has no such order.
TEST(item_diff, UniqueKeysOrderTheUpdates)
{
	const std::vector<item_unique_key> keys = item_diff_unique_keys(
		{{"PRIMARY", {"ID"}}, {"Name", {"Name"}}, {"other", {"Name", "extra"}}});
	ASSERT_EQ(keys.size(), 1u);
	EXPECT_EQ(keys[0].columns, std::vector<int>{1});
	// A row is found by an index of `ID` alone, in any letter case; a key
	// with ID among others finds none.
	EXPECT_TRUE(item_diff_unique_on_id({{"Name", {"Name"}}, {"id", {"id"}}}));
	EXPECT_FALSE(item_diff_unique_on_id({{"pair", {"ID", "Name"}}, {"Name", {"Name"}}}));
	item_diff_table t;
	t.present[0] = t.present[1] = true;
	t.columns[0] = column("smallint(5) unsigned", "smallint");
	t.columns[1] = column("varchar(24)", "varchar", 24, "latin1");
	for (const auto &[id, name] : std::vector<std::pair<std::string, std::string>>{{"1", "a"}, {"2", "b"}, {"3", "c"}, {"9", "z"}}) {
		item_diff_row row;
		row[0] = id;
		row[1] = name;
		t.rows.push_back(row);
	}
	auto order = [&](std::vector<item_diff_item> items, bool delete_missing = true) {
		return item_diff_unique_order(t, items, item_diff_compare(t, items), keys, delete_missing);
	};
	// 1 takes b from 2, which moves to d first; 3 and 9 stay or go.
	item_unique_order chain = order({make_item("1", "b", 1), make_item("2", "d", 2), make_item("3", "c", 3)});
	EXPECT_EQ(chain.refusal, "");
	EXPECT_EQ(chain.updates, (std::vector<size_t>{1, 0}));
	// A new item takes z, which the removed row 9 frees first.
	EXPECT_EQ(order({make_item("1", "a", 1), make_item("2", "b", 2), make_item("3", "c", 3), make_item("4", "z", 4)})
	              .refusal, "");
	EXPECT_EQ(order({make_item("1", "b", 1), make_item("2", "a", 2), make_item("3", "c", 3), make_item("9", "z", 4)})
	              .refusal, "db/item_db.txt:1 and the rows it waits for exchange values of the unique key `Name`, which "
	                        "UPDATEs of one row at a time cannot do (replace mode can)");
	EXPECT_EQ(order({make_item("1", "c", 1), make_item("2", "b", 2), make_item("3", "c", 3)}).refusal,
	          "db/item_db.txt:1 takes the value of the unique key `Name` that the row of id 3 keeps");
	EXPECT_EQ(order({make_item("1", "x", 1), make_item("2", "x", 2)}).refusal,
	          "db/item_db.txt:2 and db/item_db.txt:1 hold the same value of the unique key `Name`");
	EXPECT_EQ(order({make_item("1", "z", 1), make_item("2", "b", 2), make_item("3", "c", 3)}, false).refusal,
	          "db/item_db.txt:1 takes the value of the unique key `Name` that the row of id 9 keeps");
	std::string key;
	EXPECT_EQ(item_diff_first_unique_clash(t, {make_item("5", "e", 1), make_item("6", "c", 2)}, keys, &key), 1u);
	EXPECT_EQ(key, "Name");
	EXPECT_EQ(item_diff_first_unique_clash(t, {make_item("5", "e", 1), make_item("6", "f", 2)}, keys, &key), 2u);
}

} // namespace

namespace {

// An id in another notation is the number the integer column makes of it:
// it repeats, and meets rows, by that number.
TEST(item_diff, IdsInOtherNotationsCompareByTheNumberTheColumnMakes)
{
	item_diff_table t = table_of({{"9000", "Row", "0"}});
	std::vector<item_diff_item> items;
	for (const char *id : {"5", "5e3", "5000", "9e3", "12.6", "13"}) {
		item_diff_item it;
		EXPECT_EQ(item_parse_line(std::string(id) + ",N,J,3,10,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n", it.item), ITEM_LINE_ITEM);
		it.path = "db/item_db.txt";
		it.line_no = (int)items.size() + 1;
		items.push_back(it);
	}
	item_diff d = item_diff_compare(t, items);
	const item_diff_kind kinds[] = {ITEM_DIFF_NEW, ITEM_DIFF_UNKNOWN_ID, ITEM_DIFF_REPEATED,
	                                ITEM_DIFF_UNKNOWN_ID, ITEM_DIFF_UNKNOWN_ID, ITEM_DIFF_REPEATED};
	ASSERT_EQ(d.entries.size(), std::size(kinds));
	for (size_t i = 0; i < std::size(kinds); i++)
		EXPECT_EQ(d.entries[i].kind, kinds[i]) << i;
	EXPECT_EQ(d.entries[2].row, 1u);
	EXPECT_FALSE(d.entries[1].id_in_table);
	EXPECT_TRUE(d.entries[3].id_in_table);
	EXPECT_EQ(d.entries[3].row, 0u);
	EXPECT_EQ(d.entries[5].row, 4u);
	// A plain id is still matched by its bytes where only the server knows
	// its form (ZEROFILL shows it padded).
	item_diff_table z = table_of({{"0012", "Row", "0"}});
	z.columns[0] = column("int(4) unsigned zerofill", "int");
	items.resize(1);
	items[0].item.field[0] = "0012";
	items[0].item.id_not_plain = false;
	EXPECT_EQ(item_diff_compare(z, items).entries[0].kind, ITEM_DIFF_CHANGED);
}

} // namespace

namespace {

// A table read as a stream keeps what the files need, not what the table
// holds: of 100,000 rows (12 without an id, read first as ORDER BY puts
// them, then ids from -500 on) it keeps those the items name, the row whose
// unique Name an item takes, and the first rows no item has, and counts the
// rest; the comparison, the UPDATE order and the clash then say of the rows
// kept what they say of the whole table.
TEST(item_diff, AHolderKeepsWhatTheFilesNeedWhateverTheTableHolds)
{
	item_diff_table whole, kept;
	whole.present[0] = whole.present[1] = true;
	whole.columns[0] = column("int(11)", "int");
	whole.columns[1] = column("varchar(24)", "varchar", 24, "latin1");
	kept.present = whole.present;
	kept.columns = whole.columns;
	const std::vector<item_unique_key> keys = item_diff_unique_keys({{"PRIMARY", {"ID"}}, {"Name", {"Name"}}});
	std::vector<item_diff_item> items = {make_item("5", "n5", 1), make_item("100", "n77777", 2),
	                                     make_item("99400", "x", 3), make_item("19999", "n19999", 4)};
	item_diff_item by_number;
	ASSERT_EQ(item_parse_line("5e3,N,J,3,10,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n", by_number.item), ITEM_LINE_ITEM);
	by_number.path = "db/item_db.txt";
	by_number.line_no = 5;
	items.push_back(by_number);
	item_diff_holder holder(kept, items, keys);
	const long long rows = 100000, without_id = 12;
	for (long long r = 0; r < rows; r++) {
		item_diff_row row;
		if (r >= without_id)
			row[0] = std::to_string(r - without_id - 500);
		row[1] = "n" + (row[0] ? *row[0] : "null" + std::to_string(r));
		whole.rows.push_back(row);
		item_diff_row_view view;
		for (int c = 0; c < ITEM_COLUMNS; c++) {
			if (row[c])
				view[c] = *row[c];
		}
		holder.take(view);
	}
	// 100, 99400, 5000 (which 5e3 makes), 77777 (its Name), the first ten; 5
	// and 19999 hold their items, and no other item takes their Names.
	EXPECT_EQ(kept.rows.size(), 4u + ITEM_DIFF_UNNAMED_HELD);
	EXPECT_EQ(kept.same_items, (std::vector<size_t>{0, 3}));
	EXPECT_LE(kept.rows.size(), items.size() * (1 + keys.size()) + ITEM_DIFF_UNNAMED_HELD);
	EXPECT_EQ(item_diff_rows_read(kept), rows);
	EXPECT_EQ(kept.unheld_null_ids, without_id - (long long)ITEM_DIFF_UNNAMED_HELD);
	holder.finish();
	// The rows left out lie below 5 (the ten kept first are NULLs), between
	// each two of 5, 100, 5000, 19999, 77777 and 99400, and above 99400.
	EXPECT_EQ(kept.unheld_ranges.size(), 7u);
	EXPECT_EQ(kept.unheld_ranges.front().above, std::nullopt);
	EXPECT_EQ(kept.unheld_ranges.front().below, std::optional<std::string>("5"));
	EXPECT_EQ(kept.unheld_ranges[3].above, std::optional<std::string>("5000"));
	EXPECT_EQ(kept.unheld_ranges.back().above, std::optional<std::string>("99400"));
	EXPECT_EQ(kept.unheld_ranges.back().below, std::nullopt);

	item_diff all = item_diff_compare(whole, items), part = item_diff_compare(kept, items);
	ASSERT_EQ(part.entries.size(), all.entries.size());
	for (size_t i = 0; i < items.size(); i++) {
		EXPECT_EQ(part.entries[i].kind, all.entries[i].kind) << i;
		EXPECT_EQ(part.entries[i].columns, all.entries[i].columns) << i;
		EXPECT_EQ(part.entries[i].id_in_table, all.entries[i].id_in_table) << i;
	}
	EXPECT_EQ(part.removed_rows, (long long)all.removed.size());
	EXPECT_EQ(part.removed_rows, all.removed_rows);
	for (bool delete_missing : {true, false}) {
		// The id in another notation is a sync's refusal, not the order's.
		std::vector<item_diff_item> plain(items.begin(), items.end() - 1);
		item_diff a = item_diff_compare(whole, plain), p = item_diff_compare(kept, plain);
		item_unique_order oa = item_diff_unique_order(whole, plain, a, keys, delete_missing);
		item_unique_order op = item_diff_unique_order(kept, plain, p, keys, delete_missing);
		EXPECT_EQ(op.refusal, oa.refusal) << delete_missing;
		EXPECT_EQ(op.updates, oa.updates) << delete_missing;
	}
	std::string ka, kp;
	EXPECT_EQ(item_diff_first_unique_clash(kept, items, keys, &kp), item_diff_first_unique_clash(whole, items, keys, &ka));
	EXPECT_EQ(kp, ka);

	// Without a unique key to keep to, a row that holds its item is only
	// noted: 5 and 19999 are not kept, and are still the same.
	item_diff_table bare;
	bare.present = whole.present;
	bare.columns = whole.columns;
	const std::vector<item_unique_key> no_keys;
	item_diff_holder plain(bare, items, no_keys);
	for (const item_diff_row &row : whole.rows) {
		item_diff_row_view view;
		for (int c = 0; c < ITEM_COLUMNS; c++) {
			if (row[c])
				view[c] = *row[c];
		}
		plain.take(view);
	}
	plain.finish();
	EXPECT_EQ(bare.rows.size(), 3u + ITEM_DIFF_UNNAMED_HELD);
	EXPECT_EQ(bare.same_items, (std::vector<size_t>{0, 3}));
	EXPECT_EQ(item_diff_rows_read(bare), rows);
	item_diff b = item_diff_compare(bare, items);
	for (size_t i = 0; i < items.size(); i++)
		EXPECT_EQ(b.entries[i].kind, all.entries[i].kind) << i;
	EXPECT_EQ(b.removed_rows, all.removed_rows);
}

} // namespace
