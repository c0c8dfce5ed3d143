// Where the connection's password comes from: the settings file
// (db_server_pw), a file of its own (db_server_pw_file) or an environment
// variable (db_server_pw_env). Of the three, the one a later settings line
// names wins, as for any key. The password is never shown, whatever its source.
#pragma once

#include <string>

// A path, as long as PATH_MAX allows (terminator included).
#define DB_SERVER_PW_FILE_SIZE 4096
// An environment variable's name; no shell takes longer ones in practice.
#define DB_SERVER_PW_ENV_SIZE 256

extern char db_server_pw_file[DB_SERVER_PW_FILE_SIZE]; // file holding the password, or empty
extern char db_server_pw_env[DB_SERVER_PW_ENV_SIZE];   // variable holding it, or empty

// The settings reader's hooks: each makes its key the password's source.
void connection_password_from_settings(void);
void connection_password_from_file(void);
void connection_password_from_env(void);

// The password a file's bytes hold: its one line, without the line end (LF
// or CRLF), so that a file written by an editor or `echo` works. Returns
// an empty text and sets *password, or says why the bytes are no password
// ("holds no password", "holds more than one line", ...). width is the
// size of the array the password goes to, terminator included.
std::string connection_password_parse(const std::string &bytes, size_t width, std::string *password);

// Copies the password from its file or variable into db_server_pw (nothing
// to do when the settings file holds it). A file that its group or others
// may read is refused: the password would not be the operator's secret
// alone. Returns 0, or 1 after one line, starting with settings_path, that
// says why.
int connection_password_load(const char *settings_path);

// "password from FILE" or "password from $NAME" for the lines about a
// failed login, or "" when the settings file holds the password.
std::string connection_password_origin(void);
