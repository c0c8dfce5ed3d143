// The converters' database connection: the settings that name the server and
// the one connection record both programs work on.
#pragma once

#include <cstddef>
#include <mysql.h>
#include <string>

#include "settings.h"

// Widths of the connection settings, terminator included.
#define DB_SERVER_IP_SIZE 16
#define DB_SERVER_NAME_SIZE 32
// Statement buffer size shared by the conversions.
#define TMP_SQL_SIZE 65535

extern char db_server_ip[DB_SERVER_IP_SIZE];          // server address, "127.0.0.1" by default
extern int db_server_port;                            // server port, 3306 by default
extern char db_server_id[DB_SERVER_NAME_SIZE];        // user name
extern char db_server_pw[DB_SERVER_NAME_SIZE];        // password; never printed
extern char db_server_logindb[DB_SERVER_NAME_SIZE];   // database the connection opens
extern char tmp_sql[TMP_SQL_SIZE];                    // statement buffer of the conversions
extern MYSQL mmysql_handle;                           // the one connection, opened by mmo_map_sql_init

// The settings keys both converters recognise, in the reader's table form.
extern const struct config_key connection_config_keys[];
extern const size_t connection_config_key_count;

// Opens the connection to db_server_logindb. Returns 0 once connected; on
// failure prints the client library's error as one line and exits with
// status 1. The session sends and receives bytes unconverted and treats
// backslashes in literals as escapes, whatever the server's defaults.
int mmo_map_sql_init(void);

// Closes the connection and says so. Returns 0.
int mmo_map_sql_close(void);

// Copies a statement into tmp_sql and sends it. Returns 0 when the server
// took it, 1 when it failed, -1 (nothing sent) when it does not fit tmp_sql.
int send_statement(const std::string &sql);

// The text explaining a non-zero result of send_statement.
const char *statement_error(int result);
