// Replace mode's steps. The tables' names carry the run's token (run_lock.h)
// rather than being fixed: a run whose lock another run could not see (a
// server that folds names, another Galera node) still never shares them, and
// a table whose token's lock the server has freed is a dead run's, which the
// next run drops. Every DROP and RENAME is checked, and what the tables hold
// afterwards is said on every path that ends the run.
#include "item_replace.h"

#include <cstdio>
#include <vector>

#include <mysqld_error.h>

#include "connection.h"
#include "run_lock.h"
#include "server_role.h"
#include "strlib.h"
#include "table_probe.h"

namespace {

// Suffixes of the tables of replace mode; long and plain so that dropping a
// leftover never touches a table an operator made. A run's tables add '_'
// and its token; those of runs before tokens have none.
const char REPLACE_NEW_SUFFIX[] = "__wareloader_new";
const char REPLACE_OLD_SUFFIX[] = "__wareloader_old";
const size_t TOKEN_DIGITS = 8;
static_assert(sizeof REPLACE_NEW_SUFFIX == sizeof REPLACE_OLD_SUFFIX, "the old table's name as long as the new one's");
// What the run's tables add to the item table's name: a suffix, '_' and the token.
const size_t REPLACE_NAME_ADDED_CHARS = sizeof REPLACE_NEW_SUFFIX - 1 + 1 + TOKEN_DIGITS;
// The longest table name the server takes, in characters.
const size_t TABLE_NAME_CHARS_MAX = 64;

size_t utf8_chars(const std::string &s)
{
	size_t n = 0;
	for (unsigned char c : s)
		n += (c & 0xc0) != 0x80;
	return n;
}

} // namespace

int item_replace_refusal(const std::string &table, std::string *why)
{
	table_dependents d;
	why->clear();
	// Said before anything is asked: the new table's CREATE would fail.
	if (utf8_chars(table) + REPLACE_NAME_ADDED_CHARS > TABLE_NAME_CHARS_MAX) {
		*why = "its name is longer than the " + std::to_string(TABLE_NAME_CHARS_MAX - REPLACE_NAME_ADDED_CHARS) +
		       " characters that leave room for the new table's name beside it";
		return 0;
	}
	if (table_probe_dependents(table, &d) != 0) {
		*why = connection_error();
		return 1;
	}
	// A table made LIKE another has none of its triggers or foreign keys, and
	// the old table's would be dropped with it. A key of another table, in
	// any database, that refers to this one follows the old table through
	// the RENAME, and the old table then cannot be dropped.
	if (d.triggers > 0)
		*why = "it has triggers, which a replaced table would lose";
	else if (d.own_foreign_keys > 0)
		*why = "it has foreign keys, which a replaced table would lose";
	else if (d.referring_foreign_keys > 0)
		*why = "a foreign key of another table refers to it, and would go on referring to the old table";
	return 0;
}

namespace {

// What the tables hold at each step of replace mode, said when a step ends
// the run and, for an interrupt, on the interrupted line. The signal ends
// the process at once whatever the server is doing (a lock held by another
// client may keep a statement waiting for as long as lock_wait_timeout, a
// year by default), so the statement in flight is abandoned with the
// connection, and what it leaves is the next run's to drop.
struct replace_notes {
	std::string unchanged;    // before the new table is made, or once it is dropped
	std::string not_by_this_run; // the same once another run took the lock over
	std::string left;         // the new table made, and filling
	std::string swapping;     // the RENAME sent
	std::string swapped;      // the new items in place, the old table being dropped
};

// The run's names and notes, made once the token is known; they must outlive
// the process's last signal.
struct replace_run {
	std::string table, quoted;     // the item table as set, and quoted
	std::string fresh_name, fresh; // the new table
	std::string old_name, old;     // the old table's name after the swap
	std::string rename_sql;
	server_instance instance;      // the server the swap is sent to
	replace_notes notes;
};

replace_run run;

void make_run(const std::string &table)
{
	run.table = table;
	run.quoted = sql_quote_identifier(table);
	run.fresh_name = item_replace_new_table(table);
	run.fresh = sql_quote_identifier(run.fresh_name);
	run.old_name = item_replace_old_table(table);
	run.old = sql_quote_identifier(run.old_name);
	// One statement: readers see the old table or the new one, never neither.
	run.rename_sql = "RENAME TABLE " + run.quoted + " TO " + run.old + ", " + run.fresh + " TO " + run.quoted;
	std::string unchanged = run.quoted + " was not replaced and is as it was";
	run.notes = {unchanged, run.quoted + " was not replaced by this run; what it holds is the business of the run that"
	             " took the lock over", unchanged + "; its new table " + run.fresh + " is left for the next run to drop",
	             "the swap into " + run.quoted + " may or may not be done: while " + run.fresh + " exists, " +
	                 run.quoted + " holds the old items; the next run drops what is left",
	             "the new items are in " + run.quoted + "; the old table " + run.old + " is left for the next run to drop"};
}

enum drop_outcome { DROPPED, NOT_DROPPED, DROP_IN_DOUBT };

// A DROP the server may have done without a word back is in doubt; one
// refused, or never sent on a connection already gone, is not done.
drop_outcome drop_table(const std::string &sql)
{
	if (connection_query(sql) == 0)
		return DROPPED;
	return connection_in_doubt() && !connection_unsent() ? DROP_IN_DOUBT : NOT_DROPPED;
}

// What the item table holds while this run has not swapped: as it was,
// unless another run took the lock over and may have replaced it since.
const std::string &unchanged(void)
{
	return run_lock_lost() ? run.notes.not_by_this_run : run.notes.unchanged;
}

// Drops the new table; returns the line that then says what the tables hold.
std::string drop_new(void)
{
	switch (drop_table("DROP TABLE IF EXISTS " + run.fresh)) {
	case DROPPED:
		return unchanged();
	case DROP_IN_DOUBT:
		return unchanged() + "; its new table " + run.fresh + " may or may not be dropped (" +
		       connection_error() + "); the next run drops what is left";
	case NOT_DROPPED:
		break;
	}
	// A connection gone before the DROP was said so already.
	return connection_unsent() ? run.notes.left : run.notes.left + " (" + connection_error() + ")";
}

// The token of a replace-mode table of the item table, from what follows
// "TABLE__wareloader_" in its name: "new" or "old", then nothing or '_' and
// a token. false when the name is not such a table's.
bool token_of(const std::string &rest, std::string *token)
{
	if (rest.compare(0, 3, "new") != 0 && rest.compare(0, 3, "old") != 0)
		return false;
	*token = rest.size() > 4 ? rest.substr(4) : "";
	if (rest.size() == 3)
		return true;
	if (rest[3] != '_' || token->size() != TOKEN_DIGITS)
		return false;
	return token->find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The replace-mode tables of the item table whose runs are over: no
// session on this server holds their token's lock. A table whose run may
// live (or that the server cannot say of) is left alone.
int dead_runs_tables(std::vector<std::string> *names)
{
	const std::string prefix = run.table + "__wareloader_";
	std::vector<std::string> found;
	if (table_probe_names_starting(prefix, &found) != 0)
		return 1;
	for (const std::string &name : found) {
		std::string token;
		if (name.size() <= prefix.size() || !token_of(name.substr(prefix.size()), &token) ||
		    token == run_lock_token())
			continue;
		bool alive = !token.empty();
		if (alive && run_lock_token_alive(token, &alive) != 0)
			continue;
		if (!alive)
			names->push_back(sql_quote_identifier(name));
	}
	return 0;
}

int drop_dead_runs_tables(void)
{
	std::vector<std::string> names;
	if (dead_runs_tables(&names) != 0)
		return 1;
	if (names.empty())
		return 0;
	std::string sql = "DROP TABLE IF EXISTS ";
	for (size_t i = 0; i < names.size(); i++)
		sql += (i > 0 ? ", " : "") + names[i];
	return connection_query(sql);
}

// The new table, made LIKE the item table once the leftovers of dead runs
// are dropped; a table that cannot be replaced exactly is refused as it is.
int begin(void)
{
	std::string why;
	item_replace_refusal(run.table, &why);
	if (!why.empty()) {
		printf("can't replace %s: %s" STR_NOTHING_CHANGED_SUFFIX "\n", run.quoted.c_str(), why.c_str());
		return 1;
	}
	run.instance = server_role_instance();
	if (drop_dead_runs_tables() != 0) {
		printf("can't replace %s: %s\n%s\n", run.quoted.c_str(), connection_error(), run.notes.unchanged.c_str());
		return 1;
	}
	if (connection_query("CREATE TABLE " + run.fresh + " LIKE " + run.quoted) != 0) {
		bool in_doubt = connection_in_doubt() && !connection_unsent();
		printf("can't replace %s: %s\n%s%s\n", run.quoted.c_str(), connection_error(), run.notes.unchanged.c_str(),
		       in_doubt ? ("; its new table " + run.fresh + " may or may not be made; the next run drops what is left")
		                      .c_str() : "");
		return 1;
	}
	return 0;
}

// Whether the lost session may be ended: it must be on the server it was
// lost on (a proxy may have failed over, or the server restarted, and the
// number then is another client's), this user's, and running this run's
// RENAME, whose text names the run's token. Empty when it is, with *end set,
// or when it is over; otherwise why it is left alone.
std::string may_end_lost_session(unsigned long id, bool *end)
{
	*end = false;
	if (!server_role_same_instance(run.instance, server_role_instance()))
		return "the new connection reached another server, or one restarted since";
	server_session session;
	if (server_role_session(id, &session) != 0)
		return connection_error();
	if (!session.found)
		return "";
	if (session.user != db_server_id)
		return "server connection " + std::to_string(id) + " is not this run's session";
	// Idle, the lost session has nothing left to do, and ends by itself.
	*end = !session.idle;
	if (*end && session.statement != run.rename_sql)
		return "server connection " + std::to_string(id) + " runs another statement than this run's swap";
	return "";
}

// The connection went while the RENAME ran: it may have been done without a
// word back. A new session ends the lost one (KILL, so a RENAME still waiting
// for a lock is abandoned, not done later) and takes the run lock again,
// which it gets only once the lost session is over; then the tables say
// which side of the swap the server is on, and nothing can change it after.
int settle_swap_in_doubt(unsigned long lost_session, const char *cause)
{
	printf("the connection was lost during the swap into %s (%s); ", run.quoted.c_str(), cause);
	std::string why;
	bool end = false;
	if (connection_reopen() != 0)
		why = std::string("cannot reconnect: ") + connection_error();
	else
		why = may_end_lost_session(lost_session, &end);
	if (why.empty() && end)
		connection_query("KILL CONNECTION " + std::to_string(lost_session));
	if (why.empty() && run_lock_retake(run.table, RUN_LOCK_WAIT_SECONDS) != 0)
		why = "the lost session has not ended";
	bool fresh_there = false, old_there = false;
	bool known = why.empty() && table_probe_exists(run.fresh_name, &fresh_there) == 0 &&
	             table_probe_exists(run.old_name, &old_there) == 0;
	if (why.empty() && !known)
		why = std::string("the tables could not be read: ") + connection_error();
	if (known && fresh_there && !old_there) {
		printf("reconnected: the swap was not done, and %s\n", drop_new().c_str());
		return 1;
	}
	if (known && !fresh_there && old_there) {
		printf("reconnected: the swap was done, and the new items are in %s\n", run.quoted.c_str());
		return 0;
	}
	if (why.empty())
		why = "the tables are not as either side of it leaves them";
	printf("whether it was done is unknown (%s): %s holds the new items if %s is gone and %s is there;"
	       " the next run drops what is left\n", why.c_str(), run.quoted.c_str(), run.fresh.c_str(), run.old.c_str());
	return 1;
}

// Swaps the filled table in with one RENAME TABLE, once it is proved to
// hold exactly the stored items: the run lock is the guard, and the count
// is what shows that it held (a lock the server folds otherwise, a node
// that cannot see another's, a client writing to the table by hand).
// Says why the swap is not made and drops the new table. why is a copy:
// connection_error's buffer is written again by the drop.
static int refuse_swap(std::string why)
{
	printf("can't swap the new items into %s: %s\n", run.quoted.c_str(), why.c_str());
	printf("%s\n", drop_new().c_str());
	return 1;
}

// The table's definition as SHOW CREATE TABLE gives it, without its name
// and its AUTO_INCREMENT counter, which rows move on: columns, indexes,
// keys, engine and options, comparable between a table and one made LIKE it.
int read_definition(const std::string &name, std::string *definition)
{
	std::vector<connection_record> rows;
	if (connection_read_records("SHOW CREATE TABLE " + sql_quote_identifier(name), rows) != 0)
		return 1;
	*definition = rows.empty() || rows[0].value.size() < 2 ? "" : rows[0].value[1];
	// The name as the server shows it, which may be folded to lower case.
	const size_t head = std::string("CREATE TABLE ").size() + sql_quote_identifier(name).size();
	if (definition->size() >= head + 2 && definition->compare(head, 2, " (") == 0)
		definition->erase(0, head);
	// The options follow the last line that closes the column list.
	size_t options = definition->rfind("\n)");
	size_t counter = definition->find(" AUTO_INCREMENT=", options == std::string::npos ? 0 : options);
	if (options != std::string::npos && counter != std::string::npos) {
		size_t end = definition->find_first_not_of("0123456789", counter + 16);
		definition->erase(counter, (end == std::string::npos ? definition->size() : end) - counter);
	}
	return 0;
}

// Why the item table, as it is now, may not be swapped for the new one:
// the refusals of the start asked again (a trigger or a key made during the
// run), and a definition other than the one the new table was made from (a
// column or an index added), which the swap would silently undo. Empty
// when it may. Asked just before the RENAME, under the run lock.
std::string changed_since_begin(void)
{
	std::string why;
	if (item_replace_refusal(run.table, &why) != 0)
		return why;
	if (!why.empty())
		return why + " since the run began";
	std::string now, made_from;
	if (read_definition(run.table, &now) != 0 || read_definition(run.fresh_name, &made_from) != 0)
		return connection_error();
	if (now != made_from)
		return "its definition changed during the run, and the new table has the one before";
	return "";
}

int swap(long long stored, item_replace_interrupt_note note)
{
	if (!run_lock_still_held())
		return refuse_swap(connection_errno() != 0 ? connection_error()
		                                           : "another run took its lock over, its beat being late");
	std::string changed = changed_since_begin();
	if (!changed.empty())
		return refuse_swap(changed);
	unsigned long long rows = 0;
	if (table_probe_row_count(run.fresh, &rows) != 0)
		return refuse_swap(connection_error());
	if (rows != (unsigned long long)stored)
		return refuse_swap(run.fresh + " holds " + std::to_string(rows) + " rows, not the " +
		                   std::to_string(stored) + " items this run stored");
	unsigned long session = connection_thread_id();
	note(run.notes.swapping.c_str());
	if (connection_query(run.rename_sql) == 0)
		return 0;
	if (connection_in_doubt()) {
		std::string cause = connection_error();
		return settle_swap_in_doubt(session, cause.c_str());
	}
	return refuse_swap(connection_error());
}

// A foreign key the run could not see (in a database the account has no
// right on) followed the old table through the RENAME, and the old table
// cannot be dropped: one RENAME swaps back, so the key refers to the item
// table again, which holds the old items. Returns 1 after the lines.
int undo_swap(const std::string &refusal, item_replace_interrupt_note note)
{
	static const std::string undoing = "the swap into " + run.quoted + " may or may not be undone: while " + run.old +
	                                   " exists, " + run.quoted + " holds the new items, else the old ones";
	note(undoing.c_str());
	printf("can't replace %s: a foreign key this run could not see refers to it, and followed the old table"
	       " through the swap (%s)\n", run.quoted.c_str(), refusal.c_str());
	if (connection_query("RENAME TABLE " + run.quoted + " TO " + run.fresh + ", " + run.old + " TO " + run.quoted) !=
	    0) {
		printf("the swap could not be undone (%s): the new items are in %s, and the key refers to the old table"
		       " %s, which stays\n", connection_error(), run.quoted.c_str(), run.old.c_str());
		return 1;
	}
	printf("the swap is undone: %s holds the old items again and the key refers to it; %s\n", run.quoted.c_str(),
	       drop_new().c_str());
	return 1;
}

// Drops the old table after the swap; a failure is said in one line and
// changes nothing else (the new items are in place), unless a key refers
// to the old table. Returns 0 when the new items stay in place.
int drop_old(item_replace_interrupt_note note)
{
	drop_outcome d = drop_table("DROP TABLE " + run.old);
	if (d == DROPPED)
		return 0;
	if (d == NOT_DROPPED &&
	    (connection_errno() == ER_ROW_IS_REFERENCED_2 || connection_errno() == ER_ROW_IS_REFERENCED))
		return undo_swap(connection_error(), note);
	if (d == DROP_IN_DOUBT)
		printf("the new items are in %s; the old table %s may or may not be dropped (%s); the next run drops"
		       " what is left\n", run.quoted.c_str(), run.old.c_str(), connection_error());
	else
		printf("the new items are in %s, but the old table %s stays: %s; the next run drops it\n",
		       run.quoted.c_str(), run.old.c_str(), connection_error());
	return 0;
}

} // namespace

std::string item_replace_new_table(const std::string &table)
{
	return table + REPLACE_NEW_SUFFIX + "_" + run_lock_token();
}

std::string item_replace_old_table(const std::string &table)
{
	return table + REPLACE_OLD_SUFFIX + "_" + run_lock_token();
}

int item_replace_run(const std::string &table, const item_replace_import &import,
                     item_replace_interrupt_note note)
{
	if (run_lock_take(table, "replace", RUN_LOCK_WAIT_SECONDS) != 0)
		return 1;
	make_run(table);
	note(run.notes.unchanged.c_str());
	if (begin() != 0)
		return 1;
	note(run.notes.left.c_str());
	long long stored = 0;
	if (import(run.fresh_name, &stored) != 0) {
		// After a lost connection the new table stays for the next run.
		std::string said = drop_new();
		note(said == unchanged() ? unchanged().c_str() : run.notes.left.c_str());
		printf("%s\n", said.c_str());
		return 1;
	}
	if (swap(stored, note) != 0) {
		note(nullptr);
		return 1;
	}
	note(run.notes.swapped.c_str());
	int rc = drop_old(note);
	note(nullptr);
	return rc;
}
