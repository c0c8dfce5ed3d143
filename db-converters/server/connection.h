// The converters' database connection: the settings that name the server and
// the one connection record both programs work on. Nothing else calls the
// client library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mysql.h>
#include <string>
#include <string_view>
#include <vector>

#include "session_mode.h"
#include "settings.h"

// Widths of the connection settings, terminator included: what the servers
// allow, counted in bytes. A host name of 255 (IPv6 literals fit), a user
// name of 80 and a database name of 64; passwords have no server limit, and
// 255 is ample for a generated one.
#define DB_SERVER_IP_SIZE 256
#define DB_SERVER_ID_SIZE 81
#define DB_SERVER_PW_SIZE 256
#define DB_SERVER_LOGINDB_SIZE 65
// Statement buffer size shared by the conversions.
#define TMP_SQL_SIZE 65535
// Rows a converter sends in one statement unless db_batch_rows says otherwise.
#define DB_BATCH_ROWS_DEFAULT 1000
// Upper bound of db_batch_rows: beyond it a batch gains nothing and the
// statement only grows (max_allowed_packet bounds it as well).
#define DB_BATCH_ROWS_MAX 100000

extern char db_server_ip[DB_SERVER_IP_SIZE];          // server address, "127.0.0.1" by default
extern int db_server_port;                            // server port, 3306 by default
extern char db_server_id[DB_SERVER_ID_SIZE];          // user name
extern char db_server_pw[DB_SERVER_PW_SIZE];          // password; never printed
extern char db_server_logindb[DB_SERVER_LOGINDB_SIZE]; // database the connection opens
// An option file of the client library's own, and a group of it read after
// [client]: what they give fills in what no settings line names (never the
// database). Empty for none.
#define DB_SERVER_DEFAULTS_FILE_SIZE 4096
#define DB_SERVER_DEFAULTS_GROUP_SIZE 256
extern char db_server_defaults_file[DB_SERVER_DEFAULTS_FILE_SIZE];
extern char db_server_defaults_group[DB_SERVER_DEFAULTS_GROUP_SIZE];
// Whether the client library reads an option file at login (either of the
// two above set): then what the settings leave unnamed comes from it.
bool connection_options_from_file(void);
extern int db_batch_rows;                             // rows per statement; 1 is one statement a row
extern char tmp_sql[TMP_SQL_SIZE];                    // statement buffer of the conversions
extern MYSQL mmysql_handle;                           // the one connection, opened by mmo_map_sql_init
// The server's max_allowed_packet, read once connected: no statement may be longer.
extern unsigned long db_max_allowed_packet;
// Room kept below max_allowed_packet for the packet's header and what comes
// before a statement's rows or text (a bulk execution's statement id, flags
// and parameter types; a query's command byte).
#define CONNECTION_PACKET_HEADROOM 4096

// The most bytes a statement's rows or text may take so that its packet stays
// below max_allowed_packet (half of a packet too small for the headroom).
size_t connection_packet_room(unsigned long max_allowed_packet);

// The settings keys both converters recognise, in the reader's table form.
extern const struct config_key connection_config_keys[];
extern const size_t connection_config_key_count;

// The line mmo_map_sql_init prints before it connects when no settings line
// read named the server, the user or the password ("no settings line names
// ..."), so a run on the defaults alone is not taken for a configured one;
// empty when one did.
std::string connection_defaults_said(void);

// Set before mmo_map_sql_init to open the connection able to run a bulk
// execution in the background (connection_bulk_start); off by default.
extern bool connection_nonblocking;

// Checks the connection settings that go together (TLS) and takes the
// password from its file or variable (connection_password.h), once the
// settings are read and before anything connects. Returns 0, or 1 after one
// line, starting with settings_path, that says why.
int connection_settings_check(const char *settings_path);

// Opens the connection to db_server_logindb (over the transport the
// settings ask for, connection_transport.h) and makes the session safe to
// send data on: character set binary (bytes stored and escaped exactly as
// sent, whatever the server's defaults), autocommit on, safe updates off, and
// the server's sql_mode kept only for its strictness (session_mode.h), so no
// mode changes what a value means. Each is read back from the server. Once
// connected, a connection asked to use TLS says what it came to. Returns 0
// once connected; 1 after one line saying why (the client library's error and
// the server tried, never the password) when the connection fails or the
// session cannot be made safe.
int mmo_map_sql_init(void);

// Makes the session as strict as strictness asks (session_mode_for of its
// present mode; every mode the session runs under is session_mode's) and
// reads the mode back. Returns 0 with *kept whether the server kept the mode
// asked for, or 1 when a statement failed (connection_error says why).
int connection_session_strictness(session_strictness strictness, bool *kept);

// Opens the connection again after it was lost, as mmo_map_sql_init does but
// quietly and waiting at most a few seconds for the server. Returns 0 once
// the session is safe again; 1 with the reason in connection_error() (or,
// when the new session cannot be made safe, after the line that says why).
int connection_reopen(void);

// The server's id of the connection's session (for KILL), kept after the
// connection is lost.
unsigned long connection_thread_id(void);

// Opens one more connection to the same server and database, made safe as
// mmo_map_sql_init makes it, without a word on success. Returns 0, or 1
// after the one line saying why (h is then closed).
int connection_open_another(MYSQL *h);

// Closes a connection connection_open_another opened.
void connection_close_another(MYSQL *h);

// Makes the calling thread's statements go to h, opened by
// connection_open_another (every thread starts on mmysql_handle). One
// connection is used by one thread at a time.
void connection_use(MYSQL *h);

// The client library's version, for --version.
const char *connection_client_version(void);

// Closes the connection and says so. Returns 0.
int mmo_map_sql_close(void);
// Closes the connection without a word, for a run that ends on a failure.
void connection_close(void);

// Copies a statement into tmp_sql and sends it, again after a conflict with
// another transaction (see connection_errno_conflict) unless retry_conflicts
// is false: inside a transaction the conflict rolled the whole of it back,
// which only the caller can send again. Returns 0 when the server took it,
// 1 when it failed or, nothing sent, did not fit tmp_sql (statement_too_long
// says which).
int send_statement(const std::string &sql, bool retry_conflicts = true);

// true when the last send_statement on this thread was refused for its
// length; the connection's state (connection_in_doubt...) then says nothing of it.
bool statement_too_long(void);

// The text explaining the last failed send_statement.
const char *statement_error(void);

// Sends one statement of any length (binary-safe). Returns 0 when the server
// took it, 1 when it failed (connection_error() says why).
int connection_query(std::string_view sql);

// The client library's text and number for the last failure; the text with
// control bytes escaped (str_shown), valid until the thread's next call.
const char *connection_error(void);
unsigned int connection_errno(void);

// Sends a statement and returns without waiting for its answer: the server
// runs it while the caller works on. connection_query_finish reads the
// answer; no other statement may be sent before. Returns 0 when it went
// out, 1 when it failed at once (connection_error says why).
int connection_query_start(std::string_view sql);

// Reads the answer to the statement connection_query_start sent. Returns 0
// when the server took it, 1 when it failed.
int connection_query_finish(void);

// true when the last failure was the connection itself (server gone, lost,
// unreachable) rather than a statement the server rejected.
bool connection_lost(void);

// true when the last statement's outcome is unknown: the connection was lost
// under it, or the server ended the session while it ran (killed, shut
// down), which may come after the statement took effect.
bool connection_in_doubt(void);

// true when the last statement never reached the server: the connection was
// gone before it was sent.
bool connection_unsent(void);

// true when the last statement was refused for a value its table holds
// already under a unique key.
bool connection_duplicate_key(void);

// ---- Results read whole, and statements that change rows ----

// One row of a two-column result: a key that is never NULL and a value that may be.
struct connection_row {
	std::string key;
	std::string value;
	bool value_null;
};

// Sends a query of two columns and reads its result into rows (every byte,
// NUL bytes included; rows whose first column is NULL are dropped), keeping
// rows only until they hold max_bytes: the rows after that are read and
// dropped, and *cut (when not null) says whether there were any.
// *key_numeric says whether the first column has a numeric type (false when
// no row was kept). Returns 0,
// or 1 when the query failed or its result could not be read to the end (a
// lost server included): then rows holds nothing and connection_error says why.
int connection_read_rows(std::string_view sql, std::vector<connection_row> &rows, bool *key_numeric,
                         size_t max_bytes = SIZE_MAX, bool *cut = nullptr);

// One row of a result of any width: column c's bytes in value[c] (empty when
// NULL, as null[c] then says).
struct connection_record {
	std::vector<std::string> value;
	std::vector<bool> null;
};

// Sends a query and reads every row of its result into rows, each with as
// many columns as the query has (every byte, NUL bytes included). A result
// is read whole, so the query bounds it (LIMIT, a key). Returns 0, or 1 as
// connection_read_rows does (rows then empty).
int connection_read_records(std::string_view sql, std::vector<connection_record> &rows);

// Sends a query and hands each row of its result to take(values, lengths,
// fields) as it arrives, none of them stored: a result of any size costs the
// memory of one row. values[c] is null for NULL, and stays valid only during
// the call; no other statement may be sent from take. Returns 0, or 1 as
// connection_read_rows does (the rows taken before a failure stay taken).
int connection_each_record(std::string_view sql,
                           const std::function<void(const char *const *values, const unsigned long *lengths,
                                                    unsigned int fields)> &take);

// Sends one statement, once, and sets *changed to the rows it changed. No
// retry after a conflict: inside a transaction the server has then rolled
// back the whole transaction, which only the caller can run again.
// Returns 0, or 1 when it failed.
int connection_change_once(std::string_view sql, unsigned long long *changed);

// Sends a query whose result is one number and reads it into *n. Returns 0,
// or 1 as connection_read_rows does.
// REQUIRES: the query is a COUNT, which always gives one row that is not NULL
// (a value that may be NULL is read with connection_read_value).
int connection_read_count(std::string_view sql, unsigned long long *n);

// Sends a query whose result is one value and reads it (*is_null when it is
// NULL or there is no row). Returns 0, or 1 when the query failed.
int connection_read_value(std::string_view sql, std::string *value, bool *is_null);

// Sends a statement that changes rows and sets *changed to how many it
// changed; sent again after a conflict with another transaction. Returns 0,
// or 1 when it failed.
int connection_update(std::string_view sql, unsigned long long *changed);

// true when the last failure would befall every statement of its kind on this
// connection, whatever row it names: no right to it, a read-only server or
// transaction, a missing table or column.
bool connection_refused_for_all(void);

// Makes the session's transactions READ COMMITTED, so that an update which
// scans rows it does not change neither waits for nor keeps their locks;
// REPEATABLE READ instead where the binary log takes statements, which the
// server cannot log at READ COMMITTED; *read_committed (when given) says
// which. Returns 0, or 1 when the server refused.
int connection_isolation_for_updates(bool *read_committed = nullptr);

// Sets the isolation level of the session's transactions from now on
// (whole_session) or of its next one only. Returns 0, or 1 when refused.
enum connection_isolation { CONNECTION_READ_COMMITTED, CONNECTION_REPEATABLE_READ };
int connection_isolation_set(connection_isolation level, bool whole_session);

// LOCK TABLES quoted_table WRITE, with more (", `t` WRITE" and the like)
// after it. It first releases whatever the session held locked.
int connection_lock_tables_write(const std::string &quoted_table, const std::string &more = "");
int connection_unlock_tables(void);

// ---- Bulk execution of a prepared statement, and server warnings ----

// Column-wise parameter arrays of one bulk execution: for parameter p and row
// r, values[p][r] points at lengths[p][r] bytes (not NUL-terminated, bound
// as strings, so no escaping is involved). The pointers must stay valid for
// the call.
struct connection_bulk_rows {
	std::vector<std::vector<const char *>> values;
	std::vector<std::vector<unsigned long>> lengths;
	unsigned int rows = 0;
};

// One entry of SHOW WARNINGS.
struct connection_warning {
	std::string level; // "Warning", "Note" or "Error"
	unsigned int code;
	std::string message;
};

// true when the server executes a prepared statement over arrays of
// parameters in one round trip (MariaDB's bulk operations).
bool connection_bulk_supported(void);

// Prepares the statement that connection_bulk_start runs (one at a time;
// a new one replaces the old). Returns 0, or 1 (connection_bulk_error says why).
int connection_bulk_prepare(std::string_view sql);

// Sends the execution of the prepared statement once for every row of rows,
// as one statement, and returns while the server runs it (at once when the
// connection is not connection_nonblocking). rows, and the bytes it
// points at, must stay as they are until connection_bulk_finish. Returns 0
// when it went out (finish then says how it ended), 1 when it failed at once.
// No other statement may be sent until it is finished.
// REQUIRES: a statement is prepared, no execution is pending, and rows holds
// one array of at least rows.rows values for each of its parameters.
int connection_bulk_start(const connection_bulk_rows &rows);

// As connection_bulk_start, for a server without bulk execution: the
// prepared statement is a multi-row INSERT with a marker for every value of
// rows.rows rows, and row r's values are bound to its markers in turn (no
// escaping, and no literal for the server to parse). Finished, advanced and
// reported as a bulk execution.
// REQUIRES: as connection_bulk_start, with as many markers as rows.rows
// times the values a row.
int connection_rows_start(const connection_bulk_rows &rows);

// Moves a started execution on as far as it goes without waiting (the rest of
// a request the socket had no room for). Cheap; a no-op when none is pending.
void connection_bulk_advance(void);

// Waits for the started execution to end. Returns 0 when the server took
// every row, 1 when it failed.
int connection_bulk_finish(void);

// The client library's text and number for the last failed bulk call.
const char *connection_bulk_error(void);
unsigned int connection_bulk_errno(void);

// true when the error number is a conflict with another transaction (an
// InnoDB deadlock, a Galera certification failure or abort): the statement
// was rolled back whole and may succeed when sent again.
bool connection_errno_conflict(unsigned int e);

// A conflict is sent again at most this many times: each retry takes its
// locks afresh, and writers that keep winning are the server's to report.
#define CONNECTION_CONFLICT_RETRIES 5

// Called after the retries-th conflict of one statement (1 for the first):
// pauses a little longer each time and returns true while the statement may
// be sent again, false once CONNECTION_CONFLICT_RETRIES are spent.
bool connection_conflict_pause(int retries);

// As connection_in_doubt, for an error number.
bool connection_errno_in_doubt(unsigned int e);

// The AUTO_INCREMENT value the last INSERT on the connection took (0 when none).
unsigned long long connection_insert_id(void);

// The warnings the last statement left (0 when it left none).
unsigned int connection_warning_count(void);

// Reads SHOW WARNINGS into warnings. Returns 0, or 1 when it failed.
int connection_read_warnings(std::vector<connection_warning> &warnings);
