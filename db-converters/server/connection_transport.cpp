// The connection's transport. The client library asked for TLS without
// verification (MYSQL_OPT_SSL_ENFORCE alone) logs in in the clear to a
// server that offers none, sending the password's scramble where anyone on
// the path can read it and try passwords against it offline; with
// verification it refuses such a server before the password. So required
// first logs in verifying (refused at once by a server without TLS, or by a
// certificate that does not verify, before any password), and only after a
// failed verification again without; and the cipher is read back after every
// login that had to be encrypted.
#include "connection_transport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <errmsg.h>
#include <mysqld_error.h>
#include <ma_pvio.h>
#include <strings.h>

#include "connection.h"
#include "line_reader.h"
#include "report.h"
#include "strlib.h"

char db_server_socket[DB_SERVER_SOCKET_SIZE];
char db_server_ssl[DB_SERVER_SSL_SIZE] = "off";
char db_server_ssl_ca[DB_SERVER_SSL_PATH_SIZE];
char db_server_ssl_cert[DB_SERVER_SSL_PATH_SIZE];
char db_server_ssl_key[DB_SERVER_SSL_PATH_SIZE];
bool connection_transport_ip_named, connection_transport_port_named;
const char *const connection_ssl_modes[] = {"off", "preferred", "required", "verify", nullptr};

namespace {

enum ssl_mode { SSL_OFF, SSL_PREFERRED, SSL_REQUIRED, SSL_VERIFY };

// The reader allows only connection_ssl_modes, in any letter case.
ssl_mode mode(void)
{
	for (int m = SSL_VERIFY; m > SSL_OFF; m--) {
		if (strcasecmp(db_server_ssl, connection_ssl_modes[m]) == 0)
			return (ssl_mode)m;
	}
	return SSL_OFF;
}

// Whether the last login of this thread checked the server's certificate.
thread_local bool verified;

// Why a TLS file setting cannot be used, or "".
std::string unreadable(const char *path)
{
	std::string why;
	FILE *fp = line_reader_open(path, &why);
	if (fp)
		fclose(fp);
	return fp ? "" : why;
}

// Why the TLS settings do not go together, or "".
std::string mismatch(void)
{
	ssl_mode m = mode();
	if (*db_server_ssl_ca && m != SSL_VERIFY)
		return std::string("db_server_ssl_ca is set, but db_server_ssl is ") + connection_ssl_modes[m] +
		       ": the server's certificate is checked against it only with verify";
	if (!*db_server_ssl_cert != !*db_server_ssl_key)
		return *db_server_ssl_cert ? "db_server_ssl_cert is set without db_server_ssl_key, the certificate's key"
		                           : "db_server_ssl_key is set without db_server_ssl_cert, the certificate it is the key of";
	if (*db_server_ssl_cert && m == SSL_OFF)
		return "db_server_ssl_cert is set, but db_server_ssl is off: a certificate is shown only over TLS";
	return "";
}

void ask_tls(MYSQL *h, bool verify)
{
	my_bool on = 1, check = verify ? 1 : 0;
	mysql_options(h, MYSQL_OPT_SSL_ENFORCE, &on);
	mysql_options(h, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &check);
	if (*db_server_ssl_ca)
		mysql_options(h, MYSQL_OPT_SSL_CA, db_server_ssl_ca);
	if (*db_server_ssl_cert) {
		mysql_options(h, MYSQL_OPT_SSL_CERT, db_server_ssl_cert);
		mysql_options(h, MYSQL_OPT_SSL_KEY, db_server_ssl_key);
	}
}

bool connect_once(MYSQL *h, const char *user, const char *password, const char *database,
                  const std::function<void(MYSQL *)> &prepare, bool tls, bool verify)
{
	prepare(h);
	if (tls)
		ask_tls(h, verify);
	verified = tls && verify;
	if (*db_server_socket) {
		// Without the protocol named, the library would take the socket
		// only for the host "localhost"; the port then means nothing.
		unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
		mysql_options(h, MYSQL_OPT_PROTOCOL, &protocol);
		return mysql_real_connect(h, "localhost", user, password, database, 0, db_server_socket, 0) != nullptr;
	}
	bool deferred = connection_options_from_file();
	const char *host = deferred && !connection_transport_ip_named ? nullptr : db_server_ip;
	unsigned int port = deferred && !connection_transport_port_named ? 0 : (unsigned int)db_server_port;
	return mysql_real_connect(h, host, user, password, database, port, nullptr, 0) != nullptr;
}

// Whether the library checked the server's certificate on the login just
// made: asked is not done until the handle says it holds the option.
bool certificate_was_checked(MYSQL *h)
{
	my_bool check = 0;
	return verified && mysql_get_optionv(h, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &check) == 0 && check;
}

} // namespace

int connection_transport_check(const char *settings_path)
{
	std::string why = mismatch();
	if (!why.empty()) {
		printf("%s: %s\n", str_shown(settings_path).c_str(), why.c_str());
		return 1;
	}
	const struct {
		const char *name;
		const char *path;
	} files[] = {{"db_server_ssl_ca", db_server_ssl_ca},
	             {"db_server_ssl_cert", db_server_ssl_cert},
	             {"db_server_ssl_key", db_server_ssl_key}};
	for (const auto &f : files) {
		if (*f.path && !(why = unreadable(f.path)).empty()) {
			printf("%s: %s %s: %s\n", str_shown(settings_path).c_str(), f.name, str_shown(f.path).c_str(),
			       why.c_str());
			return 1;
		}
	}
	return 0;
}

int connection_transport_log_in(MYSQL *h, const char *user, const char *password, const char *database,
                                const std::function<void(MYSQL *)> &prepare, std::string *refusal)
{
	ssl_mode m = mode();
	bool logged_in = connect_once(h, user, password, database, prepare, m != SSL_OFF, m >= SSL_REQUIRED);
	if (!logged_in && m == SSL_REQUIRED && mysql_errno(h) == CR_SSL_CONNECTION_ERROR &&
	    (h->server_capabilities & CLIENT_SSL)) {
		// The server speaks TLS; only its certificate did not verify.
		mysql_close(h);
		logged_in = connect_once(h, user, password, database, prepare, true, false);
	}
	if (!logged_in)
		return 1;
	if (m >= SSL_REQUIRED && !mysql_get_ssl_cipher(h)) {
		*refusal = std::string("the connection is not encrypted, though db_server_ssl is ") + connection_ssl_modes[m] +
		           "; nothing was sent";
		return 1;
	}
	// An option file the library read may have turned the check off.
	if (m == SSL_VERIFY && !certificate_was_checked(h)) {
		*refusal = "the server's certificate was not verified, though db_server_ssl is verify; nothing was sent";
		return 1;
	}
	return 0;
}

// MariaDB's refusal under require_secure_transport, and the one of an
// account made REQUIRE SSL: the server says no more than that.
const char SECURE_TRANSPORT_WORDS[] = "require_secure_transport";

std::string connection_transport_refusal_hint(MYSQL *h)
{
	if (mode() != SSL_OFF || *db_server_socket || !(h->server_capabilities & CLIENT_SSL))
		return "";
	const char *text = mysql_error(h);
	if (mysql_errno(h) != ER_ACCESS_DENIED_ERROR && !strstr(text, SECURE_TRANSPORT_WORDS))
		return "";
	return "hint: the server takes only encrypted connections if it runs with require_secure_transport or the"
	       " account is REQUIRE SSL, and db_server_ssl is off: set db_server_ssl: required (or verify)";
}

std::string connection_transport_said(MYSQL *h)
{
	ssl_mode m = mode();
	if (m == SSL_OFF)
		return "";
	const char *cipher = mysql_get_ssl_cipher(h);
	if (!cipher)
		return "the server offers no TLS, so the connection is not encrypted (db_server_ssl is preferred)";
	const char *version = nullptr;
	if (mariadb_get_infov(h, MARIADB_CONNECTION_TLS_VERSION, &version) != 0 || !version)
		version = "TLS";
	return std::string("connection encrypted with ") + version + " (" + cipher + "); the server's certificate " +
	       (certificate_was_checked(h) ? "verified" : "not verified");
}

void connection_transport_report(MYSQL *h)
{
	const char *cipher = mode() == SSL_OFF ? nullptr : mysql_get_ssl_cipher(h);
	const char *version = nullptr;
	if (cipher && (mariadb_get_infov(h, MARIADB_CONNECTION_TLS_VERSION, &version) != 0 || !version))
		version = "TLS";
	report_connection(connection_transport_where(), connection_transport_socket(), version ? version : "",
	                  cipher ? cipher : "", cipher && certificate_was_checked(h));
}

// The library takes this host name, and only this one, for its socket.
const char LIBRARY_SOCKET_HOST[] = "localhost";

std::string connection_transport_socket(void)
{
	if (*db_server_socket)
		return db_server_socket;
	if (strcmp(db_server_ip, LIBRARY_SOCKET_HOST) != 0)
		return "";
	const char *env = getenv("MYSQL_UNIX_PORT");
	return env && *env ? env : MARIADB_UNIX_ADDR;
}

std::string connection_transport_way_said(MYSQL *h)
{
	unsigned int pvio = PVIO_TYPE_SOCKET;
	const char *path = nullptr;
	// Without db_server_ip the option file chose the way, said on its own line.
	bool ip_sent = !connection_options_from_file() || connection_transport_ip_named;
	if (*db_server_socket || !ip_sent || mariadb_get_infov(h, MARIADB_CONNECTION_PVIO_TYPE, &pvio) != 0 ||
	    pvio != PVIO_TYPE_UNIXSOCKET)
		return "";
	if (mariadb_get_infov(h, MARIADB_CONNECTION_UNIX_SOCKET, &path) != 0 || !path)
		path = "unknown";
	return "connected through the socket " + str_shown(path) + ", not TCP: the client library takes db_server_ip " +
	       "localhost for its default socket, and db_server_port is not used (db_server_ip: 127.0.0.1 is TCP)";
}

std::string connection_transport_where(void)
{
	if (*db_server_socket)
		return "socket " + str_shown(db_server_socket);
	if (connection_options_from_file() && !connection_transport_ip_named)
		return connection_transport_port_named ? "the option file's server, port " + std::to_string(db_server_port)
		                                       : std::string("the option file's server");
	if (!strcmp(db_server_ip, LIBRARY_SOCKET_HOST))
		return "socket " + str_shown(connection_transport_socket()) + " (db_server_ip localhost)";
	bool v6 = strchr(db_server_ip, ':') != nullptr;
	return std::string("server ") + (v6 ? "[" : "") + str_shown(db_server_ip) + (v6 ? "]" : "") + ":" +
	       std::to_string(db_server_port);
}
