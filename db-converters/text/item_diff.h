// The files' items against the item table's rows: which ids are new, which
// rows already hold what an import would store, which differ and in which
// columns, and which rows no item has. Pure code over the declared column
// types and the rows' text as the server shows it: the plan prints this, and
// sync mode applies it. Where the stored form of a value cannot be told from
// the column's type alone (a number not written plainly, a DATE, a value too
// long for its column), the value counts as changed and the server, which
// converts it, decides; it never counts as the same on a guess.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "item_line.h"
#include "table_column.h"

// What the table shows for a value an import sends: known is false when only
// the server can tell (then a row that shows exactly the bytes sent holds it,
// and any other may or may not).
struct item_stored_form {
	bool known = false;
	std::string text;
	bool strict_refuses = false; // not known: a strict session refuses it (too long, out of range)
};

// The text the server shows, over the binary character set, for sent once it
// is stored in a column declared as col: an integer without sign or leading
// zeros, a CHAR without its trailing blanks, a BINARY padded with NUL bytes,
// any other text as sent.
item_stored_form item_diff_stored_form(const table_column &col, std::string_view sent);

// true for the column types whose stored form item_diff_stored_form derives
// (integers and text): a value it cannot derive for them does not fit.
bool item_diff_type_known(const table_column &col);

// The item table as the comparison sees it: for each item column whether the
// table has it and how it is declared, and its rows, each with the item
// columns' values in item column order (nullopt for NULL and for a column the
// table lacks). Column 0, ID, must be present: it is the key.
using item_diff_row = std::array<std::optional<std::string>, ITEM_COLUMNS>;
struct item_diff_table {
	std::array<bool, ITEM_COLUMNS> present{};
	std::array<table_column, ITEM_COLUMNS> columns;
	std::vector<item_diff_row> rows;
};

// One item of the files and where it was read.
struct item_diff_item {
	item_line item;
	const char *path = nullptr;
	int line_no = 0;
};

// How many of the items' values for column c, declared as col, do not fit
// it as written (item_diff_stored_form knows no stored form for them), and
// the first such item (null when none); *refused of them a strict session
// refuses for certain, the first of those *first_refused.
long long item_diff_unfit(const table_column &col, int c, const std::vector<item_diff_item> &items,
                          const item_diff_item **first, long long *refused, const item_diff_item **first_refused);

enum item_diff_kind {
	ITEM_DIFF_NEW,        // no row has its id
	ITEM_DIFF_SAME,       // the row with its id holds what an import would store
	ITEM_DIFF_CHANGED,    // the row with its id holds something else in `columns`
	ITEM_DIFF_REPEATED,   // an earlier item has the same id
	ITEM_DIFF_UNKNOWN_ID, // which id the ID column makes of it only the server knows
};

struct item_diff_entry {
	item_diff_kind kind = ITEM_DIFF_NEW;
	size_t row = 0;           // SAME, CHANGED: the row with its id; REPEATED: the earlier item
	std::vector<int> columns; // CHANGED: the item columns that differ
	bool server_decides = false; // CHANGED: some of them may turn out the same once converted
	// UNKNOWN_ID in an integer ID column: a row (row) holds the id the
	// column would make of it, so an INSERT of it would be refused.
	bool id_in_table = false;
	std::vector<int> server_columns; // CHANGED: of columns, those; the others differ for certain
};

struct item_diff {
	std::vector<item_diff_entry> entries; // one per item, in file order
	std::vector<size_t> removed;          // rows whose id no item has, in table order
	long long added = 0, same = 0, changed = 0, repeated = 0, unknown_ids = 0;
};

// A unique index of the table by the item columns it holds, in index order.
struct item_unique_key {
	std::string name;
	std::vector<int> columns;
};

// The unique indexes of indexes that hold only item columns, other than the
// one on `ID` alone (a sync finds rows by it, and never changes it).
std::vector<item_unique_key> item_diff_unique_keys(const std::vector<table_unique_index> &indexes);

// A sync's UPDATEs in an order that meets no unique value another row still
// holds: a changed row whose new values another changed row holds waits
// until that row has moved off them. refusal says why no order can (empty
// when one can): rows that exchange values, which UPDATEs of one row at a
// time cannot do, or an item that takes a value a row keeps. Values are
// compared in the form the column stores them; one whose form only the
// server knows is left to the server.
struct item_unique_order {
	std::vector<size_t> updates; // the changed items' indices, in the order to send them
	std::string refusal;
};
// REQUIRES: as item_diff_compare; diff is item_diff_compare(table, items).
item_unique_order item_diff_unique_order(const item_diff_table &table, const std::vector<item_diff_item> &items,
                                         const item_diff &diff, const std::vector<item_unique_key> &keys,
                                         bool delete_missing);

// The first item, in file order, that an INSERT of every item in turn finds
// already held under a unique key (by a row of the table or an earlier
// item): its index, or items.size() when none; *key the index's name.
size_t item_diff_first_unique_clash(const item_diff_table &table, const std::vector<item_diff_item> &items,
                                    const std::vector<item_unique_key> &keys, std::string *key);

// Compares items (in file order) with the table's rows.
// REQUIRES: table.present[0]; no two rows show the same ID.
item_diff item_diff_compare(const item_diff_table &table, const std::vector<item_diff_item> &items);

// An SQL expression of what col stores of sent, as the server converts it,
// for the server to compare with the column (`Price` <=> it): a CAST to the
// column's type for the numbers and times CAST converts alike, the bytes
// themselves for the rest (the server's own comparison, which says the same
// only where the value is the same).
std::string item_diff_server_form_sql(const table_column &col, std::string_view sent);

// The names of columns, as "`Price`, `Name`".
std::string item_diff_column_list(const std::vector<int> &columns);

// Where an item was read, as "db/item_db.txt:12".
std::string item_diff_place(const item_diff_item &it);
