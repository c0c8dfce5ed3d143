// Replace mode: an import fills a new table made LIKE the item table, which
// one RENAME TABLE swaps in whole once every item is stored, so readers see
// the old items or the new ones, never a half-filled table. Runs on one table
// are kept apart by the run lock, so the leftovers a run drops are never
// another run's tables.
#pragma once

#include <functional>
#include <string>

enum item_replace_status {
	ITEM_REPLACE_OK,
	ITEM_REPLACE_FAILED, // one line said why
};

// Replace mode's tables beside table: the new one an import fills, and the
// name the old one has between the swap and its drop.
std::string item_replace_new_table(const std::string &table);
std::string item_replace_old_table(const std::string &table);

// The new table, made LIKE table after any leftover of an earlier run is
// dropped; a table with triggers or foreign keys, or one a foreign key
// refers to, is refused as it is. Returns ITEM_REPLACE_OK, or
// ITEM_REPLACE_FAILED after one line.
item_replace_status item_replace_begin(const std::string &table);

// Swaps the filled table in with one RENAME TABLE. Returns ITEM_REPLACE_OK,
// or ITEM_REPLACE_FAILED after one line (the new table is then dropped and
// table is as it was). When the connection is lost under the RENAME, it is
// opened again once to find out which table is in place: ITEM_REPLACE_OK
// when the swap was done, else ITEM_REPLACE_FAILED, with one line that says
// which it was, or that it is unknown and what to look at.
item_replace_status item_replace_swap(const std::string &table);

// Drops the old table after the swap; a failure is said in one line and
// changes nothing else (the new items are in place).
void item_replace_drop_old(const std::string &table);

// Drops the new table, if it is there; false when the server could not be
// asked (the connection lost).
bool item_replace_abort(const std::string &table);

// Stores every item into the table that `import` is given; true when every
// item was stored (each failure having printed its line).
using item_replace_import = std::function<bool(const std::string &table)>;

// Tells what an interrupt at the present step would leave behind (null:
// nothing to add); the note lives until the process ends.
using item_replace_interrupt_note = void (*)(const char *note);

// The whole of replace mode: the run lock, the new table, the import into
// it, the swap and the drop of the old table, each step telling note what an
// interrupt there leaves. Returns 0 when table holds the new items, 1 after
// the lines that say what failed and what table holds.
int item_replace_run(const std::string &table, const item_replace_import &import,
                     item_replace_interrupt_note note);
