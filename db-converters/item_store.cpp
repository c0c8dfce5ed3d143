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
// What keeps it exact, each checked on the server:
// - A statement that fails keeps none of its rows on a transactional engine
//   and the rows before the failing one on others (MyISAM); the kept ones are
//   counted, and the rest are sent again one INSERT an item, so the first
//   rejected item prints the error a lone INSERT of it gets.
// - STRICT_TRANS_TABLES lets a bad value in any row but the first of a
//   statement on a non-transactional table through as a cut value with a
//   warning; every row of the one-per-item form is a first row, where it is
//   an error. STRICT_ALL_TABLES makes every row behave so.
// - A statement takes AUTO_INCREMENT values in blocks, and a failed one has
//   taken them for all its rows; the counter is put back after each batch,
//   so rows are numbered as before.
// - Server messages name the row inside the statement; they are mapped back
//   to the item and read "at row 1", as the lone INSERT says it.
#include "item_store.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "connection.h"
#include "item_batch.h"
#include "strlib.h"

namespace {

// The server keeps at most max_error_count messages of a statement; at
// 65535 (its upper limit) and at most a warning per column and one more per
// row, every message of a batch of this many rows is kept.
const unsigned int SESSION_MAX_ERROR_COUNT = 65535;
const size_t BATCH_ROWS_MAX = SESSION_MAX_ERROR_COUNT / (ITEM_BATCH_COLUMNS + 1);

const char BATCH_SQL_MODE[] =
	"SESSION sql_mode = IF(FIND_IN_SET('STRICT_TRANS_TABLES', @@SESSION.sql_mode) > 0,"
	" CONCAT(@@SESSION.sql_mode, ',STRICT_ALL_TABLES'), @@SESSION.sql_mode)";

// Suffixes of the tables of replace mode; long and plain so that dropping a
// leftover never touches a table an operator made.
const char REPLACE_NEW_SUFFIX[] = "__wareloader_new";
const char REPLACE_OLD_SUFFIX[] = "__wareloader_old";

struct store_state {
	std::string name;            // the table's name as set
	std::string table;           // the name as a quoted identifier
	std::string table_literal;   // the name as an escaped string literal, for information_schema
	size_t batch_rows = 1;       // 1: the one-INSERT-per-item form
	size_t byte_limit = 0;
	bool transactional = true;
	bool auto_increment = false;
	unsigned long long rows_in_table = 0; // kept for non-transactional tables only
	long long stored = 0;                 // items stored in this run
	const char *last_stored_path = nullptr; // where the last of them was read
	int last_stored_line = 0;
	const char *path = "";
	int warned_items = 0;
	std::vector<connection_warning> warnings;
};

// One of the two batches: while the server stores one, the next fills.
struct batch_slot {
	item_batch batch;
	connection_bulk_rows bulk;             // points into batch until it is settled
	unsigned long long counter_before = 0; // AUTO_INCREMENT before it went out
	bool start_failed = false;
};

// slots[filling] takes the items read; slots[filling ^ 1] is in flight when
// in_flight. At most one statement is ever in flight.
struct batch_pair {
	batch_slot slots[2];
	size_t filling = 0;
	bool in_flight = false;
};

store_state st;
batch_pair pair;

void print_insert_error(const item_line &item, const char *error)
{
	printf("\nDB server Error (insert `%s`)- %s\n", sql_escape(item.field[1]).c_str(), error);
}

// The rows before `from` of the batch (or the lone item) are certainly stored.
void note_stored(const std::vector<int> &lines, size_t from)
{
	if (from == 0)
		return;
	st.stored += (long long)from;
	st.last_stored_path = st.path;
	st.last_stored_line = lines[from - 1];
}

// After a lost connection the server may have stored the statement in
// flight, whole or in part, without a word back: its items are in doubt, and
// so said, with what is certain before them.
void print_in_doubt(const std::vector<int> &lines, size_t from, size_t rows)
{
	size_t n = rows - from;
	if (n == 1)
		printf("the connection was lost: the item of %s line %d may or may not be stored; ", st.path, lines[from]);
	else
		printf("the connection was lost: the %zu items of %s lines %d to %d may or may not be stored; ", n,
		       st.path, lines[from], lines[rows - 1]);
	const char *them = n == 1 ? "it" : "them";
	if (st.stored == 0)
		printf("no item before %s is stored\n", them);
	else
		printf("the %lld before %s are stored (the last from %s line %d)\n", st.stored, them,
		       st.last_stored_path, st.last_stored_line);
}

// The first item already in the table is most often a second run of the
// same files: the import adds to the table and never empties it.
void print_rerun_hint(void)
{
	printf("hint: %s already holds this id, perhaps from an earlier run; wareloader adds to the table,"
	       " and `item_db_mode: replace` replaces it whole\n", st.table.c_str());
}

// Selects the table's row of an information_schema view (aliased as alias).
std::string table_where(const char *alias = "")
{
	return std::string(" WHERE ") + alias + "TABLE_SCHEMA = DATABASE() AND " + alias +
	       "TABLE_NAME = " + st.table_literal;
}

// Reads the warnings the last statement left into st.warnings. A failed
// statement's answer carries no warning count, so after one they are asked
// for whatever the count says.
void read_warnings(bool statement_failed = false)
{
	st.warnings.clear();
	if ((statement_failed || connection_warning_count() > 0) && connection_read_warnings(st.warnings) != 0)
		st.warnings.clear();
}

// Prints the warnings read for the rows before up_to_row of a statement of
// `rows` rows; lines holds the line of each, so that a message's row number
// finds its item. Counts the items warned. After a failed statement the
// error and what follows it (a trigger's "At line 1 in ...") belong to the
// failure, which the replay reports, and so does a message naming no row.
void print_read_warnings(const std::vector<int> &lines, size_t rows, size_t up_to_row, bool failed = false)
{
	std::vector<bool> warned(rows, false);
	for (const connection_warning &w : st.warnings) {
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
		printf("%s:%d: server warning: %s\n", st.path, lines[r],
		       item_batch_message_as_lone(w.message).c_str());
		if (!warned[r]) {
			warned[r] = true;
			st.warned_items++;
		}
	}
}

// The one-INSERT-per-item form, through tmp_sql as it always was.
item_store_status store_lone(const item_line &item, int line_no)
{
	std::vector<int> lines{line_no};
	int rc = send_statement(item_insert_sql(st.name, item));
	if (rc != 0) {
		print_insert_error(item, statement_error(rc));
		if (connection_in_doubt())
			print_in_doubt(lines, 0, 1);
		else if (rc > 0 && st.stored == 0 && connection_duplicate_key())
			print_rerun_hint();
		return ITEM_STORE_FAILED;
	}
	st.rows_in_table++;
	note_stored(lines, 1);
	read_warnings();
	print_read_warnings(lines, 1, 1);
	return ITEM_STORE_OK;
}

void fill_bulk_rows(batch_slot &slot)
{
	connection_bulk_rows &b = slot.bulk;
	const item_batch &batch = slot.batch;
	b.values.resize(ITEM_BATCH_COLUMNS);
	b.lengths.resize(ITEM_BATCH_COLUMNS);
	b.rows = (unsigned int)batch.rows;
	for (size_t p = 0; p < ITEM_BATCH_COLUMNS; p++) {
		b.values[p].resize(batch.rows);
		b.lengths[p].resize(batch.rows);
		for (size_t r = 0; r < batch.rows; r++) {
			const std::string &v = item_batch_value(batch, r, p);
			b.values[p][r] = v.data();
			b.lengths[p][r] = v.size();
		}
	}
}

int read_auto_increment(unsigned long long *counter)
{
	return connection_read_count("SELECT AUTO_INCREMENT FROM information_schema.TABLES" + table_where(), counter);
}

// After a failed batch: how many of its rows the table kept (0 on a
// transactional engine), with the warnings of those printed, and the
// AUTO_INCREMENT counter put back to where the rows after them begin.
bool settle_failed_batch(const item_batch &batch, unsigned long long counter_before, size_t *kept,
                         bool *kept_known)
{
	*kept = 0;
	*kept_known = true;
	if (!st.transactional) {
		read_warnings(true); // before the count, which clears them
		unsigned long long now = 0;
		if (connection_read_count("SELECT COUNT(*) FROM " + st.table, &now) != 0) {
			*kept_known = false;
			return false;
		}
		*kept = now > st.rows_in_table ? (size_t)(now - st.rows_in_table) : 0;
		if (*kept > batch.rows)
			*kept = batch.rows;
		st.rows_in_table += *kept;
		note_stored(batch.line_no, *kept);
		print_read_warnings(batch.line_no, batch.rows, *kept, true);
	}
	if (!st.auto_increment)
		return true;
	unsigned long long counter = 0;
	if (read_auto_increment(&counter) != 0)
		return false;
	// The server raises a value below the rows kept to just after them.
	if (counter != counter_before &&
	    connection_query("ALTER TABLE " + st.table + " AUTO_INCREMENT = " +
	                     std::to_string(counter_before)) != 0)
		return false;
	return true;
}

// InnoDB numbers the rows of a bulk execution in blocks of growing size and
// drops what a block had left, so the next rows would start after a gap. The
// server raises a counter set below the table's rows to just after the last:
// where the one-INSERT form's counter stands. (MyISAM numbers them exactly,
// and there the ALTER would copy the table.)
item_store_status settle_auto_increment(const item_line &last)
{
	if (!st.auto_increment || !st.transactional ||
	    connection_query("ALTER TABLE " + st.table + " AUTO_INCREMENT = 1") == 0)
		return ITEM_STORE_OK;
	print_insert_error(last, connection_error());
	return ITEM_STORE_FAILED;
}

item_store_status replay(const item_batch &batch, size_t from)
{
	for (size_t r = from; r < batch.rows; r++) {
		item_store_status s = store_lone(batch.items[r], batch.line_no[r]);
		if (s != ITEM_STORE_OK)
			return s;
	}
	return ITEM_STORE_OK;
}

// Sends the slot's batch; the server runs it while the caller reads on.
item_store_status start_batch(batch_slot &slot)
{
	if (st.auto_increment && read_auto_increment(&slot.counter_before) != 0) {
		print_insert_error(slot.batch.items[0], connection_error());
		return ITEM_STORE_FAILED;
	}
	fill_bulk_rows(slot);
	slot.start_failed = connection_bulk_start(slot.bulk) != 0;
	return ITEM_STORE_OK;
}

// Waits for the slot's batch and settles it as a lone statement of it would
// have been: warnings, the counter, and on failure the replay.
item_store_status finish_batch(const batch_slot &slot)
{
	const item_batch &batch = slot.batch;
	int rc = slot.start_failed ? 1 : connection_bulk_finish();
	if (rc == 0) {
		st.rows_in_table += batch.rows;
		note_stored(batch.line_no, batch.rows);
		read_warnings();
		print_read_warnings(batch.line_no, batch.rows, batch.rows);
		return settle_auto_increment(batch.items[batch.rows - 1]);
	}
	if (connection_errno_in_doubt(connection_bulk_errno())) {
		print_insert_error(batch.items[0], connection_bulk_error());
		print_in_doubt(batch.line_no, 0, batch.rows);
		return ITEM_STORE_FAILED;
	}
	// The batch's error is the cause when the connection ended with it (a
	// killed session answers with its reason, then closes).
	std::string cause = connection_bulk_error();
	size_t kept = 0;
	bool kept_known = true;
	if (!settle_failed_batch(batch, slot.counter_before, &kept, &kept_known)) {
		print_insert_error(batch.items[kept], connection_lost() ? cause.c_str() : connection_error());
		// The rows a failed batch kept on a non-transactional engine were
		// being counted when the connection went.
		if (!kept_known && connection_lost())
			print_in_doubt(batch.line_no, 0, batch.rows);
		return ITEM_STORE_FAILED;
	}
	return replay(batch, kept);
}

item_store_status settle_in_flight(void)
{
	if (!pair.in_flight)
		return ITEM_STORE_OK;
	pair.in_flight = false;
	batch_slot &slot = pair.slots[pair.filling ^ 1];
	item_store_status s = finish_batch(slot);
	item_batch_clear(slot.batch);
	return s;
}

// Sends the filling batch once the one before it is settled; the next
// items fill the other slot meanwhile. After a failure nothing more goes
// out: the filling batch is dropped.
item_store_status send_filling(void)
{
	batch_slot &slot = pair.slots[pair.filling];
	item_store_status s = settle_in_flight();
	if (s == ITEM_STORE_OK)
		s = start_batch(slot);
	if (s != ITEM_STORE_OK) {
		item_batch_clear(slot.batch);
		return s;
	}
	pair.in_flight = true;
	pair.filling ^= 1;
	return ITEM_STORE_OK;
}

// Chooses the batch form when it can be exact; otherwise every item goes
// alone, which is exact by definition (and a missing table or a refused
// right then fails on the first item with the server's own words).
void choose_form(int batch_rows)
{
	st.batch_rows = 1;
	if (batch_rows <= 1 || !connection_bulk_supported())
		return;
	std::string v;
	bool is_null;
	if (connection_read_value("SELECT e.TRANSACTIONS FROM information_schema.TABLES t JOIN"
	                          " information_schema.ENGINES e ON e.ENGINE = t.ENGINE" + table_where("t."),
	                          &v, &is_null) != 0 || is_null)
		return;
	st.transactional = v == "YES";
	unsigned long long n = 0;
	if (connection_read_count("SELECT COUNT(*) FROM information_schema.COLUMNS" + table_where() +
	                    " AND EXTRA LIKE '%auto_increment%'", &n) != 0)
		return;
	st.auto_increment = n > 0;
	// Batches then need the right to set the counter; an ALTER to the value
	// it holds changes nothing and shows whether the right is there.
	unsigned long long counter = 0;
	if (st.auto_increment && (read_auto_increment(&counter) != 0 ||
	                          connection_query("ALTER TABLE " + st.table + " AUTO_INCREMENT = " +
	                                           std::to_string(counter)) != 0))
		return;
	if (!st.transactional && connection_read_count("SELECT COUNT(*) FROM " + st.table, &st.rows_in_table) != 0)
		return;
	if (connection_query("SET SESSION max_error_count = " + std::to_string(SESSION_MAX_ERROR_COUNT) + ", " +
	                     BATCH_SQL_MODE) != 0 ||
	    connection_bulk_prepare(item_batch_insert_sql(st.name)) != 0)
		return;
	st.batch_rows = (size_t)batch_rows < BATCH_ROWS_MAX ? (size_t)batch_rows : BATCH_ROWS_MAX;
}

} // namespace

item_store_status item_store_open(const std::string &table, int batch_rows)
{
	st.name = table;
	st.table = sql_quote_identifier(table);
	st.table_literal = sql_quote_literal(table);
	st.byte_limit = item_batch_byte_limit(db_max_allowed_packet);
	choose_form(batch_rows);
	return ITEM_STORE_OK;
}

void item_store_begin_file(const char *path)
{
	st.path = path;
	st.warned_items = 0;
}

item_store_status item_store_add(const item_line &item, int line_no)
{
	if (st.batch_rows == 1)
		return store_lone(item, line_no);
	if (pair.in_flight)
		connection_bulk_advance();
	item_batch &batch = pair.slots[pair.filling].batch;
	if (batch.rows > 0 && batch.bytes + item_batch_row_bytes(item) > st.byte_limit) {
		item_store_status s = send_filling();
		if (s != ITEM_STORE_OK)
			return s;
	}
	item_batch &into = pair.slots[pair.filling].batch;
	item_batch_add(into, item, line_no);
	return into.rows >= st.batch_rows ? send_filling() : ITEM_STORE_OK;
}

item_store_status item_store_flush(void)
{
	item_store_status s = pair.slots[pair.filling].batch.rows > 0 ? send_filling() : ITEM_STORE_OK;
	return s == ITEM_STORE_OK ? settle_in_flight() : s;
}

int item_store_warned_items(void)
{
	return st.warned_items;
}

long long item_store_stored_items(void)
{
	return st.stored;
}

namespace {

// Why the table cannot be replaced exactly, or empty when it can; the
// query's own failure reads as its error text, with ok false.
std::string why_not_replaceable(const std::string &table, bool *ok)
{
	const std::string name = sql_quote_literal(table);
	unsigned long long triggers = 0, own_keys = 0, referring = 0;
	*ok = connection_read_count("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA ="
	                            " DATABASE() AND EVENT_OBJECT_TABLE = " + name, &triggers) == 0 &&
	      connection_read_count("SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE"
	                            " CONSTRAINT_SCHEMA = DATABASE() AND TABLE_NAME = " + name, &own_keys) == 0 &&
	      connection_read_count("SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE"
	                            " UNIQUE_CONSTRAINT_SCHEMA = DATABASE() AND REFERENCED_TABLE_NAME = " + name,
	                            &referring) == 0;
	if (!*ok)
		return connection_error();
	// A table made LIKE another has none of its triggers or foreign keys, and
	// the old table's would be dropped with it. A key of another table that
	// refers to this one follows the old table through the RENAME, and the
	// old table then cannot be dropped.
	if (triggers > 0)
		return "it has triggers, which a replaced table would lose";
	if (own_keys > 0)
		return "it has foreign keys, which a replaced table would lose";
	if (referring > 0)
		return "a foreign key of another table refers to it, and would go on referring to the old table";
	return "";
}

} // namespace

std::string item_store_replace_new_table(const std::string &table)
{
	return table + REPLACE_NEW_SUFFIX;
}

std::string item_store_replace_old_table(const std::string &table)
{
	return table + REPLACE_OLD_SUFFIX;
}

item_store_status item_store_replace_begin(const std::string &table)
{
	std::string quoted = sql_quote_identifier(table);
	std::string fresh = sql_quote_identifier(item_store_replace_new_table(table));
	bool ok = true;
	std::string why = why_not_replaceable(table, &ok);
	if (!why.empty()) {
		printf("can't replace %s: %s%s\n", quoted.c_str(), why.c_str(), ok ? "; nothing was changed" : "");
		return ITEM_STORE_FAILED;
	}
	// Leftovers of a run that ended before it could clean up; the run lock
	// makes sure that run has ended.
	if (connection_query("DROP TABLE IF EXISTS " + fresh + ", " +
	                     sql_quote_identifier(item_store_replace_old_table(table))) != 0 ||
	    connection_query("CREATE TABLE " + fresh + " LIKE " + quoted) != 0) {
		printf("can't replace %s: %s\n", quoted.c_str(), connection_error());
		return ITEM_STORE_FAILED;
	}
	return ITEM_STORE_OK;
}

item_store_status item_store_replace_swap(const std::string &table)
{
	std::string quoted = sql_quote_identifier(table);
	std::string fresh = sql_quote_identifier(item_store_replace_new_table(table));
	std::string old = sql_quote_identifier(item_store_replace_old_table(table));
	// One statement: readers see the old table or the new one, never neither.
	if (connection_query("RENAME TABLE " + quoted + " TO " + old + ", " + fresh + " TO " + quoted) != 0) {
		printf("can't swap the new items into %s: %s\n", quoted.c_str(), connection_error());
		item_store_replace_abort(table);
		return ITEM_STORE_FAILED;
	}
	return ITEM_STORE_OK;
}

void item_store_replace_drop_old(const std::string &table)
{
	std::string old = sql_quote_identifier(item_store_replace_old_table(table));
	if (connection_query("DROP TABLE " + old) != 0)
		printf("the new items are in %s, but the old table %s stays: %s\n", sql_quote_identifier(table).c_str(),
		       old.c_str(), connection_error());
}

void item_store_replace_abort(const std::string &table)
{
	connection_query("DROP TABLE IF EXISTS " + sql_quote_identifier(item_store_replace_new_table(table)));
}
