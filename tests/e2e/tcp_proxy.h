// A loopback TCP proxy for fault tests: it listens on 127.0.0.1, forwards
// every connection to a server port on 127.0.0.1, and can cut the
// connections (both sides closed at once) after a given number of bytes from
// the server, or on command, as a network fault or a dying router would. It
// can answer one chosen query with an error in the server's place, and it
// can also clear MariaDB's bulk execution from the server's greeting, so a
// client sees a server without it (as a MySQL server or an older proxy).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

class tcp_proxy {
public:
	// Forwards to 127.0.0.1:server_port. With cut_after > 0, the connections
	// are cut once that many bytes in all have come from the server: the
	// client receives exactly cut_after bytes. Check port() > 0 before use.
	explicit tcp_proxy(int server_port, size_t cut_after = 0, bool clear_bulk = false);
	~tcp_proxy(); // cuts whatever is open and stops

	int port() const { return port_; }
	// Cuts every open connection now; later ones are forwarded again.
	void cut();
	// From now on a cut closes only the client's side: the server's stays
	// open, unread, until the proxy stops, as behind a router that died on
	// the client's side. The server's session lives on, idle or in its
	// statement, and sees no end.
	void strand_server_sides() { strand_ = true; }
	// The cut at cut_after becomes a hold: nothing more is relayed either
	// way and both sides stay open until cut() (or the proxy stops), so a
	// test can watch the server finish its part before the client's side
	// goes. holding() says when the hold has begun.
	void hold_at_cut_after() { hold_ = true; }
	bool holding() const { return holding_; }
	// The next query whose text holds needle is not passed on: the proxy
	// answers it with the server's "Query execution was interrupted", as a
	// KILL QUERY from another client would, and relays on. The session stays
	// in step, so the client sees a failed statement, not a lost link.
	void interrupt_query_containing(const std::string &needle);
	// Whether that query has been answered so.
	bool interrupted() const { return interrupted_; }
	// From now on each `from` in the server's bytes reaches the client as
	// `to`, of the same length so that every packet's length holds: a server
	// whose answers say other than it did (a setting it did not keep). Only
	// a `from` whole within one read of the server's side is found, which an
	// answer of a few hundred bytes is on loopback.
	void rewrite_replies(const std::string &from, const std::string &to);
	// Bytes the server has sent through the proxy so far.
	size_t server_bytes() const { return server_bytes_; }

private:
	void run();
	bool interrupt_if_asked(int client, const char *bytes, size_t n);
	void rewrite(char *bytes, size_t n); // as rewrite_replies asks

	int server_port_;
	size_t cut_after_;
	bool clear_bulk_;
	int listen_fd_ = -1;
	int port_ = 0;
	int wake_[2] = {-1, -1}; // a byte on it: 'c' cuts, 'q' stops
	std::atomic<size_t> server_bytes_{0};
	std::atomic<bool> strand_{false};
	std::atomic<bool> hold_{false};
	std::atomic<bool> holding_{false};
	std::mutex needle_mutex_;
	std::string needle_; // empty: every query relayed
	std::atomic<bool> interrupted_{false};
	std::mutex rewrite_mutex_; // guards the two below, set while the proxy runs
	std::string rewrite_from_, rewrite_to_;
	std::thread thread_;
};
