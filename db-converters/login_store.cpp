// The login store: the login table digested slice by slice, on one
// connection or several, with every refusal reported once for its account
// and every failure saying what it leaves.
//
// Design, measured against one server-side UPDATE of the whole table: the
// table is read in keyset slices of slice_rows accounts (account_id order,
// so memory is bounded by a slice however large the table), and each slice is
// digested by one UPDATE ... WHERE account_id IN (...) whose guard and MD5()
// the server applies to the row as stored at that moment. One statement is
// one transaction on InnoDB, so a slice costs one commit instead of one per
// account. A statement the server refuses names, through a session variable
// each row sets as it is updated, the account it stopped at: that account
// goes alone, and once it alone is refused the accounts before and after it
// go again, so a refusal costs a few statements, not one an account; where
// the variable names none of the statement's accounts (a lock wait meets a
// row before it is looked at) or one that is not refused alone (a plan that
// judges every row before it updates one), the statement is halved until
// the refused accounts stand alone, O(log n) statements a refusal. On
// MyISAM the rows before the failing one are already digested, and the
// guard makes the statements sent again leave them alone.
//
// Measured on 1,000,000 accounts, one private server on loopback: slices of
// 1000 digest at 0.6 to 0.8 of the single UPDATE's rate, 5000 at about 1.0;
// the per-account form (db_batch_rows: 1) is some 50 times slower. Updating
// the slice's key range (BETWEEN first AND last) instead of its IN list was
// no faster; the list names exactly the accounts read, so counts and replays
// stay exact. CASE-based multi-row updates only pay when each row gets a
// value from the client; here the server computes it from the row itself.
// Transactions of ten slices each were no faster either, and would widen
// what a lost connection leaves in doubt from one statement to ten.
// Memory: one slice of ids and passwords, about 300 KiB at 1000 accounts,
// and never past LOGIN_SLICE_BYTES: rows are read one by one and the slice
// ends where they fill it. 300 passwords of 1 MiB peaked at 625 MB before
// and 25 MB with it (4.5 s then, 5.6 s now: the first slice reads rows it
// drops, and there are more statements); 2000 of 256 KiB on 4 connections
// at 786 MB before, 157 MB now (8.4 s, 9.9 s).
//
// db_connections, measured on 1,000,000 accounts (one run each, UPDATE
// beside it, a busy machine): 1 connection 0.76 of the UPDATE, 2 1.04, 4
// 0.96, 8 1.09; the server's commits and MD5 run on several threads where
// one connection waits for each statement. The default stays 1: more
// connections put the lines of slices in the order they finish and leave a
// statement per connection in doubt when the server goes, which an operator
// should ask for. Slices of 1000, 5000 and 20000 accounts took 24.0, 26.7
// and 21.6 s: within the noise of each other, and a refused account costs
// about its slice again, so 1000 stays the default.
#include "login_store.h"

#include <algorithm>
#include <cassert>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "login_digest.h"
#include "login_table.h"
#include "strlib.h"
#include "table_probe.h"

namespace {

// Passwords digested so far, read by the interrupt hook.
volatile sig_atomic_t digested_count;

// The counts of a run; with several connections their threads share it.
struct digest_run {
	std::mutex lock; // guards the counts below
	unsigned long long digested = 0;
	unsigned long long already = 0;
	unsigned long long failed = 0;
	long long accounts_done = 0;
	// A failure that ends the run: the rest is left for the next one.
	std::atomic<bool> stopped{false};
	const login_store_options &options;
	login_digest_form form; // the options' form, with the key index the table offers
	explicit digest_run(const login_store_options &o) : options(o), form(o.form) {}
};

void add_digested(digest_run &run, unsigned long long n)
{
	std::lock_guard<std::mutex> hold(run.lock);
	run.digested += n;
	digested_count = (sig_atomic_t)run.digested;
}

void report_select_error(digest_run &run)
{
	printf("DB server Error (select login_db to Memory)- %s\n", connection_error());
	run.stopped = true;
}

// A failed update that names no account in particular ends the run: every
// other update would fail the same way.
bool stop_after_update_error(digest_run &run, size_t accounts_sent)
{
	if (connection_lost()) {
		printf("the connection was lost: the last %zu accounts sent may or may not be digested;"
		       " run creddigest again to finish\n", accounts_sent);
	} else if (connection_refused_for_all()) {
		puts("no account can be updated on this connection; stopping");
	} else {
		return false;
	}
	run.stopped = true;
	return true;
}

// One slice on its way: the accounts to digest, and the NULL-password rows
// to report among the refusals in account order, as the per-account form does.
struct slice_work {
	const std::vector<connection_row> &rows;
	std::vector<std::string> ids;   // literals of the accounts to digest
	std::vector<size_t> row_of;     // ids[i] is rows[row_of[i]]
	std::vector<size_t> null_rows;  // rows whose password is NULL
	size_t nulls_told = 0;
	bool numeric = false;           // the account_id column is numeric
};

// Reports the NULL-password rows that come before rows[row].
void tell_nulls_before(slice_work &w, size_t row)
{
	for (; w.nulls_told < w.null_rows.size() && w.null_rows[w.nulls_told] < row; w.nulls_told++)
		printf("account %s has a NULL password and is left unchanged\n", str_shown(w.rows[w.null_rows[w.nulls_told]].key).c_str());
}

// Bytes of ids and passwords a slice holds.
size_t slice_bytes(const std::vector<connection_row> &rows)
{
	size_t bytes = 0;
	for (const connection_row &r : rows)
		bytes += r.key.size() + r.value.size();
	return bytes;
}

// The line of an account whose update the server refused for error.
void print_account_refused(const slice_work &w, size_t i, const char *error)
{
	printf("DB server Error (MD5 Password)- %s (account %s)\n", error, str_shown(w.rows[w.row_of[i]].key).c_str());
}

// Reports the refusal of ids[i]'s own update.
void tell_refused(digest_run &run, slice_work &w, size_t i)
{
	tell_nulls_before(w, w.row_of[i]);
	// A refusal every account would meet is not this account's.
	if (connection_refused_for_all())
		printf("DB server Error (MD5 Password)- %s\n", connection_error());
	else
		print_account_refused(w, i, connection_error());
	if (!stop_after_update_error(run, 1)) {
		std::lock_guard<std::mutex> hold(run.lock);
		run.failed++;
	}
}

// Reports ids[i]'s refusal, whose error was read earlier: one that concerns
// this account alone.
void tell_refused_earlier(digest_run &run, slice_work &w, size_t i, const std::string &error)
{
	tell_nulls_before(w, w.row_of[i]);
	print_account_refused(w, i, error.c_str());
	std::lock_guard<std::mutex> hold(run.lock);
	run.failed++;
}

void digest_range(digest_run &run, slice_work &w, size_t first, size_t count, unsigned long long before,
                  const std::string &sql);

// Whether the login table has transactions: a failed statement then kept
// none of its rows, and nothing needs counting after it.
bool login_transactional;

// After a failed statement over ids[first] to ids[first + count - 1]: how
// many of them hold a digest now, and how many of the first `split`. 0, or
// 1 after the line when the count failed.
int count_kept_digests(digest_run &run, slice_work &w, size_t first, size_t count, size_t split,
                       unsigned long long *now, unsigned long long *now_first)
{
	*now = *now_first = 0;
	if (login_transactional)
		return 0;
	std::vector<connection_row> counted;
	bool numeric = false;
	if (connection_read_rows(login_digest_count_digested_sql(w.ids, first, count, split, run.form), counted, &numeric) != 0 ||
	    counted.empty()) {
		report_select_error(run);
		return 1;
	}
	*now = std::stoull(counted[0].key);
	*now_first = std::stoull(counted[0].value);
	return 0;
}

// The statement naming ids[first] to ids[first + count - 1] was refused,
// `before` of them holding a digest already when it was sent. Each half is
// sent again, and a refused half halved in turn, until the refused accounts
// stand alone: k refusals cost about 2k log2(count) statements, not one an
// account. REQUIRES: count >= 2.
void digest_halves(digest_run &run, slice_work &w, size_t first, size_t count, unsigned long long before)
{
	size_t half = count / 2;
	unsigned long long now = 0, now_first = 0;
	if (count_kept_digests(run, w, first, count, half, &now, &now_first) != 0)
		return;
	// A table without transactions kept the rows before the failing one.
	add_digested(run, now > before ? now - before : 0);
	digest_range(run, w, first, half, now_first, login_digest_update_sql(w.ids, first, half, run.form));
	digest_range(run, w, first + half, count - half, now - now_first,
	             login_digest_update_sql(w.ids, first + half, count - half, run.form));
}

// Where the failed statement over ids[first] to ids[first + count - 1]
// stopped: the account the server was updating, by the variable each row
// sets. false when it names none of them.
bool find_refused_row(const slice_work &w, size_t first, size_t count, size_t *row)
{
	std::string id;
	bool is_null = true;
	if (connection_read_value("SELECT " LOGIN_DIGEST_ROW_VARIABLE, &id, &is_null) != 0 || is_null)
		return false;
	std::string literal = login_digest_id_literal(id, w.numeric);
	for (size_t i = first; i < first + count; i++) {
		if (w.ids[i] == literal) {
			*row = i;
			return true;
		}
	}
	return false;
}

// The statement over ids[first] to ids[first + count - 1] failed, its
// variable naming ids[k]. Only ids[k] refused alone proves it the refused
// account: then the accounts before it go again in one statement, ids[k]'s
// refusal is reported (in account order, with its own error), and those
// after it go in one, some four statements a refusal. On a
// plan that names another row (the server judging every row before it
// updates one), ids[k] is digested, and the statement halved instead: so a
// refusal costs O(log count) statements whatever the plan, never one an
// account.
void digest_around(digest_run &run, slice_work &w, size_t first, size_t count, unsigned long long before,
                          size_t k)
{
	size_t ahead = k - first;
	unsigned long long now = 0, now_ahead = 0;
	if (count_kept_digests(run, w, first, count, ahead, &now, &now_ahead) != 0)
		return;
	// A table without transactions kept the rows before the failing one.
	add_digested(run, now > before ? now - before : 0);
	unsigned long long changed = 0;
	if (connection_update(login_digest_update_sql(w.ids, k, 1, run.form), &changed) == 0) {
		add_digested(run, changed);
		digest_halves(run, w, first, count, now + changed);
		return;
	}
	// Every account would meet this failure: said once, and the run stops.
	if (connection_lost() || connection_refused_for_all()) {
		tell_refused(run, w, k);
		return;
	}
	const std::string error = connection_error();
	if (ahead > 0)
		digest_range(run, w, first, ahead, now_ahead, login_digest_update_sql(w.ids, first, ahead, run.form));
	if (run.stopped)
		return;
	tell_refused_earlier(run, w, k, error);
	size_t after = count - ahead - 1;
	if (after > 0)
		digest_range(run, w, k + 1, after, now - now_ahead, login_digest_update_sql(w.ids, k + 1, after, run.form));
}

// Digests ids[first] to ids[first + count - 1] with sql, their statement,
// `before` of them digests already; a refusal is found out around the row
// the server stopped at, or by halves.
void digest_range(digest_run &run, slice_work &w, size_t first, size_t count, unsigned long long before,
                  const std::string &sql)
{
	if (run.stopped)
		return;
	unsigned long long changed = 0;
	if (connection_update(sql, &changed) == 0) {
		add_digested(run, changed);
		return;
	}
	if (count == 1) {
		tell_refused(run, w, first);
		return;
	}
	if (connection_lost() || connection_refused_for_all()) {
		printf("DB server Error (MD5 Password)- %s\n", connection_error());
		stop_after_update_error(run, count);
		return;
	}
	size_t k = 0;
	if (find_refused_row(w, first, count, &k))
		digest_around(run, w, first, count, before, k);
	else
		digest_halves(run, w, first, count, before);
}

void digest_accounts(digest_run &run, slice_work &w)
{
	for (const login_digest_statement &batch : login_digest_update_statements(w.ids, run.options.statement_bytes, run.form))
		digest_range(run, w, batch.first, batch.count, 0, batch.sql);
}

// Sorts one slice into what is reported, what is counted and what is sent.
void digest_slice(digest_run &run, const std::vector<connection_row> &rows, bool numeric)
{
	slice_work w{rows, {}, {}, {}};
	w.numeric = numeric;
	w.ids.reserve(rows.size());
	w.row_of.reserve(rows.size());
	unsigned long long already = 0;
	for (size_t i = 0; i < rows.size(); i++) {
		if (rows[i].value_null) {
			w.null_rows.push_back(i);
		} else if (login_digest_is_digest(rows[i].value)) {
			already++;
		} else {
			w.ids.push_back(login_digest_id_literal(rows[i].key, numeric));
			w.row_of.push_back(i);
		}
	}
	digest_accounts(run, w);
	if (!run.stopped)
		tell_nulls_before(w, rows.size());
	std::lock_guard<std::mutex> hold(run.lock);
	run.already += already;
	run.accounts_done += (long long)rows.size();
	if (run.options.on_slice)
		run.options.on_slice(run.accounts_done);
}

void report_null_ids(digest_run &run)
{
	unsigned long long n = 0;
	if (connection_read_count(LOGIN_DIGEST_NULL_ID_SQL, &n) != 0) {
		report_select_error(run);
		return;
	}
	for (unsigned long long i = 0; i < n; i++)
		puts("a row with a NULL account_id is left unchanged");
}

// Bytes of ids and passwords one slice holds at most (a single larger
// account is a slice of its own): 1000 passwords of 1 MB would otherwise be
// a gigabyte a slice, and about 2 db_connections slices are held at once.
const size_t LOGIN_SLICE_BYTES = 16u << 20;

// Reads the table slice by slice on the connection of this thread and
// hands each to digest(rows, numeric), until the end or a stop.
template <typename Digest>
void read_slices(digest_run &run, Digest digest)
{
	std::vector<connection_row> rows;
	std::string after;
	bool numeric = false;
	const size_t slice_rows = run.options.slice_rows;
	size_t limit = slice_rows;
	while (!run.stopped) {
		bool cut = false;
		if (connection_read_rows(login_digest_slice_sql(after, limit, run.form), rows, &numeric, LOGIN_SLICE_BYTES, &cut) != 0) {
			report_select_error(run);
			return;
		}
		if (rows.empty())
			return;
		bool last = !cut && rows.size() < limit;
		std::string next = login_digest_id_literal(rows.back().key, numeric);
		// A slice cut at the byte budget: the next asks for about as many
		// rows as fitted, so few rows are read only to be dropped; it grows
		// again only where its rows leave room for as many more.
		if (cut)
			limit = rows.size();
		else if (limit < slice_rows && slice_bytes(rows) < LOGIN_SLICE_BYTES / 2)
			limit = std::min(slice_rows, limit * 2);
		digest(rows, numeric);
		if (last)
			return;
		after = next;
	}
}

// Slices read and waiting for a connection to digest them; bounded, so
// memory is that of the slices in flight: one a connection, as many
// waiting, and the one being read.
class slice_queue {
public:
	explicit slice_queue(size_t capacity) : capacity_(capacity) {}
	// Waits for room, then queues the slice (taking its rows).
	void push(std::vector<connection_row> &rows, bool numeric)
	{
		std::unique_lock<std::mutex> hold(lock_);
		room_.wait(hold, [this] { return slices_.size() < capacity_; });
		slices_.push_back({std::move(rows), numeric});
		rows.clear();
		ready_.notify_one();
	}
	// Waits for a slice; false once the queue is closed and empty.
	bool pop(std::vector<connection_row> &rows, bool *numeric)
	{
		std::unique_lock<std::mutex> hold(lock_);
		ready_.wait(hold, [this] { return !slices_.empty() || closed_; });
		if (slices_.empty())
			return false;
		rows = std::move(slices_.front().rows);
		*numeric = slices_.front().numeric;
		slices_.pop_front();
		room_.notify_one();
		return true;
	}
	void close()
	{
		std::lock_guard<std::mutex> hold(lock_);
		closed_ = true;
		ready_.notify_all();
	}

private:
	struct slice {
		std::vector<connection_row> rows;
		bool numeric;
	};
	size_t capacity_;
	std::deque<slice> slices_;
	bool closed_ = false;
	std::mutex lock_;
	std::condition_variable ready_, room_;
};

// One connection of several: digests the slices the reader queues. After a
// stop it only empties the queue, so the reader is never left waiting.
void digest_on(digest_run &run, slice_queue &queue, MYSQL *connection)
{
	connection_use(connection);
	connection_isolation_for_updates();
	std::vector<connection_row> rows;
	bool numeric = false;
	while (queue.pop(rows, &numeric)) {
		if (!run.stopped)
			digest_slice(run, rows, numeric);
	}
}

// Another connection, as strict as the first.
int open_digest_connection(MYSQL *connection)
{
	if (connection_open_another(connection) != 0)
		return 1;
	connection_use(connection);
	int rc = login_table_strict_session();
	connection_use(&mmysql_handle);
	if (rc != 0)
		connection_close_another(connection);
	return rc;
}

// Slices are independent and idempotent (the guard leaves digests alone),
// so several connections can digest them at once: the server commits and
// computes on several threads, where one connection waits for each
// statement in turn. Each keeps every rule of one: a refusal is reported
// once for its account, a lost connection says what it had in flight.
void digest_all_slices(digest_run &run)
{
	const int db_connections = run.options.connections;
	if (db_connections <= 1) {
		read_slices(run, [&](std::vector<connection_row> &rows, bool numeric) { digest_slice(run, rows, numeric); });
		return;
	}
	std::vector<MYSQL> connections((size_t)db_connections);
	size_t opened = 0;
	while (opened < connections.size() && open_digest_connection(&connections[opened]) == 0)
		opened++;
	if (opened < connections.size()) {
		printf("could not open connection %zu of db_connections: %d; nothing was digested\n", opened + 1,
		       db_connections);
		run.stopped = true;
	} else {
		slice_queue queue(connections.size());
		std::vector<std::thread> threads;
		for (MYSQL &c : connections)
			threads.emplace_back(digest_on, std::ref(run), std::ref(queue), &c);
		read_slices(run, [&](std::vector<connection_row> &rows, bool numeric) { queue.push(rows, numeric); });
		queue.close();
		for (std::thread &t : threads)
			t.join();
	}
	for (size_t i = 0; i < opened; i++)
		connection_close_another(&connections[i]);
}

// Without such an index every statement scans the table whatever it is told.
void use_key_index(digest_run &run)
{
	bool found = false;
	if (table_probe_index_on("login", "account_id", &run.form.key_index, &found) != 0 || !found)
		run.form.key_index.clear();
}

} // namespace

const volatile sig_atomic_t *login_store_digested_count(void)
{
	return &digested_count;
}

int login_store_count_accounts(unsigned long long *n)
{
	return connection_read_count("SELECT COUNT(*) FROM `login`", n);
}

login_store_totals login_store_digest_all(const login_store_options &options)
{
	assert(options.slice_rows >= 1 && options.connections >= 1);
	digest_run run(options);
	// A batch's IN list can make the server scan rows outside the batch;
	// under REPEATABLE READ one account locked by another client would then
	// hold up the whole batch. Refused, it costs only that wait: a lost
	// connection shows in the next statement. Where the binary log takes
	// statements READ COMMITTED is refused, and the index on account_id is
	// what keeps the scan to the batch's own rows in every format.
	connection_isolation_for_updates();
	use_key_index(run);
	bool known = false;
	if (table_probe_transactional("login", &login_transactional, &known) != 0 || !known)
		login_transactional = false;
	report_null_ids(run);
	if (!run.stopped)
		digest_all_slices(run);
	return {run.digested, run.already, run.failed, run.stopped};
}
