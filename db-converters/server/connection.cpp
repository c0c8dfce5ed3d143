// The converters' connection layer: the one place that talks to the MySQL
// client library. Values go to the server bound to a prepared statement or,
// in statement text, as literals written by sql_escape; for the latter the
// session must not reinterpret either the escapes (NO_BACKSLASH_ESCAPES) or
// the bytes (a multi-byte character set, in which an escaped quote can become
// part of a character and end the literal).
#include "connection.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include "connection_password.h"
#include "connection_transport.h"
#include "line_reader.h"
#include "session_mode.h"
#include "strlib.h"

char db_server_ip[DB_SERVER_IP_SIZE] = "127.0.0.1";
int db_server_port = 3306;
char db_server_id[DB_SERVER_ID_SIZE] = "brindlex";
char db_server_pw[DB_SERVER_PW_SIZE] = "plumtide";
char db_server_logindb[DB_SERVER_LOGINDB_SIZE] = "brindlex";
char db_server_defaults_file[DB_SERVER_DEFAULTS_FILE_SIZE];
char db_server_defaults_group[DB_SERVER_DEFAULTS_GROUP_SIZE];
int db_batch_rows = DB_BATCH_ROWS_DEFAULT;
char tmp_sql[TMP_SQL_SIZE];
MYSQL mmysql_handle;
// The connection this thread's calls work on: mmysql_handle unless a
// worker thread of creddigest's db_connections chose its own.
static thread_local MYSQL *current = &mmysql_handle;
unsigned long db_max_allowed_packet;
bool connection_nonblocking;

// Whether a settings line named the user: a run on the defaults alone
// (no server, user or password named) says so before it connects.
static bool user_named;

static void note_ip_named(const char *, int)
{
	connection_transport_ip_named = true;
}

static void note_port_named(const char *, int)
{
	connection_transport_port_named = true;
}

bool connection_options_from_file(void)
{
	return *db_server_defaults_file || *db_server_defaults_group;
}

static void note_user_named(const char *, int)
{
	user_named = true;
}

// Ports 1 to 65535 only: 0 would make the client library fall back to its
// default port, silently connecting somewhere the operator did not name. Of
// the password's three keys, the last line wins (connection_password.h).
const struct config_key connection_config_keys[] = {
	{.name = "db_server_ip", .kind = CONFIG_TEXT, .text = db_server_ip, .width = sizeof db_server_ip, .echo = true,
	 .applied = note_ip_named},
	{.name = "db_server_port", .kind = CONFIG_NUMBER, .number = &db_server_port, .echo = true, .checked = true,
	 .min = 1, .max = 65535, .applied = note_port_named},
	{.name = "db_server_socket", .kind = CONFIG_TEXT, .text = db_server_socket, .width = sizeof db_server_socket,
	 .echo = true},
	{.name = "db_server_id", .kind = CONFIG_TEXT, .text = db_server_id, .width = sizeof db_server_id, .echo = true,
	 .applied = note_user_named},
	{.name = "db_server_pw", .kind = CONFIG_TEXT, .text = db_server_pw, .width = sizeof db_server_pw,
	 .echo = false, .secret = true, .applied = connection_password_from_settings},
	{.name = "db_server_pw_file", .kind = CONFIG_TEXT, .text = db_server_pw_file, .width = sizeof db_server_pw_file,
	 .echo = true, .applied = connection_password_from_file, .value_required = true},
	{.name = "db_server_pw_env", .kind = CONFIG_TEXT, .text = db_server_pw_env, .width = sizeof db_server_pw_env,
	 .echo = true, .applied = connection_password_from_env, .value_required = true},
	{.name = "db_server_defaults_file", .kind = CONFIG_TEXT, .text = db_server_defaults_file,
	 .width = sizeof db_server_defaults_file, .echo = true},
	{.name = "db_server_defaults_group", .kind = CONFIG_TEXT, .text = db_server_defaults_group,
	 .width = sizeof db_server_defaults_group, .echo = true},
	{.name = "db_server_logindb", .kind = CONFIG_TEXT, .text = db_server_logindb, .width = sizeof db_server_logindb,
	 .echo = true},
	{.name = "db_server_ssl", .kind = CONFIG_TEXT, .text = db_server_ssl, .width = sizeof db_server_ssl, .echo = true,
	 .choices = connection_ssl_modes},
	{.name = "db_server_ssl_ca", .kind = CONFIG_TEXT, .text = db_server_ssl_ca, .width = sizeof db_server_ssl_ca,
	 .echo = true},
	{.name = "db_server_ssl_cert", .kind = CONFIG_TEXT, .text = db_server_ssl_cert,
	 .width = sizeof db_server_ssl_cert, .echo = true},
	{.name = "db_server_ssl_key", .kind = CONFIG_TEXT, .text = db_server_ssl_key, .width = sizeof db_server_ssl_key,
	 .echo = true},
	{.name = "db_batch_rows", .kind = CONFIG_NUMBER, .number = &db_batch_rows, .echo = true, .checked = true,
	 .min = 1, .max = DB_BATCH_ROWS_MAX},
};
const size_t connection_config_key_count = sizeof connection_config_keys / sizeof connection_config_keys[0];

// "binary" makes the server store and return the bytes exactly as sent, with
// no conversion between the connection's and the columns' character sets.
static const char CONNECTION_CHARSET[] = "binary";

// autocommit on, so each statement is committed when the server answers it
// (a server started with autocommit=0 would roll everything back at close);
// safe updates off, since a converter's updates name their rows by a key
// the server may not see as one. The sql_mode is set before it.
static const char SESSION_SETUP[] = "SET SESSION autocommit = 1, SESSION sql_safe_updates = 0";

// What the session must hold before any data is sent, read back because a
// server may ignore what the client asks for at login.
static const char SESSION_CHECK[] =
	"SELECT @@character_set_client, @@character_set_connection, @@character_set_results,"
	" @@autocommit, @@max_allowed_packet, @@SESSION.sql_mode, @@SESSION.sql_safe_updates";

// The sql_mode this thread's session was last given (session_mode_for).
static thread_local std::string session_sql_mode;

// Why the last login of this thread was refused after the library's login
// succeeded; empty after one that was not.
static thread_local std::string login_refusal;

// What the login sends of the user and the password: nothing (null) for one
// no settings line names when an option file can give it.
static const char *user_sent(void)
{
	return connection_options_from_file() && !user_named ? nullptr : db_server_id;
}

static const char *password_sent(void)
{
	return connection_options_from_file() && connection_password_built_in() ? nullptr : db_server_pw;
}

static std::string user_said(void)
{
	return user_sent() ? "user " + str_shown(db_server_id) : "the option file's user";
}

static std::string password_said(void)
{
	return password_sent() ? connection_password_origin() : "the option file's password";
}

static void print_connect_error(void)
{
	printf("%s (%s, database %s, %s, %s)\n", connection_error(), connection_transport_where().c_str(),
	       str_shown(db_server_logindb).c_str(), user_said().c_str(), password_said().c_str());
}

// The line said before connecting when the client library reads option files.
static std::string options_file_said(void)
{
	std::string groups = "[client]";
	if (*db_server_defaults_group)
		groups += " and [" + str_shown(db_server_defaults_group) + "]";
	std::string files = *db_server_defaults_file ? "the option file " + str_shown(db_server_defaults_file)
	                                             : std::string("the client library's default option files");
	return "client options read from " + files + ", groups " + groups +
	       "; the settings lines override them";
}

// A settings file that named none of these (an import creddigest does not
// follow, a file meant for another program) sends the built-in password to
// whatever listens at the default address.
std::string connection_defaults_said(void)
{
	bool server_named = connection_transport_ip_named || connection_transport_port_named || *db_server_socket;
	if (server_named || user_named || !connection_password_built_in() || connection_options_from_file())
		return "";
	return "no settings line names the server, the user or the password: connecting to the defaults (" +
	       connection_transport_where() + ", user " + str_shown(db_server_id) + ", the built-in password)";
}

// A server's text as a line may show it: it can quote a value (a duplicate
// key, a bad name) byte for byte. Kept per thread until its next call.
static const char *shown_error(const char *text)
{
	static thread_local std::string shown;
	shown = str_shown(text);
	return shown.c_str();
}

static bool is_binary(const char *charset)
{
	return charset && strcmp(charset, CONNECTION_CHARSET) == 0;
}

// Reads the session's settings back; prints why and returns 1 when unsafe.
static int check_session(void)
{
	if (connection_query(SESSION_CHECK) != 0) {
		print_connect_error();
		return 1;
	}
	MYSQL_RES *res = mysql_store_result(current);
	MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
	if (!row) {
		print_connect_error();
		if (res)
			mysql_free_result(res);
		return 1;
	}
	int rc = 0;
	static const char *const names[] = {"character_set_client", "character_set_connection",
	                                    "character_set_results"};
	for (int i = 0; i < 3 && rc == 0; i++) {
		if (!is_binary(row[i])) {
			printf("the server keeps %s at %s instead of binary; nothing was sent\n", names[i],
			       row[i] ? str_shown(row[i]).c_str() : "NULL");
			rc = 1;
		}
	}
	if (rc == 0 && !(row[3] && strcmp(row[3], "1") == 0)) {
		puts("the server keeps autocommit off for this session; nothing was sent");
		rc = 1;
	}
	if (rc == 0 && !(row[5] && session_mode_same(row[5], session_sql_mode))) {
		printf("the server keeps sql_mode at '%s' instead of '%s'; nothing was sent\n",
		       row[5] ? str_shown(row[5]).c_str() : "NULL",
		       session_sql_mode.c_str());
		rc = 1;
	}
	if (rc == 0 && !(row[6] && strcmp(row[6], "0") == 0)) {
		puts("the server keeps sql_safe_updates on for this session; nothing was sent");
		rc = 1;
	}
	db_max_allowed_packet = row[4] ? strtoul(row[4], nullptr, 10) : 0;
	mysql_free_result(res);
	return rc;
}

// Reads the session's mode, sets session_mode_for of it, and keeps what was
// set for check_session and the reading back.
static int set_session_sql_mode(session_strictness strictness)
{
	std::string mode;
	bool is_null = true;
	if (connection_read_value("SELECT @@SESSION.sql_mode", &mode, &is_null) != 0)
		return 1;
	session_sql_mode = session_mode_for(mode, strictness);
	return connection_query("SET SESSION sql_mode = " + sql_quote_literal(session_sql_mode));
}

int connection_session_strictness(session_strictness strictness, bool *kept)
{
	*kept = false;
	std::string mode;
	bool is_null = true;
	if (set_session_sql_mode(strictness) != 0 ||
	    connection_read_value("SELECT @@SESSION.sql_mode", &mode, &is_null) != 0)
		return 1;
	*kept = !is_null && session_mode_same(mode, session_sql_mode);
	return 0;
}

// Logs in and asks for the session's settings (check_session reads them
// back). connect_timeout 0 leaves the client library's own. Returns 0, or 1
// with the reason in connection_error().
static int log_in(unsigned int connect_timeout)
{
	auto prepare = [connect_timeout](MYSQL *h) {
		mysql_init(h);
		// The library reads these at login, under what the login names.
		if (*db_server_defaults_file)
			mysql_options(h, MYSQL_READ_DEFAULT_FILE, db_server_defaults_file);
		if (*db_server_defaults_group)
			mysql_options(h, MYSQL_READ_DEFAULT_GROUP, db_server_defaults_group);
		mysql_options(h, MYSQL_SET_CHARSET_NAME, CONNECTION_CHARSET);
		if (connect_timeout > 0)
			mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
		// The blocking calls work as before on such a connection; only the
		// *_start calls run in the background. Should the library refuse (no
		// memory for the context), bulk executions simply wait as they did.
		if (connection_nonblocking && mysql_options(h, MYSQL_OPT_NONBLOCK, 0) != 0)
			connection_nonblocking = false;
	};
	login_refusal.clear();
	if (connection_transport_log_in(current, user_sent(), password_sent(), db_server_logindb, prepare,
	                                &login_refusal) != 0)
		return 1;
	// Asked again after login: a server that skips the client's handshake
	// character set still obeys SET NAMES.
	return mysql_set_character_set(current, CONNECTION_CHARSET) != 0 ||
	               set_session_sql_mode(SESSION_STRICT_AS_SERVER) != 0 || connection_query(SESSION_SETUP) != 0
	           ? 1
	           : 0;
}

int mmo_map_sql_init(void)
{
	std::string defaults = connection_defaults_said();
	if (!defaults.empty())
		puts(defaults.c_str());
	if (connection_options_from_file())
		puts(options_file_said().c_str());
	puts("Connect DB server....");
	if (log_in(0) != 0) {
		print_connect_error();
		std::string hint = connection_transport_refusal_hint(current);
		if (!hint.empty())
			puts(hint.c_str());
		return 1;
	}
	if (check_session() != 0)
		return 1;
	puts("connect success!");
	if (connection_options_from_file() && !connection_transport_ip_named && !*db_server_socket)
		printf("connected to %s, as the option file names\n", str_shown(mysql_get_host_info(current)).c_str());
	std::string way = connection_transport_way_said(current);
	if (!way.empty())
		puts(way.c_str());
	std::string tls = connection_transport_said(current);
	if (!tls.empty())
		puts(tls.c_str());
	connection_transport_report(current);
	return 0;
}

// A port the settings name that the connection will not use: an operator
// reading it would look for the server on it.
static void tell_unused_port(const char *settings_path)
{
	std::string socket = connection_transport_socket();
	if (connection_transport_port_named && !socket.empty())
		printf("%s: db_server_port %d is not used: the connection goes through the socket %s\n",
		       str_shown(settings_path).c_str(), db_server_port, str_shown(socket).c_str());
}

int connection_settings_check(const char *settings_path)
{
	if (connection_transport_check(settings_path) != 0 || connection_password_load(settings_path) != 0)
		return 1;
	// The library passes over a file it cannot open without a word.
	std::string why;
	if (*db_server_defaults_file) {
		FILE *fp = line_reader_open(db_server_defaults_file, &why);
		if (!fp) {
			printf("%s: db_server_defaults_file %s: %s\n", str_shown(settings_path).c_str(),
			       str_shown(db_server_defaults_file).c_str(), why.c_str());
			return 1;
		}
		fclose(fp);
	}
	tell_unused_port(settings_path);
	return 0;
}

int connection_open_another(MYSQL *h)
{
	MYSQL *was = current;
	current = h;
	int rc = 0;
	if (log_in(0) != 0) {
		print_connect_error();
		rc = 1;
	} else {
		rc = check_session();
	}
	if (rc != 0)
		mysql_close(h);
	// The refusal was this connection's, said above; the one the caller
	// goes back to was not refused.
	login_refusal.clear();
	current = was;
	return rc;
}

void connection_close_another(MYSQL *h)
{
	mysql_close(h);
}

void connection_use(MYSQL *h)
{
	current = h;
}

const char *connection_client_version(void)
{
	return mysql_get_client_info();
}

size_t connection_packet_room(unsigned long max_allowed_packet)
{
	if (max_allowed_packet <= 2 * CONNECTION_PACKET_HEADROOM)
		return max_allowed_packet / 2;
	return max_allowed_packet - CONNECTION_PACKET_HEADROOM;
}

void connection_close(void)
{
	mysql_close(&mmysql_handle);
}

int mmo_map_sql_close(void)
{
	connection_close();
	puts("close DB connect....");
	return 0;
}

// Sends a statement that autocommit makes a transaction of its own, again
// while it loses a conflict with another transaction.
static int query_retrying_conflicts(const char *sql, size_t length)
{
	for (int retries = 1;; retries++) {
		if (mysql_real_query(current, sql, length) == 0)
			return 0;
		if (!connection_errno_conflict(mysql_errno(current)) || !connection_conflict_pause(retries))
			return 1;
	}
}

// Whether the last send_statement on this thread was refused unsent.
static thread_local bool sent_too_long;

int send_statement(const std::string &sql, bool retry_conflicts)
{
	sent_too_long = sql.size() >= sizeof tmp_sql;
	if (sent_too_long)
		return 1;
	memcpy(tmp_sql, sql.c_str(), sql.size() + 1);
	if (!retry_conflicts)
		return mysql_real_query(current, tmp_sql, sql.size()) == 0 ? 0 : 1;
	return query_retrying_conflicts(tmp_sql, sql.size());
}

bool statement_too_long(void)
{
	return sent_too_long;
}

const char *statement_error(void)
{
	// The buffer keeps one byte for the terminating NUL.
	static const std::string too_long =
		"statement longer than the " + std::to_string(TMP_SQL_SIZE - 1) + " bytes of the statement buffer";
	if (sent_too_long)
		return too_long.c_str();
	return shown_error(mysql_error(current));
}

int connection_query(std::string_view sql)
{
	return mysql_real_query(current, sql.data(), sql.size()) == 0 ? 0 : 1;
}

int connection_query_start(std::string_view sql)
{
	return mysql_send_query(current, sql.data(), sql.size()) == 0 ? 0 : 1;
}

int connection_query_finish(void)
{
	return mysql_read_query_result(current) == 0 ? 0 : 1;
}

const char *connection_error(void)
{
	if (!login_refusal.empty())
		return login_refusal.c_str();
	return shown_error(mysql_error(current));
}

unsigned int connection_errno(void)
{
	return mysql_errno(current);
}

// true when the error number is a lost or broken connection, not a refusal.
static bool connection_errno_lost(unsigned int e);

bool connection_lost(void)
{
	return connection_errno_lost(mysql_errno(current));
}

bool connection_in_doubt(void)
{
	return connection_errno_in_doubt(mysql_errno(current));
}

bool connection_unsent(void)
{
	return mysql_errno(current) == CR_SERVER_GONE_ERROR;
}

bool connection_duplicate_key(void)
{
	return mysql_errno(current) == ER_DUP_ENTRY;
}

// The whole result of the last statement, or null for one that returns no
// rows. store_result, not use_result: results here are bounded (a slice,
// warnings, one value), and the connection is free for the next statement
// only once the whole result has been read.
static int read_result(MYSQL_RES **res)
{
	*res = mysql_store_result(current);
	// No result with no error is a statement that returns no rows; a lost
	// connection mid-result also comes back as no result, but with an error.
	if (!*res && mysql_errno(current) != 0)
		return 1;
	return 0;
}

// ---- Results read whole, and statements that change rows ----

// Sends sql and hands each row of its result to take(row, lengths, fields),
// row by row, not stored whole: what is kept is held once, by the caller. A
// result must still be read to its end before the connection takes the next
// statement. Returns 0, or 1 when the query or the reading failed.
template <typename Take> static int read_each_row(std::string_view sql, Take take)
{
	if (connection_query(sql) != 0)
		return 1;
	MYSQL_RES *res = mysql_use_result(current);
	if (!res)
		return mysql_errno(current) != 0 ? 1 : 0;
	unsigned int fields = mysql_num_fields(res);
	while (MYSQL_ROW row = mysql_fetch_row(res))
		take(res, row, mysql_fetch_lengths(res), fields);
	bool failed = mysql_errno(current) != 0;
	mysql_free_result(res);
	return failed ? 1 : 0;
}

int connection_read_rows(std::string_view sql, std::vector<connection_row> &rows, bool *key_numeric,
                         size_t max_bytes, bool *cut)
{
	rows.clear();
	if (cut)
		*cut = false;
	size_t bytes = 0;
	*key_numeric = false;
	int rc = read_each_row(sql, [&](MYSQL_RES *res, MYSQL_ROW row, unsigned long *len, unsigned int fields) {
		if (fields < 2 || !row[0])
			return;
		if (bytes >= max_bytes) {
			if (cut)
				*cut = true;
			return;
		}
		if (rows.empty())
			*key_numeric = IS_NUM(mysql_fetch_field_direct(res, 0)->type);
		rows.push_back({std::string(row[0], len[0]), row[1] ? std::string(row[1], len[1]) : std::string(),
		                row[1] == nullptr});
		bytes += len[0] + len[1];
	});
	if (rc != 0)
		rows.clear();
	return rc;
}

int connection_read_records(std::string_view sql, std::vector<connection_record> &rows)
{
	rows.clear();
	int rc = read_each_row(sql, [&](MYSQL_RES *, MYSQL_ROW row, unsigned long *len, unsigned int fields) {
		connection_record r;
		r.value.resize(fields);
		r.null.resize(fields);
		for (unsigned int c = 0; c < fields; c++) {
			r.null[c] = row[c] == nullptr;
			if (row[c])
				r.value[c].assign(row[c], len[c]);
		}
		rows.push_back(std::move(r));
	});
	if (rc != 0)
		rows.clear();
	return rc;
}

int connection_each_record(std::string_view sql,
                           const std::function<void(const char *const *values, const unsigned long *lengths,
                                                    unsigned int fields)> &take)
{
	return read_each_row(sql, [&](MYSQL_RES *, MYSQL_ROW row, unsigned long *len, unsigned int fields) {
		take(row, len, fields);
	});
}

int connection_change_once(std::string_view sql, unsigned long long *changed)
{
	if (connection_query(sql) != 0)
		return 1;
	*changed = mysql_affected_rows(current);
	return 0;
}

int connection_read_count(std::string_view sql, unsigned long long *n)
{
	MYSQL_RES *res = nullptr;
	if (connection_query(sql) != 0 || read_result(&res) != 0)
		return 1;
	MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
	assert(row && row[0]);
	*n = row && row[0] ? strtoull(row[0], nullptr, 10) : 0;
	if (res)
		mysql_free_result(res);
	return 0;
}

int connection_update(std::string_view sql, unsigned long long *changed)
{
	if (query_retrying_conflicts(sql.data(), sql.size()) != 0)
		return 1;
	*changed = mysql_affected_rows(current);
	return 0;
}

bool connection_refused_for_all(void)
{
	switch (mysql_errno(current)) {
	case ER_DBACCESS_DENIED_ERROR:
	case ER_TABLEACCESS_DENIED_ERROR:
	case ER_COLUMNACCESS_DENIED_ERROR:
	case ER_SPECIFIC_ACCESS_DENIED_ERROR:
	case ER_OPTION_PREVENTS_STATEMENT:
	case ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION:
	case ER_READ_ONLY_MODE:
	case ER_OPEN_AS_READONLY:
	case ER_NO_SUCH_TABLE:
	case ER_BAD_FIELD_ERROR:
		return true;
	default:
		return false;
	}
}

// A session whose writes go to the binary log as statements: there InnoDB
// refuses every change at READ COMMITTED (error 1665), since a replica could
// not replay the statement's outcome. MIXED logs such changes as rows.
static const char LOGS_STATEMENTS[] =
	"SELECT @@GLOBAL.log_bin = 1 AND @@SESSION.sql_log_bin = 1 AND @@SESSION.binlog_format = 'STATEMENT'";

int connection_isolation_set(connection_isolation level, bool whole_session)
{
	std::string sql = whole_session ? "SET SESSION TRANSACTION ISOLATION LEVEL " : "SET TRANSACTION ISOLATION LEVEL ";
	sql += level == CONNECTION_READ_COMMITTED ? "READ COMMITTED" : "REPEATABLE READ";
	return connection_query(sql);
}

int connection_lock_tables_write(const std::string &quoted_table, const std::string &more)
{
	return connection_query("LOCK TABLES " + quoted_table + " WRITE" + more);
}

int connection_unlock_tables(void)
{
	return connection_query("UNLOCK TABLES");
}

int connection_isolation_for_updates(bool *read_committed)
{
	std::string logs_statements;
	bool is_null = true;
	if (read_committed != nullptr)
		*read_committed = false;
	if (connection_read_value(LOGS_STATEMENTS, &logs_statements, &is_null) != 0)
		return 1;
	bool committed = logs_statements != "1";
	if (connection_isolation_set(committed ? CONNECTION_READ_COMMITTED : CONNECTION_REPEATABLE_READ, true) != 0)
		return 1;
	if (read_committed != nullptr)
		*read_committed = committed;
	return 0;
}

// ---- Bulk execution of a prepared statement, and server warnings ----

// The one prepared statement of the bulk calls; it lives as long as the
// connection, and the process ends soon after that is closed.
static MYSQL_STMT *bulk_stmt;

bool connection_bulk_supported(void)
{
	if (current->server_capabilities & CLIENT_MYSQL)
		return false;
	unsigned long long ext = 0;
	if (mariadb_get_infov(current, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &ext) != 0)
		return false;
	return (ext & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
}

int connection_bulk_prepare(std::string_view sql)
{
	if (bulk_stmt)
		mysql_stmt_close(bulk_stmt);
	bulk_stmt = mysql_stmt_init(current);
	if (!bulk_stmt)
		return 1;
	return mysql_stmt_prepare(bulk_stmt, sql.data(), sql.size()) == 0 ? 0 : 1;
}

static int bind_bulk_rows(const connection_bulk_rows &rows)
{
	size_t params = rows.values.size();
	std::vector<MYSQL_BIND> bind(params);
	for (size_t p = 0; p < params; p++) {
		memset(&bind[p], 0, sizeof bind[p]);
		bind[p].buffer_type = MYSQL_TYPE_STRING;
		// Column-wise arrays: buffer is the array of value pointers.
		bind[p].buffer = const_cast<const char **>(rows.values[p].data());
		bind[p].length = const_cast<unsigned long *>(rows.lengths[p].data());
	}
	unsigned int n = rows.rows;
	// bind_param copies the binds; only the arrays they point at must live on.
	return mysql_stmt_attr_set(bulk_stmt, STMT_ATTR_ARRAY_SIZE, &n) != 0 ||
	               mysql_stmt_bind_param(bulk_stmt, bind.data()) != 0
	           ? 1
	           : 0;
}

// One marker a value, row after row: the multi-row form with bound values.
static std::vector<MYSQL_BIND> row_binds;

static int bind_each_row(const connection_bulk_rows &rows)
{
	size_t params = rows.values.size();
	row_binds.resize(params * rows.rows);
	for (size_t r = 0; r < rows.rows; r++) {
		for (size_t p = 0; p < params; p++) {
			MYSQL_BIND &b = row_binds[r * params + p];
			memset(&b, 0, sizeof b);
			b.buffer_type = MYSQL_TYPE_STRING;
			b.buffer = const_cast<char *>(rows.values[p][r]);
			b.buffer_length = rows.lengths[p][r];
			b.length = const_cast<unsigned long *>(&rows.lengths[p][r]);
		}
	}
	return mysql_stmt_bind_param(bulk_stmt, row_binds.data()) != 0 ? 1 : 0;
}

// The started execution: what the client library waits for (MYSQL_WAIT_*,
// 0 once it has ended) and, once ended, its result.
static int bulk_wait;
static int bulk_result;

static void execute_start(void)
{
	if (!connection_nonblocking)
		bulk_result = mysql_stmt_execute(bulk_stmt);
	else
		bulk_wait = mysql_stmt_execute_start(&bulk_result, bulk_stmt);
}

int connection_rows_start(const connection_bulk_rows &rows)
{
	assert(bulk_stmt && bulk_wait == 0);
	assert(rows.values.size() * rows.rows == mysql_stmt_param_count(bulk_stmt));
	if (bind_each_row(rows) != 0)
		return 1;
	execute_start();
	return 0;
}

int connection_bulk_start(const connection_bulk_rows &rows)
{
	assert(bulk_stmt && bulk_wait == 0);
	assert(rows.values.size() == mysql_stmt_param_count(bulk_stmt));
	for ([[maybe_unused]] const auto &column : rows.values)
		assert(column.size() >= rows.rows);
	if (bind_bulk_rows(rows) != 0)
		return 1;
	execute_start();
	return 0;
}

static short poll_events(int wait)
{
	short events = 0;
	if (wait & MYSQL_WAIT_READ)
		events |= POLLIN;
	if (wait & MYSQL_WAIT_WRITE)
		events |= POLLOUT;
	if (wait & MYSQL_WAIT_EXCEPT)
		events |= POLLPRI;
	return events;
}

// What poll saw, as the client library's wait status. An error or hang-up
// is handed on as readiness: the library's next read or write finds it.
static int ready_status(int polled, short revents)
{
	if (polled == 0)
		return MYSQL_WAIT_TIMEOUT;
	int ready = 0;
	const short broken = POLLERR | POLLHUP | POLLNVAL;
	if (revents & (POLLIN | broken))
		ready |= MYSQL_WAIT_READ;
	if (revents & (POLLOUT | broken))
		ready |= MYSQL_WAIT_WRITE;
	if (revents & POLLPRI)
		ready |= MYSQL_WAIT_EXCEPT;
	return ready;
}

// Polls the socket for what the library waits for and hands on what is
// ready; waits as long as the library allows when wait, not at all otherwise.
// false when nothing was handed on (nothing ready yet, or a signal came).
static bool bulk_step(bool wait)
{
	bool library_timeout = wait && (bulk_wait & MYSQL_WAIT_TIMEOUT);
	int timeout_ms = !wait ? 0 : library_timeout ? (int)mysql_get_timeout_value_ms(current) : -1;
	struct pollfd p = {mysql_get_socket(current), poll_events(bulk_wait), 0};
	int polled = poll(&p, 1, timeout_ms);
	if ((polled < 0 && errno == EINTR) || (polled == 0 && !library_timeout))
		return false;
	// A socket poll refuses is handed on as ready, for the library to fail on.
	int ready = polled < 0 ? MYSQL_WAIT_READ | MYSQL_WAIT_WRITE : ready_status(polled, p.revents);
	bulk_wait = mysql_stmt_execute_cont(&bulk_result, bulk_stmt, ready);
	return true;
}

void connection_bulk_advance(void)
{
	// Only the request's own bytes are worth moving early: the answer can
	// wait until it is asked for.
	while ((bulk_wait & MYSQL_WAIT_WRITE) && bulk_step(false))
		;
}

int connection_bulk_finish(void)
{
	while (bulk_wait != 0)
		bulk_step(true);
	return bulk_result == 0 ? 0 : 1;
}

const char *connection_bulk_error(void)
{
	return shown_error(bulk_stmt ? mysql_stmt_error(bulk_stmt) : mysql_error(current));
}

unsigned int connection_bulk_errno(void)
{
	return bulk_stmt ? mysql_stmt_errno(bulk_stmt) : mysql_errno(current);
}

static bool connection_errno_lost(unsigned int e)
{
	return e == CR_SERVER_GONE_ERROR || e == CR_SERVER_LOST || e == CR_CONNECTION_ERROR ||
	       e == CR_CONN_HOST_ERROR || e == CR_COMMANDS_OUT_OF_SYNC;
}

bool connection_errno_conflict(unsigned int e)
{
	// Galera reports a transaction that lost certification, or that a
	// replicated one aborted, as this deadlock too.
	return e == ER_LOCK_DEADLOCK;
}

// The first pause; each retry waits twice as long as the one before, so the
// five retries wait 0.62 s in all: time for the other transaction to end.
#define CONFLICT_PAUSE_MS 20

bool connection_conflict_pause(int retries)
{
	if (retries > CONNECTION_CONFLICT_RETRIES)
		return false;
	long ms = (long)CONFLICT_PAUSE_MS << (retries - 1);
	struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
	while (nanosleep(&pause, &pause) != 0 && errno == EINTR)
		;
	return true;
}

bool connection_errno_in_doubt(unsigned int e)
{
	return connection_errno_lost(e) || e == ER_CONNECTION_KILLED || e == ER_SERVER_SHUTDOWN;
}

unsigned long long connection_insert_id(void)
{
	return mysql_insert_id(current);
}

unsigned int connection_warning_count(void)
{
	return mysql_warning_count(current);
}

int connection_read_warnings(std::vector<connection_warning> &warnings)
{
	warnings.clear();
	MYSQL_RES *res = nullptr;
	if (connection_query("SHOW WARNINGS") != 0 || read_result(&res) != 0)
		return 1;
	if (!res)
		return 0;
	while (MYSQL_ROW row = mysql_fetch_row(res)) {
		unsigned long *len = mysql_fetch_lengths(res);
		warnings.push_back({row[0] ? std::string(row[0], len[0]) : std::string(),
		                    row[1] ? (unsigned int)strtoul(row[1], nullptr, 10) : 0,
		                    row[2] ? std::string(row[2], len[2]) : std::string()});
	}
	mysql_free_result(res);
	return 0;
}

int connection_read_value(std::string_view sql, std::string *value, bool *is_null)
{
	value->clear();
	*is_null = true;
	MYSQL_RES *res = nullptr;
	if (connection_query(sql) != 0 || read_result(&res) != 0)
		return 1;
	if (!res)
		return 0;
	MYSQL_ROW row = mysql_fetch_row(res);
	if (row && row[0]) {
		*value = std::string(row[0], mysql_fetch_lengths(res)[0]);
		*is_null = false;
	}
	mysql_free_result(res);
	return 0;
}

// A server that does not answer within this many seconds is taken as gone:
// the reopen is for a question the run must settle before it ends.
static const unsigned int REOPEN_CONNECT_SECONDS = 10;

int connection_reopen(void)
{
	// The statement belongs to the lost session; closing it sends nothing
	// that matters now.
	if (bulk_stmt) {
		mysql_stmt_close(bulk_stmt);
		bulk_stmt = nullptr;
	}
	mysql_close(current);
	if (log_in(REOPEN_CONNECT_SECONDS) != 0)
		return 1;
	return check_session();
}

unsigned long connection_thread_id(void)
{
	return mysql_thread_id(current);
}
