// How the connection reaches the server: TCP to db_server_ip or a UNIX
// socket (db_server_socket), in the clear or over TLS as db_server_ssl asks
// (off, preferred, required, verify), showing a client certificate when the
// settings name one.
#pragma once

#include <functional>
#include <mysql.h>
#include <string>

// A socket path fits sockaddr_un's sun_path (terminator included).
#define DB_SERVER_SOCKET_SIZE 108
// A path, as long as PATH_MAX allows (terminator included).
#define DB_SERVER_SSL_PATH_SIZE 4096
#define DB_SERVER_SSL_SIZE 16

extern char db_server_socket[DB_SERVER_SOCKET_SIZE];     // UNIX socket, or empty for TCP
extern char db_server_ssl[DB_SERVER_SSL_SIZE];           // "off" by default
extern char db_server_ssl_ca[DB_SERVER_SSL_PATH_SIZE];   // CAs verify checks against, or empty for the system's
extern char db_server_ssl_cert[DB_SERVER_SSL_PATH_SIZE]; // client certificate, or empty
extern char db_server_ssl_key[DB_SERVER_SSL_PATH_SIZE];  // its key, or empty
// Whether a settings line named db_server_ip, db_server_port. While an
// option file is read by the client library (connection_options_from_file),
// those left unnamed go to the library unset, so the file gives them.
extern bool connection_transport_ip_named, connection_transport_port_named;
// The values db_server_ssl may take, ending in a null.
extern const char *const connection_ssl_modes[];

// Checks the TLS settings together, and that each file they name can be
// read, before anything connects: a CA is used only by verify, a certificate
// and its key go together and need TLS. Returns 0, or 1 after one line,
// starting with settings_path, that says why.
int connection_transport_check(const char *settings_path);

// Logs h in to the server the settings name (or the option file, see above). prepare readies a fresh record
// (mysql_init and the caller's options) and may be called twice: for
// required, a first login verifies the server's certificate, which fails
// before the password is sent when the server offers no TLS (the run is
// refused) or its certificate does not verify (it logs in again without).
// Returns 0 once logged in, over TLS when db_server_ssl is required or
// verify; 1 with the reason in mysql_error(h), or in *refusal when the
// library's login succeeded but the connection is not what was asked for.
int connection_transport_log_in(MYSQL *h, const char *user, const char *password, const char *database,
                                const std::function<void(MYSQL *)> &prepare, std::string *refusal);

// A line for a login refused in the clear by a server that offers TLS
// ("hint: ... db_server_ssl ..."), the refusal being one a server that takes
// only encrypted connections gives; "" otherwise.
std::string connection_transport_refusal_hint(MYSQL *h);

// What the connection's TLS came to, for the line printed once connected
// ("connection encrypted with TLSv1.3 (CIPHER); ..."), or "" when
// db_server_ssl is off.
std::string connection_transport_said(MYSQL *h);

// The connection as the --json report gives it: where, the socket, TLS.
void connection_transport_report(MYSQL *h);

// "server HOST:PORT" (an IPv6 literal in brackets) or "socket PATH", for
// the lines about the connection. db_server_ip localhost without
// db_server_socket is the client library's default socket (its
// MYSQL_UNIX_PORT, or the compiled-in path), not TCP, and is named so.
std::string connection_transport_where(void);

// The socket the connection goes through, or "" for TCP: db_server_socket,
// or the library's default one for db_server_ip localhost.
std::string connection_transport_socket(void);

// What is said, once connected, of a connection that went another way than
// db_server_ip names ("connected through the socket PATH, not TCP: ..."),
// read from the connection itself; "" when it went as named.
std::string connection_transport_way_said(MYSQL *h);
