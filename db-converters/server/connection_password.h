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

// The settings reader's hooks: each makes its key, on line line_no of
// path, the password's source. Until one is called the built-in password is.
void connection_password_from_settings(const char *path, int line_no);
void connection_password_from_file(const char *path, int line_no);
void connection_password_from_env(const char *path, int line_no);

// true until a settings line names the password or its source.
bool connection_password_built_in(void);

// The password a file's bytes hold: its one line, without the line end (LF
// or CRLF), so that a file written by an editor or `echo` works. Returns
// an empty text and sets *password, or says why the bytes are no password
// ("holds no password", "holds more than one line", "starts with a UTF-8
// byte-order mark", "holds a carriage return ...", ...). Blanks at either
// end are kept, and *note (when not null) then says so ("the password ends
// in 1 blank, which is part of it"), or is left empty. width is the size
// of the array the password goes to, terminator included.
std::string connection_password_parse(const std::string &bytes, size_t width, std::string *password,
                                      std::string *note = nullptr);

// Copies the password from its file or variable into db_server_pw (nothing
// to do when the settings file holds it). A file that its group or others
// may read is refused: the password would not be the operator's secret
// alone. Returns 0, or 1 after one line, starting with settings_path, that
// says why.
int connection_password_load(const char *settings_path);

// Where the password sent came from, for the lines about a failed login:
// "password from FILE", "password from $NAME", "password from
// SETTINGS:LINE" (a db_server_pw line) or "the built-in password".
std::string connection_password_origin(void);
