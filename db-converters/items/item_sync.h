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

// What a sync is judged by before its rows are read, read once by the plan
// and once by the run: the table, its keys, and the session the writes go
// through.
struct item_sync_facts {
	std::string kind;                  // as table_probe_kind names it
	bool transactional = false;        // false too when the engine's transactions are unknown
	bool transactions_known = false;
	bool unique_id = false;            // `ID` has a unique index of its own
	std::vector<item_unique_key> keys; // the unique keys the writes keep to (item_diff_unique_keys)
	bool strict_kept = false;          // the session holds STRICT_ALL_TABLES (item_store_session_for_batches)
};

// Reads the facts of table into *facts, readying the session as the sync's
// writes need it. Returns 0, or 1 when a query failed (connection_error says
// why).
int item_sync_read_facts(const std::string &table, item_sync_facts *facts);

// Why a sync of a table of these facts would change nothing, before any row
// is read, as the line of the run and of its plan says it; empty when it may
// go on.
std::string item_sync_table_refusal(const item_sync_facts &facts);

// Why a sync of a table of these facts, whose rows (read as rows) compare
// with items as diff, would change nothing, as the line of the run and of
// its plan says it; empty when it may run. It starts with
// item_sync_table_refusal. A sync finds each item's row by its id, so each
// id must name one row and one item; and its UPDATEs, one row at a time,
// must find an order that meets no value of the unique keys another row
// still holds (item_diff_unique_order): *update_order, the changed items in
// that order.
std::string item_sync_refusal(const item_sync_facts &facts, const item_diff_table &rows,
                              const std::vector<item_diff_item> &items, const item_diff &diff, bool delete_missing,
                              std::vector<size_t> *update_order);

// The rights a sync of a table of these facts may need, in the order a plan
// names them (*all), and of them those its writes of diff do need (*needed):
// SELECT to read the rows; INSERT, UPDATE and DELETE only when it adds,
// changes or (delete_missing) removes a row; LOCK TABLES on an engine
// without transactions, whose sync holds the table locked whole.
void item_sync_rights(const item_sync_facts &facts, const item_diff &diff, bool delete_missing,
                      std::vector<const char *> *all, std::vector<const char *> *needed);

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
