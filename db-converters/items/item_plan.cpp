// The plan of a wareloader run. Every figure it prints is read from the
// server or the files, and each mode's outcome is derived from one
// comparison (item_diff), the one sync mode applies, so what the plan says a
// run would add, change and remove is what that run then counts.
#include "item_plan.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <strings.h>
#include <vector>

#include "connection.h"
#include "converter_hooks.h"
#include "item_check.h"
#include "item_diff.h"
#include "item_refs.h"
#include "item_replace.h"
#include "item_rows.h"
#include "item_store.h"
#include "item_sync.h"
#include "server_role.h"
#include "session_mode.h"
#include "report.h"
#include "strlib.h"
#include "table_probe.h"

const char *const item_mode_names[] = {"insert", "replace", "sync", nullptr};

item_mode item_mode_named(const char *name)
{
	if (strcasecmp(name, "replace") == 0)
		return ITEM_MODE_REPLACE;
	return strcasecmp(name, "sync") == 0 ? ITEM_MODE_SYNC : ITEM_MODE_INSERT;
}

namespace {

// Items named one by one in each list; the rest are counted. The rows read
// keep that many of those no item has, for the list of them.
const size_t PLAN_ITEMS_SHOWN = ITEM_DIFF_UNNAMED_HELD;

struct plan_state {
	std::string table;  // as set
	std::string quoted; // as a quoted identifier, shown
	item_mode mode = ITEM_MODE_INSERT;
	bool sync_delete = true;
	bool sync_cascade = false;
	std::vector<item_diff_item> items;
	item_diff_table rows;
	item_diff diff;
	item_sync_facts facts; // read as a sync reads them, its session readied as the run's
	bool strict = false;   // the run's session refuses a value that does not fit
	bool ok = true;        // the run would store every item
	std::string unknown;   // what only the server can tell, which makes the outcome unknown
};

// The table, its engine and key; 1 when there is no table to compare with.
int print_table(plan_state &p)
{
	std::string engine;
	if (item_sync_read_facts(p.table, &p.facts) != 0 || table_probe_engine(p.table, &engine) != 0)
		return converter_plan_failed("reading the table's definition");
	const item_sync_facts &f = p.facts;
	if (f.kind.empty()) {
		printf("table %s: not there; a run would fail at its first item\n", str_shown(p.quoted).c_str());
		return 1;
	}
	printf("table %s: %s%s, %s\n", str_shown(p.quoted).c_str(), str_shown(engine).c_str(),
	       !f.transactions_known ? " (transactions unknown)" : f.transactional ? " (transactional)" : " (not transactional)",
	       f.unique_id ? "unique on `ID`" : "no PRIMARY KEY or UNIQUE index on `ID` alone");
	return 0;
}

// The item columns the table lacks, and those some item's value does not fit
// as sent (the server then refuses it when strict, or stores it converted).
// The run's session is as strict as the plan's (session_mode.h): a value it
// refuses for certain stops the run. Returns 1 when the mode was unread.
int print_columns(plan_state &p)
{
	std::string mode;
	bool mode_null = true;
	if (connection_read_value("SELECT @@SESSION.sql_mode", &mode, &mode_null) != 0)
		return converter_plan_failed("reading the session's sql_mode");
	const bool strict = session_mode_refuses_unfit(mode);
	p.strict = strict;
	int missing = 0;
	for (int c = 0; c < ITEM_COLUMNS; c++) {
		if (p.rows.present[c])
			continue;
		printf("column `%s` is missing; a run would fail at its first item\n", item_column_name(c));
		missing++;
	}
	if (missing > 0)
		p.ok = false;
	for (int c = 0; c < ITEM_COLUMNS; c++) {
		const table_column &col = p.rows.columns[c];
		if (!p.rows.present[c] || !item_diff_type_known(col))
			continue;
		const item_diff_item *first = nullptr, *first_refused = nullptr;
		long long refused = 0;
		long long unfit = item_diff_unfit(col, c, p.items, &first, &refused, &first_refused);
		if (unfit > 0)
			printf("column `%s` is %s: %lld items' values do not fit it as written (the first %s); the server "
			       "refuses them or stores them converted\n",
			       item_column_name(c), str_shown(col.type).c_str(), unfit, item_diff_place(*first).c_str());
		if (strict && refused > 0) {
			printf("column `%s`: the session is strict, so the server refuses %lld of them (too long, or out of "
			       "range); a run would stop at %s\n",
			       item_column_name(c), refused, item_diff_place(*first_refused).c_str());
			p.ok = false;
		}
		// A strict session may refuse the rest too, and stop the run there:
		// only the server's conversion tells.
		if (strict && unfit > refused)
			p.unknown += (p.unknown.empty() ? "" : " and ") + std::string("whether it refuses the values that do not "
			                                                               "fit `") + item_column_name(c) + "` as written";
	}
	if (missing == 0)
		printf("columns: the %d the items fill are there\n", ITEM_COLUMNS);
	std::string wide;
	if (item_rows_wide_refusal(p.table, &wide) != 0)
		return converter_plan_failed("reading the table's character sets");
	if (!wide.empty()) {
		printf("a run would refuse the table: %s\n", wide.c_str());
		p.ok = false;
	}
	return 0;
}

// The rights a run in p's mode may need (*all), and those it does (*needed).
void rights_of_mode(const plan_state &p, std::vector<const char *> *all, std::vector<const char *> *needed)
{
	switch (p.mode) {
	case ITEM_MODE_REPLACE:
		*all = *needed = {"SELECT", "INSERT", "CREATE", "ALTER", "DROP"};
		return;
	case ITEM_MODE_SYNC:
		item_sync_rights(p.facts, p.diff, p.sync_delete, all, needed);
		return;
	default:
		*all = *needed = {"SELECT", "INSERT"};
	}
}

// What the rights of all that held lacks would write, as "change or remove".
std::string unneeded_writes(const std::vector<std::string> &held, const std::vector<const char *> &all)
{
	const struct {
		const char *right, *writes;
	} writes[] = {{"INSERT", "add"}, {"UPDATE", "change"}, {"DELETE", "remove"}};
	std::vector<std::string> verbs;
	for (const auto &w : writes) {
		if (std::find(all.begin(), all.end(), std::string_view(w.right)) != all.end() &&
		    !table_rights_missing(held, {w.right}).empty())
			verbs.push_back(w.writes);
	}
	std::string said;
	for (size_t i = 0; i < verbs.size(); i++)
		said += (i == 0 ? "" : i + 1 == verbs.size() ? " or " : ", ") + verbs[i];
	return said;
}

// A right the run does not need for these files is said, and fails nothing.
int print_rights(plan_state &p)
{
	std::vector<std::string> held;
	if (table_probe_rights(p.table, &held) != 0)
		return converter_plan_failed("reading the account's rights");
	std::vector<const char *> all, needed;
	rights_of_mode(p, &all, &needed);
	std::string missing = table_rights_missing(held, needed);
	std::string unneeded = table_rights_missing(held, all);
	const char *mode = item_mode_names[p.mode];
	if (!missing.empty()) {
		printf("rights for %s mode: missing %s\n", mode, missing.c_str());
		p.ok = false;
	} else if (!unneeded.empty()) {
		printf("rights for %s mode: held for this run; missing %s, which it needs only to %s rows\n", mode,
		       unneeded.c_str(), unneeded_writes(held, all).c_str());
	} else {
		printf("rights for %s mode: held\n", mode);
	}
	// Batches the store would lock go alone without the right, as exact and slower.
	bool locks = false, known = false;
	bool stores = p.mode != ITEM_MODE_SYNC;
	if (stores && item_store_table_batches_lock(p.table, &locks, &known) != 0)
		return converter_plan_failed("reading the table's definition");
	if (stores && known && locks && !table_rights_missing(held, {"LOCK TABLES"}).empty())
		printf("rights for batches: missing LOCK TABLES; each item would go in an INSERT of its own\n");
	return 0;
}

int print_server(plan_state &p)
{
	std::string why;
	if (server_role_unwritable(&why) != 0)
		return converter_plan_failed("reading the server's role", why.c_str());
	std::vector<connection_record> v;
	if (connection_read_records("SELECT @@log_bin, @@binlog_format, @@SESSION.sql_mode", v) != 0 || v.empty())
		return converter_plan_failed("reading the server's settings");
	auto shown = [&](size_t i) { return v[0].null[i] ? std::string("NULL") : str_shown(v[0].value[i]); };
	printf("server: %s; binary log %s; sql_mode kept '%s'; max_allowed_packet %lu; bulk execution %s\n",
	       why.empty() ? "writable" : why.c_str(), shown(0) == "1" ? shown(1).c_str() : "off", shown(2).c_str(),
	       db_max_allowed_packet, connection_bulk_supported() ? "yes" : "no (multi-row INSERTs)");
	if (!why.empty())
		p.ok = false;
	return 0;
}

std::string joined(const std::vector<std::string> &names, bool quote)
{
	std::string list;
	for (const std::string &n : names)
		list += (list.empty() ? "" : ", ") + (quote ? str_shown(sql_quote_identifier(n)) : str_shown(n));
	return list;
}

// What the server applies to the run's rows that the plan cannot: triggers
// and CHECK constraints make the outcome unknown; a value sent for a
// generated column, and a new row that leaves a column without a default
// empty, are refused for certain when strict.
int print_row_rules(plan_state &p)
{
	table_row_rules r;
	if (table_probe_row_rules(p.table, &r) != 0)
		return converter_plan_failed("reading the table's triggers and constraints");
	bool sync = p.mode == ITEM_MODE_SYNC;
	bool adds = sync ? p.diff.added > 0 : !p.items.empty();
	bool changes = sync && p.diff.changed > 0;
	bool removes = sync && p.sync_delete && p.diff.removed_rows > 0;
	std::vector<std::string> fired;
	for (size_t i = 0; i < r.triggers.size(); i++) {
		const std::string &e = r.trigger_events[i];
		if ((e == "INSERT" && adds) || (e == "UPDATE" && changes) || (e == "DELETE" && removes))
			fired.push_back(r.triggers[i]);
	}
	auto unknown = [&](const char *what) { p.unknown += (p.unknown.empty() ? "" : " and ") + std::string(what); };
	if (!fired.empty()) {
		printf("table %s: its triggers %s fire on the run's writes: whether they refuse or rewrite a row only the "
		       "server knows\n", str_shown(p.quoted).c_str(), joined(fired, false).c_str());
		unknown("what its triggers do");
	}
	if (!r.checks.empty() && (adds || changes)) {
		printf("table %s: its CHECK constraints %s: whether every item meets them only the server knows\n",
		       str_shown(p.quoted).c_str(), joined(r.checks, true).c_str());
		unknown("whether its CHECK constraints hold");
	}
	for (const std::string &c : r.generated) {
		if (!item_is_column(c) || !(adds || changes))
			continue;
		printf("column %s is generated: the server %s the value a run sends for it\n",
		       str_shown(sql_quote_identifier(c)).c_str(), p.strict ? "refuses" : "ignores");
		if (p.strict)
			p.ok = false;
		else
			unknown("what a generated column keeps");
	}
	for (const std::string &c : r.no_default) {
		if (item_is_column(c) || !adds || !p.strict)
			continue;
		printf("column %s is NOT NULL without a default: the session is strict, so the server refuses a new row "
		       "without it; a run would stop at its first new item\n", str_shown(sql_quote_identifier(c)).c_str());
		p.ok = false;
	}
	return 0;
}

// The changed items named first, then the rows no item has.
void print_differences(const plan_state &p)
{
	size_t shown = 0;
	for (size_t i = 0; i < p.items.size(); i++) {
		const item_diff_entry &e = p.diff.entries[i];
		if (e.kind != ITEM_DIFF_CHANGED || shown++ >= PLAN_ITEMS_SHOWN)
			continue;
		printf("%s: id %s is in the table with other values in %s%s\n", item_diff_place(p.items[i]).c_str(),
		       str_shown(p.items[i].item.field[0]).c_str(), item_diff_column_list(e.columns).c_str(),
		       item_diff_server_decides(e) ? " (or the same once the server converts them)" : "");
	}
	if (shown > PLAN_ITEMS_SHOWN)
		printf("... and %zu more items with other values\n", shown - PLAN_ITEMS_SHOWN);
	if (p.diff.removed_rows == 0)
		return;
	std::string ids;
	for (size_t k = 0; k < p.diff.removed.size() && k < PLAN_ITEMS_SHOWN; k++) {
		const std::optional<std::string> &id = p.rows.rows[p.diff.removed[k]][0];
		ids += (k ? ", " : "") + (id ? str_shown(*id) : std::string("NULL"));
	}
	if (p.diff.removed_rows > (long long)PLAN_ITEMS_SHOWN)
		ids += " and " + std::to_string(p.diff.removed_rows - (long long)PLAN_ITEMS_SHOWN) + " more";
	printf("%s holds %lld rows the files do not have: ids %s\n", str_shown(p.quoted).c_str(), p.diff.removed_rows,
	       ids.c_str());
}

void print_items(const plan_state &p)
{
	const item_diff &d = p.diff;
	printf("items: %zu in the files: %lld new, %lld already in the table as the files have them, %lld in it with "
	       "other values",
	       p.items.size(), d.added, d.same, d.changed);
	if (d.repeated > 0)
		printf(", %lld repeating an earlier id", d.repeated);
	if (d.unknown_ids > 0)
		printf(", %lld whose id only the server can read", d.unknown_ids);
	printf("; %lld rows of the table are not in the files\n", d.removed_rows);
	report_count("items_in_files", (long long)p.items.size());
	report_count("items_new", d.added);
	report_count("items_same", d.same);
	report_count("items_other_values", d.changed);
	report_count("items_repeated", d.repeated);
	report_count("items_unknown_ids", d.unknown_ids);
	report_count("rows_not_in_files", d.removed_rows);
	print_differences(p);
}

// The item an insert run would stop at, and the items it would store before it.
void report_insert_stop(const item_diff_item &it, size_t before, const std::string &why)
{
	report_count("insert_would_store", (long long)before);
	report_item(it.path, it.line_no, "refused", why);
}

// Insert mode stops at the first item the table's key refuses: one whose id
// is there, or repeats an earlier one, or whose values of another unique
// key are.
bool plan_insert(const plan_state &p)
{
	std::string key;
	size_t clash = item_diff_first_unique_clash(p.rows, p.items, p.facts.keys, &key);
	for (size_t i = 0; p.facts.unique_id && i < p.items.size() && i <= clash; i++) {
		item_diff_kind k = p.diff.entries[i].kind;
		if (k == ITEM_DIFF_NEW || (k == ITEM_DIFF_UNKNOWN_ID && !p.diff.entries[i].id_in_table))
			continue;
		printf("insert mode: would stop at %s: id %s is %s; the %zu items before it would be stored\n",
		       item_diff_place(p.items[i]).c_str(), str_shown(p.items[i].item.field[0]).c_str(),
		       k == ITEM_DIFF_REPEATED ? "repeated in the files" : "already in the table", i);
		report_insert_stop(p.items[i], i,
		                   k == ITEM_DIFF_REPEATED ? "insert mode: its id is repeated in the files"
		                                           : "insert mode: its id is already in the table");
		return false;
	}
	if (clash < p.items.size()) {
		printf("insert mode: would stop at %s: its values of the unique key %s are already in the table or the "
		       "files; the %zu items before it would be stored\n",
		       item_diff_place(p.items[clash]).c_str(), str_shown(sql_quote_identifier(key)).c_str(), clash);
		report_insert_stop(p.items[clash], clash, "insert mode: its values of the unique key " +
		                                              str_shown(sql_quote_identifier(key)) + " are already there");
		return false;
	}
	printf("insert mode: would store the %zu items; the table would then hold %zu rows\n", p.items.size(),
	       p.rows.rows.size() + p.items.size());
	report_count("insert_would_store", (long long)p.items.size());
	return true;
}

bool plan_replace(const plan_state &p)
{
	std::string why;
	bool asked = item_replace_refusal(p.table, &why) == 0;
	if (why.empty() && p.diff.repeated > 0 && p.facts.unique_id)
		why = "an id is repeated in the files";
	if (!why.empty()) {
		printf("replace mode: refused (%s)%s\n", why.c_str(), asked ? "" : ": the server could not be asked");
		return false;
	}
	// The new table starts empty, so only the files' own items can meet
	// under its unique keys, each as an insert into the table would.
	item_diff_table empty;
	empty.present = p.rows.present;
	empty.columns = p.rows.columns;
	std::string key;
	size_t clash = item_diff_first_unique_clash(empty, p.items, p.facts.keys, &key);
	if (clash < p.items.size()) {
		printf("replace mode: would stop at %s: its values of the unique key %s are already in the files; the "
		       "table would be left as it was\n",
		       item_diff_place(p.items[clash]).c_str(), str_shown(sql_quote_identifier(key)).c_str());
		return false;
	}
	printf("replace mode: the table would hold the %zu items: %lld added, %lld changed, %lld removed, %lld as "
	       "they were\n",
	       p.items.size(), p.diff.added, p.diff.changed, p.diff.removed_rows, p.diff.same);
	report_count("replace_would_add", p.diff.added);
	report_count("replace_would_change", p.diff.changed);
	report_count("replace_would_remove", p.diff.removed_rows);
	report_count("replace_would_leave", p.diff.same);
	return true;
}

// The keys of other tables that a sync's writes reach, judged as the run
// judges them; false when they refuse it (or could not be read).
bool plan_referring(const plan_state &p, std::string *why)
{
	item_refs_verdict refs;
	if (item_refs_judge(p.table, p.rows, p.diff, p.sync_delete, p.sync_cascade, false, &refs) != 0) {
		*why = std::string("the keys that refer to the table could not be read: ") + connection_error();
		return false;
	}
	if (!refs.all_seen && refs.writes_reach)
		printf("sync mode: %s\n", item_refs_unseen_text(p.table).c_str());
	for (const item_refs_effect &e : refs.effects) {
		if (refs.refusal.empty())
			printf("sync mode: %s\n", item_refs_effect_text(e, false).c_str());
	}
	*why = refs.refusal;
	return why->empty();
}

bool plan_sync(const plan_state &p)
{
	std::vector<size_t> order;
	std::string why = item_sync_refusal(p.facts, p.rows, p.items, p.diff, p.sync_delete, &order);
	if (why.empty())
		plan_referring(p, &why);
	if (!why.empty()) {
		printf("sync mode: refused (%s)\n", why.c_str());
		return false;
	}
	printf("sync mode: would add %lld, change %lld, %s %lld and leave %lld as they were\n", p.diff.added,
	       p.diff.changed, p.sync_delete ? "remove" : "keep (item_db_sync_delete: off)", p.diff.removed_rows,
	       p.diff.same);
	report_count("sync_would_add", p.diff.added);
	report_count("sync_would_change", p.diff.changed);
	report_count(p.sync_delete ? "sync_would_remove" : "sync_would_keep", p.diff.removed_rows);
	report_count("sync_would_leave", p.diff.same);
	return true;
}

// Whether the run in p's mode would add, change or remove a row: a replace
// of a table that already holds the files' items leaves its rows as they were.
bool would_change(const plan_state &p)
{
	long long removed = p.diff.removed_rows;
	switch (p.mode) {
	case ITEM_MODE_INSERT:
		return !p.items.empty();
	case ITEM_MODE_REPLACE:
		return p.diff.added + p.diff.changed + removed > 0;
	case ITEM_MODE_SYNC:
		return p.diff.added + p.diff.changed + (p.sync_delete ? removed : 0) > 0;
	}
	return true;
}

} // namespace

int item_plan_print(const char *const paths[2], const std::string &table, item_mode mode, bool sync_delete,
                    bool sync_cascade, bool *changes)
{
	*changes = false;
	plan_state p;
	p.table = table;
	p.quoted = sql_quote_identifier(table);
	p.mode = mode;
	p.sync_delete = sync_delete;
	p.sync_cascade = sync_cascade;
	bool read_whole = false;
	p.items.reserve(item_check_items_room(paths));
	auto collect = [&](const item_line &item, const char *path, int line_no) {
		p.items.push_back({item, path, line_no});
	};
	// The faults --check fails on (a skipped line, a script cut at a brace)
	// do not stop a run, which goes on past them and ends well: only what
	// stops it fails its plan. Repeated ids are each mode's to judge.
	bool faults = item_check_files(paths, collect, &read_whole) != 0;
	if (!read_whole) {
		puts("plan: the files could not be read whole; a run would stop there");
		return 1;
	}
	if (faults)
		puts("plan: the files have lines an import skips or does not store as written (above); a run goes on past "
		     "them");
	if (print_table(p) != 0)
		return 1;
	if (item_rows_read(table, p.items, p.facts.keys, &p.rows) != 0)
		return converter_plan_failed("reading the table's rows");
	// Compared first: which rights a sync needs follows from its writes.
	if (p.rows.present[0]) {
		p.diff = item_diff_compare(p.rows, p.items);
		if (item_rows_settle(table, p.rows, p.items, &p.diff) != 0)
			return converter_plan_failed("comparing the rows the server judges");
	}
	if (print_columns(p) != 0 || print_rights(p) != 0 || print_server(p) != 0)
		return 1;
	if (!p.rows.present[0])
		return 1;
	print_items(p);
	if (print_row_rules(p) != 0)
		return 1;
	bool insert_ok = plan_insert(p), replace_ok = plan_replace(p), sync_ok = plan_sync(p);
	bool mode_ok = mode == ITEM_MODE_INSERT ? insert_ok : mode == ITEM_MODE_REPLACE ? replace_ok : sync_ok;
	p.ok = p.ok && mode_ok;
	if (p.ok && !p.unknown.empty()) {
		printf("plan: whether a run in %s mode would store every item is unknown: only the server knows %s\n",
		       item_mode_names[mode], p.unknown.c_str());
		report_doubt("whether a run would store every item: only the server knows " + p.unknown);
		return 1;
	}
	*changes = would_change(p);
	printf("plan: a run in %s mode would %s\n", item_mode_names[mode],
	       p.ok ? "store every item" : "not store every item");
	return p.ok ? 0 : 1;
}
