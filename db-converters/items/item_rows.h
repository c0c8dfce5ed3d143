// The item table read for a comparison with the files (item_diff): how each
// item column is declared, and every row's item columns as the server shows
// them. Shared by the plan and sync mode, so both compare the same way.
#pragma once

#include <string>
#include <vector>

#include "item_diff.h"

// Reads table's item columns into *out, and its rows in `ID` order, as a
// stream: of them only those a comparison with items under keys needs are
// kept (item_diff_holder), so the memory grows with the files, not with the
// table. for_update appends FOR UPDATE, so that inside a transaction the
// rows stay as read until it ends. Returns 0, or 1 when a query failed
// (connection_error says why).
// REQUIRES: the connection is open.
int item_rows_read(const std::string &table, const std::vector<item_diff_item> &items,
                   const std::vector<item_unique_key> &keys, item_diff_table *out, bool for_update = false);

// SQL conditions on `ID` (of the table aliased as alias, when not empty)
// that together name every row of rows (as item_rows_read read it) that
// diff says no item has, and no other row: a row kept by its ID, the rows
// left out by the range of IDs between the rows kept around them. A few
// hundred of them, or-ed, make one statement.
std::vector<std::string> item_rows_removed_conditions(const item_diff_table &rows, const item_diff &diff,
                                                      const std::string &alias = "");

// Why a run refuses table for its character sets, into *why (empty when it
// does not): a column of two or four bytes a character would read the item
// files' bytes as other characters ("Potion" as three CJK ones), so every
// run refuses such a table before it writes, and its plan says so. Returns
// 0, or 1 when the query failed (connection_error says why).
int item_rows_wide_refusal(const std::string &table, std::string *why);

// Of the changed entries of diff (items against table's rows as read in
// now) whose columns differ only where the server judges, those whose row
// the server says does not hold what it stores of the item's values: the
// items' indices into *unlike, in file order. Asks in statements of a few
// hundred rows. Returns 0, or 1 when a query failed (connection_error says why).
// REQUIRES: the connection is open; diff is item_diff_compare(now, items).
int item_rows_server_unlike(const std::string &table, const item_diff_table &now, const item_diff &diff,
                            const std::vector<item_diff_item> &items, std::vector<size_t> *unlike);

// Settles diff's changed entries that differ only where the server judges,
// by asking it (item_rows_server_unlike): those whose row holds what the
// server stores of the item become the same, so a plan counts, and a sync
// sends, only the changes there are. Returns 0, or 1 when a query failed.
// REQUIRES: as item_rows_server_unlike.
int item_rows_settle(const std::string &table, const item_diff_table &now, const std::vector<item_diff_item> &items,
                     item_diff *diff);
