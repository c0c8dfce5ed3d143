// The item table read for a comparison with the files (item_diff): how each
// item column is declared, and every row's item columns as the server shows
// them. Shared by the plan and sync mode, so both compare the same way.
#pragma once

#include <string>

#include "item_diff.h"

// Reads table's item columns and rows into *out; for_update appends FOR
// UPDATE, so that inside a transaction the rows stay as read until it ends.
// Returns 0, or 1 when a query failed (connection_error says why).
// REQUIRES: the connection is open.
int item_rows_read(const std::string &table, item_diff_table *out, bool for_update = false);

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
