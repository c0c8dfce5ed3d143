// Replace mode's steps. The new table's name is fixed rather than made per
// run so that a run that died can be cleaned up by the next; the run lock is
// what keeps two live runs from sharing it.
#include "item_replace.h"

#include <cstdio>

#include "connection.h"
#include "run_lock.h"
#include "strlib.h"
#include "table_probe.h"

namespace {

// Suffixes of the tables of replace mode; long and plain so that dropping a
// leftover never touches a table an operator made.
const char REPLACE_NEW_SUFFIX[] = "__wareloader_new";
const char REPLACE_OLD_SUFFIX[] = "__wareloader_old";

// Why the table cannot be replaced exactly, or empty when it can; the
// query's own failure reads as its error text, with ok false.
std::string why_not_replaceable(const std::string &table, bool *ok)
{
	table_dependents d;
	*ok = table_probe_dependents(table, &d) == 0;
	if (!*ok)
		return connection_error();
	// A table made LIKE another has none of its triggers or foreign keys, and
	// the old table's would be dropped with it. A key of another table that
	// refers to this one follows the old table through the RENAME, and the
	// old table then cannot be dropped.
	if (d.triggers > 0)
		return "it has triggers, which a replaced table would lose";
	if (d.own_foreign_keys > 0)
		return "it has foreign keys, which a replaced table would lose";
	if (d.referring_foreign_keys > 0)
		return "a foreign key of another table refers to it, and would go on referring to the old table";
	return "";
}

// What an interrupt leaves at each step of replace mode, told on the
// interrupted line. The signal ends the process at once whatever the server
// is doing (a lock held by another client may keep a statement waiting for
// as long as lock_wait_timeout, a year by default), so the statement in
// flight is abandoned with the connection, and what it leaves is the next
// run's to drop.
struct replace_notes {
	std::string unchanged; // before the new table is made
	std::string left;      // the new table made, and filling
	std::string swapping;  // the RENAME sent
	std::string swapped;   // the new items in place, the old table being dropped
};

replace_notes make_replace_notes(const std::string &table)
{
	std::string quoted = sql_quote_identifier(table);
	std::string fresh = sql_quote_identifier(item_replace_new_table(table));
	std::string old = sql_quote_identifier(item_replace_old_table(table));
	std::string unchanged = quoted + " was not replaced and is as it was";
	return {unchanged, unchanged + "; its new table " + fresh + " is left for the next run to drop",
	        "the swap into " + quoted + " may or may not be done: while " + fresh + " exists, " + quoted +
	            " holds the old items; the next run drops what is left",
	        "the new items are in " + quoted + "; the old table " + old + " is left for the next run to drop"};
}

// true when the table is there; *known false when that could not be read.
bool table_exists(const std::string &name, bool *known)
{
	bool exists = false;
	if (table_probe_exists(name, &exists) != 0)
		*known = false;
	return exists;
}

// The connection went while the RENAME ran: it may have been done without a
// word back. A new session ends the lost one (KILL, so a RENAME still waiting
// for a lock is abandoned, not done later) and takes the run lock again,
// which it gets only once the lost session is over; then the tables say
// which side of the swap the server is on, and nothing can change it after.
item_replace_status settle_swap_in_doubt(const std::string &table, unsigned long lost_session, const char *cause)
{
	std::string quoted = sql_quote_identifier(table);
	std::string fresh = item_replace_new_table(table);
	printf("the connection was lost during the swap into %s (%s); ", quoted.c_str(), cause);
	std::string why;
	if (connection_reopen() != 0)
		why = std::string("cannot reconnect: ") + connection_error();
	else {
		connection_query("KILL CONNECTION " + std::to_string(lost_session));
		if (!run_lock_retake(table, RUN_LOCK_WAIT_SECONDS))
			why = "the lost session has not ended";
	}
	bool known = why.empty();
	bool fresh_there = known && table_exists(fresh, &known);
	bool old_there = known && table_exists(item_replace_old_table(table), &known);
	if (known && fresh_there && !old_there) {
		item_replace_abort(table);
		printf("reconnected: the swap was not done, and %s was not replaced and is as it was\n", quoted.c_str());
		return ITEM_REPLACE_FAILED;
	}
	if (known && !fresh_there && old_there) {
		printf("reconnected: the swap was done, and the new items are in %s\n", quoted.c_str());
		return ITEM_REPLACE_OK;
	}
	if (why.empty())
		why = "the tables are not as either side of it leaves them";
	printf("whether it was done is unknown (%s): %s holds the new items if %s is gone and %s is there;"
	       " the next run drops what is left\n", why.c_str(), quoted.c_str(), sql_quote_identifier(fresh).c_str(),
	       sql_quote_identifier(item_replace_old_table(table)).c_str());
	return ITEM_REPLACE_FAILED;
}

} // namespace

std::string item_replace_new_table(const std::string &table)
{
	return table + REPLACE_NEW_SUFFIX;
}

std::string item_replace_old_table(const std::string &table)
{
	return table + REPLACE_OLD_SUFFIX;
}

item_replace_status item_replace_begin(const std::string &table)
{
	std::string quoted = sql_quote_identifier(table);
	std::string fresh = sql_quote_identifier(item_replace_new_table(table));
	bool ok = true;
	std::string why = why_not_replaceable(table, &ok);
	if (!why.empty()) {
		printf("can't replace %s: %s%s\n", quoted.c_str(), why.c_str(), ok ? "; nothing was changed" : "");
		return ITEM_REPLACE_FAILED;
	}
	// Leftovers of a run that ended before it could clean up; the run lock
	// makes sure that run has ended.
	if (connection_query("DROP TABLE IF EXISTS " + fresh + ", " +
	                     sql_quote_identifier(item_replace_old_table(table))) != 0 ||
	    connection_query("CREATE TABLE " + fresh + " LIKE " + quoted) != 0) {
		printf("can't replace %s: %s\n", quoted.c_str(), connection_error());
		return ITEM_REPLACE_FAILED;
	}
	return ITEM_REPLACE_OK;
}

item_replace_status item_replace_swap(const std::string &table)
{
	std::string quoted = sql_quote_identifier(table);
	std::string fresh = sql_quote_identifier(item_replace_new_table(table));
	std::string old = sql_quote_identifier(item_replace_old_table(table));
	unsigned long session = connection_thread_id();
	// One statement: readers see the old table or the new one, never neither.
	if (connection_query("RENAME TABLE " + quoted + " TO " + old + ", " + fresh + " TO " + quoted) != 0) {
		if (connection_in_doubt()) {
			std::string cause = connection_error();
			return settle_swap_in_doubt(table, session, cause.c_str());
		}
		printf("can't swap the new items into %s: %s\n", quoted.c_str(), connection_error());
		item_replace_abort(table);
		return ITEM_REPLACE_FAILED;
	}
	return ITEM_REPLACE_OK;
}

void item_replace_drop_old(const std::string &table)
{
	std::string old = sql_quote_identifier(item_replace_old_table(table));
	if (connection_query("DROP TABLE " + old) != 0)
		printf("the new items are in %s, but the old table %s stays: %s\n", sql_quote_identifier(table).c_str(),
		       old.c_str(), connection_error());
}

bool item_replace_abort(const std::string &table)
{
	return connection_query("DROP TABLE IF EXISTS " + sql_quote_identifier(item_replace_new_table(table))) == 0;
}

int item_replace_run(const std::string &table, const item_replace_import &import,
                     item_replace_interrupt_note note)
{
	// Made once: the notes must outlive the process's last signal.
	static const replace_notes notes = make_replace_notes(table);
	if (run_lock_take(table, "replace", RUN_LOCK_WAIT_SECONDS) != 0)
		return 1;
	note(notes.unchanged.c_str());
	if (item_replace_begin(table) != ITEM_REPLACE_OK)
		return 1;
	note(notes.left.c_str());
	if (!import(item_replace_new_table(table))) {
		// After a lost connection the new table stays for the next run.
		const std::string &said = item_replace_abort(table) ? notes.unchanged : notes.left;
		note(said.c_str());
		printf("%s\n", said.c_str());
		return 1;
	}
	note(notes.swapping.c_str());
	if (item_replace_swap(table) != ITEM_REPLACE_OK)
		return 1;
	note(notes.swapped.c_str());
	item_replace_drop_old(table);
	note(nullptr);
	return 0;
}
