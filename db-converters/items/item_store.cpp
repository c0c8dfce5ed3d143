// Item storing. Design, chosen by measurement (100,000 items of realistic
// widths, InnoDB on loopback, LOAD DATA LOCAL INFILE of the same rows as the
// yardstick): one INSERT per item reaches about 0.02 of LOAD DATA, since each
// commits alone; multi-row INSERTs of 1,000 rows about 0.5 to 0.6 whether or
// not several share a transaction, since then the server's parsing of the
// literals is what costs; pipelining them (sending the next while the last
// runs) about 0.6. Bulk execution of one prepared INSERT over column-wise
// arrays of parameters reaches 0.85 to 1.0: the values travel bound, neither
// escaped nor parsed. So a batch is one bulk execution, one statement under
// autocommit. Of its sizes, 100 rows reach about 0.3, 300 about 0.6, 1,000
// (the default) and 3,000 about 0.9: beyond 1,000 a batch only costs memory.
//
// Reading and parsing the items (about a quarter of the run's time) overlaps
// the server's work: a full batch goes out through the client library's
// non-blocking execution, and the next fills the other of two batches while
// the server stores it. Only parsing overlaps, never two statements: a batch
// is settled (warnings, counter, replay) before the next goes out. Measured
// against the form that waited, alternating: the benchmark's ratio to LOAD
// DATA over ten runs each went from 0.78 to 1.05 (mean 0.90) to 0.85 to 1.03
// (mean 0.96); of 40 runs side by side on one server 26 were faster, the
// median 1 to 7%. Less than the parsing's share, since the server was still
// at work on every batch when the next was full: what is left is its own.
//
// What the server waited for between batches, and what was done about it
// (medians of five rounds in rotation beside LOAD DATA, a shared machine):
// from a locked batch's grant to its first byte the batch was still being
// built, and LOCK and UNLOCK cost two round trips a batch. Now the batch is
// built before its lock, and its LOCK TABLES releases the batch before's;
// each plain field is copied into the batch once, not twice (sent from the
// parsed item; the scripts are braced in their own storage). 1,000,000
// items on the AUTO_INCREMENT table went from 0.55 of LOAD DATA (load 6 to
// 11) to 0.94 (load 5 to 9). Without bulk execution the multi-row INSERTs of
// 1,000 items took 1.5 to 1.8 s sent straight to the server and 4.1 to
// 4.9 s through the benchmarks' proxy, LOAD DATA 0.9 to 1.3 s either way:
// the proxy held each statement's last chunk for a delayed acknowledgement.
// With that mended, a full batch as one prepared multi-row INSERT with its
// values bound (no escaping, no literal for the server to parse) reached
// 0.62 of LOAD DATA through the proxy, from 0.22.
//
// Later, with LOAD DATA sent in the clear as wareloader is: at 100,000
// items on MyISAM, taking the batch lock (and the count) cost 73 to 111 ms
// of a 0.8 s import, since the server writes out the table's index and state
// at each release, and building a batch's statement 17 ms more, all while
// the server waited. Now a lock is kept for the batches of the next 100 ms,
// and a batch's statement is built while the batch before it is stored:
// medians of nine rounds in rotation went from 0.93 to 0.97 of LOAD DATA on
// MyISAM and from 0.95 to 0.97 on the AUTO_INCREMENT table. What the server
// still waits for is the client library serializing a batch's 19,000
// parameters inside the execute call, about 1.1 ms a batch, with one
// statement in flight per connection.
//
// Two routes past that were measured and not taken (items with scripts of
// ordinary length, each side a whole process, medians of 11 rounds in
// rotation). LOAD DATA LOCAL fed from memory through the client library's
// local-infile callbacks, in these same batches of 1,000: with LOCAL the
// server makes every error a warning (a duplicate key skips its row, a bad
// value is stored as 0 or cut), so an exact batch would run in a
// transaction rolled back and replayed on any warning, on InnoDB only. A
// probe sending rows formatted beforehand, nothing parsed, took for 100,000
// items on the AUTO_INCREMENT table 744 ms (768 in the transaction) where
// LOAD DATA of a file took 649 and wareloader 780 (load 5 to 7), and with
// its set-up cut to a mapped file 1.86 s (1.98) where the file took 1.42
// and wareloader 1.76 (load 21 to 25); at 19,999 items 121 ms (125) against
// 104 and 128. One LOAD DATA of all the rows from memory took no less than
// the file: the batches are the limit, not how their rows travel. The
// statement is synchronous, so the parsing that overlaps the server here
// would be paid on top: no win. On MyISAM, the index built after the rows
// (DISABLE KEYS on the empty table, ENABLE KEYS at the end) took the
// 110,296 key writes of 100,000 items to none, but the run only from 604
// to 581 ms (medians of 15; LOAD DATA 487), within the noise, and a run
// that died would leave the table's index off.
//
// Where a MyISAM import's time goes (100,000 items of ordinary scripts, a
// plain key on ID, five rounds alternating, load 25 to 45): the server's
// CPU time was 510 to 620 ms for LOAD DATA and 580 to 860 ms for
// wareloader, the clients' 0.14 to 0.22 s and 0.28 to 0.37 s, the runs
// 0.84 to 1.32 s and 1.10 to 1.64 s. So the server itself works a third
// longer on the same rows, the 110,296 key writes among it, and the client
// serializing each batch adds to the wall time beside it. The server's
// bulk_insert_buffer_size made no difference (0: 550 to 640 ms of server
// CPU, 256 MiB: 570 to 680 ms, the key writes the same): these statements
// get no bulk index tree, and only DISABLE KEYS, already measured above,
// removes the key writes.
//
// What keeps it exact, each checked on the server:
// - A statement that fails keeps none of its rows on a transactional engine
//   and the rows before the failing one on others (MyISAM); the kept ones are
//   counted. The count holds with other clients writing because such a
//   table is locked (LOCK TABLES WRITE) from the count before a batch to the
//   count after it and its replays, and kept for the batches of the next
//   100 ms; other writers wait for those batches.
//   Of the ways to tell kept rows from another client's, the lock costs
//   nothing measurable (100,000 items on MyISAM, six runs each alternating:
//   best 0.82 s against 0.84 s without it, means 0.95 and 1.01), where the
//   one-INSERT form takes 12.1 s, and reading the batch's keys back needs a
//   unique key the table may not have. On MyISAM the next item is then the
//   rejected one; on InnoDB the
//   statement is sent again in halves, a failing half halved in turn, so
//   finding the rejected item costs about 2 log2(batch) statements instead
//   of an INSERT per item before it. The rejected item goes alone, so it
//   prints the error a lone INSERT of it gets.
// - STRICT_TRANS_TABLES lets a bad value in any row but the first of a
//   statement on a non-transactional table through as a cut value with a
//   warning; every row of the one-per-item form is a first row, where it is
//   an error. STRICT_ALL_TABLES makes every row behave so.
// - A bulk execution takes AUTO_INCREMENT values in blocks of growing size
//   and drops what a block had left, so a batch the server numbers leaves
//   gaps. Batches send the numbers instead: the ones the server would give,
//   counted on from one read of the counter and the session's increment and
//   offset. A row with a given number raises the counter past it only once
//   stored, and a failed one takes none, so a lone INSERT after a failure
//   takes the number the one-INSERT form gives it. No statement reads or
//   sets the counter after the start. Measured at 100,000 items, medians
//   of three runs beside LOAD DATA on a busy machine: reading the counter
//   and setting it back with ALTER TABLE around each batch 0.59 of LOAD
//   DATA, letting the server number the rows (with its gaps) 0.94, these
//   numbers 0.91: the numbering exact at the cost of the gaps' form.
//   Each numbered batch holds LOCK TABLES ... WRITE, so another client's
//   INSERT is never handed a number the batch is about to take.
// - Server messages name the row inside the statement; they are mapped back
//   to the item and read "at row 1", as the lone INSERT says it.
#include "item_store.h"

#include <malloc.h>

#include <cassert>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "connection.h"
#include "item_batch.h"
#include "report.h"
#include "run_lock.h"
#include "strlib.h"
#include "table_probe.h"

namespace {

// The server keeps at most max_error_count messages of a statement; at
// 65535 (its upper limit) and at most a warning per column and one more per
// row, every message of a batch of this many rows is kept.
const unsigned int SESSION_MAX_ERROR_COUNT = 65535;
const size_t BATCH_ROWS_MAX = SESSION_MAX_ERROR_COUNT / (ITEM_COLUMNS + 1);

// A table that numbers its rows in an AUTO_INCREMENT column the items do not
// fill: batches send the numbers the server would have given, counted on
// from one read of the counter.
struct numbering_state {
	bool on = false;
	std::string column;            // the column as a quoted identifier
	item_numbering rule;
	unsigned long long next = 0;   // the number the next item stored gets
};

// How a batch statement travels: a bulk execution of column arrays; without
// bulk execution, the prepared multi-row INSERT of batch_rows rows with its
// values bound, or (other sizes: a file's last batch, the replays) the
// multi-row INSERT's text.
enum range_form { FORM_BULK, FORM_BOUND_ROWS, FORM_TEXT };

struct store_state {
	std::string name;            // the table's name as set
	std::string table;           // the name as a quoted identifier
	size_t batch_rows = 1;       // 1: the one-INSERT-per-item form
	bool multi_row = false;      // batches as multi-row INSERTs: the server has no bulk execution
	size_t bound_rows = 0;       // multi_row: rows of the prepared multi-row INSERT (0: none)
	size_t byte_limit = 0;
	bool transactional = true;
	bool locked = false;         // the session holds the table's batch lock
	bool prove = false;          // each write proves the run lock (run_lock_needs_proof)
	std::chrono::steady_clock::time_point locked_at; // when it was granted
	numbering_state numbering;
	unsigned long long rows_in_table = 0; // non-transactional tables only, counted under the batch's lock
	long long stored = 0;                 // items stored in this run
	const char *last_stored_path = nullptr; // where the last of them was read
	int last_stored_line = 0;
	bool stored_told = false;               // a line has said how many are stored
	const char *path = "";
	int warned_items = 0;
	std::vector<connection_warning> warnings;
};

// One of the two batches: while the server stores one, the next fills.
struct batch_slot {
	item_batch batch;
	std::vector<std::string> numbers;      // the AUTO_INCREMENT value of each row, when numbering
	connection_bulk_rows bulk;             // points into batch until it is settled
	range_form form = FORM_BULK;           // of the statement prepare_range made
	std::string sql;                       // FORM_TEXT's statement
	bool start_failed = false;
	bool prepared = false;                 // the whole batch's statement is made
	unsigned long long numbered_from = 0;  // its first number, when numbering
};

// slots[filling] takes the items read; slots[filling ^ 1] is in flight when
// in_flight. At most one statement is ever in flight.
struct batch_pair {
	batch_slot slots[2];
	size_t filling = 0;
	bool in_flight = false;
};

store_state store;
batch_pair batches;

// What the interrupt hook can read: items certainly stored, and items sent
// in a statement whose outcome is not yet known. The second is cleared only
// once the rows are counted or known not stored, so the two never miss one.
volatile sig_atomic_t stored_count;
volatile sig_atomic_t unsettled_count;

// How long a batch lock is kept for the batches after it before it is taken
// again, letting in the writers waiting for the table. Taking it costs a
// round trip, on MyISAM a count too, and on MyISAM each release makes the
// server write out the table's index and state: at 100,000 items taking it
// every batch cost 73 to 111 ms of a 0.8 s import, where LOAD DATA holds
// its lock from start to end.
const std::chrono::milliseconds BATCH_LOCK_HOLD(100);

// The client library builds each bulk request in a buffer of its own and
// frees it once sent. Above glibc's mmap threshold every batch mapped a fresh
// buffer and faulted its pages in while the server waited (25 to 30 ms of
// 100,000 items); below it the pages stay in the heap. A batch's request is
// at most some 1.5 MB (BATCH_ROWS_MAX rows).
const int BULK_BUFFER_HEAP_BYTES = 4 << 20;

// Wire bytes of the number a numbered row carries: its length prefix, its
// digits and the parameter's indicator.
const size_t NUMBER_ROW_BYTES = 32;

void print_insert_error(const item_line &item, const char *error)
{
	printf("\nDB server Error (insert `%s`)- %s\n", str_shown(sql_escape(item.field[1])).c_str(), error);
}

bool batches_lock_the_table(void);

// On a Galera node each write proves the run lock (run_lock.h), since
// another run may take it over while this one is stopped: in the write's
// own transaction where no LOCK TABLES holds the table, so the cluster
// commits the proof and the rows together or neither; under LOCK TABLES,
// whose statements each commit, by the statement just before the write.
bool proves_in_transaction(void)
{
	return store.prove && !batches_lock_the_table();
}

// Opens the transaction of the write of item and onwards, and proves the
// lock in it (a conflict there is sent again: nothing else is in it yet).
// Returns 0, or 1 after the line: nothing is written.
int begin_write(const item_line &item)
{
	if (!store.prove)
		return 0;
	for (int retries = 1;; retries++) {
		if (proves_in_transaction() && connection_query("START TRANSACTION") != 0) {
			print_insert_error(item, connection_error());
			return 1;
		}
		int r = run_lock_prove(false);
		if (r == 0)
			return 0;
		if (proves_in_transaction() && !connection_lost())
			connection_query("ROLLBACK");
		if (r == 1)
			return 1;
		if (!connection_conflict_pause(retries)) {
			print_insert_error(item, connection_error());
			return 1;
		}
	}
}

// How the write's transaction ended.
enum write_end { WRITE_COMMITTED, WRITE_CONFLICT, WRITE_FAILED };

// Commits the transaction begin_write opened (nothing to do without one).
// A conflict rolled the whole back, proof and rows, to be sent again.
write_end commit_write(void)
{
	if (!proves_in_transaction() || connection_query("COMMIT") == 0)
		return WRITE_COMMITTED;
	return connection_errno_conflict(connection_errno()) ? WRITE_CONFLICT : WRITE_FAILED;
}

// Ends the transaction of a write that failed: its rows are not stored.
void roll_back_write(void)
{
	if (proves_in_transaction() && !connection_lost())
		connection_query("ROLLBACK");
}

// The `count` rows whose lines are given are certainly stored.
void note_stored(const int *lines, size_t count)
{
	if (count == 0)
		return;
	store.stored += (long long)count;
	stored_count = (sig_atomic_t)store.stored;
	store.last_stored_path = store.path;
	store.last_stored_line = lines[count - 1];
}

// The line of an item the server refused, with its reason in the report.
void print_refused(int line_no, const char *error)
{
	printf("%s: the item the server refused\n", str_place(store.path, line_no).c_str());
	report_item(store.path, line_no, "refused", error);
}

// After a lost connection the server may have stored the statement in
// flight, whole or in part, without a word back: its `n` items are in
// doubt, and so said, with what is certain before them.
void print_in_doubt(const int *lines, size_t n)
{
	report_count("items_stored", store.stored);
	report_count("items_in_doubt", (long long)n);
	report_doubt(n == 1 ? str_place(store.path, lines[0]) + ": may or may not be stored"
	                    : str_place(store.path, lines[0]) + "-" + std::to_string(lines[n - 1]) +
	                          ": " + std::to_string(n) + " items that may or may not be stored");
	if (n == 1)
		printf("the connection was lost: the item of %s line %d may or may not be stored; ", store.path, lines[0]);
	else
		printf("the connection was lost: the %zu items of %s lines %d to %d may or may not be stored; ", n,
		       store.path, lines[0], lines[n - 1]);
	const char *them = n == 1 ? "it" : "them";
	store.stored_told = true;
	if (store.stored == 0)
		printf("no item before %s is stored\n", them);
	else
		printf("the %lld before %s are stored (the last from %s line %d)\n", store.stored, them,
		       store.last_stored_path, store.last_stored_line);
}

// The first item already in the table is most often a second run of the
// same files: the import adds to the table and never empties it.
void print_rerun_hint(void)
{
	printf("hint: %s already holds this id, perhaps from an earlier run; wareloader adds to the table,"
	       " and `item_db_mode: replace` replaces it whole\n", store.table.c_str());
}

// How the statement whose warnings are read ended.
enum statement_end { STATEMENT_TOOK_ITS_ROWS, STATEMENT_FAILED };

// Reads the warnings the last statement left into store.warnings. A failed
// statement's answer carries no warning count, so after one they are asked
// for whatever the count says.
void read_warnings(statement_end end = STATEMENT_TOOK_ITS_ROWS)
{
	store.warnings.clear();
	if ((end == STATEMENT_FAILED || connection_warning_count() > 0) && connection_read_warnings(store.warnings) != 0)
		store.warnings.clear();
}

// Prints the warnings read for the rows before up_to_row of a statement of
// `rows` rows; lines holds the line of each, so that a message's row number
// finds its item. Counts the items warned. After a failed statement the
// error and what follows it (a trigger's "At line 1 in ...") belong to the
// failure, which the replay reports, and so does a message naming no row.
void print_read_warnings(const int *lines, size_t rows, size_t up_to_row,
                         statement_end end = STATEMENT_TOOK_ITS_ROWS)
{
	const bool failed = end == STATEMENT_FAILED;
	std::vector<bool> warned(rows, false);
	for (const connection_warning &w : store.warnings) {
		if (w.level == "Error") {
			if (failed)
				return;
			continue;
		}
		size_t row = item_batch_message_row(w.message);
		if (failed && (row < 1 || row > rows))
			continue;
		// A message naming no row belongs to the statement: its first item.
		size_t r = row >= 1 && row <= rows ? row - 1 : 0;
		if (r >= up_to_row)
			continue;
		printf("%s: server warning: %s\n", str_place(store.path, lines[r]).c_str(),
		       str_shown(item_batch_message_as_lone(w.message)).c_str());
		if (!warned[r]) {
			warned[r] = true;
			store.warned_items++;
		}
	}
}

// send_lone's status for a conflict lost inside the proving transaction.
const int SEND_LONE_CONFLICT = 2;
int send_lone(const item_line &item, int line_no);

// The one-INSERT-per-item form, through tmp_sql as it always was, in the
// transaction that proves the lock on a Galera node.
int store_lone(const item_line &item, int line_no)
{
	for (int retries = 1;; retries++) {
		if (begin_write(item) != 0)
			return 1;
		int s = send_lone(item, line_no);
		if (s == SEND_LONE_CONFLICT) {
			roll_back_write();
			if (connection_conflict_pause(retries))
				continue;
			print_insert_error(item, connection_error());
			return 1;
		}
		if (s != 0) {
			roll_back_write();
			return s;
		}
		write_end end = commit_write();
		if (end == WRITE_COMMITTED)
			break;
		if (end == WRITE_CONFLICT && connection_conflict_pause(retries))
			continue;
		print_insert_error(item, connection_error());
		if (connection_in_doubt())
			print_in_doubt(&line_no, 1);
		unsettled_count = 0;
		return 1;
	}
	store.rows_in_table++;
	note_stored(&line_no, 1);
	unsettled_count = 0;
	// The server numbered it; the batches after it go on from there.
	if (store.numbering.on && connection_insert_id() != 0)
		store.numbering.next = item_numbering_next(store.numbering.rule, connection_insert_id());
	read_warnings();
	print_read_warnings(&line_no, 1, 1);
	return 0;
}

// The one-INSERT-per-item form's statement: 0 once the server took it, 1
// after the lines of its failure, SEND_LONE_CONFLICT (no line) when it lost
// a conflict inside the transaction that proves the lock: the cluster rolled
// the proof back with it (as when another node took the lock over while
// this run was stopped), so it goes again from the proof, never alone.
int send_lone(const item_line &item, int line_no)
{
	unsettled_count = 1;
	bool in_transaction = proves_in_transaction();
	if (send_statement(item_insert_sql(store.name, item), !in_transaction) != 0) {
		unsettled_count = 0;
		if (in_transaction && !statement_too_long() && connection_errno_conflict(connection_errno()))
			return SEND_LONE_CONFLICT;
		print_insert_error(item, statement_error());
		// The Name alone may be blank or shared: the place is what finds it.
		if (statement_too_long()) {
			print_refused(line_no, statement_error());
			return 1;
		}
		if (connection_in_doubt()) {
			print_in_doubt(&line_no, 1);
			return 1;
		}
		if (!connection_refused_for_all())
			print_refused(line_no, statement_error());
		if (store.stored == 0 && connection_duplicate_key())
			print_rerun_hint();
		return 1;
	}
	return 0;
}

// Gives rows lo to hi the numbers the server would give them one by one,
// the first `first`; false when the last would pass the column's largest
// value, where the server's own numbering fails and a batch must not clip.
bool number_rows(batch_slot &slot, size_t lo, size_t hi, unsigned long long first)
{
	const numbering_state &n = store.numbering;
	slot.numbers.resize(slot.batch.rows);
	unsigned long long v = first;
	for (size_t r = lo; r < hi; r++) {
		if (v == 0 || v > n.rule.max)
			return false;
		slot.numbers[r] = std::to_string(v);
		v = item_numbering_next(n.rule, v);
	}
	return true;
}

// The rows lo to hi of the slot's batch, as parameter arrays.
void fill_bulk_rows(batch_slot &slot, size_t lo, size_t hi)
{
	connection_bulk_rows &b = slot.bulk;
	const item_batch &batch = slot.batch;
	size_t columns = ITEM_COLUMNS + (store.numbering.on ? 1 : 0);
	b.values.resize(columns);
	b.lengths.resize(columns);
	b.rows = (unsigned int)(hi - lo);
	for (size_t p = 0; p < columns; p++) {
		b.values[p].resize(hi - lo);
		b.lengths[p].resize(hi - lo);
		for (size_t r = lo; r < hi; r++) {
			const std::string &v = p < ITEM_COLUMNS ? item_batch_value(batch, r, p) : slot.numbers[r];
			b.values[p][r - lo] = v.data();
			b.lengths[p][r - lo] = v.size();
		}
	}
}

// Rows lo to hi went in: counted, their warnings printed, the numbering on.
void settle_stored(const batch_slot &slot, size_t lo, size_t hi)
{
	const item_batch &batch = slot.batch;
	store.rows_in_table += hi - lo;
	note_stored(&batch.line_no[lo], hi - lo);
	if (store.numbering.on)
		store.numbering.next = item_numbering_next(store.numbering.rule, std::stoull(slot.numbers[hi - 1]));
	read_warnings();
	print_read_warnings(&batch.line_no[lo], hi - lo, hi - lo);
}

int store_range(batch_slot &slot, size_t lo, size_t hi);

// Rows lo to hi, one INSERT each.
int store_each(const item_batch &batch, size_t lo, size_t hi)
{
	for (size_t r = lo; r < hi; r++) {
		int s = store_lone(batch.items[r], batch.line_no[r]);
		if (s != 0)
			return s;
	}
	return 0;
}

// A statement of rows lo to hi failed and kept none of them: each half is
// sent again, and a half that fails is halved in turn, until the first item
// the server rejects goes alone and gets the lone INSERT's own error. So k
// rejected rows cost about k times log2 of the batch in statements, not a
// statement a row; nothing after the first rejected item is sent.
// REQUIRES: hi - lo >= 2.
int store_halves(batch_slot &slot, size_t lo, size_t hi)
{
	size_t mid = lo + (hi - lo) / 2;
	int s = store_range(slot, lo, mid);
	return s == 0 ? store_range(slot, mid, hi) : s;
}

// After a failed statement of rows lo to hi: how many the table kept (0 on
// a transactional engine; on others the rows before the failing one), with
// the warnings of those printed. 1 when the count could not be read.
int count_kept(const batch_slot &slot, size_t lo, size_t hi, size_t *kept)
{
	*kept = 0;
	if (store.transactional)
		return 0;
	read_warnings(STATEMENT_FAILED); // before the count, which clears them
	unsigned long long now = 0;
	if (table_probe_row_count(store.table, &now) != 0)
		return 1;
	*kept = now > store.rows_in_table ? (size_t)(now - store.rows_in_table) : 0;
	if (*kept > hi - lo)
		*kept = hi - lo;
	const item_batch &batch = slot.batch;
	store.rows_in_table += *kept;
	note_stored(&batch.line_no[lo], *kept);
	if (store.numbering.on && *kept > 0)
		store.numbering.next = item_numbering_next(store.numbering.rule, std::stoull(slot.numbers[lo + *kept - 1]));
	print_read_warnings(&batch.line_no[lo], hi - lo, *kept, STATEMENT_FAILED);
	return 0;
}

// The error of the slot's last statement, in any form.
unsigned int batch_errno(const batch_slot &slot)
{
	return slot.form == FORM_TEXT ? connection_errno() : connection_bulk_errno();
}

std::string batch_error(const batch_slot &slot)
{
	return slot.form == FORM_TEXT ? connection_error() : connection_bulk_error();
}

// Settles a statement of rows lo to hi that ended with result rc, as lone
// statements of its items would have ended: on failure the rows it kept are
// counted and the rest sent again until the rejected item is found.
int settle_range(batch_slot &slot, size_t lo, size_t hi, int rc)
{
	const item_batch &batch = slot.batch;
	if (rc == 0) {
		settle_stored(slot, lo, hi);
		unsettled_count = 0;
		return 0;
	}
	if (connection_errno_in_doubt(batch_errno(slot))) {
		print_insert_error(batch.items[lo], batch_error(slot).c_str());
		print_in_doubt(&batch.line_no[lo], hi - lo);
		return 1;
	}
	// The statement's error is the cause when the connection ended with it
	// (a killed session answers with its reason, then closes).
	std::string cause = batch_error(slot);
	size_t kept = 0;
	if (count_kept(slot, lo, hi, &kept) != 0) {
		print_insert_error(batch.items[lo], connection_lost() ? cause.c_str() : connection_error());
		// The rows a failed statement kept on a non-transactional engine
		// were being counted when the connection went.
		if (connection_lost())
			print_in_doubt(&batch.line_no[lo], hi - lo);
		return 1;
	}
	// Counted: what the table kept, and that the rest is not in it.
	unsettled_count = 0;
	// A numbered row that failed alone goes once more as the lone INSERT,
	// for its error: the counter stands at its number, as the rows before it
	// took theirs, and a failed row takes none.
	if (store.transactional)
		return hi - lo == 1 ? store_each(batch, lo, hi) : store_halves(slot, lo, hi);
	// The row after those kept is the one that failed.
	int s = store_each(batch, lo + kept, lo + kept + 1);
	return s == 0 ? store_range(slot, lo + kept + 1, hi) : s;
}

// Makes the statement of rows lo to hi ready to send: what can be built
// before a batch's lock is built before it, so the server, idle from the
// lock's grant to the statement's first byte, waits for as little as can be.
void prepare_range(batch_slot &slot, size_t lo, size_t hi)
{
	slot.form = !store.multi_row ? FORM_BULK : hi - lo == store.bound_rows ? FORM_BOUND_ROWS : FORM_TEXT;
	if (slot.form == FORM_TEXT)
		slot.sql = item_batch_multi_row_sql(store.name, store.numbering.on ? store.numbering.column : "", slot.batch,
		                                    slot.numbers, lo, hi);
	else
		fill_bulk_rows(slot, lo, hi);
}

// Sends the statement prepare_range made of rows lo to hi.
// REQUIRES: no statement in flight.
int send_range(batch_slot &slot, size_t lo, size_t hi)
{
	// In doubt from before the first byte goes out, in either form.
	unsettled_count = (sig_atomic_t)(hi - lo);
	switch (slot.form) {
	case FORM_BULK:
		return connection_bulk_start(slot.bulk);
	case FORM_BOUND_ROWS:
		return connection_rows_start(slot.bulk);
	default:
		return connection_query_start(slot.sql);
	}
}

// Sends rows lo to hi as one statement. REQUIRES: no statement in flight.
int start_range(batch_slot &slot, size_t lo, size_t hi)
{
	prepare_range(slot, lo, hi);
	return send_range(slot, lo, hi);
}

// Waits for the statement start_range sent.
int finish_range(const batch_slot &slot)
{
	return slot.form == FORM_TEXT ? connection_query_finish() : connection_bulk_finish();
}

// After a statement of rows lo to hi ended with rc: one that lost a conflict
// with another transaction was rolled back whole, and goes again as it was,
// so that a deadlock costs neither an item nor a replay.
int retry_conflicts(batch_slot &slot, size_t lo, size_t hi, int rc)
{
	for (int retries = 1; rc != 0 && store.transactional && connection_errno_conflict(batch_errno(slot)) &&
	                      connection_conflict_pause(retries);
	     retries++)
		rc = start_range(slot, lo, hi) != 0 ? 1 : finish_range(slot);
	return rc;
}

// Stores rows lo to hi as one statement and waits for it (the replays).
int store_range(batch_slot &slot, size_t lo, size_t hi)
{
	if (lo >= hi)
		return 0;
	// A lone row goes as the lone INSERT, unless it must carry its number:
	// a failed statement may have moved the counter past it.
	if ((hi - lo == 1 && !store.numbering.on) || (store.numbering.on && !number_rows(slot, lo, hi, store.numbering.next)))
		return store_each(slot.batch, lo, hi);
	// A replay runs under autocommit: the lock is proved just before it.
	if (store.prove && run_lock_prove(true) != 0)
		return 1;
	int rc = start_range(slot, lo, hi) != 0 ? 1 : finish_range(slot);
	return settle_range(slot, lo, hi, retry_conflicts(slot, lo, hi, rc));
}

// A failed statement on a non-transactional engine keeps the rows before the
// failing one, found as the rows counted after it less those counted before.
// A row another client wrote meanwhile would count as one of ours (an item
// skipped, its failure never said), so the table stays locked from the count
// before a batch until the batch and its replays are settled. A batch that
// sends its own AUTO_INCREMENT numbers is locked too: a number handed out
// to another client's INSERT while the batch is on its way would make that
// client's row, not only ours, fail as a duplicate; under the lock no other
// row is numbered until ours are stored and the counter is past them.
bool batches_lock_the_table(void)
{
	return item_store_batches_lock(store.transactional, store.numbering.on);
}

// LOCK TABLES first releases what the session holds, so a batch that follows
// another takes its lock without an UNLOCK TABLES between them, and a
// writer waiting for the table is still let in between the two. A lock
// younger than BATCH_LOCK_HOLD is kept for the next batch instead: under it
// the table's rows are counted on, not read.
int lock_for_batch(void)
{
	if (!batches_lock_the_table())
		return 0;
	if (store.locked && std::chrono::steady_clock::now() - store.locked_at < BATCH_LOCK_HOLD)
		return 0;
	// The run lock's row is proved under the same LOCK TABLES.
	const std::string lock_row = store.prove ? ", " + run_lock_tables_clause() : "";
	if (connection_lock_tables_write(store.table, lock_row) != 0) {
		store.locked = false;
		return 1;
	}
	store.locked = true;
	store.locked_at = std::chrono::steady_clock::now();
	return store.transactional ? 0 : table_probe_row_count(store.table, &store.rows_in_table);
}

int unlock_after_batch(void)
{
	if (!store.locked)
		return 0;
	store.locked = false;
	return connection_unlock_tables();
}

// Makes the statement of the slot's whole batch, numbered from `first`;
// false when its numbers would pass the column's largest value.
bool prepare_batch(batch_slot &slot, unsigned long long first)
{
	slot.prepared = false;
	if (store.numbering.on && !number_rows(slot, 0, slot.batch.rows, first))
		return false;
	prepare_range(slot, 0, slot.batch.rows);
	slot.prepared = true;
	slot.numbered_from = first;
	return true;
}

// Where the numbering will stand once the batch in flight is stored.
// A numbered batch goes out only with every row numbered.
unsigned long long numbering_after_in_flight(void)
{
	if (!store.numbering.on || !batches.in_flight)
		return store.numbering.next;
	const batch_slot &slot = batches.slots[batches.filling ^ 1];
	return item_numbering_next(store.numbering.rule, std::stoull(slot.numbers[slot.batch.rows - 1]));
}

// Sends the slot's batch; the server runs it while the caller reads on. A
// statement made ahead goes as made unless the numbering moved elsewhere
// meanwhile. A batch whose numbers would pass the column's largest value
// goes an item at a time instead, as the server's own numbering would fail
// or clip there.
int start_batch(batch_slot &slot, bool *sent)
{
	*sent = false;
	bool ready = slot.prepared && (!store.numbering.on || slot.numbered_from == store.numbering.next);
	slot.prepared = false;
	if (!ready && !prepare_batch(slot, store.numbering.next)) {
		if (unlock_after_batch() != 0) {
			print_insert_error(slot.batch.items[0], connection_error());
			return 1;
		}
		return store_each(slot.batch, 0, slot.batch.rows);
	}
	if (lock_for_batch() != 0) {
		print_insert_error(slot.batch.items[0], connection_error());
		return 1;
	}
	if (begin_write(slot.batch.items[0]) != 0)
		return 1;
	slot.start_failed = send_range(slot, 0, slot.batch.rows) != 0;
	*sent = true;
	return 0;
}

// Ends the transaction of the slot's batch, whose statement ended with *rc:
// committed once it went in; a conflict, at the statement or at the COMMIT,
// rolled back the whole, which goes again, proof and all; a statement that
// failed on its rows is rolled back and left to settle_range's replays.
// Returns 0 with *rc for settle_range, or 1 after the lines when the run
// stops (the lock lost, a COMMIT that failed).
int end_proved_batch(batch_slot &slot, int *rc)
{
	const item_batch &batch = slot.batch;
	for (int retries = 1;; retries++) {
		write_end end = WRITE_COMMITTED;
		if (*rc == 0) {
			end = commit_write();
		} else {
			end = connection_errno_conflict(batch_errno(slot)) ? WRITE_CONFLICT : WRITE_FAILED;
			roll_back_write();
			if (end == WRITE_FAILED)
				return 0;
		}
		if (end == WRITE_COMMITTED)
			return 0;
		if (end == WRITE_CONFLICT && connection_conflict_pause(retries)) {
			if (begin_write(batch.items[0]) != 0)
				return 1;
			*rc = start_range(slot, 0, batch.rows) != 0 ? 1 : finish_range(slot);
			continue;
		}
		print_insert_error(batch.items[0], connection_error());
		if (connection_in_doubt())
			print_in_doubt(&batch.line_no[0], batch.rows);
		else
			unsettled_count = 0;
		return 1;
	}
}

// Waits for the slot's batch and settles it as a lone statement of it would
// have been: warnings, the numbering, and on failure the replay. With
// another batch to follow (keep_lock), a stored batch keeps its lock for the
// next one's LOCK TABLES to release.
int finish_batch(batch_slot &slot, bool keep_lock)
{
	int rc = slot.start_failed ? 1 : finish_range(slot);
	if (proves_in_transaction() && end_proved_batch(slot, &rc) != 0)
		return 1;
	int s = settle_range(slot, 0, slot.batch.rows, retry_conflicts(slot, 0, slot.batch.rows, rc));
	if (s == 0 && keep_lock)
		return s;
	// Unlocked after a failure too: under LOCK TABLES the session could reach
	// no other table, whatever the caller sends next.
	bool unlocked = unlock_after_batch() == 0;
	if (s == 0 && !unlocked) {
		print_insert_error(slot.batch.items[slot.batch.rows - 1], connection_error());
		return 1;
	}
	return s;
}

void clear_slot(batch_slot &slot)
{
	item_batch_clear(slot.batch);
	slot.prepared = false;
}

int settle_in_flight(bool keep_lock)
{
	if (!batches.in_flight)
		return 0;
	batches.in_flight = false;
	batch_slot &slot = batches.slots[batches.filling ^ 1];
	int s = finish_batch(slot, keep_lock);
	clear_slot(slot);
	return s;
}

// Settles the batch in flight (its outcome is what this returns when it
// failed), then sends the filling batch; the next items fill the other slot
// meanwhile. After a failure nothing more goes out: the filling batch is
// dropped.
int settle_and_send_filling(void)
{
	batch_slot &slot = batches.slots[batches.filling];
	// Made while the server still stores the batch before.
	prepare_batch(slot, numbering_after_in_flight());
	int s = settle_in_flight(true);
	bool sent = false;
	if (s == 0)
		s = start_batch(slot, &sent);
	if (s != 0 || !sent) {
		clear_slot(slot);
		return s;
	}
	batches.in_flight = true;
	batches.filling ^= 1;
	return 0;
}

// How batches number the rows of a table whose AUTO_INCREMENT column is ai:
// when the items do not fill it, from where its counter stands and how the
// session numbers (n->on). false when the batches cannot number as the
// server would. The one owner of the decision, for the store and the plan.
bool numbering_of(const table_auto_increment &ai, numbering_state *n)
{
	*n = numbering_state{};
	if (ai.column.empty() || item_is_column(ai.column))
		return true;
	n->rule.increment = ai.increment;
	n->rule.offset = ai.offset;
	if (ai.counter_null || n->rule.increment == 0 || n->rule.offset == 0 || n->rule.offset > n->rule.increment)
		return false;
	n->rule.max = item_numbering_column_max(ai.type);
	if (n->rule.max == 0)
		return false;
	n->on = true;
	n->column = sql_quote_identifier(ai.column);
	n->next = item_numbering_first(n->rule, ai.counter);
	return true;
}

// Reads the table's AUTO_INCREMENT column once into store.numbering; false
// when the batches cannot number as the server would.
bool read_numbering(void)
{
	table_auto_increment ai;
	store.numbering = numbering_state{};
	return table_probe_auto_increment(store.name, &ai) == 0 && numbering_of(ai, &store.numbering);
}

// Chooses the batch form when it can be exact; otherwise every item goes
// alone, which is exact by definition (and a missing table or a refused
// right then fails on the first item with the server's own words). A server
// without bulk execution, or one that will not prepare the INSERT, gets
// multi-row INSERTs, held to the same rules.
void choose_form(int batch_rows)
{
	store.batch_rows = 1;
	if (batch_rows <= 1)
		return;
	bool known = false;
	if (table_probe_transactional(store.name, &store.transactional, &known) != 0 || !known)
		return;
	if (!read_numbering())
		return;
	// Batches on a non-transactional engine, and numbered ones, need the
	// right to lock the table.
	if (lock_for_batch() != 0 || unlock_after_batch() != 0)
		return;
	bool strict_kept = false;
	if (item_store_session_for_batches(&strict_kept) != 0 || !strict_kept)
		return;
	const std::string number_column = store.numbering.on ? store.numbering.column : "";
	store.multi_row = !connection_bulk_supported() || connection_bulk_prepare(item_batch_insert_sql(store.name, number_column)) != 0;
	mallopt(M_MMAP_THRESHOLD, BULK_BUFFER_HEAP_BYTES);
	store.batch_rows = (size_t)batch_rows < BATCH_ROWS_MAX ? (size_t)batch_rows : BATCH_ROWS_MAX;
	// Without bulk execution a full batch goes as one prepared multi-row
	// INSERT of batch_rows rows, its values bound; every other size as text.
	store.bound_rows = 0;
	if (store.multi_row && connection_bulk_prepare(item_batch_insert_sql(store.name, number_column, store.batch_rows)) == 0)
		store.bound_rows = store.batch_rows;
}

} // namespace

bool item_store_batches_lock(bool transactional, bool numbered)
{
	return !transactional || numbered;
}

int item_store_table_batches_lock(const std::string &table, bool *locks, bool *known)
{
	bool transactional = false;
	table_auto_increment ai;
	if (table_probe_transactional(table, &transactional, known) != 0 || table_probe_auto_increment(table, &ai) != 0)
		return 1;
	// Batches that cannot number as the server would are not sent: every
	// item goes alone, and nothing is locked.
	numbering_state n;
	*locks = numbering_of(ai, &n) && item_store_batches_lock(transactional, n.on);
	return 0;
}

int item_store_session_for_batches(bool *strict_kept)
{
	*strict_kept = false;
	if (connection_query("SET SESSION max_error_count = " + std::to_string(SESSION_MAX_ERROR_COUNT)) != 0 ||
	    connection_session_strictness(SESSION_STRICT_AS_ONE_ROW, strict_kept) != 0)
		return 1;
	return 0;
}

void item_store_open(const std::string &table, int batch_rows, size_t statement_bytes)
{
	store.prove = run_lock_needs_proof();
	store.name = table;
	store.table = sql_quote_identifier(table);
	store.byte_limit = statement_bytes;
	choose_form(batch_rows);
}

void item_store_begin_file(const char *path)
{
	store.path = path;
	store.warned_items = 0;
}

int item_store_add(const item_line &item, int line_no)
{
	assert(!store.table.empty());
	if (store.batch_rows == 1)
		return store_lone(item, line_no);
	// Nothing to move unless a bulk request is still going out.
	connection_bulk_advance();
	item_batch &batch = batches.slots[batches.filling].batch;
	// Every byte may double as an escaped literal.
	size_t number_bytes = store.numbering.on ? NUMBER_ROW_BYTES : 0;
	size_t factor = store.multi_row ? 2 : 1;
	if (!item_batch_fits(batch, item, factor, number_bytes, store.byte_limit)) {
		int s = settle_and_send_filling();
		if (s != 0)
			return s;
	}
	item_batch &into = batches.slots[batches.filling].batch;
	item_batch_add(into, item, line_no);
	return into.rows >= store.batch_rows ? settle_and_send_filling() : 0;
}

int item_store_flush(void)
{
	int s = batches.slots[batches.filling].batch.rows > 0 ? settle_and_send_filling() : 0;
	return s == 0 ? settle_in_flight(false) : s;
}

int item_store_warned_items(void)
{
	return store.warned_items;
}

long long item_store_stored_items(void)
{
	return store.stored;
}

void item_store_print_stored(void)
{
	report_count("items_stored", store.stored);
	if (store.stored_told)
		return;
	store.stored_told = true;
	// Another run may have replaced the table since: what this one stored
	// is not known to be in it.
	if (run_lock_lost() && store.stored > 0)
		printf("the %lld items stored before it (the last from %s line %d) went into %s, which the run that took"
		       " the lock over may have replaced since\n", store.stored, store.last_stored_path,
		       store.last_stored_line, store.table.c_str());
	else if (store.stored == 0)
		puts("no item before it is stored");
	else
		printf("the %lld items before it are stored (the last from %s line %d)\n", store.stored,
		       store.last_stored_path, store.last_stored_line);
}

const volatile sig_atomic_t *item_store_stored_count(void)
{
	return &stored_count;
}

const volatile sig_atomic_t *item_store_unsettled_count(void)
{
	return &unsettled_count;
}
