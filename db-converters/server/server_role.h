// What server the connection reached: whether it may be written on at all,
// and which running instance it is. Both converters ask before they write; a
// reconnect asks whether it came back to the server it lost.
#pragma once

#include <string>

// REQUIRES (every call): the connection is open.

// Refuses a server that must not be written on, whatever the account's
// rights: one with read_only or super_read_only on, or a replica of another
// (its replication threads running, or its replica status showing a
// primary). Returns 0 when it may be written on; 1 after one line ("can't
// WHAT on this server: ...; nothing was changed") that says which, or the
// server's error.
int server_role_refuse_read_only(const char *what);

// Why the server must not be written on, as server_role_refuse_read_only
// says it, in *why (empty when it may be). Returns 0, or 1 with the server's
// error in *why when it could not be asked.
int server_role_unwritable(std::string *why);

// A running instance: the server (host name, port, server_id) and when it
// started, in seconds since the epoch to the microsecond. known false when
// it could not be read.
struct server_instance {
	bool known = false;
	std::string server;     // host name, port and server_id, as one text to compare
	double started = 0;
};

// The instance the connection reached.
server_instance server_role_instance(void);

// true when two readings of server_role_instance name the same running
// instance: the same server, started within a second of the same moment (a
// restart within a second reads as the same instance).
bool server_role_same_instance(const server_instance &a, const server_instance &b);

// A session of the server as its process list shows it.
struct server_session {
	bool found = false;    // the server lists it
	std::string user;      // the account it logged in as
	bool idle = true;      // it runs no statement
	std::string statement; // the one it runs, when not idle
};

// The session of server connection id (*session; found false when the
// server lists none). Returns 0, or 1 when the query failed.
int server_role_session(unsigned long id, server_session *session);
