// See tcp_proxy.h. One thread polls the listening socket, a wake pipe and
// every forwarded pair; writes are blocking, which is enough for a
// request-and-answer protocol on loopback.
#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Bytes moved per read: small enough that a cut lands inside a result set.
constexpr size_t RELAY_CHUNK = 4096;

struct pair_fds {
	int client;
	int server;
	bool greeted = false;  // the server's greeting has been passed on
	std::string greeting;  // its bytes so far, while it is patched
};

// MARIADB_CLIENT_STMT_BULK_OPERATIONS (bit 34 of the capabilities): bit 2 of
// the first byte of the greeting's extended capabilities.
constexpr unsigned char BULK_CAPABILITY_BIT = 0x04;

// The greeting's length with its 4-byte header, or 0 while that is unknown.
size_t greeting_length(const std::string &bytes)
{
	if (bytes.size() < 4)
		return 0;
	return 4 + ((unsigned char)bytes[0] | (unsigned char)bytes[1] << 8 | (unsigned char)bytes[2] << 16);
}

// Clears the bulk capability in a whole greeting packet of protocol 10:
// version text, connection id, 8 bytes of scramble, a filler, the low
// capabilities, character set, status, high capabilities, scramble length
// and 6 filler bytes come before MariaDB's 4 extended capability bytes.
void clear_bulk_capability(std::string &packet)
{
	if (packet.size() < 5 || packet[4] != 10)
		return;
	size_t end_of_version = packet.find('\0', 5);
	if (end_of_version == std::string::npos)
		return;
	size_t at = end_of_version + 1 + 4 + 8 + 1 + 2 + 1 + 2 + 2 + 1 + 6;
	if (at < packet.size())
		packet[at] = (char)((unsigned char)packet[at] & ~BULK_CAPABILITY_BIT);
}

bool write_all(int fd, const char *data, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, data, n);
		if (w <= 0)
			return false;
		data += w;
		n -= (size_t)w;
	}
	return true;
}

// Each chunk goes on at once, as a router forwards segments as they come:
// Nagle's algorithm would hold a statement's last partial chunk until the
// server's delayed acknowledgement, some 40 ms a statement on loopback,
// which the client library and the server each turn off for themselves.
void no_delay(int fd)
{
	int on = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int connect_server(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons((uint16_t)port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd >= 0 && connect(fd, (sockaddr *)&a, sizeof a) == 0) {
		no_delay(fd);
		return fd;
	}
	if (fd >= 0)
		close(fd);
	return -1;
}

void close_pair(const pair_fds &p)
{
	// shutdown first, so the peer sees the end at once even if another
	// descriptor of the socket lives on.
	shutdown(p.client, SHUT_RDWR);
	shutdown(p.server, SHUT_RDWR);
	close(p.client);
	close(p.server);
}

} // namespace

tcp_proxy::tcp_proxy(int server_port, size_t cut_after, bool clear_bulk)
	: server_port_(server_port), cut_after_(cut_after), clear_bulk_(clear_bulk)
{
	listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	if (listen_fd_ < 0 || bind(listen_fd_, (sockaddr *)&a, sizeof a) != 0 || listen(listen_fd_, 16) != 0 ||
	    getsockname(listen_fd_, (sockaddr *)&a, &len) != 0 || pipe(wake_) != 0)
		return;
	port_ = ntohs(a.sin_port);
	thread_ = std::thread([this] { run(); });
}

void tcp_proxy::rewrite_replies(const std::string &from, const std::string &to)
{
	std::lock_guard<std::mutex> hold(rewrite_mutex_);
	rewrite_from_ = from;
	rewrite_to_ = to;
}

void tcp_proxy::rewrite(char *bytes, size_t n)
{
	std::lock_guard<std::mutex> hold(rewrite_mutex_);
	if (rewrite_from_.empty() || rewrite_from_.size() != rewrite_to_.size())
		return;
	std::string_view seen(bytes, n);
	for (size_t at = seen.find(rewrite_from_); at != std::string_view::npos; at = seen.find(rewrite_from_, at + 1))
		std::copy(rewrite_to_.begin(), rewrite_to_.end(), bytes + at);
}

tcp_proxy::~tcp_proxy()
{
	if (thread_.joinable()) {
		char q = 'q';
		write_all(wake_[1], &q, 1);
		thread_.join();
	}
	for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
		if (fd >= 0)
			close(fd);
	}
}

void tcp_proxy::cut()
{
	char c = 'c';
	write_all(wake_[1], &c, 1);
}

void tcp_proxy::interrupt_query_containing(const std::string &needle)
{
	std::lock_guard<std::mutex> lock(needle_mutex_);
	needle_ = needle;
}

// A COM_QUERY is the packet's first byte after the 4-byte header; its answer
// is the packet after it in sequence. The error packet is 0xFF, the code,
// '#' and the SQL state, then the message, as the server writes it.
bool tcp_proxy::interrupt_if_asked(int client, const char *bytes, size_t n)
{
	constexpr unsigned char COM_QUERY = 0x03;
	constexpr unsigned ER_QUERY_INTERRUPTED = 1317;
	std::lock_guard<std::mutex> lock(needle_mutex_);
	if (needle_.empty() || n < 5 || (unsigned char)bytes[4] != COM_QUERY ||
	    std::string(bytes, n).find(needle_) == std::string::npos)
		return false;
	needle_.clear();
	std::string payload = "\xff";
	payload += (char)(ER_QUERY_INTERRUPTED & 0xff);
	payload += (char)(ER_QUERY_INTERRUPTED >> 8);
	payload += "#70100Query execution was interrupted";
	std::string packet = {(char)payload.size(), 0, 0, (char)((unsigned char)bytes[3] + 1)};
	packet += payload;
	write_all(client, packet.data(), packet.size());
	interrupted_ = true;
	return true;
}

void tcp_proxy::run()
{
	std::vector<pair_fds> pairs;
	std::vector<pair_fds> held; // open, no longer polled, until a cut
	std::vector<int> stranded; // server sides a cut left open
	auto cut_all = [&] {
		pairs.insert(pairs.end(), held.begin(), held.end());
		held.clear();
		for (const pair_fds &p : pairs) {
			if (!strand_) {
				close_pair(p);
				continue;
			}
			shutdown(p.client, SHUT_RDWR);
			close(p.client);
			stranded.push_back(p.server);
		}
		pairs.clear();
	};
	auto close_stranded = [&] {
		for (int fd : stranded)
			close(fd);
	};
	char buf[RELAY_CHUNK];
	for (;;) {
		std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
		for (const pair_fds &p : pairs) {
			fds.push_back({p.client, POLLIN, 0});
			fds.push_back({p.server, POLLIN, 0});
		}
		if (poll(fds.data(), fds.size(), -1) < 0)
			continue;
		if (fds[0].revents) {
			char cmd = 'q';
			if (read(wake_[0], &cmd, 1) != 1 || cmd == 'q') {
				strand_ = false;
				cut_all();
				close_stranded();
				return;
			}
			cut_all();
			continue;
		}
		if (fds[1].revents & POLLIN) {
			int client = accept(listen_fd_, nullptr, nullptr);
			if (client >= 0)
				no_delay(client);
			int server = client >= 0 ? connect_server(server_port_) : -1;
			if (server >= 0)
				pairs.push_back({client, server, !clear_bulk_, {}});
			else if (client >= 0)
				close(client);
		}
		// Walk the pairs polled this pass; the list may shrink as it goes.
		size_t polled = (fds.size() - 2) / 2;
		for (size_t i = polled; i-- > 0;) {
			pair_fds &p = pairs[i];
			bool ok = true;
			if (fds[2 + 2 * i].revents) {
				ssize_t n = read(p.client, buf, sizeof buf);
				ok = n > 0 && (interrupt_if_asked(p.client, buf, (size_t)n) || write_all(p.server, buf, (size_t)n));
			}
			if (ok && !p.greeted && fds[3 + 2 * i].revents) {
				// The greeting is held back until whole, patched, then passed on.
				ssize_t n = read(p.server, buf, sizeof buf);
				ok = n > 0;
				if (ok) {
					p.greeting.append(buf, (size_t)n);
					server_bytes_ += (size_t)n;
				}
				size_t whole = greeting_length(p.greeting);
				if (ok && whole > 0 && p.greeting.size() >= whole) {
					std::string packet = p.greeting.substr(0, whole);
					clear_bulk_capability(packet);
					ok = write_all(p.client, packet.data(), packet.size()) &&
					     write_all(p.client, p.greeting.data() + whole, p.greeting.size() - whole);
					p.greeted = true;
				}
			} else if (ok && fds[3 + 2 * i].revents) {
				ssize_t n = read(p.server, buf, sizeof buf);
				size_t pass = n > 0 ? (size_t)n : 0;
				rewrite(buf, pass);
				size_t before = server_bytes_;
				bool trip = cut_after_ > 0 && before + pass >= cut_after_;
				if (trip)
					pass = cut_after_ - before;
				ok = n > 0 && write_all(p.client, buf, pass);
				server_bytes_ += pass;
				if (trip) {
					cut_after_ = 0; // once: later connections are forwarded whole
					if (hold_) {
						held.insert(held.end(), pairs.begin(), pairs.end());
						pairs.clear();
						holding_ = true;
					} else {
						cut_all();
					}
					break;
				}
			}
			if (!ok) {
				close_pair(pairs[i]);
				pairs.erase(pairs.begin() + (long)i);
			}
		}
	}
}
