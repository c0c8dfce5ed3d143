// The converters' connection layer: the one place that talks to the MySQL
// client library on behalf of start-up. Statements are plain text with values
// escaped by jstrescapecpy, so the session must not reinterpret either the
// escapes (NO_BACKSLASH_ESCAPES) or the bytes (character set conversion).
#include "connection.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

char db_server_ip[DB_SERVER_IP_SIZE] = "127.0.0.1";
int db_server_port = 3306;
char db_server_id[DB_SERVER_NAME_SIZE] = "brindlex";
char db_server_pw[DB_SERVER_NAME_SIZE] = "plumtide";
char db_server_logindb[DB_SERVER_NAME_SIZE] = "brindlex";
char tmp_sql[TMP_SQL_SIZE];
MYSQL mmysql_handle;

const struct config_key connection_config_keys[] = {
	{"db_server_ip", CONFIG_TEXT, db_server_ip, sizeof db_server_ip, nullptr, true},
	{"db_server_port", CONFIG_NUMBER, nullptr, 0, &db_server_port, true},
	{"db_server_id", CONFIG_TEXT, db_server_id, sizeof db_server_id, nullptr, true},
	{"db_server_pw", CONFIG_TEXT, db_server_pw, sizeof db_server_pw, nullptr, false},
	{"db_server_logindb", CONFIG_TEXT, db_server_logindb, sizeof db_server_logindb, nullptr, true},
};
const size_t connection_config_key_count = sizeof connection_config_keys / sizeof connection_config_keys[0];

// "binary" makes the server store and return the bytes exactly as sent, with
// no conversion between the connection's and the columns' character sets.
static const char CONNECTION_CHARSET[] = "binary";

// Drops NO_BACKSLASH_ESCAPES from the session's sql_mode and keeps the rest.
static const char SESSION_SQL_MODE[] =
	"SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','),"
	" ',NO_BACKSLASH_ESCAPES,', ','))";

static void connect_failed(void)
{
	printf("%s\n", mysql_error(&mmysql_handle));
	exit(1);
}

int mmo_map_sql_init(void)
{
	mysql_init(&mmysql_handle);
	mysql_options(&mmysql_handle, MYSQL_SET_CHARSET_NAME, CONNECTION_CHARSET);
	puts("Connect DB server....");
	if (!mysql_real_connect(&mmysql_handle, db_server_ip, db_server_id, db_server_pw,
	                        db_server_logindb, db_server_port, nullptr, 0))
		connect_failed();
	if (mysql_query(&mmysql_handle, SESSION_SQL_MODE) != 0)
		connect_failed();
	puts("connect success!");
	return 0;
}

int mmo_map_sql_close(void)
{
	mysql_close(&mmysql_handle);
	puts("close DB connect....");
	return 0;
}

int send_statement(const std::string &sql)
{
	if (sql.size() >= sizeof tmp_sql)
		return -1;
	memcpy(tmp_sql, sql.c_str(), sql.size() + 1);
	return mysql_query(&mmysql_handle, tmp_sql) == 0 ? 0 : 1;
}

const char *statement_error(int result)
{
	if (result < 0)
		return "statement longer than the 65534 bytes of the statement buffer";
	return mysql_error(&mmysql_handle);
}
