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
#include <memory>
#include <tuple>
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

// true for the integer types.
bool item_diff_type_integer(const table_column &col);

// The item table as the comparison sees it: for each item column whether the
// table has it and how it is declared, and its rows, each with the item
// columns' values in item column order (nullopt for NULL and for a column the
// table lacks). Column 0, ID, must be present: it is the key.
//
// rows may be the table's rows in part: those an item_diff_holder kept, in
// the order read. A row it found to hold its item already is not kept but
// noted (same_items); any other row it left out is one no item names, so a
// row the files do not have: it is counted, and the ranges of ids between
// the rows read that lie around such rows are noted, so that a sync can name
// them without holding them.
using item_diff_row = std::array<std::optional<std::string>, ITEM_COLUMNS>;
struct item_diff_id_range {
	std::optional<std::string> above, below; // exclusive bounds; nullopt: none on that side
};
struct item_diff_table {
	std::array<bool, ITEM_COLUMNS> present{};
	std::array<table_column, ITEM_COLUMNS> columns;
	std::vector<item_diff_row> rows;
	std::vector<size_t> same_items; // items whose row holds them, read and not kept
	long long unheld = 0;           // rows read, no item's, and not kept
	long long unheld_null_ids = 0;  // of them, those whose ID is NULL (read first, before any other)
	std::vector<item_diff_id_range> unheld_ranges; // between them, every other unheld row, and no other row
};

// Every row of the table as read, kept or not.
long long item_diff_rows_read(const item_diff_table &table);

// The row of a SAME entry whose row was not kept.
#define ITEM_DIFF_NO_ROW SIZE_MAX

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
	// UNKNOWN_ID in an integer ID column: a row (row) holds the id the
	// column would make of it, so an INSERT of it would be refused.
	bool id_in_table = false;
	std::vector<int> server_columns; // CHANGED: of columns, those; the others differ for certain
};

// Whether some of a CHANGED entry's columns may turn out the same once the
// server converts the values (its server_columns).
bool item_diff_server_decides(const item_diff_entry &e);

// Whether only the server can tell that the row of a CHANGED entry does not
// hold its item: every column that differs is one it judges.
bool item_diff_server_alone_decides(const item_diff_entry &e);

struct item_diff {
	std::vector<item_diff_entry> entries; // one per item, in file order
	std::vector<size_t> removed;          // rows of table.rows whose id no item has, in table order
	long long removed_rows = 0;           // every row whose id no item has: removed and those left out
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

// Whether one of indexes is on `ID` alone, so that an id names one row.
bool item_diff_unique_on_id(const std::vector<table_unique_index> &indexes);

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

// Rows of the table no item names that a holder keeps all the same, the
// first ones read, so that a plan can show their ids.
#define ITEM_DIFF_UNNAMED_HELD 10

// One row as read: each item column's bytes, nullopt for NULL or a column
// the table lacks. Valid only while the row is taken.
using item_diff_row_view = std::array<std::optional<std::string_view>, ITEM_COLUMNS>;

// Keeps, of a table's rows handed over one at a time in `ID` order
// (ORDER BY `ID`), only those item_diff_compare, item_diff_unique_order and
// item_diff_first_unique_clash need: each row whose ID is an item's id as
// the comparison finds it (one that holds its item already is only noted,
// unless another item takes one of its unique values), each row that
// holds a value of a unique key some item's values make, and the first
// ITEM_DIFF_UNNAMED_HELD others; the rest it counts into table. So what is held grows with the files, at most
// items.size() * (1 + keys.size()) + ITEM_DIFF_UNNAMED_HELD rows, never with
// the table. Where the ID column's shown text does not say its value
// exactly (a FLOAT, a DOUBLE), so that a range of ids could not name the
// rows left out, every row is kept.
// The items are sorted once by the id the column makes of them, and the
// rows, in the same order, are met by walking them (a merge); a row out of
// that order is still found, by a search.
struct item_diff_rules;
class item_diff_holder {
public:
	// REQUIRES: table's present and columns set, its rows empty; table,
	// items and keys outlive the holder.
	item_diff_holder(item_diff_table &table, const std::vector<item_diff_item> &items,
	                 const std::vector<item_unique_key> &keys);
	~item_diff_holder();
	void take(const item_diff_row_view &row);
	// Called once the last row was taken.
	void finish();

private:
	struct integer_id {
		bool negative = false;
		unsigned long long magnitude = 0;
	};
	size_t item_named(std::string_view id);
	bool holds_wanted_value(const item_diff_row_view &row);
	bool values_only_its_own(size_t item, const item_diff_row_view &row);
	void hold(const item_diff_row_view &row);
	void bound(const std::optional<std::string_view> &id);

	item_diff_table &table_;
	const std::vector<item_diff_item> &items_;
	const std::vector<item_unique_key> &keys_;
	std::unique_ptr<item_diff_rules> rules_;
	bool hold_all_ = false;
	bool integer_ids_ = false;
	// Each item's key (by its number for integer ids, else by its text),
	// sorted, the first of equal keys the first item; by_number_[i] says an
	// item's id is in another notation, so it meets no row as the same.
	std::vector<std::tuple<integer_id, std::string, size_t>> sorted_ids_;
	size_t cursor_ = 0;
	std::vector<std::pair<std::string, size_t>> text_ids_;
	std::vector<bool> by_number_;
	std::vector<std::vector<std::string>> wanted_; // for each key, the items' values of it, sorted
	std::string tuple_;                            // a row's value of a key, built in place
	long long unnamed_held_ = 0;
	std::optional<std::string> last_bound_; // the ID of the last row read that is not left out
	bool gap_ = false;                      // rows left out since it
	std::vector<bool> same_seen_;

	static bool parse_integer(std::string_view text, integer_id *out);
	static bool integer_less(const integer_id &a, const integer_id &b);
};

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
