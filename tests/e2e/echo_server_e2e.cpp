// The echo server run as a process on a free loopback port, with real TCP
// clients: what comes back on the wire, what it prints, and that it keeps
// serving while clients come, go, misbehave and fill its session table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

const std::string SERVER = std::string(BUILD_DIR) + "/examples/echo-server/echo-server";
// Descriptors the session table can hold; 0 to 2 are the standard streams and
// one more is the listening socket.
const int TABLE_SIZE = ZAVINE_MAX_SESSIONS;
// Descriptors the wait takes of its own: epoll's, above a table of 64.
const int WAIT_DESCRIPTORS = TABLE_SIZE > 64 ? 1 : 0;
const int CLIENT_CAPACITY = TABLE_SIZE - 4;
const int IO_TIMEOUT_MS = 5000;

// Starts the server with only the standard streams open: descriptors that
// the test process inherited would otherwise take slots of its table. prefix
// is shell text run before it (a ulimit), redirections extra ones (">&-").
child_process start_server(const std::vector<std::string> &args, const std::string &prefix = "",
                           const std::string &redirections = "")
{
	std::string script = prefix + "exec \"$0\" \"$@\"" + redirections;
	for (int fd = 3; fd < TABLE_SIZE; fd++)
		script.append(" ").append(std::to_string(fd)).append("<&-");
	std::vector<std::string> argv = {"/bin/bash", "-c", script, SERVER};
	argv.insert(argv.end(), args.begin(), args.end());
	return spawn_process(argv, "/");
}

class EchoServer : public ::testing::Test {
protected:
	void SetUp() override { start({"0"}); }

	void start(const std::vector<std::string> &args, const std::string &prefix = "",
	           const std::string &redirections = "")
	{
		signal(SIGPIPE, SIG_IGN);
		server_ = start_server(args, prefix, redirections);
		ASSERT_TRUE(read_until(server_, "\n", IO_TIMEOUT_MS)) << server_.out << server_.err;
		ASSERT_EQ(sscanf(server_.out.c_str(), "echo-server listening on port %d", &port_), 1)
		    << server_.out;
	}

	void TearDown() override
	{
		for (int fd : clients_)
			close(fd);
		if (server_.pid <= 0)
			return; // skipped before it started
		kill(server_.pid, SIGTERM);
		process_result r = wait_process(server_, 4 * IO_TIMEOUT_MS);
		EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
	}

	int connect_client()
	{
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_port = htons((unsigned short)port_);
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		// A full queue fails the connect in time instead of hanging the test.
		timeval limit = {IO_TIMEOUT_MS / 1000, 0};
		setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
		EXPECT_EQ(connect(fd, (sockaddr *)&addr, sizeof addr), 0);
		fcntl(fd, F_SETFL, O_NONBLOCK);
		clients_.push_back(fd);
		return fd;
	}

	void close_client(int fd)
	{
		close(fd);
		clients_.erase(std::find(clients_.begin(), clients_.end(), fd));
	}

	// Sends bytes while reading the echo, and returns what came back before
	// the whole echo, the end of the connection or timeout_ms.
	static std::string round_trip(int fd, const std::string &bytes, int timeout_ms = IO_TIMEOUT_MS)
	{
		std::string back;
		size_t sent = 0;
		char buf[65536];
		auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
		while (back.size() < bytes.size() && std::chrono::steady_clock::now() < deadline) {
			pollfd p = {fd, (short)(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
			poll(&p, 1, 100);
			if (sent < bytes.size() && (p.revents & POLLOUT)) {
				ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, 0);
				if (n > 0)
					sent += (size_t)n;
			}
			if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
				ssize_t n = recv(fd, buf, sizeof buf, 0);
				if (n <= 0)
					break;
				back.append(buf, (size_t)n);
			}
		}
		return back;
	}

	// Whether the server ends the connection (end of stream or reset) in time.
	static bool closed_by_server(int fd)
	{
		pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, IO_TIMEOUT_MS) != 1)
			return false;
		char c;
		return recv(fd, &c, 1, 0) <= 0;
	}

	static std::string pattern(size_t size, int seed)
	{
		std::string s(size, '\0');
		for (size_t i = 0; i < size; i++)
			s[i] = (char)(i * 31 + seed + i / 977);
		return s;
	}

	// A field of /proc/PID/status, such as voluntary_ctxt_switches.
	long proc_status(const std::string &key)
	{
		std::ifstream f("/proc/" + std::to_string(server_.pid) + "/status");
		std::string line;
		while (std::getline(f, line)) {
			if (line.rfind(key + ":", 0) == 0)
				return std::stol(line.substr(key.size() + 1));
		}
		return -1;
	}

	// Descriptors the server holds open.
	size_t open_descriptors() const
	{
		const std::filesystem::path fds = "/proc/" + std::to_string(server_.pid) + "/fd";
		return (size_t)std::distance(std::filesystem::directory_iterator(fds), std::filesystem::directory_iterator());
	}

	// Processor time the server has used, in clock ticks.
	long cpu_ticks() const { return process_cpu_ticks(server_.pid); }

	child_process server_;
	int port_ = 0;
	std::vector<int> clients_;
};

TEST_F(EchoServer, EchoesEveryMessageWhileClientsComeAndGo)
{
	const size_t sizes[] = {1, 64, 16384, 65536, 65537, 3 << 20};
	int seed = 0;
	for (size_t size : sizes) {
		SCOPED_TRACE(size);
		int fd = connect_client();
		for (int round = 0; round < 3; round++) {
			std::string msg = pattern(size, ++seed);
			ASSERT_EQ(round_trip(fd, msg), msg);
		}
		close_client(fd);
	}
}

TEST_F(EchoServer, ServesAsManyClientsAsTheTableHoldsAndClosesTheOnePast)
{
	std::vector<int> fds;
	for (int i = 0; i < CLIENT_CAPACITY; i++) {
		fds.push_back(connect_client());
		ASSERT_EQ(round_trip(fds.back(), "hi " + std::to_string(i)), "hi " + std::to_string(i))
		    << "client " << i;
	}
	int extra = connect_client();
	EXPECT_TRUE(closed_by_server(extra));
	EXPECT_TRUE(read_until(server_, "connect_client error : no session slot for descriptor " +
	                                    std::to_string(TABLE_SIZE) + "\n",
	                       IO_TIMEOUT_MS))
	    << server_.out;
	close_client(extra);

	for (int i = 0; i < CLIENT_CAPACITY; i++)
		ASSERT_EQ(round_trip(fds[i], "again"), "again") << "client " << i;
	// A client that leaves frees its slot for the next one, once the server
	// has seen it go. The first client holds descriptor 4.
	close_client(fds[0]);
	EXPECT_TRUE(read_until(server_, "Login-Server Has Disconnected. (recieve 4)\n", IO_TIMEOUT_MS));
	int next = connect_client();
	EXPECT_EQ(round_trip(next, "next"), "next");
}

TEST_F(EchoServer, ClientsThatResetOrVanishMidEchoDoNotStopTheServer)
{
	struct {
		const char *what;
		bool reset;
	} cases[] = {{"reset", true}, {"plain close", false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		int fd = connect_client();
		// Enough input that the server is still echoing when the client goes.
		std::string msg = pattern(1 << 20, 7);
		send(fd, msg.data(), msg.size(), 0);
		if (c.reset) {
			linger l = {1, 0};
			setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
		}
		close_client(fd);
		int probe = connect_client();
		EXPECT_EQ(round_trip(probe, "still there"), "still there");
		close_client(probe);
	}
	EXPECT_EQ(kill(server_.pid, 0), 0);
}

TEST_F(EchoServer, AClientThatSendsWithoutReadingIsCutOff)
{
	int fd = connect_client();
	std::string chunk = pattern(1 << 16, 3);
	bool cut = false;
	size_t sent = 0;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (!cut && std::chrono::steady_clock::now() < deadline && sent < (size_t)1 << 30) {
		pollfd p = {fd, POLLOUT, 0};
		poll(&p, 1, 100);
		ssize_t n = send(fd, chunk.data(), chunk.size(), 0);
		if (n > 0)
			sent += (size_t)n;
		cut = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
	}
	EXPECT_TRUE(cut) << "sent " << sent << " bytes";
	int probe = connect_client();
	EXPECT_EQ(round_trip(probe, "ok"), "ok");
}

TEST_F(EchoServer, AnIdleServerWakesAboutOncePerSecond)
{
	int fd = connect_client();
	ASSERT_EQ(round_trip(fd, "x"), "x");
	long switches = proc_status("voluntary_ctxt_switches");
	long cpu = cpu_ticks();
	std::this_thread::sleep_for(std::chrono::milliseconds(3500));
	long wakes = proc_status("voluntary_ctxt_switches") - switches;
	EXPECT_GE(wakes, 2);
	EXPECT_LE(wakes, 6);
	EXPECT_LE(cpu_ticks() - cpu, 2);
}

TEST(EchoServerStart, HelpPrintsTheUsage)
{
	for (const char *flag : {"--help", "-h"}) {
		process_result r = run_process({SERVER, flag}, "/", IO_TIMEOUT_MS);
		EXPECT_EQ(r.exit_status, 0) << flag;
		EXPECT_EQ(r.out.rfind("usage: echo-server [PORT]\n", 0), 0u) << r.out;
		EXPECT_EQ(r.err, "");
	}
}

TEST(EchoServerStart, RefusesABadPortAndATakenOne)
{
	process_result bad = run_process({SERVER, "70000"}, "/", IO_TIMEOUT_MS);
	EXPECT_EQ(bad.exit_status, 1);
	EXPECT_EQ(bad.out, "echo-server: bad port \"70000\": want a number from 0 to 65535\n");

	child_process first = start_server({"0"});
	ASSERT_TRUE(read_until(first, "\n", IO_TIMEOUT_MS));
	int port = 0;
	ASSERT_EQ(sscanf(first.out.c_str(), "echo-server listening on port %d", &port), 1);
	process_result taken = run_process({SERVER, std::to_string(port)}, "/", IO_TIMEOUT_MS);
	EXPECT_EQ(taken.exit_status, 1);
	EXPECT_EQ(taken.err, "bind 0.0.0.0:" + std::to_string(port) + ": Address already in use\n");
	kill(first.pid, SIGTERM);
	EXPECT_EQ(wait_process(first, IO_TIMEOUT_MS).exit_status, 0);
}

// Sends all of bytes, then half-closes and reads on. While sending it reads
// the echo as it comes when reading_while_sending, else only when the server
// stops taking input. Returns what came back; *reset tells whether the end
// was an error rather than a clean end of stream.
std::string send_then_half_close(int fd, const std::string &bytes, bool reading_while_sending,
                                 bool *reset)
{
	std::string back;
	size_t sent = 0;
	char buf[65536];
	*reset = false;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (std::chrono::steady_clock::now() < deadline) {
		bool sending = sent < bytes.size();
		pollfd p = {fd, (short)(sending ? POLLOUT : POLLIN), 0};
		if (!sending || reading_while_sending)
			p.events |= POLLIN;
		if (poll(&p, 1, 100) == 0 && sending)
			p.revents = POLLIN; // the server holds back: take some echo
		if (sending && (p.revents & POLLOUT)) {
			ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, 0);
			if (n > 0 && (sent += (size_t)n) == bytes.size()) {
				shutdown(fd, SHUT_WR);
				// Time for the server to see the end while its echo backs up.
				if (!reading_while_sending)
					std::this_thread::sleep_for(std::chrono::milliseconds(300));
			}
			if (n < 0 && errno != EAGAIN) {
				*reset = true;
				break;
			}
		}
		if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
			ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
			if (n == 0)
				break;
			if (n < 0 && errno != EAGAIN) {
				*reset = true;
				break;
			}
			if (n > 0)
				back.append(buf, (size_t)n);
		}
	}
	return back;
}

TEST_F(EchoServer, AHalfClosingClientGetsTheWholeEchoOrAnError)
{
	const struct {
		size_t size;
		bool reading_while_sending;
		bool whole; // small enough that the echo is always complete
	} cases[] = {
		{10, false, true}, {65536, true, false}, {3 << 20, true, false}, {3 << 20, false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.size << (c.reading_while_sending ? " reading" : ""));
		int fd = connect_client();
		std::string msg = pattern(c.size, (int)c.size);
		bool reset = false;
		std::string back = send_then_half_close(fd, msg, c.reading_while_sending, &reset);
		EXPECT_EQ(back, msg.substr(0, back.size())) << "not a prefix of the message";
		EXPECT_TRUE(back.size() == msg.size() || reset)
		    << "a clean end of stream after " << back.size() << " of " << msg.size() << " bytes";
		if (c.whole) {
			EXPECT_EQ(back, msg);
		}
		close_client(fd);
	}
}

// The server with its descriptor limit at the size of its table: once every
// descriptor is taken, connections wait in the queue.
class EchoServerOutOfDescriptors : public EchoServer {
protected:
	void SetUp() override { start({"0"}, "ulimit -n " + std::to_string(TABLE_SIZE) + "; "); }
};

TEST_F(EchoServerOutOfDescriptors, StaysQuietAndServesThenAcceptsWhenOneLeaves)
{
	const int CLIENT_CAPACITY = ::CLIENT_CAPACITY - WAIT_DESCRIPTORS;
	const int clients = CLIENT_CAPACITY + 10;
	std::vector<int> fds;
	for (int i = 0; i < clients; i++)
		fds.push_back(connect_client());
	// The first answers wait for every accept of the burst, each with its
	// buffers: a loaded machine can take longer than one round trip's wait.
	for (int i = 0; i < CLIENT_CAPACITY; i++)
		ASSERT_EQ(round_trip(fds[i], "hi", WAIT_DEADLINE_MS), "hi") << "client " << i;
	long cpu = cpu_ticks();
	std::this_thread::sleep_for(std::chrono::seconds(3));
	EXPECT_LE(cpu_ticks() - cpu, 30) << "clock ticks of processor time in 3 s";
	read_until(server_, "never printed", 100);
	long lines = std::count(server_.err.begin(), server_.err.end(), '\n');
	EXPECT_GE(lines, 1);
	EXPECT_LE(lines, 8) << server_.err.substr(0, 200);
	EXPECT_EQ(server_.err.substr(0, 28), "accept: Too many open files\n");
	for (int i = 0; i < CLIENT_CAPACITY; i += 7)
		ASSERT_EQ(round_trip(fds[i], "still", WAIT_DEADLINE_MS), "still") << "client " << i;

	// The first waiting client is taken once a served one leaves.
	close_client(fds[0]);
	EXPECT_EQ(round_trip(fds[CLIENT_CAPACITY], "in at last", WAIT_DEADLINE_MS), "in at last");
}

// A free loopback port for a server that cannot tell its own.
int free_port()
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(fd, (sockaddr *)&addr, sizeof addr);
	socklen_t len = sizeof addr;
	getsockname(fd, (sockaddr *)&addr, &len);
	close(fd);
	return ntohs(addr.sin_port);
}

// Connects to port on loopback, trying for a while as the server starts.
int connect_when_up(int port)
{
	for (int tries = 0; tries < 100; tries++) {
		int fd = connect_loopback(port);
		if (fd >= 0)
			return fd;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	return -1;
}

// The server started with its standard output and error closed: it cannot
// tell its port, so it is given a free one.
class EchoServerWithClosedOutput : public EchoServer {
protected:
	void SetUp() override
	{
		signal(SIGPIPE, SIG_IGN);
		port_ = free_port();
		server_ = start_server({std::to_string(port_)}, "", " >&- 2>&-");
		int probe = connect_when_up(port_);
		ASSERT_GE(probe, 0);
		close(probe);
	}
};

TEST_F(EchoServerWithClosedOutput, EchoesAndWritesNothingElseIntoConnections)
{
	int a = connect_client();
	int b = connect_client();
	// b leaving makes the server print its end-of-connection line.
	ASSERT_EQ(round_trip(b, "b"), "b");
	const size_t open = open_descriptors();
	close_client(b);
	// Handled once the server has let b's descriptor go, its line written.
	ASSERT_TRUE(wait_until([&] { return open_descriptors() < open; }));
	EXPECT_EQ(round_trip(a, "ping"), "ping");
	pollfd p = {a, POLLIN, 0};
	EXPECT_EQ(poll(&p, 1, 300), 0) << "more than the echo arrived";
}

// The server under valgrind's memcheck, which makes its exit status 99 on any
// memory error or leak; TearDown expects 0.
class EchoServerUnderValgrind : public EchoServer {
protected:
	void SetUp() override
	{
#if defined(__SANITIZE_ADDRESS__)
		GTEST_SKIP() << "valgrind cannot run a program built with AddressSanitizer";
#endif
		if (access(VALGRIND, X_OK) != 0)
			GTEST_SKIP() << "valgrind is not installed";
		signal(SIGPIPE, SIG_IGN);
		server_ = spawn_process({VALGRIND, "-q", "--error-exitcode=99", "--leak-check=full",
		                         "--errors-for-leak-kinds=definite,indirect", SERVER, "0"},
		                        "/");
		ASSERT_TRUE(read_until(server_, "\n", 30000)) << server_.err;
		ASSERT_EQ(sscanf(server_.out.c_str(), "echo-server listening on port %d", &port_), 1)
		    << server_.out;
	}

	static constexpr const char *VALGRIND = "/usr/bin/valgrind";
};

TEST_F(EchoServerUnderValgrind, EchoesWithNoMemoryError)
{
	int fd = connect_client();
	for (size_t size : {1, 65537, 300000}) {
		std::string msg = pattern(size, (int)size);
		EXPECT_EQ(round_trip(fd, msg), msg);
	}
	int other = connect_client();
	EXPECT_EQ(round_trip(other, "second"), "second");
	int resetting = connect_client();
	send(resetting, "bye", 3, 0);
	linger reset = {1, 0};
	setsockopt(resetting, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
	close_client(resetting);
	close_client(other);
	EXPECT_EQ(round_trip(fd, "last"), "last");
}

} // namespace
