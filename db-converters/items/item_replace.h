// Replace mode: an import fills a new table made LIKE the item table, which
// one RENAME TABLE swaps in whole once every item is stored and counted, so
// readers see the old items or the new ones, never a half-filled table. The
// new and old tables carry the run's token in their names: no other run
// fills or drops them while this one lives, and a dead run's are dropped by
// the next.
#pragma once

#include <functional>
#include <string>

// This run's tables beside table (run_lock_token names them): the new one an
// import fills, and the name the old one has between the swap and its drop.
std::string item_replace_new_table(const std::string &table);
std::string item_replace_old_table(const std::string &table);

// Why table cannot be replaced (a name too long for the new table's beside
// it, triggers, foreign keys of its own, one of another table that refers to
// it) into *why, as the refusal says it; empty when it can. Returns 0, or 1 with the server's error in *why when it could
// not be asked.
int item_replace_refusal(const std::string &table, std::string *why);

// Stores every item into the table that `import` is given: 0 when every
// item was stored, 1 after the lines of a failure; *stored the items this
// run stored there either way.
using item_replace_import = std::function<int(const std::string &table, long long *stored)>;

// Tells what an interrupt at the present step would leave behind (null:
// nothing to add); the note lives until the process ends.
using item_replace_interrupt_note = void (*)(const char *note);

// The whole of replace mode: the run lock, the new table (after the
// leftovers of dead runs are dropped; a table with triggers or foreign keys,
// or one a foreign key of any database refers to, is refused as it is), the
// import into it, the count that proves it holds every item, the refusals
// and the table's definition checked again just before the swap, the swap
// and the drop of the old table (swapped back when a key nobody could see
// followed it), each step telling note what an interrupt there leaves.
// Returns 0 when table holds the new items, 1 after the lines that say what
// failed and what the tables hold.
int item_replace_run(const std::string &table, const item_replace_import &import,
                     item_replace_interrupt_note note);
