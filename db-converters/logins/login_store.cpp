// The login store: the login table digested slice by slice, on one
// connection or several, with every refusal reported once for its account
// and every failure saying what it leaves.
//
// Design, measured against one server-side UPDATE of the whole table: the
// table is read in keyset slices of slice_rows accounts (account_id order,
// so memory is bounded by a slice however large the table), and each slice is
// digested by one UPDATE of its key range (after the last id of the slice
// before, up to its own last) whose guard and MD5() the server applies to the
// row as stored at that moment. One statement is one transaction on InnoDB,
// so a slice costs one commit instead of one per account. A slice reads only
// the ids and two flags (NULL password, digest already), never the
// passwords: the server digests what it holds. The count of a slice comes
// from the statement, so an account added inside its range after it was
// read is digested and counted with it. A statement the server refuses
// names, through a session variable each row sets as it is updated, the
// account it stopped at: that account goes alone, and once it alone is
// refused the accounts before and after it go again, so a refusal costs a
// few statements, not one an account; where the variable names none of the
// statement's accounts (a lock wait meets a row before it is looked at) or
// one that is not refused alone (a plan that judges every row before it
// updates one), the range is halved until the refused accounts stand
// alone, O(log n) statements a refusal. On MyISAM the rows before the
// failing one are already digested, and the guard makes the statements sent
// again leave them alone.
//
// The slices are read on one connection and digested on others, so the
// next slice is read while the server updates the current one; the updates
// go in account order, one at a time a connection, and only the statement
// an updating connection has under way is ever in doubt.
//
// Measured on 1,000,000 accounts of one private server on loopback, against
// the single UPDATE (medians of five rounds, a shared machine): the former
// form, reading ids and passwords and updating an IN list of the slice's
// ids on the connection that read them, reached 0.67 of it on one
// connection; the IN list costs an index lookup an account (1,001,001
// Handler_read_key) where the range is one index range read, the
// reading ran in series with the updates, and the passwords read were
// 28.6 MB the server sent for nothing. Figures of this form: README and
// scripts/bench converters. CASE-based multi-row updates only pay when each
// row gets a value from the client; here the server computes it from the
// row itself. Transactions of ten slices each were no faster, and would
// widen what a lost connection leaves in doubt from one statement to ten;
// innodb_flush_log_at_trx_commit=2 and slices of 5000 changed nothing
// measurable either: the commits are not the cost.
// Memory: a slice of ids and flags, some 40 KiB at 1000 accounts, and never
// past LOGIN_SLICE_BYTES: rows are read one by one and the slice ends where
// they fill it; one a connection is held at once, as many waiting, and the
// one being read.
//
// db_connections: several connections digest several slices at once, the
// server's commits and MD5 then running on several threads. Each slice's
// lines are held until the slices before it have printed theirs, so the
// output keeps account order whatever the count; each connection that goes
// says what its statement in flight leaves in doubt. One connection is at
// the limit of its statements: the same range UPDATEs sent by the server's
// own client took as long (766 ms against 767 for 100,000 accounts), so
// the default is several wherever they cannot wait for each other.
//
// Once refusals are met a slice goes in shorter statements: a refused one
// undoes the work of its accounts before the refused one. With one account
// in 1,000 refused, a run took 2.2 to 2.3 times one with none refused when
// a slice was one statement, 1.3 to 1.4 times with these.
#include "login_store.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connection.h"
#include "login_digest.h"
#include "login_table.h"
#include "report.h"
#include "strlib.h"
#include "table_probe.h"

namespace {

// Passwords digested so far, read by the interrupt hook.
volatile sig_atomic_t digested_count;
// Accounts of the statements sent and not yet answered, on every connection,
// and of those a lost connection left unanswered: the interrupt line's doubt.
volatile sig_atomic_t in_flight_count;

// The lines of each slice, printed in slice order: a slice digested on one
// connection may finish before the one before it on another. A failure
// every statement meets (no right to update, a read-only server) is said
// once, as one connection says it, however many were under way when it came.
class ordered_output {
public:
	// Prints slice seq's lines once every slice before it has printed; those
	// from once_from on only if no slice before has said such lines.
	void release(size_t seq, std::string text, size_t once_from = std::string::npos)
	{
		std::lock_guard<std::mutex> hold(lock_);
		held_[seq] = {std::move(text), once_from};
		for (auto at = held_.find(next_); at != held_.end(); at = held_.find(next_)) {
			const std::string &lines = at->second.first;
			size_t from = std::min(at->second.second, lines.size());
			write_lines(std::string_view(lines).substr(0, said_once_ ? from : lines.size()));
			said_once_ = said_once_ || from < lines.size();
			held_.erase(at);
			next_++;
		}
		fflush(stdout);
	}

private:
	// A line a write: stdout's buffer, given many lines at once, may pass
	// them on cut inside one.
	static void write_lines(std::string_view text)
	{
		for (size_t at = 0; at < text.size();) {
			size_t end = text.find('\n', at);
			end = end == std::string_view::npos ? text.size() : end + 1;
			fwrite(text.data() + at, 1, end - at, stdout);
			at = end;
		}
	}

	std::mutex lock_;
	std::map<size_t, std::pair<std::string, size_t>> held_;
	size_t next_ = 0;
	bool said_once_ = false;
};

// The lines of the slice this thread digests go here; null: straight out.
thread_local std::string *slice_lines;
// Where in them the lines said once a run begin (npos: none).
thread_local size_t slice_once_from = std::string::npos;

// What follows is said once a run (see ordered_output).
void say_once_from_here(void)
{
	if (slice_lines != nullptr)
		slice_once_from = std::min(slice_once_from, slice_lines->size());
}

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	if (slice_lines == nullptr) {
		vprintf(format, args);
	} else {
		char line[1024];
		va_list again;
		va_copy(again, args);
		int n = vsnprintf(line, sizeof line, format, args);
		if (n >= (int)sizeof line) {
			std::string long_line((size_t)n + 1, '\0');
			vsnprintf(long_line.data(), long_line.size(), format, again);
			long_line.pop_back();
			*slice_lines += long_line;
		} else if (n > 0) {
			*slice_lines += line;
		}
		va_end(again);
	}
	va_end(args);
}

// The counts of a run; with several connections their threads share it.
struct digest_run {
	std::mutex lock; // guards the counts below
	unsigned long long digested = 0;
	unsigned long long already = 0;
	unsigned long long failed = 0;
	long long accounts_done = 0;
	// A failure that ends the run: the rest is left for the next one.
	std::atomic<bool> stopped{false};
	ordered_output output;
	// The statements of lost connections, whose outcome nobody can know.
	struct doubt {
		size_t seq;          // the slice's place in the output
		size_t accounts;     // accounts it was to digest
		std::string first, last; // its first and last account, as shown
	};
	std::vector<doubt> in_doubt;
	unsigned long long in_flight = 0; // accounts behind in_flight_count
	const login_store_options &options;
	login_digest_form form; // the options' form, with the key index the table offers
	int connections;        // the options' count, or the one chosen for the session
	explicit digest_run(const login_store_options &o) : options(o), form(o.form), connections(o.connections) {}
};

void add_digested(digest_run &run, unsigned long long n)
{
	std::lock_guard<std::mutex> hold(run.lock);
	run.digested += n;
	digested_count = (sig_atomic_t)run.digested;
}

// One UPDATE over rows first to first + count - 1, its accounts in flight
// until the answer, which moves them to the digested count at once, so an
// interrupt never sees them in neither count. A lost connection's stay in
// flight: nobody knows their outcome. Returns connection_update's status.
int send_update(digest_run &run, const std::string &sql, size_t accounts, unsigned long long *changed)
{
	{
		std::lock_guard<std::mutex> hold(run.lock);
		run.in_flight += accounts;
		in_flight_count = (sig_atomic_t)run.in_flight;
	}
	int rc = connection_update(sql, changed);
	bool unknown = rc != 0 && connection_lost();
	std::lock_guard<std::mutex> hold(run.lock);
	if (rc == 0) {
		run.digested += *changed;
		digested_count = (sig_atomic_t)run.digested;
	}
	if (!unknown) {
		run.in_flight -= accounts;
		in_flight_count = (sig_atomic_t)run.in_flight;
	}
	return rc;
}

void report_select_error(digest_run &run)
{
	say("DB server Error (select login_db to Memory)- %s\n", connection_error());
	run.stopped = true;
}


// One slice as read: each row's account_id, and in its value the flag of
// login_digest_slice_sql (value_null: a NULL password; "1": a digest).
struct login_slice {
	std::vector<connection_row> rows;
	bool numeric = false;  // the account_id column is numeric
	std::string after;     // literal of the last id before the slice; empty at the start
	size_t seq = 0;        // its place in the output
};

// One slice on its way. Its rows are cut into runs by index, each sent as
// the key range from the id before the run to its last.
struct slice_work {
	const login_slice &slice;
	std::vector<std::string> ids;      // literal of each row's id
	std::vector<size_t> digests_upto;  // digests_upto[i]: rows before i that were digests when read
	std::vector<size_t> pending_upto;  // pending_upto[i]: rows before i to digest
	std::vector<size_t> null_rows;     // rows whose password is NULL
	size_t nulls_told = 0;
	size_t statements = 0; // UPDATEs sent for the slice so far
};

// UPDATEs one slice may cost: finding k refused accounts by halves costs
// about 2k log2(rows), so every account refused stays far inside this. A
// slice past it is making no progress (ids that do not name their rows, a
// plan nobody foresaw) and ends the run rather than repeat itself.
size_t slice_statements_max(size_t rows)
{
	return 8 * rows + 16;
}

// Counts one more UPDATE for rows first to first + count - 1; false (said,
// the run stopped) once the slice has spent its bound.
bool may_send(digest_run &run, slice_work &w, size_t first, size_t count)
{
	if (++w.statements <= slice_statements_max(w.slice.rows.size()))
		return true;
	say("the accounts %s to %s were sent %zu times without an end; stopping\n",
	    str_shown(w.slice.rows[first].key).c_str(), str_shown(w.slice.rows[first + count - 1].key).c_str(),
	    w.statements - 1);
	run.stopped = true;
	return false;
}

login_digest_range range_of(const slice_work &w, size_t first, size_t count)
{
	return {first == 0 ? w.slice.after : w.ids[first - 1], w.ids[first + count - 1], count == 1};
}

std::string update_sql(const digest_run &run, const slice_work &w, size_t first, size_t count)
{
	return login_digest_update_sql(range_of(w, first, count), run.form);
}

// Accounts of rows first to first + count - 1 that were to be digested.
size_t pending_in(const slice_work &w, size_t first, size_t count)
{
	return w.pending_upto[first + count] - w.pending_upto[first];
}

// Accounts of rows first to first + count - 1 that were digests when read.
size_t digests_in(const slice_work &w, size_t first, size_t count)
{
	return w.digests_upto[first + count] - w.digests_upto[first];
}

// A failed update that names no account in particular ends the run: every
// other update would fail the same way, so it is said once a run. A lost connection leaves its
// statement in doubt, said once the run is over with every other statement
// in flight (rows first to first + count - 1 were its accounts).
bool stop_after_update_error(digest_run &run, const slice_work &w, size_t first, size_t count)
{
	if (connection_lost()) {
		std::lock_guard<std::mutex> hold(run.lock);
		run.in_doubt.push_back({w.slice.seq, pending_in(w, first, count), str_shown(w.slice.rows[first].key),
		                        str_shown(w.slice.rows[first + count - 1].key)});
	} else if (connection_refused_for_all()) {
		say_once_from_here();
		say("DB server Error (MD5 Password)- %s\n", connection_error());
		say("no account can be updated on this connection; stopping\n");
	} else {
		return false;
	}
	run.stopped = true;
	return true;
}

// Reports the NULL-password rows that come before the given row.
void tell_nulls_before(slice_work &w, size_t row)
{
	for (; w.nulls_told < w.null_rows.size() && w.null_rows[w.nulls_told] < row; w.nulls_told++)
		say("account %s has a NULL password and is left unchanged\n",
		    str_shown(w.slice.rows[w.null_rows[w.nulls_told]].key).c_str());
}

// Bytes of ids and flags a slice holds.
size_t slice_bytes(const std::vector<connection_row> &rows)
{
	size_t bytes = 0;
	for (const connection_row &r : rows)
		bytes += r.key.size() + r.value.size();
	return bytes;
}

// The line of an account whose update the server refused for error.
void print_account_refused(const slice_work &w, size_t row, const char *error)
{
	say("DB server Error (MD5 Password)- %s (account %s)\n", error, str_shown(w.slice.rows[row].key).c_str());
	report_item("", 0, "refused", error, str_shown(w.slice.rows[row].key));
}

// Reports the refusal of the row's own update.
void tell_refused(digest_run &run, slice_work &w, size_t row)
{
	tell_nulls_before(w, row);
	// A refusal every account would meet is not this account's.
	if (!connection_refused_for_all())
		print_account_refused(w, row, connection_error());
	if (!stop_after_update_error(run, w, row, 1)) {
		std::lock_guard<std::mutex> hold(run.lock);
		run.failed++;
	}
}

// Reports the row's refusal, whose error was read earlier: one that
// concerns this account alone.
void tell_refused_earlier(digest_run &run, slice_work &w, size_t row, const std::string &error)
{
	tell_nulls_before(w, row);
	print_account_refused(w, row, error.c_str());
	std::lock_guard<std::mutex> hold(run.lock);
	run.failed++;
}

void digest_range(digest_run &run, slice_work &w, size_t first, size_t count, unsigned long long before);

// Whether the login table has transactions: a failed statement then kept
// none of its rows, and nothing needs counting after it.
bool login_transactional;

// After a failed statement over rows first to first + count - 1: how many
// of their range hold a digest now, and how many of the first `split`
// rows' range. 0, or 1 after the line when the count failed.
int count_kept_digests(digest_run &run, slice_work &w, size_t first, size_t count, size_t split,
                       unsigned long long *now, unsigned long long *now_first)
{
	*now = *now_first = 0;
	if (login_transactional)
		return 0;
	std::vector<connection_row> counted;
	bool numeric = false;
	std::string split_last = split == 0 ? "" : w.ids[first + split - 1];
	if (connection_read_rows(login_digest_count_digested_sql(range_of(w, first, count), split_last, run.form), counted,
	                         &numeric) != 0 ||
	    counted.empty()) {
		report_select_error(run);
		return 1;
	}
	*now = std::stoull(counted[0].key);
	*now_first = std::stoull(counted[0].value);
	return 0;
}

// The statement over rows first to first + count - 1 was refused, `before`
// of their range holding a digest already when it was sent. Each half is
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
	digest_range(run, w, first, half, now_first);
	digest_range(run, w, first + half, count - half, now - now_first);
}

// Where the failed statement over rows first to first + count - 1 stopped:
// the account the server was updating, by the variable each row sets.
// false when it names none of them.
bool find_refused_row(const digest_run &run, const slice_work &w, size_t first, size_t count, size_t *row)
{
	std::string id;
	bool is_null = true;
	if (connection_read_value("SELECT " LOGIN_DIGEST_ROW_VARIABLE, &id, &is_null) != 0 || is_null)
		return false;
	std::string literal = login_digest_id_literal(id, w.slice.numeric, run.form.key);
	for (size_t i = first; i < first + count; i++) {
		if (w.ids[i] == literal) {
			*row = i;
			return true;
		}
	}
	return false;
}

// The statement over rows first to first + count - 1 failed, its variable
// naming row k. Only row k refused alone proves it the refused account:
// then the rows before it go again in one statement, row k's refusal is
// reported (in account order, with its own error), and those after it go
// in one, some four statements a refusal. On a plan that names another row
// (the server judging every row before it updates one), row k is digested,
// and the statement halved instead: so a refusal costs O(log count)
// statements whatever the plan, never one an account.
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
	if (!may_send(run, w, k, 1))
		return;
	if (send_update(run, update_sql(run, w, k, 1), pending_in(w, k, 1), &changed) == 0) {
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
		digest_range(run, w, first, ahead, now_ahead);
	if (run.stopped)
		return;
	tell_refused_earlier(run, w, k, error);
	size_t after = count - ahead - 1;
	if (after > 0)
		digest_range(run, w, k + 1, after, now - now_ahead);
}

// Digests rows first to first + count - 1 by their range, `before` of its
// accounts digests already; a refusal is found out as above.
void digest_range(digest_run &run, slice_work &w, size_t first, size_t count, unsigned long long before)
{
	if (run.stopped || !may_send(run, w, first, count))
		return;
	unsigned long long changed = 0;
	if (send_update(run, update_sql(run, w, first, count), pending_in(w, first, count), &changed) == 0)
		return;
	if (count == 1) {
		tell_refused(run, w, first);
		return;
	}
	if (connection_lost())
		say("DB server Error (MD5 Password)- %s\n", connection_error());
	if (stop_after_update_error(run, w, first, count))
		return;
	size_t k = 0;
	if (find_refused_row(run, w, first, count, &k))
		digest_around(run, w, first, count, before, k);
	else
		digest_halves(run, w, first, count, before);
}

// What one statement costs beyond its rows' work, in rows' work (a round
// trip, a parse and a commit against some 10 us a row on loopback).
const double STATEMENT_COST_ROWS = 32;
const size_t STATEMENT_ROWS_MIN = 16;

// Accounts one statement of a slice of `rows` covers. A refused statement
// costs the work of its rows before the refused one twice (done, then
// undone) on top of the statements that find it; once the run has met
// refusals, statements of about sqrt(a statement's cost / refusal rate)
// rows balance that waste against the cost of more statements. Until then
// a slice is one statement.
size_t statement_rows(digest_run &run, size_t rows)
{
	std::lock_guard<std::mutex> hold(run.lock);
	if (run.failed == 0)
		return rows;
	double accounts_a_refusal = (double)(run.accounts_done + 1) / (double)run.failed;
	size_t n = (size_t)std::sqrt(STATEMENT_COST_ROWS * accounts_a_refusal);
	return std::clamp(n, std::min(STATEMENT_ROWS_MIN, rows), rows);
}

// Sorts one slice into what is reported, what is counted and what is sent.
void digest_slice(digest_run &run, const login_slice &slice)
{
	const std::vector<connection_row> &rows = slice.rows;
	slice_work w{slice, {}, {}, {}, {}};
	w.ids.reserve(rows.size());
	w.digests_upto.assign(1, 0);
	w.pending_upto.assign(1, 0);
	for (size_t i = 0; i < rows.size(); i++) {
		bool digest = !rows[i].value_null && rows[i].value == "1";
		if (rows[i].value_null)
			w.null_rows.push_back(i);
		w.ids.push_back(login_digest_id_literal(rows[i].key, slice.numeric, run.form.key));
		w.digests_upto.push_back(w.digests_upto.back() + (digest ? 1 : 0));
		w.pending_upto.push_back(w.pending_upto.back() + (!digest && !rows[i].value_null ? 1 : 0));
	}
	// A run of rows with nothing to digest costs no statement, as on a second run.
	size_t step = statement_rows(run, rows.size());
	for (size_t first = 0; first < rows.size() && !run.stopped; first += step) {
		size_t count = std::min(step, rows.size() - first);
		if (pending_in(w, first, count) > 0)
			digest_range(run, w, first, count, digests_in(w, first, count));
	}
	if (!run.stopped)
		tell_nulls_before(w, rows.size());
	std::lock_guard<std::mutex> hold(run.lock);
	run.already += w.digests_upto.back();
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

// Bytes of ids and flags one slice holds at most (a single larger account
// is a slice of its own): ids of text may be long, and about
// 2 db_connections slices are held at once.
const size_t LOGIN_SLICE_BYTES = 16u << 20;

// Slices read and waiting for a connection to digest them; bounded, so
// memory is that of the slices in flight: one a connection, as many
// waiting, and the one being read.
class slice_queue {
public:
	explicit slice_queue(size_t capacity) : capacity_(capacity) {}
	// Waits for room, then queues the slice (taking its rows).
	void push(login_slice &slice)
	{
		std::unique_lock<std::mutex> hold(lock_);
		room_.wait(hold, [this] { return slices_.size() < capacity_; });
		slices_.push_back(std::move(slice));
		slice.rows.clear();
		ready_.notify_one();
	}
	// Waits for a slice; false once the queue is closed and empty.
	bool pop(login_slice &slice)
	{
		std::unique_lock<std::mutex> hold(lock_);
		ready_.wait(hold, [this] { return !slices_.empty() || closed_; });
		if (slices_.empty())
			return false;
		slice = std::move(slices_.front());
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
	size_t capacity_;
	std::deque<login_slice> slices_;
	bool closed_ = false;
	std::mutex lock_;
	std::condition_variable ready_, room_;
};

// The next slice's size: after a slice cut at the byte budget, about as many
// rows as fitted, so few rows are read only to be dropped; it grows again
// only where its rows leave room for as many more.
size_t next_limit(size_t limit, size_t slice_rows, const std::vector<connection_row> &rows, bool cut)
{
	if (cut)
		return rows.size();
	if (limit < slice_rows && slice_bytes(rows) < LOGIN_SLICE_BYTES / 2)
		return std::min(slice_rows, limit * 2);
	return limit;
}

// The slice after an id began at that id again: the server does not read
// the id's literal as the value it came from, and every slice after would be
// this one once more.
void stop_at_unread_id(digest_run &run, size_t seq, const std::string &id)
{
	std::string line;
	slice_lines = &line;
	say("account %s is not read back as itself, so the accounts after it cannot be reached; stopping\n",
	    str_shown(id).c_str());
	slice_lines = nullptr;
	run.stopped = true;
	run.output.release(seq, std::move(line));
}

// Reads the table slice by slice on this thread's connection and queues
// each, until the end or a stop. A failed read takes its place in the
// output after the slices read before it.
void read_slices(digest_run &run, slice_queue &queue)
{
	login_slice slice;
	std::string after;
	size_t limit = run.options.slice_rows;
	for (size_t seq = 0; !run.stopped; seq++) {
		bool cut = false;
		if (connection_read_rows(login_digest_slice_sql(after, limit, run.form), slice.rows, &slice.numeric, LOGIN_SLICE_BYTES,
		                         &cut) != 0) {
			std::string line;
			slice_lines = &line;
			report_select_error(run);
			slice_lines = nullptr;
			run.output.release(seq, std::move(line));
			return;
		}
		if (slice.rows.empty())
			return;
		bool last = !cut && slice.rows.size() < limit;
		std::string next = login_digest_id_literal(slice.rows.back().key, slice.numeric, run.form.key);
		if (!after.empty() && (next == after ||
		                       login_digest_id_literal(slice.rows[0].key, slice.numeric, run.form.key) == after)) {
			stop_at_unread_id(run, seq, slice.rows[0].key);
			return;
		}
		limit = next_limit(limit, run.options.slice_rows, slice.rows, cut);
		slice.after = after;
		slice.seq = seq;
		queue.push(slice);
		if (last)
			return;
		after = next;
	}
}

// One updating connection: digests the slices the reader queues, each
// slice's lines held for their turn. After a stop it only empties the
// queue, so the reader is never left waiting.
void digest_on(digest_run &run, slice_queue &queue, MYSQL *connection)
{
	connection_use(connection);
	connection_isolation_for_updates();
	login_slice slice;
	while (queue.pop(slice)) {
		std::string lines;
		slice_lines = &lines;
		slice_once_from = std::string::npos;
		if (!run.stopped)
			digest_slice(run, slice);
		slice_lines = nullptr;
		run.output.release(slice.seq, std::move(lines), slice_once_from);
	}
}

// One line for every statement a lost connection left in doubt, in account
// order: one connection's as it always read, several named by their accounts.
void print_in_doubt(digest_run &run)
{
	std::vector<digest_run::doubt> &d = run.in_doubt;
	if (d.empty())
		return;
	for (const digest_run::doubt &one : d)
		report_doubt("accounts " + one.first + " to " + one.last + ": " + std::to_string(one.accounts) +
		             " accounts that may or may not be digested");
	if (d.size() == 1) {
		printf("the connection was lost: the last %zu accounts sent may or may not be digested;"
		       " run creddigest again to finish\n", d[0].accounts);
		return;
	}
	std::sort(d.begin(), d.end(), [](const auto &a, const auto &b) { return a.seq < b.seq; });
	printf("the connections were lost: %zu statements in flight may or may not have digested their accounts:",
	       d.size());
	for (size_t i = 0; i < d.size(); i++)
		printf("%s the %zu of accounts %s to %s", i ? ";" : "", d[i].accounts, d[i].first.c_str(), d[i].last.c_str());
	puts("; run creddigest again to finish");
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
// so they can be read on one connection while others digest them, and
// several connections can digest at once: the server commits and computes
// on several threads, where one connection waits for each statement in
// turn. Each keeps every rule of one: a refusal is reported once for its
// account, a lost connection says what it had in flight.
void digest_all_slices(digest_run &run)
{
	const int db_connections = run.connections;
	const bool chosen = run.options.connections == 0;
	std::vector<MYSQL> connections((size_t)db_connections);
	size_t opened = 0;
	while (opened < connections.size() && open_digest_connection(&connections[opened]) == 0)
		opened++;
	// The count the run chose is a wish: a server that allows fewer
	// connections gets fewer, as long as one digests.
	const bool short_of = opened < connections.size();
	const char *which = chosen ? " (the default)" : "";
	if (short_of && (opened == 0 || !chosen)) {
		printf("could not open connection %zu of db_connections: %d%s; nothing was digested\n", opened + 1,
		       db_connections, which);
		run.stopped = true;
	} else {
		// The count the settings may leave to the run sets its speed and its
		// load on the server, so it is said; --quiet keeps it, as a count.
		if (short_of)
			printf("could not open connection %zu of db_connections: %d%s; digesting on %zu\n", opened + 1,
			       db_connections, which, opened);
		else
			printf("digesting on %zu connection%s\n", opened, opened == 1 ? "" : "s");
		report_count("connections", (long long)opened);
		slice_queue queue(opened);
		std::vector<std::thread> threads;
		for (size_t i = 0; i < opened; i++)
			threads.emplace_back(digest_on, std::ref(run), std::ref(queue), &connections[i]);
		read_slices(run, queue);
		queue.close();
		for (std::thread &t : threads)
			t.join();
		print_in_doubt(run);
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

const volatile sig_atomic_t *login_store_in_flight_count(void)
{
	return &in_flight_count;
}

int login_store_count_accounts(unsigned long long *n)
{
	return table_probe_row_count("`login`", n);
}

login_store_totals login_store_digest_all(const login_store_options &options)
{
	assert(options.slice_rows >= 1 && options.connections >= 0);
	digest_run run(options);
	// A slice's range can make the server scan rows outside it; under
	// REPEATABLE READ one account locked by another client would then hold
	// up the whole slice. Refused, it costs only that wait: a lost
	// connection shows in the next statement. Where the binary log takes
	// statements READ COMMITTED is refused, and the index on account_id is
	// what keeps the scan to the slice's own rows in every format.
	bool read_committed = false;
	connection_isolation_for_updates(&read_committed);
	// At REPEATABLE READ a range's scan locks the first row past it, so
	// slices digested at once wait for each other at their boundaries and
	// one account another client holds would hold up every slice in flight.
	if (run.connections == 0)
		run.connections = read_committed ? LOGIN_STORE_DEFAULT_CONNECTIONS : 1;
	use_key_index(run);
	bool known = false;
	if (table_probe_transactional("login", &login_transactional, &known) != 0 || !known)
		login_transactional = false;
	report_null_ids(run);
	if (!run.stopped)
		digest_all_slices(run);
	return {run.digested, run.already, run.failed, run.stopped};
}
