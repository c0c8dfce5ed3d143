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
