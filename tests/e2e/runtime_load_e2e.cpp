// The runtime under load, through a server on it (load_probe): a shutdown
// signal that steady traffic cannot hold off, signals taken in the loop,
// memory bounded against clients that never read, last words delivered
// before the close, and "server full" for a client beyond the table.
#include "process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string PROBE = std::string(BUILD_DIR) + "/tests/load_probe";
const int IO_TIMEOUT_MS = 5000;

int count(const std::string &text, const std::string &needle)
{
	int n = 0;
	for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at++)
		n++;
	return n;
}

class LoadProbe : public ::testing::Test {
protected:
	void SetUp() override { signal(SIGPIPE, SIG_IGN); }

	void TearDown() override
	{
		for (int fd : clients_)
			close(fd);
		if (probe_.pid > 0 && !waited_) {
			kill(probe_.pid, SIGTERM);
			wait_process(probe_, IO_TIMEOUT_MS);
		}
	}

	void start(const std::vector<std::string> &options)
	{
		// Only the standard streams open: descriptors the test process
		// inherited would take slots of the table.
		std::string script = "exec \"$0\" \"$@\"";
		for (int fd = 3; fd < ZAVINE_MAX_SESSIONS; fd++)
			script += " " + std::to_string(fd) + "<&-";
		std::vector<std::string> argv = {"/bin/bash", "-c", script, PROBE};
		argv.insert(argv.end(), options.begin(), options.end());
		probe_ = spawn_process(argv, "/");
		ASSERT_TRUE(read_until(probe_, "\n", IO_TIMEOUT_MS)) << probe_.out << probe_.err;
		ASSERT_EQ(sscanf(probe_.out.c_str(), "port %d", &port_), 1) << probe_.out;
	}

	process_result stop(int signal_number, int timeout_ms)
	{
		kill(probe_.pid, signal_number);
		waited_ = true;
		return wait_process(probe_, timeout_ms);
	}

	int connect_client(int rcvbuf = 0)
	{
		int fd = connect_loopback(port_, rcvbuf);
		EXPECT_GE(fd, 0) << strerror(errno);
		clients_.push_back(fd);
		return fd;
	}

	static void send_text(int fd, const std::string &text)
	{
		ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size());
	}

	// Everything fd receives until the end of the stream or the deadline;
	// *reset tells whether the end was a reset. A full table's last client
	// waits for thousands of accepts before its answer.
	static std::string read_to_end(int fd, bool *reset)
	{
		std::string got;
		*reset = false;
		char buf[65536];
		for (;;) {
			pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, WAIT_DEADLINE_MS) != 1)
				return got + "<time-out>";
			ssize_t n = recv(fd, buf, sizeof buf, 0);
			if (n > 0) {
				got.append(buf, (size_t)n);
				continue;
			}
			*reset = n < 0 && errno == ECONNRESET;
			return got;
		}
	}

	// The next len bytes fd receives, or fewer after the deadline.
	static std::string read_bytes(int fd, size_t len)
	{
		std::string got;
		char buf[4096];
		while (got.size() < len) {
			pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, WAIT_DEADLINE_MS) != 1)
				break;
			ssize_t n = recv(fd, buf, std::min(sizeof buf, len - got.size()), 0);
			if (n <= 0)
				break;
			got.append(buf, (size_t)n);
		}
		return got;
	}

	// Processor time the server has used, in clock ticks.
	long cpu_ticks() const { return process_cpu_ticks(probe_.pid); }

	long rss_kib() const
	{
		std::ifstream status("/proc/" + std::to_string(probe_.pid) + "/status");
		std::string line;
		while (std::getline(status, line)) {
			if (line.rfind("VmRSS:", 0) == 0)
				return std::stol(line.substr(6));
		}
		return -1;
	}

	child_process probe_;
	bool waited_ = false;
	int port_ = 0;
	std::vector<int> clients_;
};

// A client streams without pause into a parse handler that takes 2 ms a
// call, so every wait finds input ready: the signals still come in within a
// pass, in every run.
TEST_F(LoadProbe, SignalsAreTakenUnderAStreamingLoad)
{
	for (int run = 0; run < 3; run++) {
		SCOPED_TRACE(run);
		waited_ = false;
		start({"--slow-parse-us", "2000", "--usr1"});
		int fd = connect_client();
		std::atomic<bool> streaming{true};
		std::atomic<long> sent{0};
		std::thread streamer([&] {
			std::string chunk(65536, 'x');
			while (streaming) {
				ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
				if (n <= 0)
					break;
				sent += n;
			}
			streaming = false;
		});
		while (sent < 1 << 20)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		kill(probe_.pid, SIGUSR1);
		EXPECT_TRUE(read_until(probe_, "usr1 1\n", IO_TIMEOUT_MS)) << probe_.out;
		// Sent while the client still streams: it stops only once the
		// server is gone.
		EXPECT_TRUE(streaming);
		process_result r = stop(SIGTERM, IO_TIMEOUT_MS);
		streaming = false;
		shutdown(fd, SHUT_RDWR);
		streamer.join();
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.out, "port " + std::to_string(port_) + "\nusr1 1\nterm hook\n");
		close(fd);
		clients_.clear();
	}
}

// Clients that never read are ended at the output limit, so the server's
// memory stays near what the limit allows; a reading client is answered
// all along.
TEST_F(LoadProbe, ClientsThatNeverReadCannotTakeMemoryPastTheLimit)
{
	const int LIMIT = 1 << 20;
	const int SLEEPERS = 9;
	start({"--limit", std::to_string(LIMIT)});
	int talker = connect_client();
	send_text(talker, "PING\n");
	ASSERT_EQ(read_bytes(talker, 5), "PONG\n");
	long before = rss_kib();
	// Each asks for 12 MB, twelve times its limit.
	for (int i = 0; i < SLEEPERS; i++)
		send_text(connect_client(4096), "FLOOD 30000\n");
	const std::string ended_line = "over its limit of 1048576\n";
	for (int waited = 0; count(probe_.out, ended_line) < SLEEPERS && waited < 2 * IO_TIMEOUT_MS;
	     waited += 100)
		read_until(probe_, "never printed", 100);
	send_text(talker, "PING\n");
	EXPECT_EQ(read_bytes(talker, 5), "PONG\n");
	long grown_kib = rss_kib() - before;
	RecordProperty("rss_growth_kib", (int)grown_kib);
	// Without the limit the sleepers' output (110 MB) waits in the server.
	EXPECT_LT(grown_kib, 2 * SLEEPERS * LIMIT / 1024 + 16 * 1024) << grown_kib << " KiB";
	process_result r = stop(SIGTERM, IO_TIMEOUT_MS);
	EXPECT_EQ(count(r.out, ended_line), SLEEPERS) << r.out;
}

// Last words: what is queued before the close arrives whole, then a plain
// end of stream, even when the client's input is left unread.
TEST_F(LoadProbe, LastWordsArriveBeforeTheClose)
{
	start({});
	const struct {
		std::string sent;
		std::string reply;
	} cases[] = {
		{"BYE\n", "BYE idle\n"},
		{"BYE\n" + std::string(200000, 'j'), "BYE idle\n"},
		{"FLOOD 1000\nBYE\n", std::string()},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.sent.substr(0, 16));
		int fd = connect_client();
		std::thread sender([&] { send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL); });
		bool reset;
		std::string got = read_to_end(fd, &reset);
		sender.join();
		std::string expected = c.reply;
		if (expected.empty()) {
			std::string message(404, 'm');
			for (int i = 0; i < 1000; i++)
				expected += message + "\n";
			expected += "BYE idle\n";
		}
		EXPECT_EQ(got.size(), expected.size());
		EXPECT_TRUE(got == expected);
		EXPECT_FALSE(reset);
	}
}

// Every slot of the table serves a client, the clients past it are answered
// before they are closed, and the full table idle costs no processor time.
TEST_F(LoadProbe, ClientsBeyondTheTableAreToldTheServerIsFull)
{
	start({});
	// The standard streams and the listener take four slots.
	const int CAPACITY = ZAVINE_MAX_SESSIONS - 4;
	const int CLIENTS = CAPACITY + 6;
	int served = 0, full = 0;
	std::vector<int> fds;
	for (int i = 0; i < CLIENTS; i++)
		fds.push_back(connect_client());
	for (int fd : fds)
		send(fd, "PING\n", 5, MSG_NOSIGNAL);
	for (int fd : fds) {
		std::string first = read_bytes(fd, 5);
		if (first == "PONG\n") {
			served++;
			continue;
		}
		bool reset;
		std::string rest = read_to_end(fd, &reset);
		EXPECT_EQ(first + rest, "server full\n");
		full += first + rest == "server full\n";
	}
	EXPECT_EQ(served, CAPACITY);
	EXPECT_EQ(full, CLIENTS - CAPACITY);
	long cpu = cpu_ticks();
	std::this_thread::sleep_for(std::chrono::seconds(2));
	EXPECT_LE(cpu_ticks() - cpu, 5) << "clock ticks of processor time in 2 s with " << served << " idle clients";
}

} // namespace
