// Storing items in the item table, seen from outside exactly as one INSERT
// per item: the same rows in file order, the same error line for the first
// item the server rejects (nothing after it stored), the same server
// warnings for the same items. Underneath, items travel in batches, and the
// server stores one while the caller reads the items of the next.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>

#include "item_line.h"

// Begins storing into table on the open connection, batch_rows items a
// statement (1: one INSERT per item through tmp_sql), no batch longer than
// statement_bytes on the wire (connection_packet_room). Settles how batches are
// sent (the table's engine, its AUTO_INCREMENT column, the server's bulk
// support). Cannot fail: what it cannot settle makes every item go alone,
// and the first INSERT then meets the fault with the server's own words.
void item_store_open(const std::string &table, int batch_rows, size_t statement_bytes);

// Whether batches into a table lock it (LOCK TABLES ... WRITE, so each item
// goes in an INSERT of its own without that right): on an engine without
// transactions (transactional false), whose rows a failed statement keeps,
// and where the server numbers an AUTO_INCREMENT column the items do not
// fill (numbered). The store and the plan both decide by it.
bool item_store_batches_lock(bool transactional, bool numbered);

// Reads what item_store_batches_lock decides by for table and decides, as
// the store does: *locks (false too when batches could not number as the
// server would, so every item goes alone), and *known false when the
// engine's transactions are unknown (every item then goes alone). Returns 0,
// or 1 when a query failed.
int item_store_table_batches_lock(const std::string &table, bool *locks, bool *known);

// Readies the session for statements of many rows: every warning of one
// kept, and STRICT_TRANS_TABLES held to STRICT_ALL_TABLES, so that a bad
// value in any row is refused as in a statement of its own; *strict_kept
// says whether the server kept that mode. Returns 0, or 1 when the server
// refused.
int item_store_session_for_batches(bool *strict_kept);

// Starts a file: its path prefixes the warning lines, and its count of items
// stored with warnings starts at 0.
void item_store_begin_file(const char *path);

// Takes one item, read on line line_no of the current file; it may wait in
// the batch until item_store_flush. A full batch goes out, and this returns
// while the server stores it; what became of it is returned by a later call
// (this one, once the batch after it is full, or item_store_flush): 0, or 1
// when an item was not stored, after its line; every item before it is.
// REQUIRES: item_store_open was called.
int item_store_add(const item_line &item, int line_no);

// Sends the items held back, if any, and waits until every item taken is
// stored or has failed, its lines printed. Call before printing anything.
// Returns 0, or 1 as item_store_add does.
int item_store_flush(void);

// Items of the current file the server stored with warnings, so far.
int item_store_warned_items(void);

// Items stored so far in this run (those waiting in a batch not counted),
// for a progress display.
long long item_store_stored_items(void);

// After a failure that ends an import whose rows stay: says how many items
// are stored before it and where the last was read, unless a line about a
// lost connection said so already.
void item_store_print_stored(void);

// The same count, and the items sent in a statement whose answer has not
// been read (they may or may not be stored), for an interrupt hook to read.
const volatile sig_atomic_t *item_store_stored_count(void);
const volatile sig_atomic_t *item_store_unsettled_count(void);
