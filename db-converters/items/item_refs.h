// What a sync's writes would do to rows of other tables: the foreign keys
// that refer to the item table (from any database the account can see), and
// how many of their rows refer to the rows a sync removes or changes in the
// columns they refer to. A sync changes nothing but the item table unless
// told it may: the run and its plan both take their verdict from here.
#pragma once

#include <string>
#include <vector>

#include "item_diff.h"

// One key's rows that a sync's deletes (or updates) reach.
struct item_refs_effect {
	std::string table;  // the referring table, as `db`.`name`
	std::string key;    // the key's name, as `name`
	std::string rule;   // "CASCADE", "SET NULL", "SET DEFAULT", "RESTRICT" or "NO ACTION"
	bool on_delete = true; // false: an update of the columns the key refers to
	std::vector<std::string> columns; // the referring columns
	unsigned long long rows = 0;      // rows of the table that refer to those the sync writes
};

struct item_refs_verdict {
	std::vector<item_refs_effect> effects; // keys whose rows a sync reaches, in key order
	bool all_seen = true; // false: the account may not see every key that refers to the table
	bool writes_reach = false; // the sync removes or changes a row, which a key the account cannot see may refer to
	std::string refusal;  // why the sync would change nothing; empty when it may go on
};

// Judges a sync of table whose rows were read as rows and compared as diff:
// the rows it removes (when delete_missing) and the changed ones in columns
// a key refers to. A key that would change another table's rows (CASCADE,
// SET NULL, SET DEFAULT) refuses the sync unless allow_changes; one that
// forbids the write (RESTRICT, NO ACTION) always does. locking counts with
// LOCK IN SHARE MODE, so inside the sync's transaction the rows counted stay
// as they are until it ends. Returns 0, or 1 when a query failed
// (connection_error says why).
// REQUIRES: the connection is open; rows as item_rows_read read them (the
// rows it left out are named by ranges of ids, item_rows_removed_conditions).
int item_refs_judge(const std::string &table, const item_diff_table &rows, const item_diff &diff,
                    bool delete_missing, bool allow_changes, bool locking, item_refs_verdict *out);

// What the key does to the table's rows, as "2 rows of `db`.`inv` deleted
// by its key `fk` (ON DELETE CASCADE)"; done false says "would be deleted".
std::string item_refs_effect_text(const item_refs_effect &e, bool done);

// The line said when the account may not see every key that refers to
// table, before a sync that removes or changes rows.
std::string item_refs_unseen_text(const std::string &table);
