// A soak of the echo server: as many clients as its table holds connect,
// echo messages of many sizes, and leave in every way a client can (a plain
// close, vanishing mid-message, a reset, a half-close), then come back, for
// SOAK_SECONDS (default 30). Every byte of a client that stayed must come
// back in order; afterwards the server must hold no more descriptors or
// memory than before, and end cleanly on SIGTERM (under AddressSanitizer,
// with no leak report). Loopback only; every wait is bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

const std::string SERVER = std::string(BUILD_DIR) + "/examples/echo-server/echo-server";
const int TABLE_SIZE = 64;
// The standard streams and the listening socket take four slots.
const int CLIENTS = TABLE_SIZE - 4;
const int DEFAULT_SECONDS = 30;
const int IO_TIMEOUT_S = 10;
// Below the output the echo holds before it stops reading, so a client that
// sends a whole message before reading never stalls the server.
const size_t MAX_MESSAGE = 256 << 10;
const int MAX_ROUNDS = 6;
// Growth of the server's resident memory allowed over the soak.
const long RSS_SLACK_KIB = 16 << 10;

int soak_seconds()
{
	const char *s = getenv("SOAK_SECONDS");
	return s && atoi(s) > 0 ? atoi(s) : DEFAULT_SECONDS;
}

enum class ending { close, vanish, reset, half_close, count };

struct tally {
	std::atomic<long> lives{0};
	std::atomic<long> refused{0};  // closed by the server before a byte came back
	std::atomic<long> echoed{0};   // bytes verified on connections that stayed
	std::atomic<long> endings[(int)ending::count] = {};
	std::atomic<long> faults{0};
	std::string first_fault;
	std::atomic_flag fault_taken = ATOMIC_FLAG_INIT;

	void fault(const std::string &what)
	{
		if (!fault_taken.test_and_set())
			first_fault = what;
		faults++;
	}
};

int connect_to(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	timeval limit = {IO_TIMEOUT_S, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons((unsigned short)port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, (sockaddr *)&addr, sizeof addr) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

bool send_all(int fd, const std::string &bytes, size_t len)
{
	for (size_t sent = 0; sent < len;) {
		ssize_t n = send(fd, bytes.data() + sent, len - sent, MSG_NOSIGNAL);
		if (n <= 0)
			return false;
		sent += (size_t)n;
	}
	return true;
}

// Reads up to len bytes; returns how many came before the end or an error,
// and in *error whether it ended in an error rather than an end of stream.
size_t receive(int fd, std::string *into, size_t len, bool *error)
{
	char buf[65536];
	*error = false;
	while (into->size() < len) {
		ssize_t n = recv(fd, buf, std::min(sizeof buf, len - into->size()), 0);
		if (n <= 0) {
			*error = n < 0;
			break;
		}
		into->append(buf, (size_t)n);
	}
	return into->size();
}

std::string message(std::mt19937 &rng)
{
	std::uniform_int_distribution<size_t> size(1, MAX_MESSAGE);
	std::string s(size(rng) >> std::uniform_int_distribution<int>(0, 8)(rng), '\0');
	if (s.empty())
		s.push_back('x');
	for (char &c : s)
		c = (char)rng();
	return s;
}

void linger_reset(int fd)
{
	linger l = {1, 0};
	setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// One connection from connect to its ending.
void one_life(int port, std::mt19937 &rng, tally &t)
{
	int fd = connect_to(port);
	if (fd < 0) {
		t.fault("connect failed");
		return;
	}
	t.lives++;
	int rounds = std::uniform_int_distribution<int>(0, MAX_ROUNDS)(rng);
	bool stayed = false;
	for (int r = 0; r < rounds; r++) {
		std::string msg = message(rng), back;
		bool error = false;
		bool sent = send_all(fd, msg, msg.size());
		receive(fd, &back, msg.size(), &error);
		if (sent && back == msg) {
			stayed = true;
			t.echoed += (long)back.size();
			continue;
		}
		if (!stayed && back.empty()) {
			// The table was full as it came in: back off a little, as a
			// client would, rather than hammer the server with connects.
			t.refused++;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		} else {
			t.fault("echo of " + std::to_string(msg.size()) + " bytes came back as " +
			        std::to_string(back.size()) + (back == msg.substr(0, back.size()) ? "" : " wrong"));
		}
		close(fd);
		return;
	}
	auto how = (ending)std::uniform_int_distribution<int>(0, (int)ending::count - 1)(rng);
	t.endings[(int)how]++;
	std::string msg = message(rng);
	switch (how) {
	case ending::close:
		break;
	case ending::vanish:
		send_all(fd, msg, msg.size() / 2);
		break;
	case ending::reset:
		send_all(fd, msg, msg.size() / 2);
		linger_reset(fd);
		break;
	case ending::half_close: {
		std::string back;
		bool error = false;
		bool sent = send_all(fd, msg, msg.size());
		shutdown(fd, SHUT_WR);
		receive(fd, &back, msg.size() + 1, &error);
		if (back != msg.substr(0, back.size()))
			t.fault("a half-closed echo is not a prefix of the message");
		else if (sent && back.size() < msg.size() && !error && (stayed || !back.empty()))
			t.fault("a half-closed echo ended cleanly after " + std::to_string(back.size()) +
			        " of " + std::to_string(msg.size()) + " bytes");
		else if (back.size() == msg.size())
			t.echoed += (long)back.size();
		break;
	}
	case ending::count:
		break;
	}
	close(fd);
}

long rss_kib(pid_t pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(f, line)) {
		if (line.rfind("VmRSS:", 0) == 0)
			return std::stol(line.substr(6));
	}
	return -1;
}

// Waits until the server holds at most want descriptors; returns the count.
long settle_descriptors(pid_t pid, long want)
{
	long n = open_descriptors(pid);
	for (int i = 0; i < 100 && n > want; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		n = open_descriptors(pid);
	}
	return n;
}

bool under_address_sanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
	return true;
#else
	return false;
#endif
}

TEST(EchoSoak, ClientsComeAndGoInEveryWayAndTheServerEndsAsItBegan)
{
	signal(SIGPIPE, SIG_IGN);
	std::string script = "exec \"$0\" \"$@\"";
	for (int fd = 3; fd < TABLE_SIZE; fd++)
		script += " " + std::to_string(fd) + "<&-";
	child_process server = spawn_process({"/bin/bash", "-c", script, SERVER, "0"}, "/");
	ASSERT_TRUE(read_until(server, "\n", 10000)) << server.out << server.err;
	int port = 0;
	ASSERT_EQ(sscanf(server.out.c_str(), "echo-server listening on port %d", &port), 1);
	long fds_before = open_descriptors(server.pid);

	// One full table first, so that the memory compared is that of a server
	// which has already held every session once.
	{
		std::vector<int> warm;
		for (int i = 0; i < CLIENTS; i++)
			warm.push_back(connect_to(port));
		for (int fd : warm) {
			std::string back;
			bool error;
			send_all(fd, "warm", 4);
			receive(fd, &back, 4, &error);
			EXPECT_EQ(back, "warm");
			close(fd);
		}
	}
	EXPECT_EQ(settle_descriptors(server.pid, fds_before), fds_before);
	long rss_before = rss_kib(server.pid);

	// The server prints a line per connection that ends; a full pipe would
	// stop it.
	std::atomic<bool> soaking{true};
	std::thread drain([&] {
		while (soaking)
			read_until(server, "never printed", 100);
	});

	tally t;
	auto start = std::chrono::steady_clock::now();
	auto until = start + std::chrono::seconds(soak_seconds());
	std::vector<std::thread> clients;
	for (int i = 0; i < CLIENTS; i++) {
		clients.emplace_back([&, i] {
			std::mt19937 rng(1000 + i);
			while (std::chrono::steady_clock::now() < until && t.faults == 0)
				one_life(port, rng, t);
		});
	}
	for (auto &c : clients)
		c.join();
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

	long fds_after = settle_descriptors(server.pid, fds_before);
	long rss_after = rss_kib(server.pid);
	soaking = false;
	drain.join();
	printf("soak: %d clients, %.1f s, %ld connections (%ld refused while the table was full), "
	       "%ld bytes echoed; endings: %ld close, %ld vanish, %ld reset, %ld half-close; "
	       "descriptors %ld -> %ld; VmRSS %ld -> %ld KiB\n",
	       CLIENTS, seconds, t.lives.load(), t.refused.load(), t.echoed.load(),
	       t.endings[0].load(), t.endings[1].load(), t.endings[2].load(), t.endings[3].load(),
	       fds_before, fds_after, rss_before, rss_after);
	EXPECT_EQ(t.faults, 0) << t.first_fault;
	EXPECT_GT(t.echoed, 0);
	EXPECT_EQ(fds_after, fds_before);
	// AddressSanitizer holds freed memory back on purpose; there the leak
	// check at exit stands in for the comparison.
	// The allocator keeps some freed memory, so the bound is loose, but a
	// leak of even 300 bytes a connection would pass it many times over.
	if (!under_address_sanitizer()) {
		EXPECT_LE(rss_after, rss_before + RSS_SLACK_KIB) << "KiB";
	}

	kill(server.pid, SIGTERM);
	process_result r = wait_process(server, 30000);
	EXPECT_EQ(r.exit_status, 0) << r.err.substr(0, 4000);
	EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err.substr(0, 4000);
}

} // namespace
