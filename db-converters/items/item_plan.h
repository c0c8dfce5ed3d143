// wareloader --plan: what a run would do, told before it writes. The files
// are read as an import reads them (every line --check prints), the session
// is read-only, and the plan compares the files' items with the table's rows
// (item_diff), says what each mode would do with them, and what of the
// table, the account's rights and the server's settings would change or stop
// the run.
#pragma once

#include <string>

// How a run brings the files' items into the table (item_db_mode).
enum item_mode {
	ITEM_MODE_INSERT,  // adds them; stops at the first id already there
	ITEM_MODE_REPLACE, // a new table swapped in whole
	ITEM_MODE_SYNC,    // the table changed in place to hold them
};

// The item modes' names as item_db_mode takes them, ending in a null.
extern const char *const item_mode_names[];

// The mode a setting names (in any letter case); insert for any other.
item_mode item_mode_named(const char *name);

// Prints the plan of a run in mode on table, sync_delete saying whether sync
// mode removes the rows the files do not have, sync_cascade whether it may
// change rows of other tables through their keys. Returns 0 when that run would
// store every item, 1 when it would not or the plan could not be made (one
// line says why); *changes says whether the run would add, change or remove
// a row (read only after 0).
// REQUIRES: the connection is open, its session read-only.
int item_plan_print(const char *const paths[2], const std::string &table, item_mode mode, bool sync_delete,
                    bool sync_cascade, bool *changes);
