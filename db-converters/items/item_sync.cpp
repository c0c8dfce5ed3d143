// Sync mode. The rows are read FOR UPDATE inside the transaction that then
// changes them, at REPEATABLE READ, so no other client changes or adds a row
// between the comparison and the writes; on Galera, where those locks hold
// on one node only, a write of another node makes the COMMIT fail
// certification, and the whole sync runs again from the reading. Statements
// are never sent again on their own: a conflict has rolled back the whole
// transaction. Before the COMMIT the table is read and compared again, so
// the closing line is what the table holds, not what was meant.
#include "item_sync.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "connection.h"
#include "converter_hooks.h"
#include "item_batch.h"
#include "item_check.h"
#include "item_diff.h"
#include "item_refs.h"
#include "item_rows.h"
#include "item_store.h"
#include "report.h"
#include "run_lock.h"
#include "session_mode.h"
#include "strlib.h"
#include "table_probe.h"

namespace {

// What a COMMIT whose answer never came leaves: the interrupted line while
// it is in flight, and the line of a connection lost during it.
#define SYNC_OUTCOME_UNKNOWN "whether the table was synced is unknown; run wareloader --plan to see"
const char COMMIT_IN_FLIGHT_NOTE[] = "the COMMIT was in flight: " SYNC_OUTCOME_UNKNOWN;

// Conditions a DELETE names at once; each is a short literal or two.
const size_t DELETE_CONDITIONS_AT_ONCE = 1000;

struct sync_run {
	std::string table;  // as set
	std::string quoted; // as a quoted identifier
	bool delete_missing = true;
	bool allow_referring = false; // rows of other tables may change through their keys
	bool unseen_said = false;     // the line that keys may be unseen is out
	item_sync_facts facts;
	std::vector<item_diff_item> items;
	item_diff_table rows;
	item_diff diff;
	item_refs_verdict refs;
	std::vector<size_t> update_order;   // the changed items, in an order no unique key refuses
	unsigned long long added = 0, changed = 0, removed = 0;
};

enum step { STEP_OK, STEP_FAILED, STEP_CONFLICT };

// The counts of what the server did, from the table read again under the
// lock against the rows read first: a statement refused part-way on an
// engine without transactions keeps the rows it wrote before the refusal,
// which its lack of an affected-rows count does not say. Only the rows the
// items name can have been added or changed, so only those are held and
// compared; the removed are the rows there were less the rows still there.
// Returns 0, or 1 when the table could not be read.
int recount(sync_run &s)
{
	item_diff_table now;
	if (item_rows_read(s.table, s.items, s.facts.keys, &now) != 0)
		return 1;
	s.added = s.changed = s.removed = 0;
	// Read and refused before the comparison: nothing was written.
	if (s.diff.entries.size() != s.items.size())
		return 0;
	item_diff after = item_diff_compare(now, s.items);
	for (size_t i = 0; i < s.items.size(); i++) {
		const item_diff_entry &was = s.diff.entries[i], &is = after.entries[i];
		bool there = is.kind == ITEM_DIFF_SAME || is.kind == ITEM_DIFF_CHANGED;
		bool was_there = was.kind == ITEM_DIFF_SAME || was.kind == ITEM_DIFF_CHANGED;
		// A row not kept held its item: unchanged before, the item's values now.
		if (was.kind == ITEM_DIFF_NEW && there)
			s.added++;
		else if (was_there && there && was.row != ITEM_DIFF_NO_ROW)
			s.changed += is.row == ITEM_DIFF_NO_ROW || s.rows.rows[was.row] != now.rows[is.row];
	}
	long long rows_before = item_diff_rows_read(s.rows);
	long long rows_now = item_diff_rows_read(now);
	s.removed = (unsigned long long)std::max(0LL, rows_before - (rows_now - (long long)s.added));
	return 0;
}

// What the table holds once a statement failed: as it was inside a
// transaction (the server rolls it back), what the server did so far without.
std::string left_as(sync_run &s)
{
	if (s.facts.transactional)
		return str_shown(s.quoted) + " is as it was";
	if (recount(s) != 0)
		return std::string("the rows added, changed and removed before it stay (how many could not be read: ") +
		       connection_error() + ")";
	return "the rows added, changed and removed before it stay (added " + std::to_string(s.added) + ", changed " +
	       std::to_string(s.changed) + ", removed " + std::to_string(s.removed) + ")";
}

// A failed statement: a conflict is the caller's to run again; anything
// else is said once, with what the table holds.
step failed(sync_run &s, const std::string &what)
{
	if (s.facts.transactional && connection_errno_conflict(connection_errno()))
		return STEP_CONFLICT;
	if (connection_lost()) {
		printf("can't sync %s: the connection was lost (%s) during %s; %s\n", str_shown(s.quoted).c_str(),
		       connection_error(), what.c_str(),
		       s.facts.transactional ? "the server rolls the sync back, so the table is as it was"
		                       : "the statement in flight may or may not have taken effect");
		return STEP_FAILED;
	}
	// Kept before left_as, whose reading of the table replaces the error.
	const std::string error = connection_error();
	printf("can't sync %s: the server refused %s: %s; %s\n", str_shown(s.quoted).c_str(), what.c_str(), error.c_str(),
	       left_as(s).c_str());
	return STEP_FAILED;
}

// The server's warnings for the last statement, each on the line of its item
// (row r of the statement is items[at[r]]).
void print_warnings(const sync_run &s, const std::vector<size_t> &at)
{
	std::vector<connection_warning> warnings;
	if (connection_warning_count() == 0 || connection_read_warnings(warnings) != 0)
		return;
	for (const connection_warning &w : warnings) {
		size_t row = at.size() == 1 ? 1 : item_batch_message_row(w.message);
		std::string where = row >= 1 && row <= at.size() ? item_diff_place(s.items[at[row - 1]]) : "table";
		printf("%s: server warning: %s\n", where.c_str(), str_shown(item_batch_message_as_lone(w.message)).c_str());
	}
}

step run_change(sync_run &s, const std::string &sql, const std::string &what, unsigned long long *count,
                const std::vector<size_t> &at)
{
	unsigned long long n = 0;
	if (connection_change_once(sql, &n) != 0)
		return failed(s, what);
	*count += n;
	print_warnings(s, at);
	return STEP_OK;
}

// The new items, in file order, in statements of at most db_batch_rows rows
// and of the packet's room.
step insert_new(sync_run &s)
{
	size_t room = connection_packet_room(db_max_allowed_packet);
	item_batch batch;
	std::vector<size_t> at;
	auto send = [&]() {
		if (batch.rows == 0)
			return STEP_OK;
		std::string what = "the INSERT of " + item_diff_place(s.items[at[0]]) + " and the " + std::to_string(batch.rows - 1) +
		                   " items after it";
		step r = run_change(s, item_batch_multi_row_sql(s.table, "", batch, {}, 0, batch.rows), what, &s.added, at);
		item_batch_clear(batch);
		at.clear();
		return r;
	};
	for (size_t i = 0; i < s.items.size(); i++) {
		if (s.diff.entries[i].kind != ITEM_DIFF_NEW)
			continue;
		const item_line &item = s.items[i].item;
		// Every byte may double as an escaped literal.
		if (batch.rows > 0 && (batch.rows >= (size_t)db_batch_rows || !item_batch_fits(batch, item, 2, 0, room))) {
			if (step r = send(); r != STEP_OK)
				return r;
		}
		item_batch_add(batch, item, s.items[i].line_no);
		at.push_back(i);
	}
	return send();
}

std::string key_condition(const std::optional<std::string> &id)
{
	return id ? "`ID` = " + sql_quote_literal(*id) : std::string("`ID` IS NULL");
}

// Each changed item's row set to the item whole, as replace mode would have
// it, in the order that meets no value another row still holds.
step update_changed(sync_run &s)
{
	for (size_t i : s.update_order) {
		const item_diff_entry &e = s.diff.entries[i];
		std::string sql = "UPDATE " + s.quoted + " SET ";
		for (int c = 1; c < ITEM_COLUMNS; c++)
			sql += (c > 1 ? ", " : "") + sql_quote_identifier(item_column_name(c)) + " = " +
			       sql_quote_literal(item_column_value(s.items[i].item, c));
		sql += " WHERE " + key_condition(s.rows.rows[e.row][0]);
		if (step r = run_change(s, sql, "the UPDATE of " + item_diff_place(s.items[i]), &s.changed, {i}); r != STEP_OK)
			return r;
	}
	return STEP_OK;
}

step delete_removed(sync_run &s)
{
	if (!s.delete_missing || s.diff.removed_rows == 0)
		return STEP_OK;
	const std::vector<std::string> where = item_rows_removed_conditions(s.rows, s.diff);
	for (size_t k = 0; k < where.size(); k += DELETE_CONDITIONS_AT_ONCE) {
		std::string any;
		for (size_t j = k; j < where.size() && j < k + DELETE_CONDITIONS_AT_ONCE; j++)
			any += (j > k ? " OR " : "") + ("(" + where[j] + ")");
		if (step r = run_change(s, "DELETE FROM " + s.quoted + " WHERE " + any, "a DELETE of rows the files do not have",
		                        &s.removed, {});
		    r != STEP_OK)
			return r;
	}
	return STEP_OK;
}

// The table read again inside the sync: it must now hold every item as
// the files have it, and no row the files lack unless those are kept.
// Returns 0 with *holds, or 1 when it could not be read.
int holds_the_items(sync_run &s, bool *holds)
{
	item_diff_table now;
	if (item_rows_read(s.table, s.items, s.facts.keys, &now) != 0)
		return 1;
	item_diff after = item_diff_compare(now, s.items);
	// A column only the server can judge is judged by the server, never
	// taken as held: a trigger may have rewritten it, or any other column.
	if (item_rows_settle(s.table, now, s.items, &after) != 0)
		return 1;
	long long kept = s.delete_missing ? 0 : s.diff.removed_rows;
	*holds = after.added == 0 && after.changed == 0 && after.removed_rows == kept;
	return 0;
}

// On a Galera node the run lock is proved inside the transaction, so the
// cluster commits the proof and the changes together or neither: a run
// that lost its lock while it worked rolls back instead. A table without
// transactions was written under LOCK TABLES, its lock proved at the start.
step prove_lock_before_commit(const sync_run &s)
{
	if (!s.facts.transactional || !run_lock_needs_proof())
		return STEP_OK;
	int r = run_lock_prove(false);
	if (r == 2)
		return STEP_CONFLICT;
	if (r != 0)
		printf("can't sync %s: its changes are rolled back\n", str_shown(s.quoted).c_str());
	return r == 0 ? STEP_OK : STEP_FAILED;
}

// One attempt: the rows read, compared and changed. STEP_CONFLICT when the
// transaction lost to another and may run again.
step attempt(sync_run &s)
{
	s.added = s.changed = s.removed = 0;
	s.diff = item_diff{};
	if (s.facts.transactional ? connection_isolation_set(CONNECTION_REPEATABLE_READ, false) != 0 ||
	                                connection_query("START TRANSACTION") != 0
	                          : connection_lock_tables_write(s.quoted) != 0)
		return failed(s, s.facts.transactional ? "the start of the transaction" : "LOCK TABLES");
	if (item_rows_read(s.table, s.items, s.facts.keys, &s.rows, s.facts.transactional) != 0)
		return failed(s, "the reading of the table");
	s.diff = item_diff_compare(s.rows, s.items);
	// A row that already holds what the server would store is left alone.
	if (item_rows_settle(s.table, s.rows, s.items, &s.diff) != 0)
		return failed(s, "the reading of the table");
	std::string why = item_sync_refusal(s.facts, s.rows, s.items, s.diff, s.delete_missing, &s.update_order);
	if (why.empty()) {
		// Counted under locks: no row counted changes before the COMMIT.
		if (item_refs_judge(s.table, s.rows, s.diff, s.delete_missing, s.allow_referring, s.facts.transactional, &s.refs) != 0)
			return failed(s, "the reading of the keys that refer to the table");
		if (!s.refs.all_seen && s.refs.writes_reach && !s.unseen_said) {
			printf("%s\n", item_refs_unseen_text(s.table).c_str());
			s.unseen_said = true;
		}
		why = s.refs.refusal;
	}
	if (!why.empty()) {
		printf("can't sync %s: %s" STR_NOTHING_CHANGED_SUFFIX "\n", str_shown(s.quoted).c_str(), why.c_str());
		return STEP_FAILED;
	}
	// Removed first, then changed, then added: a row the files drop frees its
	// unique values before an item takes them, as replace mode's new table has them.
	for (step (*apply)(sync_run &) : {delete_removed, update_changed, insert_new}) {
		if (step r = apply(s); r != STEP_OK)
			return r;
	}
	bool holds = false;
	if (holds_the_items(s, &holds) != 0)
		return failed(s, "the reading of the table after the changes");
	if (!holds) {
		printf("can't sync %s: after the changes the table does not hold the files' items; %s\n",
		       str_shown(s.quoted).c_str(), s.facts.transactional ? "they are rolled back, and the table is as it was"
		                                                    : left_as(s).c_str());
		return STEP_FAILED;
	}
	if (step r = prove_lock_before_commit(s); r != STEP_OK)
		return r;
	// From here a signal cannot know whether the server committed.
	if (s.facts.transactional)
		converter_note_on_interrupt(COMMIT_IN_FLIGHT_NOTE);
	if ((s.facts.transactional ? connection_query("COMMIT") : connection_unlock_tables()) != 0) {
		if (s.facts.transactional && connection_in_doubt()) {
			printf("can't sync %s: the connection was lost during the COMMIT (%s): " SYNC_OUTCOME_UNKNOWN "\n",
			       str_shown(s.quoted).c_str(), connection_error());
			report_doubt("the COMMIT: " SYNC_OUTCOME_UNKNOWN);
			return STEP_FAILED;
		}
		return failed(s, "the COMMIT");
	}
	return STEP_OK;
}

void end_attempt(const sync_run &s)
{
	// A failed transaction is rolled back, and LOCK TABLES released; on a
	// lost connection neither is needed nor possible.
	if (connection_lost())
		return;
	if (s.facts.transactional)
		connection_query("ROLLBACK");
	else
		connection_unlock_tables();
}

void print_counts(const sync_run &s)
{
	long long left = s.diff.same + (s.diff.changed - (long long)s.changed);
	printf("items added: %llu, changed: %llu, removed: %llu, left as they were: %lld\n", s.added, s.changed, s.removed,
	       left);
	report_count("items_added", (long long)s.added);
	report_count("items_changed", (long long)s.changed);
	report_count("items_removed", (long long)s.removed);
	report_count("items_left", left);
	if (!s.delete_missing)
		report_count("rows_kept", s.diff.removed_rows);
	if (!s.delete_missing && s.diff.removed_rows > 0)
		printf("%s keeps %lld rows the files do not have (item_db_sync_delete: off)\n", str_shown(s.quoted).c_str(),
		       s.diff.removed_rows);
	for (const item_refs_effect &e : s.refs.effects)
		printf("%s\n", item_refs_effect_text(e, true).c_str());
	if (s.added + s.changed + s.removed == 0)
		printf("%s already held the files' items: " STR_NOTHING_CHANGED "\n", str_shown(s.quoted).c_str());
}

// The files read as an import reads them; false when either could not be
// read whole (nothing is changed then).
bool read_files(const char *const paths[2], sync_run &s)
{
	bool read_whole = false;
	s.items.reserve(item_check_items_room(paths));
	item_check_files(paths, [&](const item_line &item, const char *path, int line_no) {
		s.items.push_back({item, path, line_no});
	}, &read_whole);
	if (!read_whole)
		printf("can't sync %s: the files could not be read whole" STR_NOTHING_CHANGED_SUFFIX "\n", str_shown(s.quoted).c_str());
	return read_whole;
}

} // namespace

int item_sync_read_facts(const std::string &table, item_sync_facts *facts)
{
	*facts = item_sync_facts{};
	std::vector<table_unique_index> indexes;
	if (table_probe_kind(table, &facts->kind) != 0 ||
	    table_probe_transactional(table, &facts->transactional, &facts->transactions_known) != 0 ||
	    table_probe_unique_indexes(table, &indexes) != 0 || item_store_session_for_batches(&facts->strict_kept) != 0)
		return 1;
	if (!facts->transactions_known)
		facts->transactional = false;
	// One reading of the indexes finds both the key rows are found by and
	// the keys the writes keep to.
	facts->unique_id = item_diff_unique_on_id(indexes);
	facts->keys = item_diff_unique_keys(indexes);
	return 0;
}

std::string item_sync_table_refusal(const item_sync_facts &facts)
{
	std::string why = table_probe_kind_refusal(facts.kind);
	if (why.empty() && !facts.strict_kept)
		why = SESSION_STRICT_KEPT_OUT;
	return why;
}

std::string item_sync_refusal(const item_sync_facts &facts, const item_diff_table &rows,
                              const std::vector<item_diff_item> &items, const item_diff &diff, bool delete_missing,
                              std::vector<size_t> *update_order)
{
	std::string why = item_sync_table_refusal(facts);
	if (!why.empty())
		return why;
	for (int c = 0; c < ITEM_COLUMNS; c++) {
		if (!rows.present[c])
			return std::string("it has no column `") + item_column_name(c) + "`";
	}
	if (!facts.unique_id)
		return "`ID` has no PRIMARY KEY or UNIQUE index of its own, so a row cannot be told by its id";
	for (size_t i = 0; i < items.size(); i++) {
		const item_diff_entry &e = diff.entries[i];
		if (e.kind == ITEM_DIFF_REPEATED)
			return item_diff_place(items[i]) + " repeats the id of " + item_diff_place(items[e.row]);
		if (e.kind == ITEM_DIFF_UNKNOWN_ID)
			return item_diff_place(items[i]) + ": id '" + str_shown(items[i].item.field[0]) +
			       "' is not a plain whole number, so which row it is only the server knows";
	}
	item_unique_order order = item_diff_unique_order(rows, items, diff, facts.keys, delete_missing);
	*update_order = std::move(order.updates);
	return order.refusal;
}

void item_sync_rights(const item_sync_facts &facts, const item_diff &diff, bool delete_missing,
                      std::vector<const char *> *all, std::vector<const char *> *needed)
{
	const struct {
		const char *right;
		bool may, does;
	} rights[] = {
		{"SELECT", true, true},
		{"INSERT", true, diff.added > 0},
		{"UPDATE", true, diff.changed > 0},
		{"DELETE", delete_missing, delete_missing && !diff.removed.empty()},
		{"LOCK TABLES", !facts.transactional, !facts.transactional},
	};
	all->clear();
	needed->clear();
	for (const auto &r : rights) {
		if (r.may)
			all->push_back(r.right);
		if (r.does)
			needed->push_back(r.right);
	}
}

int item_sync_run(const char *const paths[2], const std::string &table, bool delete_missing, bool allow_referring)
{
	sync_run s;
	s.table = table;
	s.quoted = sql_quote_identifier(table);
	s.delete_missing = delete_missing;
	s.allow_referring = allow_referring;
	if (run_lock_take(table, "sync", RUN_LOCK_WAIT_SECONDS) != 0 || !read_files(paths, s))
		return 1;
	if (item_sync_read_facts(table, &s.facts) != 0) {
		printf("can't sync %s: %s" STR_NOTHING_CHANGED_SUFFIX "\n", str_shown(s.quoted).c_str(), connection_error());
		return 1;
	}
	// Refused before the transaction: a missing table has no rows to read.
	std::string why = item_sync_table_refusal(s.facts);
	if (!why.empty()) {
		printf("can't sync %s: %s" STR_NOTHING_CHANGED_SUFFIX "\n", str_shown(s.quoted).c_str(), why.c_str());
		return 1;
	}
	for (int retries = 1;; retries++) {
		converter_note_on_interrupt(s.facts.transactional
		                                ? "the server rolls the sync's transaction back, so the table is as it was"
		                                : "the changes made before the signal stay");
		step r = attempt(s);
		if (r == STEP_OK)
			break;
		end_attempt(s);
		if (r == STEP_FAILED || !connection_conflict_pause(retries)) {
			if (r == STEP_CONFLICT)
				printf("can't sync %s: it lost to other writers %d times (%s); the table is as it was\n",
				       str_shown(s.quoted).c_str(), retries, connection_error());
			converter_note_on_interrupt(nullptr);
			return 1;
		}
	}
	converter_note_on_interrupt(nullptr);
	print_counts(s);
	return 0;
}
