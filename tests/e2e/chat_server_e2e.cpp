// The chat example run as a process on a free loopback port, with real TCP
// clients: greetings from the connect hook, lines to every client, arrivals
// and departures, the clock timer, and a client too slow to keep up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "process.h"

namespace {

const std::string SERVER = std::string(BUILD_DIR) + "/examples/chat-server/chat-server";
const int IO_TIMEOUT_MS = 5000;

// One client connection and what it has received but not yet read as lines.
struct client {
	int fd = -1;
	std::string pending;
};

// The next line c receives, without its line feed; "" after timeout_ms or
// the end of the connection.
std::string read_line(client &c, int timeout_ms = IO_TIMEOUT_MS)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		size_t end = c.pending.find('\n');
		if (end != std::string::npos) {
			std::string line = c.pending.substr(0, end);
			c.pending.erase(0, end + 1);
			return line;
		}
		int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
		               deadline - std::chrono::steady_clock::now())
		               .count();
		pollfd p = {c.fd, POLLIN, 0};
		if (left <= 0 || poll(&p, 1, left) != 1)
			return "";
		char buf[4096];
		ssize_t n = recv(c.fd, buf, sizeof buf, 0);
		if (n <= 0)
			return "";
		c.pending.append(buf, (size_t)n);
	}
}

class ChatServer : public ::testing::Test {
protected:
	void SetUp() override
	{
		signal(SIGPIPE, SIG_IGN);
		server_ = spawn_process({SERVER, "--clock", "1", "0"}, "/");
		ASSERT_TRUE(read_until(server_, "\n", IO_TIMEOUT_MS)) << server_.out << server_.err;
		ASSERT_EQ(sscanf(server_.out.c_str(), "chat-server listening on 127.0.0.1:%d", &port_), 1)
		    << server_.out;
	}

	void TearDown() override
	{
		for (client &c : clients_)
			close(c.fd);
		kill(server_.pid, SIGTERM);
		process_result r = wait_process(server_, 4 * IO_TIMEOUT_MS);
		EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
		EXPECT_EQ(r.err, "");
	}

	// Connects a client and reads its greeting. Clients are reached through
	// clients_, in the order they joined.
	void join(std::string *greeting = nullptr)
	{
		client c;
		c.fd = connect_loopback(port_);
		EXPECT_GE(c.fd, 0) << strerror(errno);
		clients_.push_back(c);
		std::string line = read_line(clients_.back());
		if (greeting)
			*greeting = line;
	}

	static void say(client &c, const std::string &text)
	{
		ASSERT_EQ(send(c.fd, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size());
	}

	// Whether nothing more arrives on c within ms.
	static bool quiet(client &c, int ms)
	{
		pollfd p = {c.fd, POLLIN, 0};
		return c.pending.empty() && poll(&p, 1, ms) == 0;
	}

	child_process server_;
	int port_ = 0;
	std::vector<client> clients_;
};

TEST_F(ChatServer, GreetsEachClientAndTellsTheOthers)
{
	std::string greeting;
	join(&greeting);
	EXPECT_EQ(greeting, "welcome, guest1 (0 others here)");
	join(&greeting);
	EXPECT_EQ(greeting, "welcome, guest2 (1 other here)");
	EXPECT_EQ(read_line(clients_[0]), "* guest2 joined");
	join(&greeting);
	EXPECT_EQ(greeting, "welcome, guest3 (2 others here)");
	EXPECT_EQ(read_line(clients_[0]), "* guest3 joined");
	EXPECT_EQ(read_line(clients_[1]), "* guest3 joined");
}

TEST_F(ChatServer, EveryLineGoesToEveryClient)
{
	join();
	join();
	read_line(clients_[0]); // guest2 joined
	// A line in two pieces, two lines at once, and a CR LF line end.
	say(clients_[1], "hel");
	EXPECT_TRUE(quiet(clients_[0], 200));
	say(clients_[1], "lo\nsecond\nthird\r\n");
	for (client &c : clients_) {
		EXPECT_EQ(read_line(c), "guest2: hello");
		EXPECT_EQ(read_line(c), "guest2: second");
		EXPECT_EQ(read_line(c), "guest2: third");
	}
	say(clients_[0], "\n");
	EXPECT_EQ(read_line(clients_[1]), "guest1: ");
}

TEST_F(ChatServer, ALineLongerThanTheLimitIsSentInPieces)
{
	join();
	// 1000 characters are a line; the 1001st starts the next one.
	say(clients_[0], std::string(1000, 'a') + "\n" + std::string(1001, 'b') + "\n");
	EXPECT_EQ(read_line(clients_[0]), "guest1: " + std::string(1000, 'a'));
	EXPECT_EQ(read_line(clients_[0]), "guest1: " + std::string(1000, 'b'));
	EXPECT_EQ(read_line(clients_[0]), "guest1: b");
}

TEST_F(ChatServer, ADepartureIsToldToTheOthers)
{
	join();
	join();
	read_line(clients_[0]);
	close(clients_[0].fd);
	clients_[0].fd = socket(AF_INET, SOCK_STREAM, 0); // closed again by TearDown
	EXPECT_EQ(read_line(clients_[1]), "* guest1 left");
	say(clients_[1], "alone\n");
	EXPECT_EQ(read_line(clients_[1]), "guest2: alone");
}

TEST_F(ChatServer, TheClockPrintsTheTimeAndTheUsers)
{
	join();
	ASSERT_TRUE(read_until(server_, "users\n", IO_TIMEOUT_MS)) << server_.out;
	size_t at = server_.out.find("chat-server: ");
	ASSERT_NE(at, std::string::npos) << server_.out;
	int h, m, s, users;
	ASSERT_EQ(sscanf(server_.out.c_str() + at, "chat-server: %d:%d:%d, %d users", &h, &m, &s, &users),
	          4)
	    << server_.out;
	EXPECT_EQ(users, 1);
}

// A client that never reads is cut off once its output passes the limit; the
// others go on being served.
TEST_F(ChatServer, AClientThatDoesNotReadIsCutOff)
{
	join();
	join();
	int small = 4096;
	setsockopt(clients_[1].fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
	read_line(clients_[0]);
	const int LINES = 20;
	std::string burst;
	for (int i = 0; i < LINES; i++)
		burst += std::string(900, 'x') + "\n";
	bool told = false;
	// Bounded: 1000 bursts are 18 MB, far past what the sleeper's socket
	// buffers and the server's limit for it hold.
	for (int i = 0; i < 1000 && !told; i++) {
		say(clients_[0], burst);
		for (int echoed = 0; echoed < LINES && !told;) {
			std::string l = read_line(clients_[0]);
			ASSERT_FALSE(l.empty()) << "the talker was not served";
			told = l == "* guest2 was too slow and was cut off";
			echoed += l.rfind("guest1: ", 0) == 0;
		}
	}
	EXPECT_TRUE(told);
	// The rest of the last burst comes first.
	say(clients_[0], "still here\n");
	std::string l;
	while (!(l = read_line(clients_[0])).empty() && l != "guest1: still here") {
	}
	EXPECT_EQ(l, "guest1: still here");
	// The sleeper finds its connection ended once it reads what was sent.
	timeval limit = {IO_TIMEOUT_MS / 1000, 0};
	setsockopt(clients_[1].fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
	char buf[65536];
	ssize_t n;
	while ((n = recv(clients_[1].fd, buf, sizeof buf, 0)) > 0) {
	}
	EXPECT_TRUE(n == 0 || errno == ECONNRESET) << strerror(errno);
}

// "/quit" gets its last word before the end of the stream, however much the
// client sent after it, and the others are told.
TEST_F(ChatServer, QuitSaysGoodbyeBeforeTheEnd)
{
	join();
	join();
	read_line(clients_[0]);
	say(clients_[1], "/quit\r\n" + std::string(100000, 'z') + "\n");
	EXPECT_EQ(read_line(clients_[1]), "bye, guest2");
	char c;
	EXPECT_EQ(recv(clients_[1].fd, &c, 1, 0), 0) << strerror(errno);
	EXPECT_EQ(read_line(clients_[0]), "* guest2 left");
	EXPECT_TRUE(quiet(clients_[0], 200));
}

// The table holds 60 clients beside the standard streams and the listener;
// the ones past it read the full reply, then the end of the stream.
TEST_F(ChatServer, AClientBeyondTheTableIsToldTheServerIsFull)
{
	if (ZAVINE_MAX_SESSIONS > 64)
		GTEST_SKIP() << "a full table of " << ZAVINE_MAX_SESSIONS << " chat clients, each told of every arrival";
	const int CLIENTS = 64;
	int welcomed = 0;
	std::vector<size_t> turned_away;
	for (int i = 0; i < CLIENTS; i++) {
		std::string greeting;
		join(&greeting);
		if (greeting.rfind("welcome, ", 0) == 0)
			welcomed++;
		else if (greeting == "chat-server: full, try again later")
			turned_away.push_back(clients_.size() - 1);
		else
			ADD_FAILURE() << "greeting: " << greeting;
	}
	EXPECT_EQ(welcomed, 60);
	EXPECT_EQ(turned_away.size(), (size_t)(CLIENTS - 60));
	for (size_t i : turned_away)
		EXPECT_EQ(read_line(clients_[i]), "");
}

TEST_F(ChatServer, SigUsr1PrintsTheUsersFromTheLoop)
{
	join();
	join();
	kill(server_.pid, SIGUSR1);
	EXPECT_TRUE(read_until(server_, "chat-server: 2 users, 0 bytes of output waiting\n", IO_TIMEOUT_MS))
	    << server_.out;
}

TEST(ChatServerStart, HelpAndBadArguments)
{
	process_result help = run_process({SERVER, "--help"}, "/", IO_TIMEOUT_MS);
	EXPECT_EQ(help.exit_status, 0);
	EXPECT_EQ(help.out.rfind("usage: chat-server [--clock SECONDS] [PORT [ADDRESS]]\n", 0), 0u);
	const struct {
		std::vector<std::string> args;
		std::string out;
	} cases[] = {
		{{"70000"}, "chat-server: bad port \"70000\" (chat-server --help for the usage)\n"},
		{{"0", "localhost"}, "chat-server: bad address \"localhost\" (chat-server --help for the usage)\n"},
		{{"--clock", "0"}, "chat-server: bad clock \"0\" (chat-server --help for the usage)\n"},
		{{"0", "127.0.0.1", "x"}, "chat-server: bad argument \"x\" (chat-server --help for the usage)\n"},
	};
	for (const auto &c : cases) {
		std::vector<std::string> argv = {SERVER};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		process_result r = run_process(argv, "/", IO_TIMEOUT_MS);
		EXPECT_EQ(r.exit_status, 1) << c.out;
		EXPECT_EQ(r.out, c.out);
	}
}

// A client of the shutdown test: what it has read since its last full line,
// the last full line, and how its stream ended.
struct watched_client {
	int fd = -1;
	std::string partial;
	std::string last_line;
	int talker_lines = 0; // lines of the talker (guest1) read
	bool welcomed = false;
	bool ended = false;
	bool reset = false;
};

// Reads what c has; returns false once its stream has ended.
bool read_client(watched_client &c)
{
	char buf[16384];
	for (;;) {
		ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			return true;
		if (n <= 0) {
			c.reset = n < 0;
			c.ended = true;
			close(c.fd);
			return false;
		}
		c.partial.append(buf, (size_t)n);
		size_t end;
		while ((end = c.partial.find('\n')) != std::string::npos) {
			c.last_line = c.partial.substr(0, end);
			c.partial.erase(0, end + 1);
			c.welcomed |= c.last_line.rfind("welcome, ", 0) == 0;
			c.talker_lines += c.last_line.rfind("guest1: line ", 0) == 0;
		}
	}
}

// Polls every client not yet ended and reads what came, until done() holds
// or the deadline passes; before each poll, step() may send.
template <typename Done, typename Step>
bool serve_clients(std::vector<watched_client> &clients, Done done, Step step, int timeout_ms)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	std::vector<pollfd> fds;
	std::vector<size_t> which;
	while (!done()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		step();
		fds.clear();
		which.clear();
		for (size_t i = 0; i < clients.size(); i++) {
			if (!clients[i].ended) {
				fds.push_back({clients[i].fd, POLLIN, 0});
				which.push_back(i);
			}
		}
		if (poll(fds.data(), fds.size(), 100) <= 0)
			continue;
		for (size_t k = 0; k < fds.size(); k++) {
			if (fds[k].revents)
				read_client(clients[which[k]]);
		}
	}
	return true;
}

// SIGTERM while one client talks and every line goes to all: each client
// reads its goodbye as its last line and then a plain end of stream, and
// the server ends with status 0 once the goodbyes are out. As many clients
// as the session table allows, up to 1,000.
TEST(ChatServerShutdown, EveryClientReadsItsGoodbyeThenTheEndOfTheStream)
{
	signal(SIGPIPE, SIG_IGN);
	const int clients_wanted = std::min(1000, ZAVINE_MAX_SESSIONS - 8);
	child_process server = spawn_process({SERVER, "--clock", "3600", "0"}, "/");
	ASSERT_TRUE(read_until(server, "\n", IO_TIMEOUT_MS)) << server.out << server.err;
	int port = 0;
	ASSERT_EQ(sscanf(server.out.c_str(), "chat-server listening on 127.0.0.1:%d", &port), 1);
	std::vector<watched_client> clients((size_t)clients_wanted);
	for (watched_client &c : clients) {
		c.fd = connect_loopback(port);
		ASSERT_GE(c.fd, 0) << strerror(errno);
	}
	auto nothing = [] {};
	ASSERT_TRUE(serve_clients(
	    clients, [&] { return std::all_of(clients.begin(), clients.end(), [](auto &c) { return c.welcomed; }); },
	    nothing, 120000));

	// The talker sends its next line once the last client has read the one
	// before, so no client's output nears the server's limit for slow readers.
	watched_client &talker = clients.front();
	watched_client &last = clients.back();
	int said = 0;
	auto talk = [&] {
		if (talker.ended || last.talker_lines < said)
			return;
		std::string line = "line " + std::to_string(said) + "\n";
		if (send(talker.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == (ssize_t)line.size())
			said++;
	};
	const int LINES_BEFORE_SIGNAL = 20;
	ASSERT_TRUE(serve_clients(clients, [&] { return said >= LINES_BEFORE_SIGNAL; }, talk, 120000));
	kill(server.pid, SIGTERM);
	ASSERT_TRUE(serve_clients(
	    clients, [&] { return std::all_of(clients.begin(), clients.end(), [](auto &c) { return c.ended; }); },
	    talk, 120000));
	process_result r = wait_process(server, 120000);
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_NE(r.out.find("chat-server: shutting down, goodbye to " + std::to_string(clients_wanted) + " users\n"),
	          std::string::npos)
	    << r.out;
	int bad = 0;
	for (size_t i = 0; i < clients.size(); i++) {
		const watched_client &c = clients[i];
		bool good = !c.reset && c.partial.empty() &&
		            c.last_line.rfind("* server shutting down, bye guest", 0) == 0;
		if (!good && bad++ < 5)
			ADD_FAILURE() << "client " << i << (c.reset ? " reset" : "") << ", last line \"" << c.last_line
			              << "\", then \"" << c.partial << "\"";
	}
	EXPECT_EQ(bad, 0);
}

// Reads c's lines until one starts with head; returns it, or "" when the
// stream ended first or the deadline passed.
std::string read_line_starting(client &c, const std::string &head)
{
	std::string line;
	while (!(line = read_line(c, WAIT_DEADLINE_MS)).empty() && line.rfind(head, 0) != 0) {
	}
	return line;
}

// A server out of descriptors when the signal comes has its listener paused.
// Neither a client leaving during the goodbyes nor the pause's retry may let
// anyone in: a newcomer is refused, one already queued is never greeted, and
// the server still ends with status 0 once the goodbyes are out.
TEST(ChatServerShutdown, AFullServerLetsNoOneInDuringTheGoodbyes)
{
	signal(SIGPIPE, SIG_IGN);
	// The standard streams, the listener and epoll's descriptor in the large
	// build take the rest.
	const int DESCRIPTORS = 20;
	const int capacity = DESCRIPTORS - 4 - (ZAVINE_MAX_SESSIONS > 64 ? 1 : 0);
	std::string script = "ulimit -n " + std::to_string(DESCRIPTORS) + "; exec \"$0\" \"$@\"";
	for (int fd = 3; fd < 64; fd++)
		script += " " + std::to_string(fd) + "<&-";
	child_process server = spawn_process({"/bin/bash", "-c", script, SERVER, "--clock", "3600", "0"}, "/");
	ASSERT_TRUE(read_until(server, "\n", WAIT_DEADLINE_MS)) << server.out << server.err;
	int port = 0;
	ASSERT_EQ(sscanf(server.out.c_str(), "chat-server listening on 127.0.0.1:%d", &port), 1) << server.out;
	std::vector<client> clients((size_t)capacity);
	for (client &c : clients) {
		c.fd = connect_loopback(port);
		ASSERT_GE(c.fd, 0) << strerror(errno);
		ASSERT_NE(read_line_starting(c, "welcome, "), "") << "not welcomed";
	}
	client queued;
	queued.fd = connect_loopback(port);
	ASSERT_GE(queued.fd, 0) << strerror(errno);
	ASSERT_TRUE(wait_until([&] {
		read_until(server, "never printed", 25);
		return server.err.find("accept: Too many open files") != std::string::npos;
	})) << server.err;

	kill(server.pid, SIGTERM);
	ASSERT_TRUE(read_until(server, "goodbye to " + std::to_string(capacity) + " users\n", WAIT_DEADLINE_MS))
	    << server.out;
	EXPECT_EQ(connect_loopback(port), -1);
	EXPECT_EQ(errno, ECONNREFUSED);
	for (client &c : clients)
		ASSERT_NE(read_line_starting(c, "* server shutting down, bye "), "");
	// Once the one that leaves is gone, a listener it resumed would take the
	// queued client back to the table's last descriptor.
	long held = open_descriptors(server.pid);
	close(clients[0].fd);
	clients[0].fd = -1;
	EXPECT_TRUE(wait_until([&] { return open_descriptors(server.pid) < held; }));
	EXPECT_EQ(read_line(queued, WAIT_DEADLINE_MS), "");
	EXPECT_EQ(queued.pending, "");
	close(queued.fd);

	for (client &c : clients)
		close(c.fd);
	process_result r = wait_process(server, 120000);
	EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
}

// What SIGUSR1 makes the server print: the output its clients hold unsent.
long output_waiting(child_process &server)
{
	const std::string tail = " bytes of output waiting\n";
	auto printed = [&] {
		long n = 0;
		for (size_t at = 0; (at = server.out.find(tail, at)) != std::string::npos; at += tail.size())
			n++;
		return n;
	};
	long before = printed();
	kill(server.pid, SIGUSR1);
	if (!wait_until([&] {
		    read_until(server, "never printed", 25);
		    return printed() > before;
	    }))
		return -1;
	size_t end = server.out.rfind(tail);
	size_t start = server.out.rfind(", ", end) + 2;
	return std::stol(server.out.substr(start, end - start));
}

// The goodbye counts only the clients it reached: one whose output is so
// near the limit for slow readers that the goodbye passes it is cut off
// instead, and is not counted as told.
TEST(ChatServerShutdown, TheGoodbyeCountsOnlyTheClientsItReached)
{
	signal(SIGPIPE, SIG_IGN);
	const long LIMIT = 256 * 1024;                          // the server's limit for slow readers
	const std::string GOODBYE = "* server shutting down, bye guest1\n";
	// Output waiting from LOW on leaves too little room for the goodbye.
	const long LOW = LIMIT - (long)GOODBYE.size() + 1;
	const long AIM = LOW + (long)GOODBYE.size() / 2;
	const long LINE_ECHO = 9; // "guest1: " and the line feed
	child_process server = spawn_process({SERVER, "--clock", "3600", "0"}, "/");
	ASSERT_TRUE(read_until(server, "\n", WAIT_DEADLINE_MS)) << server.out << server.err;
	int port = 0;
	ASSERT_EQ(sscanf(server.out.c_str(), "chat-server listening on 127.0.0.1:%d", &port), 1);

	// The sleeper talks to itself and never reads, until its output waiting
	// is from LOW to the limit; the system's buffers take what they take
	// first, so it is asked again after each round.
	client sleeper;
	sleeper.fd = connect_loopback(port, 4096);
	ASSERT_GE(sleeper.fd, 0) << strerror(errno);
	client reader;
	reader.fd = connect_loopback(port);
	ASSERT_NE(read_line_starting(reader, "welcome, "), "");
	long waiting = 0;
	for (int round = 0; round < 50 && (waiting = output_waiting(server)) < LOW; round++) {
		ASSERT_GE(waiting, 0) << "no status line";
		std::string lines;
		for (long left = AIM - waiting; left > 0;) {
			// A line of 1000 characters at most; none so short that the
			// last one could not be made.
			long size = std::min(1000L, left - LINE_ECHO);
			if (left - (size + LINE_ECHO) > 0 && left - (size + LINE_ECHO) < LINE_ECHO)
				size -= LINE_ECHO;
			lines += std::string((size_t)size, 'z') + "\n";
			left -= size + LINE_ECHO;
		}
		ASSERT_EQ(send(sleeper.fd, lines.data(), lines.size(), MSG_NOSIGNAL), (ssize_t)lines.size());
		// The reader reads the lines too, so none of its output is waiting.
		for (size_t n = std::count(lines.begin(), lines.end(), '\n'); n > 0; n--)
			ASSERT_EQ(read_line(reader, WAIT_DEADLINE_MS).rfind("guest1: ", 0), 0u);
	}
	ASSERT_GE(waiting, LOW);
	ASSERT_LE(waiting, LIMIT);

	kill(server.pid, SIGTERM);
	EXPECT_EQ(read_line_starting(reader, "* server shutting down, bye "), "* server shutting down, bye guest2");
	close(reader.fd);
	close(sleeper.fd);
	process_result r = wait_process(server, 120000);
	EXPECT_EQ(r.exit_status, 0) << r.err;
	EXPECT_NE(r.out.find("chat-server: shutting down, goodbye to 1 users\n"), std::string::npos) << r.out;
}

} // namespace
