// Sync mode: the item table changed in place to hold the files' items, for
// the tables replace mode refuses (triggers, foreign keys, a Galera cluster
// where RENAME is a schema change) and for live tables other clients read.
// Rows no item has are deleted (unless told not to), then rows that differ
// updated, then new ids inserted, through ordinary DML in one transaction on a
// transactional engine, so replicas and Galera nodes take it as any write;
// on other engines under LOCK TABLES for the whole sync. Afterwards the
// table holds, row for row, what replace mode would have made of the files.
#pragma once

#include <string>
#include <vector>

#include "item_diff.h"

// Why a sync of a table of kind (table_probe_kind), with unique_id whether
// `ID` has a unique index of its own, whose rows (read as rows) compare with
// items as diff, would change nothing, as the line of the run and of its plan
// says it; empty when it may run. A sync finds each item's row by its id, so
// each id must name one row and one item; and its UPDATEs, one row at a
// time, must find an order that meets no value of the unique keys another
// row still holds (item_diff_unique_order): *update_order, the changed
// items in that order.
std::string item_sync_refusal(const std::string &kind, bool unique_id, const item_diff_table &rows,
                              const std::vector<item_diff_item> &items, const item_diff &diff,
                              const std::vector<item_unique_key> &keys, bool delete_missing,
                              std::vector<size_t> *update_order);

// The unique keys a sync of table keeps to (item_diff_unique_keys). Returns
// 0, or 1 when the query failed.
int item_sync_unique_keys(const std::string &table, std::vector<item_unique_key> *keys);

// Syncs table with the items of the files at paths[0] (required) and
// paths[1] (optional), read as an import reads them; delete_missing says
// whether rows no item has are deleted, allow_referring whether the rows of
// other tables whose foreign keys refer to those rows may change through
// them (item_refs.h; else such a sync is refused before it writes). Prints
// the files' lines, then "items added: A, changed: C, removed: R, left as
// they were: S" and what the keys changed. Returns 0
// when the table holds every item, 1 after the lines that say what failed
// and what the table holds.
// REQUIRES: the connection is open and the server writable.
int item_sync_run(const char *const paths[2], const std::string &table, bool delete_missing, bool allow_referring);
