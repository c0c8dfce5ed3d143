// Session buffers, socket I/O, the select pass and the making of sessions,
// proven over real loopback TCP connections. The peer end of each connection
// belongs to the test and sits at a high descriptor, so the runtime's own
// sessions get the low, predictable numbers that its diagnostics depend on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime_line.h"
#include "socket.h"

namespace {

// Test-owned descriptors start here, above anything the table can hold.
const int TEST_FD_BASE = FD_TABLE_SIZE + 100;

// The line a maker prints for the first descriptor past the table.
std::string no_slot_line(const char *who)
{
	return std::string(who) + " error : no session slot for descriptor " + std::to_string(FD_TABLE_SIZE) + "\n";
}

int move_high(int fd)
{
	int high = fcntl(fd, F_DUPFD_CLOEXEC, TEST_FD_BASE);
	close(fd);
	return high;
}

int lowest_free_fd()
{
	int fd = open("/dev/null", O_RDONLY);
	close(fd);
	return fd;
}

// Lowers the descriptor limit to the lowest free descriptor, so that no new
// one can be had, until restore() or the end of the scope.
class no_free_descriptors {
public:
	no_free_descriptors()
	{
		getrlimit(RLIMIT_NOFILE, &saved_);
		rlimit none = saved_;
		none.rlim_cur = (rlim_t)lowest_free_fd();
		setrlimit(RLIMIT_NOFILE, &none);
	}
	~no_free_descriptors() { restore(); }
	void restore() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
	rlimit saved_;
};

// Everything written to one standard stream between begin and end.
class stream_capture {
public:
	explicit stream_capture(int stream) : stream_(stream) {}
	void begin()
	{
		fflush(nullptr);
		file_ = move_high(memfd_create("capture", 0));
		saved_ = fcntl(stream_, F_DUPFD_CLOEXEC, TEST_FD_BASE);
		dup2(file_, stream_);
	}
	std::string end()
	{
		fflush(nullptr);
		dup2(saved_, stream_);
		close(saved_);
		std::string text;
		char buf[4096];
		ssize_t n;
		lseek(file_, 0, SEEK_SET);
		while ((n = read(file_, buf, sizeof buf)) > 0)
			text.append(buf, (size_t)n);
		close(file_);
		return text;
	}

private:
	int stream_;
	int file_ = -1;
	int saved_ = -1;
};

// Runs f with standard output captured and returns what it printed.
template <typename F> std::string stdout_of(F f)
{
	stream_capture c(1);
	c.begin();
	f();
	return c.end();
}

// The tests' own descriptors sit above the table; a soft descriptor limit
// below them is raised as far as the hard one allows.
class descriptor_limit_above_the_table : public ::testing::Environment {
public:
	void SetUp() override
	{
		rlimit limit;
		getrlimit(RLIMIT_NOFILE, &limit);
		rlim_t want = (rlim_t)TEST_FD_BASE + 1024;
		if (limit.rlim_cur >= want)
			return;
		limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min(want, limit.rlim_max);
		setrlimit(RLIMIT_NOFILE, &limit);
	}
};
::testing::Environment *const descriptor_limit =
    ::testing::AddGlobalTestEnvironment(new descriptor_limit_above_the_table);

// The parse handler that sessions receive before any set_defaultparse.
session_func initial_default_parse;

// Parse handler that leaves input and the session alone and counts its calls.
int parse_calls[FD_TABLE_SIZE];
int hold_parse(int fd)
{
	parse_calls[fd]++;
	return 0;
}

class SocketTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The process frame ignores SIGPIPE; these tests stand in for it.
		signal(SIGPIPE, SIG_IGN);
		release_all();
		clear_table_range();
		if (!initial_default_parse) {
			int fd = make_connection(htonl(INADDR_LOOPBACK), 1);
			initial_default_parse = session[fd]->func_parse;
			release_all();
		}
		memset(parse_calls, 0, sizeof parse_calls);
		set_defaultparse(hold_parse);
		listener_ = move_high(socket(AF_INET, SOCK_STREAM, 0));
		sockaddr_in addr = loopback(0);
		ASSERT_EQ(bind(listener_, (sockaddr *)&addr, sizeof addr), 0);
		ASSERT_EQ(listen(listener_, 64), 0);
		socklen_t len = sizeof addr;
		getsockname(listener_, (sockaddr *)&addr, &len);
		port_ = ntohs(addr.sin_port);
	}

	void TearDown() override
	{
		release_all();
		close(listener_);
		set_defaultparse(initial_default_parse);
	}

	static sockaddr_in loopback(int port)
	{
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_port = htons((unsigned short)port);
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		return addr;
	}

	// Closes every session, placeholder and peer, and empties the table.
	void release_all()
	{
		for (int fd = 0; fd < FD_TABLE_SIZE; fd++) {
			if (session[fd]) {
				close(fd);
				delete_session(fd);
			}
		}
		for (int fd : owned_)
			close(fd);
		owned_.clear();
		do_socket();
		fd_max = 0;
		rfifo_size = 65536;
		wfifo_size = 65536;
		wfifo_limit = 16 * 1024 * 1024;
		set_fullreply(nullptr, 0);
	}

	// Moves descriptors that the process inherited out of the table's range,
	// so the runtime's sessions get the numbers the tests choose.
	static void clear_table_range()
	{
		for (int fd = 3; fd < FD_TABLE_SIZE; fd++) {
			if (fcntl(fd, F_GETFD) != -1)
				move_high(fd);
		}
	}

	// Takes descriptors with placeholders until fd is the lowest free one.
	void take_fds_below(int fd)
	{
		ASSERT_LE(lowest_free_fd(), fd);
		while (lowest_free_fd() < fd)
			owned_.push_back(open("/dev/null", O_RDONLY));
	}

	// The port of the runtime's listening session lfd.
	static int port_of(int lfd)
	{
		sockaddr_in addr;
		socklen_t len = sizeof addr;
		getsockname(lfd, (sockaddr *)&addr, &len);
		return ntohs(addr.sin_port);
	}

	// A peer socket connected to the runtime's listening session on port.
	int connect_peer(int port)
	{
		int fd = move_high(socket(AF_INET, SOCK_STREAM, 0));
		sockaddr_in addr = loopback(port);
		EXPECT_EQ(connect(fd, (sockaddr *)&addr, sizeof addr), 0);
		owned_.push_back(fd);
		return fd;
	}

	// Makes an outgoing session on descriptor at (the lowest free one when -1)
	// and returns it; *peer receives the test's end of the connection.
	int outgoing_session(int *peer, int at = -1)
	{
		if (at >= 0)
			take_fds_below(at);
		int fd = make_connection(htonl(INADDR_LOOPBACK), port_);
		*peer = move_high(accept(listener_, nullptr, nullptr));
		owned_.push_back(*peer);
		return fd;
	}

	// Waits until the peer's end has pending bytes or is closed.
	static void wait_readable(int fd)
	{
		pollfd p = {fd, POLLIN, 0};
		poll(&p, 1, 2000);
	}

	static void pass(int wait_ms = 200)
	{
		do_sendrecv(wait_ms);
		do_parsepacket();
	}

	// What the peer fd receives until the end of the stream (or quiet_ms
	// without a byte), running passes meanwhile; *reset is set when the
	// stream ended with a reset instead.
	static std::string drain_peer(int fd, bool *reset = nullptr, int quiet_ms = 2000)
	{
		std::string got;
		if (reset)
			*reset = false;
		char buf[65536];
		for (;;) {
			pass(0);
			pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, 10) == 0) {
				if ((quiet_ms -= 10) <= 0)
					return got;
				continue;
			}
			ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
			if (n > 0) {
				got.append(buf, (size_t)n);
				continue;
			}
			if (n < 0 && (errno == EAGAIN || errno == EINTR))
				continue;
			if (n < 0 && reset)
				*reset = errno == ECONNRESET;
			return got;
		}
	}

	// Queues total bytes of c on fd in commits that always fit the room.
	static void queue_bytes(int fd, int total, char c)
	{
		const int PIECE = 16000;
		for (int queued = 0; queued < total; queued += PIECE) {
			memset(wfifo_ptr(fd, 0), c, PIECE);
			stdout_of([&] { WFIFOSET(fd, PIECE); });
		}
	}

	static void send_all(int fd, const std::string &bytes)
	{
		ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
	}

	static void reset_and_close(int fd)
	{
		linger l = {1, 0};
		setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
		close(fd);
	}

	int listener_ = -1;
	int port_ = 0;
	std::vector<int> owned_;
};

TEST_F(SocketTest, WriteBufferDoublesAndDropsAtItsMargins)
{
	struct commit {
		int len;
		int max_wdata;  // after the commit
		int wdata_size; // after the commit
		const char *output;
	};
	struct scenario {
		int start_size;
		std::vector<commit> commits;
	} scenarios[] = {
		{65536, {{49152, 65536, 49152, ""}}},
		{65536, {{49153, 131072, 49153, "socket: 5 wdata expanded to 131072 bytes.\n"}}},
		{1024,
		 {{100, 2048, 0, "socket: 5 wdata expanded to 2048 bytes.\nsocket: 5 wdata lost !!\n"},
		  {100, 4096, 100, "socket: 5 wdata expanded to 4096 bytes.\n"}}},
		// Dropped when exactly 2048 bytes of room would be left, kept with one more.
		{2048, {{2048, 4096, 0, "socket: 5 wdata expanded to 4096 bytes.\nsocket: 5 wdata lost !!\n"}}},
		{2048, {{2047, 4096, 2047, "socket: 5 wdata expanded to 4096 bytes.\n"}}},
	};
	for (const scenario &sc : scenarios) {
		int peer;
		int fd = outgoing_session(&peer, 5);
		ASSERT_EQ(fd, 5);
		realloc_fifo(fd, session[fd]->max_rdata, sc.start_size);
		for (const commit &c : sc.commits) {
			SCOPED_TRACE(testing::Message() << "start " << sc.start_size << ", len " << c.len);
			EXPECT_EQ(stdout_of([&] { WFIFOSET(fd, c.len); }), c.output);
			EXPECT_EQ(session[fd]->max_wdata, c.max_wdata);
			EXPECT_EQ(session[fd]->wdata_size, c.wdata_size);
		}
		release_all();
	}
}

TEST_F(SocketTest, ANegativeCommitIsRefusedAndChangesNothing)
{
	int peer;
	int fd = outgoing_session(&peer, 5);
	memcpy(wfifo_ptr(fd, 0), "ok", 2);
	WFIFOSET(fd, 2);
	for (int len : {-1, -100000, INT_MIN}) {
		int result = 0;
		EXPECT_EQ(stdout_of([&] { result = WFIFOSET(fd, len); }),
		          "WFIFOSET error : negative length " + std::to_string(len) + " on descriptor 5\n");
		EXPECT_EQ(result, -1);
		EXPECT_EQ(session[fd]->wdata_size, 2);
		EXPECT_EQ(session[fd]->max_wdata, 65536);
	}
	memcpy(wfifo_ptr(fd, 0), "!", 1);
	WFIFOSET(fd, 1);
	pass();
	wait_readable(peer);
	char buf[8];
	ASSERT_EQ(read(peer, buf, sizeof buf), 3);
	EXPECT_EQ(std::string(buf, 3), "ok!");
}

TEST_F(SocketTest, ReallocFifoResizesOnlyToADifferentSizeAboveTheBytesHeld)
{
	struct {
		int held, new_size, expect_max;
	} cases[] = {
		{0, 65536, 65536},  // same size
		{100, 100, 65536},  // not above the bytes held
		{100, 101, 101},    // shrinks, keeping the bytes held
		{100, 200000, 200000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "held " << c.held << ", size " << c.new_size);
		int peer;
		int fd = outgoing_session(&peer);
		socket_data *s = session[fd];
		for (int i = 0; i < c.held; i++)
			s->rdata[i] = s->wdata[i] = (unsigned char)(i * 7);
		s->rdata_size = s->wdata_size = c.held;
		EXPECT_EQ(stdout_of([&] { realloc_fifo(fd, c.new_size, c.new_size); }), "");
		EXPECT_EQ(s->max_rdata, c.expect_max);
		EXPECT_EQ(s->max_wdata, c.expect_max);
		for (int i = 0; i < c.held; i++) {
			ASSERT_EQ(s->rdata[i], (unsigned char)(i * 7));
			ASSERT_EQ(s->wdata[i], (unsigned char)(i * 7));
		}
		release_all();
	}
}

TEST_F(SocketTest, PartialWritesKeepTheUnsentRestInOrder)
{
	int peer;
	int fd = outgoing_session(&peer);
	int small = 4096;
	setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
	const int total = 1 << 20;
	realloc_fifo(fd, session[fd]->max_rdata, 2 * total);
	std::string sent(total, '\0');
	for (int i = 0; i < total; i++)
		sent[i] = (char)(i * 131 + i / 251);
	memcpy(wfifo_ptr(fd, 0), sent.data(), total);
	WFIFOSET(fd, total);

	pass();
	int left = session[fd]->wdata_size;
	ASSERT_GT(left, 0);
	ASSERT_LT(left, total);
	EXPECT_EQ(memcmp(session[fd]->wdata, sent.data() + (total - left), left), 0);

	// Once the socket is full, a write that would block is tried again later.
	bool blocked = false;
	for (int i = 0; i < 1000 && !blocked; i++) {
		int before = session[fd]->wdata_size;
		EXPECT_EQ(stdout_of([&] { session[fd]->func_send(fd); }), "");
		ASSERT_EQ(session[fd]->eof, 0);
		blocked = session[fd]->wdata_size == before;
	}
	EXPECT_TRUE(blocked);

	std::string received;
	char buf[65536];
	while (received.size() < sent.size()) {
		pass(50);
		ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
		if (n > 0)
			received.append(buf, (size_t)n);
		ASSERT_EQ(session[fd]->eof, 0);
	}
	EXPECT_EQ(received, sent);
	EXPECT_EQ(session[fd]->wdata_size, 0);
}

// A partial write leaves the unsent rest where it lies, so draining a large
// backlog never moves it again and again; the sent bytes before it are taken
// back once they pass half the buffer's block, or when the buffer empties.
TEST_F(SocketTest, PartialWritesMoveTheRestOnlyOnceHalfTheBlockIsSent)
{
	int peer;
	int fd = outgoing_session(&peer);
	int small = 16384;
	setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
	setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
	const int block = 1 << 20;
	const int total = block - 65536;
	realloc_fifo(fd, session[fd]->max_rdata, block);
	std::string sent(total, '\0');
	for (int i = 0; i < total; i++)
		sent[i] = (char)(i * 131 + i / 251);
	memcpy(wfifo_ptr(fd, 0), sent.data(), total);
	WFIFOSET(fd, total);

	socket_data *s = session[fd];
	int moved_in_place = 0, compactions = 0;
	char buf[65536];
	while (s->wdata_size > 0) {
		unsigned char *before = s->wdata;
		int held = s->wdata_size, sent_before = s->wdata_sent;
		pollfd writable = {fd, POLLOUT, 0};
		poll(&writable, 1, 2000);
		s->func_send(fd);
		ASSERT_EQ(s->eof, 0);
		int n = held - s->wdata_size;
		ASSERT_EQ(s->wdata_sent + s->max_wdata, block);
		if (n > 0 && s->wdata_sent > 0) {
			EXPECT_EQ(s->wdata, before + n);
			moved_in_place++;
		} else if (n > 0 && s->wdata_size > 0) {
			// Taken back only once the sent bytes passed half the block.
			EXPECT_GT(2 * (sent_before + n), block);
			compactions++;
		}
		EXPECT_LE(2 * s->wdata_sent, block);
		ASSERT_EQ(memcmp(s->wdata, sent.data() + (total - s->wdata_size), (size_t)s->wdata_size), 0);
		while (recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
		}
	}
	EXPECT_GT(moved_in_place, 10);
	EXPECT_GE(compactions, 1);
	EXPECT_EQ(s->wdata_sent, 0);
	EXPECT_EQ(s->max_wdata, block);
}

// One pass writes at most 256 KiB to a session, however much the socket
// would take, so a large backlog cannot hold the other sessions waiting.
TEST_F(SocketTest, OneWriteSendsAtMostAQuarterMebibyte)
{
	int peer;
	int fd = outgoing_session(&peer);
	const int total = 8 << 20;
	realloc_fifo(fd, session[fd]->max_rdata, 2 * total);
	memset(wfifo_ptr(fd, 0), 'q', total);
	WFIFOSET(fd, total);
	socket_data *s = session[fd];
	int largest = 0;
	std::vector<char> buf(1 << 20);
	for (int calls = 0; s->wdata_size > 0 && calls < 100000; calls++) {
		int before = s->wdata_size;
		pollfd writable = {fd, POLLOUT, 0};
		poll(&writable, 1, 2000);
		s->func_send(fd);
		ASSERT_EQ(s->eof, 0);
		largest = std::max(largest, before - s->wdata_size);
		while (recv(peer, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
		}
	}
	EXPECT_EQ(s->wdata_size, 0);
	// Loopback takes megabytes a write once its buffer has grown.
	EXPECT_LE(largest, 256 * 1024);
}

// A writer that needs the room of bytes already sent gets it back before the
// buffer would be doubled: the commit is judged on the whole block, as it was
// when every write moved the rest to the front.
TEST_F(SocketTest, ACommitTakesBackTheSentRoomBeforeItDoublesTheBuffer)
{
	int peer;
	int fd = outgoing_session(&peer);
	socket_data *s = session[fd];
	const int sent_before = 30000, held = 20000, len = 15000;
	// The state a partial write of sent_before bytes leaves.
	s->wdata += sent_before;
	s->max_wdata -= sent_before;
	s->wdata_sent = sent_before;
	std::string rest(held, 'r'), message(len, 'm');
	memcpy(s->wdata, rest.data(), held);
	s->wdata_size = held;
	memcpy(wfifo_ptr(fd, 0), message.data(), len);

	EXPECT_EQ(stdout_of([&] { WFIFOSET(fd, len); }), "");
	EXPECT_EQ(s->max_wdata, 65536);
	EXPECT_EQ(s->wdata_sent, 0);
	EXPECT_EQ(std::string((char *)s->wdata, (size_t)s->wdata_size), rest + message);
}

// Preconditions are checked where assert is on (debug and sanitizer builds).
TEST_F(SocketTest, BrokenPreconditionsStopTheProcessWhereAssertIsOn)
{
#ifdef NDEBUG
	GTEST_SKIP() << "assert is off in this build";
#endif
	int lfd = make_listen_port(0);
	EXPECT_DEATH(WFIFOSET(lfd, 1), "session_has_buffers");
	EXPECT_DEATH(realloc_fifo(FD_TABLE_SIZE, 1, 1), "session_has_buffers");
	EXPECT_DEATH(do_sendrecv(-1), "next >= 0");
}

TEST_F(SocketTest, AReadWithNothingPendingLeavesTheSessionOpen)
{
	int peer;
	int fd = outgoing_session(&peer);
	EXPECT_EQ(stdout_of([&] { session[fd]->func_recv(fd); }), "");
	EXPECT_EQ(session[fd]->eof, 0);
	EXPECT_EQ(session[fd]->rdata_size, 0);

	send_all(peer, "later");
	wait_readable(fd);
	pass();
	EXPECT_EQ(session[fd]->rdata_size, 5);
	EXPECT_EQ(parse_calls[fd], 1);
}

TEST_F(SocketTest, APeerThatResetsEndsTheSessionAndItsParserIsCalledOnEveryPass)
{
	int peer;
	int fd = outgoing_session(&peer, 10);
	reset_and_close(peer);
	EXPECT_EQ(stdout_of([] { pass(); }), "set eof :10\n");
	EXPECT_EQ(session[fd]->eof, 1);
	EXPECT_EQ(parse_calls[fd], 1);
	// At its end the session is left to the application: the parser is
	// called on each pass without input, and the handlers leave the socket.
	pass(0);
	pass(0);
	EXPECT_EQ(parse_calls[fd], 3);
	EXPECT_EQ(session[fd]->func_recv(fd), -1);
	EXPECT_EQ(session[fd]->func_send(fd), -1);
}

TEST_F(SocketTest, AWriteToAClosedPeerEndsTheSessionNotTheProcess)
{
	int peer;
	int fd = outgoing_session(&peer, 6);
	reset_and_close(peer);
	memset(wfifo_ptr(fd, 0), 'x', 100);
	WFIFOSET(fd, 100);
	// Descriptor 6 tells the send diagnostic from the receive one: the send
	// handler runs first and ends the session before the read is tried.
	EXPECT_EQ(stdout_of([] { pass(); }), "Char-Server Can't Connect To Login-Server. (Send 6)\n");
	EXPECT_EQ(session[fd]->eof, 1);
	EXPECT_EQ(session[fd]->wdata_size, 100);
	EXPECT_EQ(stdout_of([] { pass(0); }), "");
	EXPECT_EQ(session[fd]->wdata_size, 100);
}

TEST_F(SocketTest, EndOfConnectionDiagnosticsDependOnTheDescriptor)
{
	struct {
		int fd;
		int rfifo;
		const char front[3]; // first bytes of the read buffer
		const char *recv_line;
		const char *send_line;
	} cases[] = {
		{3, 65536, "", "Can't Connect to Char-Server. (recieve 4)\n",
		 "Map-Server Can't Connect Or Send Maps To Char-Server. (Send 3)\n"},
		{4, 65536, "", "Login-Server Has Disconnected. (recieve 4)\n", "set eof :4\n"},
		{5, 65536, "", "A Client Has Disconnected. (recieve 5)\n", "set eof :5\n"},
		{5, 1024, "", "Char-Server Has Disconnected. (recieve 5)\n", "set eof :5\n"},
		{6, 65536, "D", "Client sent to Char-Server. (recieve 6)\n",
		 "Char-Server Can't Connect To Login-Server. (Send 6)\n"},
		{6, 65536, "dx", "Char-Server Can't connect to Login-Server. (recieve 6)\n",
		 "Char-Server Can't Connect To Login-Server. (Send 6)\n"},
		{7, 65536, "", "Map-Server Disconnected. (recieve 5)\n", "set eof :7\n"},
		{8, 65536, "e", "A client logged off char-server. (recieve 8)\n", "set eof :8\n"},
		{8, 65536, "F", "Client connected to map-server. (recieve 8)\n", "set eof :8\n"},
		{8, 65536, "g", "set eof :8\n", "set eof :8\n"},
		{8, 1, "e", "set eof :8\n", "set eof :8\n"}, // no room for the zero byte
		{9, 65536, "", "set eof :9\n", "set eof :9\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "fd " << c.fd << ", front \"" << c.front << "\"");
		for (bool sending : {false, true}) {
			rfifo_size = c.rfifo;
			int peer;
			int fd = outgoing_session(&peer, c.fd);
			ASSERT_EQ(fd, c.fd);
			memcpy(session[fd]->rdata, c.front, std::min<size_t>(sizeof c.front, c.rfifo));
			if (sending) {
				reset_and_close(peer);
				WFIFOSET(fd, 10);
			} else {
				close(peer);
				wait_readable(fd);
			}
			EXPECT_EQ(stdout_of([] { pass(); }), sending ? c.send_line : c.recv_line);
			EXPECT_EQ(session[fd]->eof, 1);
			release_all();
		}
	}
}

TEST_F(SocketTest, AFullReadBufferEndsTheSession)
{
	int peer;
	int early = outgoing_session(&peer);
	rfifo_size = 16;
	int fd = outgoing_session(&peer, 10);
	EXPECT_EQ(session[early]->max_rdata, 65536);
	EXPECT_EQ(session[fd]->max_rdata, 16);
	send_all(peer, std::string(40, 'a'));
	wait_readable(fd);
	pass();
	EXPECT_EQ(session[fd]->rdata_size, 16);
	EXPECT_EQ(session[fd]->eof, 0);
	EXPECT_EQ(stdout_of([] { pass(); }), "set eof :10\n");
	EXPECT_EQ(session[fd]->eof, 1);
	EXPECT_EQ(session[fd]->rdata_size, 16);
}

TEST_F(SocketTest, ParsingConsumesFromTheFrontAndKeepsTheRest)
{
	set_defaultparse([](int fd) {
		parse_calls[fd]++;
		rfifo_skip(fd, 3);
		return 0;
	});
	int peer;
	int fd = outgoing_session(&peer);
	send_all(peer, "0123456789");
	wait_readable(fd);
	pass();
	EXPECT_EQ(std::string((char *)session[fd]->rdata, session[fd]->rdata_size), "3456789");
	EXPECT_EQ(session[fd]->rdata_pos, 0);
	// Pending input earns a parse call on each pass, with no new bytes.
	pass(0);
	EXPECT_EQ(std::string((char *)session[fd]->rdata, session[fd]->rdata_size), "6789");
	EXPECT_EQ(parse_calls[fd], 2);
}

TEST_F(SocketTest, TheDefaultParserDiscardsInputAndOnlyLaterSessionsGetANewOne)
{
	set_defaultparse(initial_default_parse);
	int peer;
	int fd = outgoing_session(&peer, 10);
	set_defaultparse(hold_parse);
	int later_peer;
	int later = outgoing_session(&later_peer);
	send_all(peer, "ignored");
	send_all(later_peer, "kept");
	wait_readable(fd);
	wait_readable(later);
	EXPECT_EQ(stdout_of([] { pass(); }), "null_parse : 10\n");
	EXPECT_EQ(session[fd]->rdata_size, 0);
	EXPECT_EQ(session[later]->rdata_size, 4);
	EXPECT_EQ(session[later]->func_parse, hold_parse);
}

TEST_F(SocketTest, AParserThatDeletesItsSessionLeavesTheOthersServed)
{
	set_defaultparse([](int fd) {
		parse_calls[fd]++;
		close(fd);
		delete_session(fd);
		return 0;
	});
	int peer_a, peer_b;
	int a = outgoing_session(&peer_a);
	int b = outgoing_session(&peer_b);
	session[b]->func_parse = hold_parse;
	send_all(peer_a, "bye");
	send_all(peer_b, "stay");
	wait_readable(a);
	wait_readable(b);
	pass();
	EXPECT_EQ(session[a], nullptr);
	EXPECT_FALSE(FD_ISSET(a, &readfds));
	EXPECT_EQ(parse_calls[a], 1);
	EXPECT_EQ(parse_calls[b], 1);
	EXPECT_EQ(session[b]->rdata_size, 4);
	pass(0);
	EXPECT_EQ(parse_calls[a], 1);
}

// How far the parse handler below moves rdata_pos, relative to the input.
int consume_past_end;
int consume_absolute = -1; // when 0 or more, rdata_pos is set to -consume_absolute - 1
int misconsuming_parse(int fd)
{
	parse_calls[fd]++;
	if (consume_absolute >= 0)
		session[fd]->rdata_pos = -consume_absolute - 1;
	else
		session[fd]->rdata_pos = session[fd]->rdata_size + consume_past_end;
	return 0;
}

TEST_F(SocketTest, AParserThatConsumesOutsideItsInputIsClampedWithAnError)
{
	struct {
		int past_end, absolute;
		const char *line;
		int rest_after; // of the 10 bytes received
	} cases[] = {
		{1, -1, "do_parsepacket error : descriptor 5 consumed 11 of 10 bytes\n", 0},
		{100000, -1, "do_parsepacket error : descriptor 5 consumed 100010 of 10 bytes\n", 0},
		{0, 0, "do_parsepacket error : descriptor 5 consumed -1 of 10 bytes\n", 10},
		{0, 4, "do_parsepacket error : descriptor 5 consumed -5 of 10 bytes\n", 10},
		{0, -1, "", 0}, // all of it, exactly: no misuse
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		consume_past_end = c.past_end;
		consume_absolute = c.absolute;
		set_defaultparse(misconsuming_parse);
		int peer;
		int fd = outgoing_session(&peer, 5);
		send_all(peer, "0123456789");
		wait_readable(fd);
		EXPECT_EQ(stdout_of([] { pass(); }), c.line);
		EXPECT_EQ(session[fd]->rdata_size, c.rest_after);
		EXPECT_EQ(session[fd]->rdata_pos, 0);
		// The buffer stays sound: the next bytes land right after what is kept.
		session[fd]->func_parse = hold_parse;
		send_all(peer, "ab");
		wait_readable(fd);
		pass();
		std::string kept((char *)session[fd]->rdata, session[fd]->rdata_size);
		EXPECT_EQ(kept, std::string("0123456789").substr(10 - c.rest_after) + "ab");
		release_all();
	}
	consume_absolute = -1;
}

TEST_F(SocketTest, AKeptSessionAtItsEndDoesNotCutTheWaitShort)
{
	struct {
		const char *what;
		bool half_close; // else reset; a half-closed peer stays writable
		bool pending_output;
	} cases[] = {
		{"reset", false, false},
		{"half-closed, output pending", true, true},
		{"half-closed", true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		int peer;
		int fd = outgoing_session(&peer, 10);
		if (c.half_close)
			shutdown(peer, SHUT_WR);
		else
			reset_and_close(peer);
		wait_readable(fd);
		stdout_of([] { pass(); });
		ASSERT_EQ(session[fd]->eof, 1);
		if (c.pending_output)
			WFIFOSET(fd, 100);
		// Passes of at most 100 ms over half a second: a few, not thousands,
		// and the parse handler is still called on each.
		int passes = 0;
		parse_calls[fd] = 0;
		auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
		while (std::chrono::steady_clock::now() < until) {
			pass(100);
			passes++;
		}
		EXPECT_LE(passes, 7);
		EXPECT_EQ(parse_calls[fd], passes);
		release_all();
	}
}

// Records the handler order of one pass, then hands on to the standard ones.
std::vector<std::string> handler_order;
session_func standard_recv, standard_send;
int record_recv(int fd)
{
	handler_order.push_back("recv");
	return standard_recv(fd);
}
int record_send(int fd)
{
	handler_order.push_back("send");
	return standard_send(fd);
}

TEST_F(SocketTest, TheSendHandlerRunsBeforeTheReceiveHandler)
{
	int peer;
	int fd = outgoing_session(&peer);
	standard_recv = session[fd]->func_recv;
	standard_send = session[fd]->func_send;
	session[fd]->func_recv = record_recv;
	session[fd]->func_send = record_send;
	send_all(peer, "in");
	wait_readable(fd);
	memcpy(wfifo_ptr(fd, 0), "out", 3);
	WFIFOSET(fd, 3);
	handler_order.clear();
	pass();
	EXPECT_EQ(handler_order, (std::vector<std::string>{"send", "recv"}));
	char buf[8];
	wait_readable(peer);
	EXPECT_EQ(read(peer, buf, sizeof buf), 3);
}

TEST_F(SocketTest, AccessorsReadAndWriteLittleEndian)
{
	set_defaultparse([](int fd) {
		if (rfifo_rest(fd) < 7)
			return 0;
		unsigned int b = rfifo_u8(fd, 0), w = rfifo_u16(fd, 1), l = rfifo_u32(fd, 3);
		rfifo_skip(fd, 7);
		wfifo_set_u32(fd, 0, l);
		wfifo_set_u16(fd, 4, w);
		wfifo_set_u8(fd, 6, b);
		WFIFOSET(fd, 7);
		return 0;
	});
	int peer;
	int fd = outgoing_session(&peer);
	send_all(peer, std::string("\x9a\x34\x12\x78\x56\x34\xf2", 7));
	wait_readable(fd);
	pass();
	EXPECT_EQ(rfifo_rest(fd), 0);
	// A reply queued by the parser goes out in the next pass's select.
	char buf[16];
	EXPECT_EQ(recv(peer, buf, sizeof buf, MSG_DONTWAIT), -1);
	pass();
	wait_readable(peer);
	ASSERT_EQ(read(peer, buf, sizeof buf), 7);
	EXPECT_EQ(std::string(buf, 7), std::string("\x78\x56\x34\xf2\x34\x12\x9a", 7));
}

TEST_F(SocketTest, AListeningSessionAcceptsEveryPendingConnectionInOnePass)
{
	int lfd = make_listen_port(0);
	ASSERT_GE(lfd, 0);
	EXPECT_EQ(fd_max, lfd + 1);
	EXPECT_TRUE(FD_ISSET(lfd, &readfds));
	socket_data blank;
	memset(&blank, 0, sizeof blank);
	socket_data *ls = session[lfd];
	EXPECT_NE(ls->func_recv, nullptr);
	blank.func_recv = ls->func_recv;
	EXPECT_EQ(memcmp(ls, &blank, sizeof blank), 0);

	sockaddr_in addr;
	socklen_t len = sizeof addr;
	getsockname(lfd, (sockaddr *)&addr, &len);
	int port = ntohs(addr.sin_port);
	int peers[2] = {connect_peer(port), connect_peer(port)};
	auto accepted = [&] {
		std::vector<int> fds;
		for (int fd = 0; fd < fd_max; fd++)
			if (session[fd] && session[fd]->rdata)
				fds.push_back(fd);
		return fds;
	};
	pass();
	std::vector<int> fds = accepted();
	ASSERT_EQ(fds.size(), 2u);
	EXPECT_EQ(fd_max, fds[1] + 1);

	for (int i = 0; i < 2; i++) {
		socket_data *s = session[fds[i]];
		sockaddr_in local;
		len = sizeof local;
		getsockname(peers[i], (sockaddr *)&local, &len);
		EXPECT_EQ(s->client_addr.sin_family, AF_INET);
		EXPECT_EQ(s->client_addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
		EXPECT_EQ(s->client_addr.sin_port, local.sin_port);
		EXPECT_EQ(s->max_rdata, 65536);
		EXPECT_EQ(s->func_parse, hold_parse);
		EXPECT_TRUE(FD_ISSET(fds[i], &readfds));
	}
}

TEST_F(SocketTest, AListenerBoundToOneAddressTakesOnlyItsConnections)
{
	int lfd = make_listen_bind((long)htonl(INADDR_LOOPBACK), 0);
	ASSERT_GE(lfd, 0);
	sockaddr_in bound;
	socklen_t len = sizeof bound;
	getsockname(lfd, (sockaddr *)&bound, &len);
	EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

	// Another loopback address of the same port finds nobody listening.
	int other = move_high(socket(AF_INET, SOCK_STREAM, 0));
	owned_.push_back(other);
	sockaddr_in elsewhere = loopback(ntohs(bound.sin_port));
	elsewhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
	EXPECT_EQ(connect(other, (sockaddr *)&elsewhere, sizeof elsewhere), -1);
	EXPECT_EQ(errno, ECONNREFUSED);

	connect_peer(ntohs(bound.sin_port));
	pass();
	EXPECT_EQ(fd_max, lfd + 2);
	ASSERT_NE(session[lfd + 1], nullptr);
	EXPECT_NE(session[lfd + 1]->rdata, nullptr);
}

// A port that is taken ends the process with a line naming the address and
// the port, for either form of listening.
TEST_F(SocketTest, ABindThatFailsNamesTheAddressAndPortAndEndsTheProcess)
{
	std::string port = std::to_string(port_);
	EXPECT_EXIT(make_listen_bind((long)htonl(INADDR_LOOPBACK), port_), testing::ExitedWithCode(1),
	            "bind 127\\.0\\.0\\.1:" + port + ": Address already in use\n");
	EXPECT_EXIT(make_listen_port(port_), testing::ExitedWithCode(1),
	            "bind 0\\.0\\.0\\.0:" + port + ": Address already in use\n");
}

TEST_F(SocketTest, AConnectionThatFailsNamesTheAddressBeforeItsEnd)
{
	// A port on loopback where nobody listens: one that was just let go.
	int probe = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in addr = loopback(0);
	bind(probe, (sockaddr *)&addr, sizeof addr);
	socklen_t len = sizeof addr;
	getsockname(probe, (sockaddr *)&addr, &len);
	close(probe);
	int port = ntohs(addr.sin_port);

	take_fds_below(9);
	int fd = make_connection(htonl(INADDR_LOOPBACK), port);
	ASSERT_EQ(fd, 9);
	stream_capture err(2);
	err.begin();
	std::string out = stdout_of([] { pass(); });
	EXPECT_EQ(err.end(), "connect 127.0.0.1:" + std::to_string(port) + ": Connection refused\n");
	EXPECT_EQ(out, "set eof :9\n");
	EXPECT_EQ(session[fd]->eof, 1);
}

// The connect hook's calls: descriptor, and what the session held then.
std::vector<int> connected;
bool connected_had_address;
int greet_on_connect(int fd)
{
	connected.push_back(fd);
	connected_had_address = session[fd] && session[fd]->client_addr.sin_family == AF_INET;
	memcpy(wfifo_ptr(fd, 0), "hello\n", 6);
	WFIFOSET(fd, 6);
	return 0;
}

int refuse_on_connect(int fd)
{
	connected.push_back(fd);
	close(fd);
	delete_session(fd);
	return 0;
}

TEST_F(SocketTest, TheConnectHookRunsOnceForEachAcceptedSession)
{
	connected.clear();
	set_defaultconnect(greet_on_connect);
	int lfd = make_listen_port(0);
	int out_peer;
	int outgoing = outgoing_session(&out_peer);
	int peers[2] = {connect_peer(port_of(lfd)), connect_peer(port_of(lfd))};
	pass();
	pass();
	EXPECT_EQ(connected, (std::vector<int>{outgoing + 1, outgoing + 2}));
	EXPECT_TRUE(connected_had_address);
	for (int peer : peers) {
		char buf[16];
		wait_readable(peer);
		ASSERT_EQ(recv(peer, buf, sizeof buf, MSG_DONTWAIT), 6);
		EXPECT_EQ(std::string(buf, 6), "hello\n");
	}
	EXPECT_EQ(parse_calls[outgoing + 1], 0);

	// A hook may turn a connection away; the pass goes on with the next.
	connected.clear();
	set_defaultconnect(refuse_on_connect);
	int refused[2] = {connect_peer(port_of(lfd)), connect_peer(port_of(lfd))};
	pass();
	EXPECT_EQ(connected.size(), 2u);
	for (int peer : refused) {
		char c;
		wait_readable(peer);
		EXPECT_LE(read(peer, &c, 1), 0);
	}

	// Without a hook nothing is called.
	connected.clear();
	set_defaultconnect(nullptr);
	connect_peer(port_of(lfd));
	pass();
	EXPECT_TRUE(connected.empty());
}

TEST_F(SocketTest, AFailedAcceptMakesNoSession)
{
	int lfd = make_listen_port(0);
	int before = fd_max;
	stream_capture err(2);
	err.begin();
	// Nothing is pending, so the non-blocking accept fails.
	int result = session[lfd]->func_recv(lfd);
	EXPECT_EQ(err.end(), "accept: Resource temporarily unavailable\n");
	EXPECT_EQ(result, -1);
	EXPECT_EQ(fd_max, before);
	for (int fd = 0; fd < FD_TABLE_SIZE; fd++)
		EXPECT_TRUE(fd == lfd || !session[fd]) << fd;
}

TEST_F(SocketTest, AListenerOutOfDescriptorsPausesUntilASessionEnds)
{
	int lfd = make_listen_port(0);
	int port = port_of(lfd);
	int peer;
	int spare = outgoing_session(&peer);
	connect_peer(port);
	connect_peer(port);

	stream_capture err(2);
	err.begin();
	no_free_descriptors limit;
	// The connections stay queued while no descriptor is free: a pass waits
	// its time instead of failing at once, and the failure is told once.
	int passes = 0;
	auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
	while (std::chrono::steady_clock::now() < until) {
		pass(100);
		passes++;
	}
	limit.restore();
	EXPECT_EQ(err.end(), "accept: Too many open files\n");
	EXPECT_LE(passes, 8);
	EXPECT_EQ(fd_max, spare + 1);

	// A session that ends frees a descriptor: the next pass takes both.
	close(spare);
	delete_session(spare);
	pass();
	int accepted = 0;
	for (int fd = 0; fd < fd_max; fd++)
		accepted += session[fd] && session[fd]->rdata;
	EXPECT_EQ(accepted, 2);
}

TEST_F(SocketTest, APausedListenerIsTriedAgainAfterASecond)
{
	int lfd = make_listen_port(0);
	connect_peer(port_of(lfd));
	stream_capture err(2);
	err.begin();
	no_free_descriptors limit;
	pass(0);
	limit.restore();
	pass(0);
	EXPECT_EQ(fd_max, lfd + 1);
	auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
	while (fd_max == lfd + 1 && std::chrono::steady_clock::now() < until)
		pass(100);
	EXPECT_EQ(err.end(), "accept: Too many open files\n");
	ASSERT_EQ(fd_max, lfd + 2);
	EXPECT_NE(session[lfd + 1], nullptr);
}

TEST_F(SocketTest, AFailedSocketCallMakesNoOutgoingSession)
{
	stream_capture err(2);
	err.begin();
	no_free_descriptors limit;
	int fd = make_connection(htonl(INADDR_LOOPBACK), port_);
	limit.restore();
	std::string text = err.end();
	EXPECT_EQ(fd, -1);
	EXPECT_EQ(text, "socket: Too many open files\n");
	EXPECT_EQ(fd_max, 0);
}

TEST_F(SocketTest, DescriptorsBeyondTheTableAreClosedWithAnError)
{
	int lfd = make_listen_port(0);
	int peer = connect_peer(port_of(lfd));
	take_fds_below(FD_TABLE_SIZE);
	int before = fd_max;

	EXPECT_EQ(stdout_of([] { pass(); }), no_slot_line("connect_client"));
	char c;
	wait_readable(peer);
	EXPECT_LE(read(peer, &c, 1), 0);

	int result = 0;
	EXPECT_EQ(stdout_of([&] { result = make_connection(htonl(INADDR_LOOPBACK), port_); }),
	          no_slot_line("make_connection"));
	EXPECT_EQ(result, -1);
	EXPECT_EQ(stdout_of([&] { result = make_listen_port(0); }), no_slot_line("make_listen_port"));
	EXPECT_EQ(result, -1);

	EXPECT_EQ(fd_max, before);
	EXPECT_EQ(lowest_free_fd(), FD_TABLE_SIZE);
}

// A connection beyond the table is closed and the pass goes on: every one
// pending is taken in the same pass, none waits in the queue for the next.
TEST_F(SocketTest, AnAcceptPassGoesOnPastADescriptorWithoutASlot)
{
	int lfd = make_listen_port(0);
	int peers[3] = {connect_peer(port_of(lfd)), connect_peer(port_of(lfd)), connect_peer(port_of(lfd))};
	take_fds_below(FD_TABLE_SIZE);
	const std::string line = no_slot_line("connect_client");
	EXPECT_EQ(stdout_of([] { pass(); }), line + line + line);
	for (int peer : peers) {
		char c;
		wait_readable(peer);
		EXPECT_LE(read(peer, &c, 1), 0);
	}
	EXPECT_EQ(stdout_of([] { pass(0); }), "");
}

TEST_F(SocketTest, AStaleReadDescriptorIsClearedOnce)
{
	take_fds_below(10);
	int stale = owned_.back();
	int peer;
	outgoing_session(&peer);
	FD_SET(stale, &readfds);
	std::string first = stdout_of([] { pass(); });
	EXPECT_EQ(first, "force clr fds " + std::to_string(stale) + "\n");
	EXPECT_FALSE(FD_ISSET(stale, &readfds));
	EXPECT_EQ(stdout_of([] { pass(0); }), "");
}

TEST_F(SocketTest, TheWaitLastsTheGivenMilliseconds)
{
	int peer;
	outgoing_session(&peer);
	for (int ms : {10, 1200}) {
		auto start = std::chrono::steady_clock::now();
		do_sendrecv(ms);
		auto waited = std::chrono::steady_clock::now() - start;
		EXPECT_GE(waited, std::chrono::milliseconds(ms)) << ms;
	}
}

} // namespace

namespace {

// A commit past the room would grow the buffer and send what the heap held
// beyond the placed bytes; freed blocks full of a pattern make that visible.
TEST_F(SocketTest, ACommitPastTheRoomIsRefusedAndNoUnwrittenByteIsSent)
{
	const unsigned char PATTERN = 0xa5;
	std::vector<void *> blocks;
	for (int i = 0; i < 64; i++) {
		void *b = malloc(32768);
		memset(b, PATTERN, 32768);
		blocks.push_back(b);
	}
	for (void *b : blocks)
		free(b);
	int peer;
	int fd = outgoing_session(&peer, 5);
	memcpy(wfifo_ptr(fd, 0), "hello", 5);
	WFIFOSET(fd, 5);
	struct {
		int len;
		const char *line;
	} cases[] = {
		{65532, "WFIFOSET error : length 65532 past the 65531 bytes of room on descriptor 5\n"},
		{100 * 1024, "WFIFOSET error : length 102400 past the 65531 bytes of room on descriptor 5\n"},
		{INT_MAX, "WFIFOSET error : length 2147483647 past the 65531 bytes of room on descriptor 5\n"},
	};
	for (const auto &c : cases) {
		int result = 0;
		EXPECT_EQ(stdout_of([&] { result = WFIFOSET(fd, c.len); }), c.line);
		EXPECT_EQ(result, -1);
		EXPECT_EQ(session[fd]->wdata_size, 5);
		EXPECT_EQ(session[fd]->max_wdata, 65536);
	}
	// The whole room is still a commit.
	memset(wfifo_ptr(fd, 0), 'x', (size_t)wfifo_room(fd));
	EXPECT_EQ(stdout_of([&] { EXPECT_EQ(WFIFOSET(fd, wfifo_room(fd)), 0); }),
	          "socket: 5 wdata expanded to 131072 bytes.\n");
	std::string got = drain_peer(peer, nullptr, 300);
	EXPECT_TRUE(got == "hello" + std::string(65531, 'x')) << got.size() << " bytes";
	EXPECT_EQ(got.find((char)PATTERN), std::string::npos);
}

TEST_F(SocketTest, OutputPastItsLimitEndsTheSessionAndTheOthersAreServed)
{
	wfifo_limit = 100000;
	int peer, other_peer;
	int fd = outgoing_session(&peer, 5);
	int other = outgoing_session(&other_peer);
	EXPECT_EQ(session[fd]->wdata_limit, 100000);
	// Up to the limit exactly, the commits are made.
	for (int len : {60000, 40000}) {
		memset(wfifo_ptr(fd, 0), 'a', (size_t)len);
		EXPECT_EQ(stdout_of([&] { WFIFOSET(fd, len); }).find("ended"), std::string::npos);
	}
	EXPECT_EQ(session[fd]->wdata_size, 100000);
	EXPECT_EQ(session[fd]->eof, 0);
	// One byte more ends the session, once; its queued output stays unsent.
	EXPECT_EQ(stdout_of([&] { WFIFOSET(fd, 1); }),
	          "socket: 5 ended: 100001 bytes of output would wait, over its limit of 100000\n");
	EXPECT_EQ(session[fd]->eof, EOF_OUTPUT_LIMIT);
	EXPECT_EQ(session[fd]->wdata_size, 100000);
	EXPECT_EQ(stdout_of([&] { WFIFOSET(fd, 1); }), "");
	parse_calls[fd] = 0;
	pass(0);
	EXPECT_GE(parse_calls[fd], 1);
	// The other session goes on.
	memcpy(wfifo_ptr(other, 0), "ping", 4);
	WFIFOSET(other, 4);
	EXPECT_EQ(drain_peer(other_peer, nullptr, 200), "ping");
	// Set per session, and 0 for none; later sessions take wfifo_limit.
	session[other]->wdata_limit = 0;
	for (int i = 0; i < 4; i++) {
		memset(wfifo_ptr(other, 0), 'b', 60000);
		stdout_of([&] { WFIFOSET(other, 60000); });
	}
	EXPECT_EQ(session[other]->eof, 0);
	EXPECT_EQ(session[other]->wdata_size, 240000);
	wfifo_limit = 5;
	int third_peer;
	EXPECT_EQ(session[outgoing_session(&third_peer)]->wdata_limit, 5);
}

// Last words: output queued before the close arrives whole, then a plain end
// of stream, although the peer's own input was never read.
TEST_F(SocketTest, ACloseAfterSendDeliversTheQueuedOutputThenEndsTheStream)
{
	int peer;
	int fd = outgoing_session(&peer, 5);
	send_all(peer, std::string(30000, 'q'));
	wait_readable(fd);
	pass();
	ASSERT_GT(session[fd]->rdata_size, 0);
	parse_calls[fd] = 0;
	std::string words;
	for (int i = 0; i < 200000; i++)
		words += (char)('a' + i % 26);
	words += "BYE idle\n";
	for (size_t at = 0; at < words.size();) {
		int len = (int)std::min(words.size() - at, (size_t)wfifo_room(fd) - 4096);
		memcpy(wfifo_ptr(fd, 0), words.data() + at, (size_t)len);
		stdout_of([&] { WFIFOSET(fd, len); });
		at += (size_t)len;
	}
	EXPECT_EQ(session_close_after_send(fd, 5000), 0);
	send_all(peer, "more input, never parsed");
	bool reset;
	std::string got = drain_peer(peer, &reset);
	EXPECT_EQ(got.size(), words.size());
	EXPECT_TRUE(got == words);
	EXPECT_FALSE(reset);
	EXPECT_EQ(parse_calls[fd], 0);
	// The end of the stream came after the last words, while the session
	// still waits for the peer's: its write side was shut, not closed.
	char after;
	EXPECT_EQ(recv(peer, &after, 1, MSG_DONTWAIT), 0);
	ASSERT_NE(session[fd], nullptr);
	// The session is deleted once the peer closes its end.
	close(peer);
	for (int i = 0; i < 100 && session[fd]; i++)
		pass(10);
	EXPECT_EQ(session[fd], nullptr);
	EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// A peer that never reads cannot hold a closing session: at the deadline it
// is closed with a reset, and a pass's wait ends at that deadline.
TEST_F(SocketTest, ACloseAfterSendEndsAtItsDeadlineWhateverIsLeft)
{
	int peer;
	int fd = outgoing_session(&peer, 5);
	int small = 4096;
	setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
	session[fd]->wdata_limit = 0;
	queue_bytes(fd, 8 * 1024 * 1024, 'z');
	session_close_after_send(fd, 300);
	auto start = std::chrono::steady_clock::now();
	auto last_alive = start; // the end of the last pass the session outlived
	while (session[fd] && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
		pass(1000);
		if (session[fd])
			last_alive = std::chrono::steady_clock::now();
	}
	EXPECT_EQ(session[fd], nullptr);
	// The passes' waits of 1000 ms were cut at the 300 ms deadline (the pass
	// that closes it then waits its whole time, with nothing left to cut it).
	EXPECT_LT(last_alive - start, std::chrono::milliseconds(800));
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
	timeval limit = {5, 0};
	setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
	char buf[65536];
	ssize_t n;
	while ((n = recv(peer, buf, sizeof buf, 0)) > 0) {
	}
	EXPECT_EQ(n, -1);
	EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(SocketTest, ACloseAfterSendOfASessionAtItsEndClosesItAtOnce)
{
	int peer;
	int fd = outgoing_session(&peer, 10);
	reset_and_close(peer);
	stdout_of([] { pass(); });
	ASSERT_EQ(session[fd]->eof, 1);
	session_close_after_send(fd, 1000);
	EXPECT_EQ(session[fd], nullptr);
	EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

int drained_calls[FD_TABLE_SIZE];
int count_drained(int fd)
{
	drained_calls[fd]++;
	return 0;
}

// The drained hook runs once the last committed byte is written, not after
// a write that leaves some, and not on passes with nothing to send.
TEST_F(SocketTest, TheDrainedHookRunsWhenTheLastQueuedByteIsWritten)
{
	int peer;
	int fd = outgoing_session(&peer);
	memset(drained_calls, 0, sizeof drained_calls);
	// A small send buffer on the session's side makes the backlog go in
	// several partial writes. (A small receive buffer on the peer's side
	// would too, but throttles loopback to a segment per 200 ms.)
	int small = 4096;
	setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
	session[fd]->func_drained = count_drained;
	session[fd]->wdata_limit = 0;
	queue_bytes(fd, 512 * 1024, 'd');
	size_t expect = (size_t)session[fd]->wdata_size;
	pass(0);
	EXPECT_EQ(drained_calls[fd], 0);
	EXPECT_GT(session[fd]->wdata_size, 0);
	size_t got = 0;
	int partial_passes = 0;
	char buf[65536];
	while (got < expect) {
		pass(0);
		ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
		if (n > 0)
			got += (size_t)n;
		if (session[fd]->wdata_size > 0) {
			partial_passes++;
			EXPECT_EQ(drained_calls[fd], 0);
		}
	}
	EXPECT_GT(partial_passes, 1);
	pass(0);
	EXPECT_EQ(drained_calls[fd], 1);
	pass(0);
	EXPECT_EQ(drained_calls[fd], 1);
}

// A connection the table has no slot for gets the full reply, then the end
// of the stream; without one it is closed without a word, as before.
TEST_F(SocketTest, AConnectionWithoutASlotGetsTheFullReply)
{
	const std::string reply = "server full\n";
	EXPECT_EQ(set_fullreply(reply.data(), (int)reply.size()), 0);
	int lfd = make_listen_port(0);
	int peer = connect_peer(port_of(lfd));
	send_all(peer, "LOGIN someone\n");
	take_fds_below(FD_TABLE_SIZE);
	EXPECT_EQ(stdout_of([] { pass(); }), no_slot_line("connect_client"));
	bool reset;
	EXPECT_EQ(drain_peer(peer, &reset), reply);
	EXPECT_FALSE(reset);

	struct {
		int len;
		int result;
		const char *line;
	} lengths[] = {
		{FULLREPLY_MAX, 0, ""},
		{FULLREPLY_MAX + 1, -1, "set_fullreply error : length 4097 outside 0 to 4096\n"},
		{-1, -1, "set_fullreply error : length -1 outside 0 to 4096\n"},
	};
	std::string big(FULLREPLY_MAX + 1, 'f');
	for (const auto &l : lengths) {
		int result = 1;
		EXPECT_EQ(stdout_of([&] { result = set_fullreply(big.data(), l.len); }), l.line);
		EXPECT_EQ(result, l.result);
	}
	set_fullreply(nullptr, 0);
	int silent = connect_peer(port_of(lfd));
	stdout_of([] { pass(); });
	EXPECT_EQ(drain_peer(silent), "");
}

std::vector<std::pair<runtime_line_kind, std::string>> lines_seen;
void keep_line(runtime_line_kind kind, const char *text)
{
	lines_seen.emplace_back(kind, text);
}

// With a hook set, every line reaches it whole with its kind, and nothing is
// printed; without one, the same text goes where it always went.
TEST_F(SocketTest, TheRuntimesLinesGoThroughTheHookWithTheirKind)
{
	int peer;
	int fd = outgoing_session(&peer, 9);
	lines_seen.clear();
	set_runtime_line_func(keep_line);
	stream_capture err(2);
	err.begin();
	std::string out = stdout_of([&] {
		WFIFOSET(fd, -1);
		realloc_fifo(fd, session[fd]->max_rdata, 1024);
		WFIFOSET(fd, 100);
		session[fd]->wdata_limit = 10;
		WFIFOSET(fd, 11);
		session[fd]->func_parse = initial_default_parse;
		pass(0);
		make_connection(htonl(INADDR_LOOPBACK), 1);
		pass(100);
	});
	std::string errors = err.end();
	set_runtime_line_func(nullptr);
	EXPECT_EQ(out, "");
	EXPECT_EQ(errors, "");
	using kinds = std::vector<std::pair<runtime_line_kind, std::string>>;
	kinds expected = {
	    {RUNTIME_LINE_MISUSE, "WFIFOSET error : negative length -1 on descriptor 9"},
	    {RUNTIME_LINE_BUFFER, "socket: 9 wdata expanded to 2048 bytes."},
	    {RUNTIME_LINE_BUFFER, "socket: 9 wdata lost !!"},
	    {RUNTIME_LINE_SESSION_LIMIT, "socket: 9 ended: 11 bytes of output would wait, over its limit of 10"},
	    {RUNTIME_LINE_NOTICE, "null_parse : 9"},
	    {RUNTIME_LINE_SYSTEM_ERROR, "connect 127.0.0.1:1: Connection refused"},
	    {RUNTIME_LINE_SESSION_END, "set eof :10"},
	    {RUNTIME_LINE_NOTICE, "null_parse : 9"},
	};
	EXPECT_EQ(lines_seen, expected);

	// The default again: standard output, and standard error for a failed call.
	err.begin();
	out = stdout_of([&] {
		WFIFOSET(fd, -1);
		make_connection(htonl(INADDR_LOOPBACK), 1);
		pass(100);
	});
	EXPECT_EQ(err.end(), "connect 127.0.0.1:1: Connection refused\n");
	EXPECT_EQ(out, "WFIFOSET error : negative length -1 on descriptor 9\nset eof :11\nnull_parse : 9\n");
}

} // namespace

namespace {

// After a partial write wdata points into its block; a resize or a delete
// must work on the block's start, or the allocator is handed a pointer it
// never gave out.
TEST_F(SocketTest, AResizeOrDeleteAfterAPartialWriteWorksOnTheWholeBlock)
{
	for (bool resize : {true, false}) {
		SCOPED_TRACE(resize ? "resize" : "delete");
		int peer;
		int fd = outgoing_session(&peer);
		int small = 16384;
		setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
		setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
		realloc_fifo(fd, session[fd]->max_rdata, 1 << 20);
		std::string queued(600000, '\0');
		for (size_t i = 0; i < queued.size(); i++)
			queued[i] = (char)(i * 7 + i / 509);
		memcpy(wfifo_ptr(fd, 0), queued.data(), queued.size());
		WFIFOSET(fd, (int)queued.size());
		socket_data *s = session[fd];
		s->func_send(fd);
		ASSERT_GT(s->wdata_sent, 0);
		ASSERT_GT(s->wdata_size, 0);
		if (!resize) {
			EXPECT_EQ(delete_session(fd), 0);
			close(fd);
			continue;
		}
		int unsent = s->wdata_size;
		realloc_fifo(fd, s->max_rdata, 2 << 20);
		EXPECT_EQ(s->wdata_sent, 0);
		EXPECT_EQ(s->max_wdata, 2 << 20);
		ASSERT_EQ(s->wdata_size, unsent);
		EXPECT_EQ(memcmp(s->wdata, queued.data() + queued.size() - unsent, (size_t)unsent), 0);
		release_all();
	}
}

} // namespace

namespace {

// A release hook that tells every session with buffers that a player left,
// as a lobby does; it records whether the dying session was still reachable.
int dying_fd = -1;
bool dying_was_reachable;
void tell_everyone_left(void *data)
{
	dying_was_reachable = session[dying_fd] != nullptr;
	for (int i = 0; i < fd_max; i++) {
		if (!session_has_buffers(i))
			continue;
		memcpy(wfifo_ptr(i, 0), "X left\n", 7);
		WFIFOSET(i, 7);
	}
	free(data);
}

TEST_F(SocketTest, AReleaseHookThatWritesToEverySessionCannotReachTheDyingOne)
{
	int dying_peer, other_peer;
	dying_fd = outgoing_session(&dying_peer);
	int other = outgoing_session(&other_peer);
	session[dying_fd]->session_data = malloc(16);
	session[dying_fd]->release_data = tell_everyone_left;
	dying_was_reachable = true;
	EXPECT_EQ(delete_session(dying_fd), 0);
	close(dying_fd);
	EXPECT_FALSE(dying_was_reachable);
	EXPECT_EQ(drain_peer(other_peer, nullptr, 200), "X left\n");
	EXPECT_NE(session[other], nullptr);
}

// A console that forwards every runtime line to one session, as an
// operator's does: the lines about that session come once its state is
// whole, so the forwarded text lands after the message it is about and the
// output limit ends the session once, not inside itself for ever.
int console_fd = -1;
void forward_to_console(runtime_line_kind, const char *text)
{
	if (!session_has_buffers(console_fd))
		return;
	int len = (int)strlen(text) + 1;
	if (len > wfifo_room(console_fd))
		return;
	memcpy(wfifo_ptr(console_fd, 0), text, (size_t)len - 1);
	wfifo_ptr(console_fd, 0)[len - 1] = '\n';
	WFIFOSET(console_fd, len);
}

TEST_F(SocketTest, ALineHookThatWritesToTheSessionNamedLosesNoMessage)
{
	wfifo_limit = 100000;
	int peer;
	console_fd = outgoing_session(&peer, 5);
	set_runtime_line_func(forward_to_console);
	int sent = 0;
	while (session[console_fd]->eof == 0) {
		char msg[16];
		int len = snprintf(msg, sizeof msg, "msg %05d\n", sent);
		memcpy(wfifo_ptr(console_fd, 0), msg, (size_t)len);
		WFIFOSET(console_fd, len);
		if (session[console_fd]->eof == 0)
			sent++;
	}
	set_runtime_line_func(nullptr);
	EXPECT_EQ(session[console_fd]->eof, EOF_OUTPUT_LIMIT);
	std::string out((const char *)session[console_fd]->wdata, (size_t)session[console_fd]->wdata_size);
	std::vector<std::string> others;
	int next = 0;
	for (size_t at = 0; at < out.size();) {
		size_t end = out.find('\n', at);
		ASSERT_NE(end, std::string::npos) << "a line cut at " << at;
		std::string line = out.substr(at, end - at);
		at = end + 1;
		char expect[16];
		snprintf(expect, sizeof expect, "msg %05d", next);
		if (line == expect)
			next++;
		else
			others.push_back(line);
	}
	EXPECT_EQ(next, sent);
	EXPECT_EQ(others, std::vector<std::string>{"socket: 5 wdata expanded to 131072 bytes."});
}

// The end lines come once the session is at its end, so a hook may delete
// the session the line names.
void delete_named_session(runtime_line_kind kind, const char *text)
{
	int fd;
	if (kind == RUNTIME_LINE_SESSION_END && sscanf(text, "set eof :%d", &fd) == 1 &&
	    session_has_buffers(fd)) {
		EXPECT_EQ(session[fd]->eof, 1);
		close(fd);
		delete_session(fd);
	}
}

TEST_F(SocketTest, AnEndLineHookMayDeleteTheSessionItNames)
{
	for (bool sending : {false, true}) {
		SCOPED_TRACE(sending ? "send" : "receive");
		int peer;
		int fd = outgoing_session(&peer, 10);
		set_runtime_line_func(delete_named_session);
		reset_and_close(peer);
		if (sending)
			WFIFOSET(fd, 10);
		pass();
		set_runtime_line_func(nullptr);
		EXPECT_EQ(session[fd], nullptr);
		release_all();
	}
}

// A client that sends its last request and shuts its write side still
// reads: the whole reply reaches it, then the end of the stream.
TEST_F(SocketTest, ACloseAfterSendToAPeerThatEndedItsStreamDeliversEverything)
{
	int peer;
	int fd = outgoing_session(&peer, 5);
	int small = 16384;
	setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
	send_all(peer, "BYE\n");
	shutdown(peer, SHUT_WR);
	wait_readable(fd);
	pass();
	ASSERT_EQ(session[fd]->rdata_size, 4);
	session[fd]->wdata_limit = 0;
	const int REPLY = 2000000;
	queue_bytes(fd, REPLY, 'r');
	int queued = session[fd]->wdata_size;
	session_close_after_send(fd, 30000);
	// The peer's end is read while most of the reply still waits.
	for (int i = 0; i < 20 && session[fd] && session[fd]->closing != CLOSING_PEER_ENDED; i++)
		pass(10);
	ASSERT_NE(session[fd], nullptr);
	EXPECT_EQ(session[fd]->closing, CLOSING_PEER_ENDED);
	bool reset;
	std::string got = drain_peer(peer, &reset);
	EXPECT_EQ(got.size(), (size_t)queued);
	EXPECT_EQ(got.find_first_not_of('r'), std::string::npos);
	EXPECT_FALSE(reset);
	EXPECT_EQ(session[fd], nullptr);
	EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// A parse handler that hands its session to the runtime, then consumes what
// it read, did nothing wrong; a later commit after the write side was shut
// is refused without a word, and the peer still sees a plain end.
int close_then_skip(int fd)
{
	memcpy(wfifo_ptr(fd, 0), "BYE\n", 4);
	WFIFOSET(fd, 4);
	session_close_after_send(fd, 5000);
	rfifo_skip(fd, 5);
	return 0;
}

TEST_F(SocketTest, TheCallsAfterACloseAfterSendAreQuiet)
{
	int peer;
	int fd = outgoing_session(&peer, 9);
	session[fd]->func_parse = close_then_skip;
	send_all(peer, "QUIT\n");
	wait_readable(fd);
	EXPECT_EQ(stdout_of([] { pass(); }), "");
	wait_readable(peer);
	for (int i = 0; i < 100 && session[fd]->closing != CLOSING_WRITE_SHUT; i++)
		pass(10);
	ASSERT_EQ(session[fd]->closing, CLOSING_WRITE_SHUT);
	int result = 0;
	memcpy(wfifo_ptr(fd, 0), "late", 4);
	EXPECT_EQ(stdout_of([&] { result = WFIFOSET(fd, 4); }), "");
	EXPECT_EQ(result, -1);
	bool reset;
	std::string got;
	EXPECT_EQ(stdout_of([&] { got = drain_peer(peer, &reset); }), "");
	EXPECT_EQ(got, "BYE\n");
	EXPECT_FALSE(reset);
}

// A peer's reset is told with the receive side's line in both builds: an
// error reported by epoll is not a writable socket to a session with
// nothing to send.
TEST_F(SocketTest, APeerResetTellsTheReceiveLine)
{
	struct {
		int fd;
		const char *line;
	} cases[] = {
		{4, "Login-Server Has Disconnected. (recieve 4)\n"},
		{6, "Char-Server Can't connect to Login-Server. (recieve 6)\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.fd);
		int peer;
		ASSERT_EQ(outgoing_session(&peer, c.fd), c.fd);
		pass(0);
		reset_and_close(peer);
		wait_readable(c.fd);
		EXPECT_EQ(stdout_of([] { pass(); }), c.line);
		release_all();
	}
}

bool close_on_exec(int fd)
{
	return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// The descriptors the wait's epoll set holds, read from the kernel's own
// account of it; empty in the select build, which keeps no set.
std::vector<int> epoll_watched()
{
	std::vector<int> watched;
	std::vector<int> open_fds;
	DIR *dir = opendir("/proc/self/fd");
	while (dirent *e = dir ? readdir(dir) : nullptr) {
		if (e->d_name[0] != '.')
			open_fds.push_back(atoi(e->d_name));
	}
	if (dir)
		closedir(dir);
	for (int fd : open_fds) {
		char path[64], link[64];
		snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
		ssize_t n = readlink(path, link, sizeof link - 1);
		if (n <= 0)
			continue;
		link[n] = 0;
		if (strcmp(link, "anon_inode:[eventpoll]") != 0)
			continue;
		snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
		FILE *f = fopen(path, "r");
		char line[256];
		while (f && fgets(line, sizeof line, f)) {
			int tfd;
			if (sscanf(line, "tfd: %d", &tfd) == 1)
				watched.push_back(tfd);
		}
		if (f)
			fclose(f);
	}
	return watched;
}

// Every descriptor the runtime opens is close-on-exec, so a child the
// server starts holds none; and a session the runtime closes leaves the
// epoll set first, even while another copy of the descriptor lives on.
TEST_F(SocketTest, DescriptorsAreCloseOnExecAndLeaveTheWaitBeforeTheirClose)
{
	int lfd = make_listen_port(0);
	int out_peer;
	int outgoing = outgoing_session(&out_peer);
	connect_peer(port_of(lfd));
	pass();
	int accepted = fd_max - 1;
	ASSERT_TRUE(session_has_buffers(accepted));
	for (int fd : {lfd, outgoing, accepted})
		EXPECT_TRUE(close_on_exec(fd)) << fd;

	int held = fcntl(outgoing, F_DUPFD_CLOEXEC, TEST_FD_BASE);
	owned_.push_back(held);
	pass(0);
	session_close_after_send(outgoing, 0);
	for (int i = 0; i < 100 && session[outgoing]; i++)
		pass(10);
	ASSERT_EQ(session[outgoing], nullptr);
	std::vector<int> watched = epoll_watched();
	EXPECT_EQ(std::count(watched.begin(), watched.end(), outgoing), 0);
#if FD_TABLE_SIZE > 64
	EXPECT_EQ(std::count(watched.begin(), watched.end(), lfd), 1);
#endif
}

} // namespace

namespace {

// wfifo_write takes a message of any length within the output limit, and
// refuses with -1 and the reason what it cannot send.
TEST_F(SocketTest, WfifoWriteCopiesAnyLengthWithinTheLimit)
{
	int peer;
	int fd = outgoing_session(&peer, 9);
	std::string big(300000, '\0');
	for (size_t i = 0; i < big.size(); i++)
		big[i] = (char)(i * 13 + i / 251);
	EXPECT_EQ(stdout_of([&] { EXPECT_EQ(wfifo_write(fd, big.data(), (int)big.size()), 0); }),
	          "socket: 9 wdata expanded to 524288 bytes.\n");
	EXPECT_EQ(stdout_of([&] { EXPECT_EQ(wfifo_write(fd, "tail", 4), 0); }), "");
	EXPECT_GE(wfifo_room(fd), 16384);
	std::string got = drain_peer(peer, nullptr, 300);
	EXPECT_EQ(got.size(), big.size() + 4);
	EXPECT_TRUE(got == big + "tail");

	// The limit's boundary: up to it the write is made, one byte past it ends
	// the session; afterwards the session is at its end.
	session[fd]->wdata_limit = 100;
	std::string hundred(100, 'h');
	EXPECT_EQ(wfifo_write(fd, hundred.data(), 99), 0);
	EXPECT_EQ(wfifo_write(fd, "x", 1), 0);
	EXPECT_EQ(session[fd]->wdata_size, 100);
	errno = 0;
	EXPECT_EQ(stdout_of([&] { EXPECT_EQ(wfifo_write(fd, "y", 1), -1); }),
	          "socket: 9 ended: 101 bytes of output would wait, over its limit of 100\n");
	EXPECT_EQ(errno, ENOBUFS);
	EXPECT_EQ(session[fd]->eof, EOF_OUTPUT_LIMIT);
	errno = 0;
	EXPECT_EQ(stdout_of([&] { EXPECT_EQ(wfifo_write(fd, "z", 1), -1); }), "");
	EXPECT_EQ(errno, EPIPE);
	EXPECT_EQ(session[fd]->wdata_size, 100);

	int other_peer;
	int other = outgoing_session(&other_peer);
	errno = 0;
	EXPECT_EQ(stdout_of([&] { EXPECT_EQ(wfifo_write(other, "z", -1), -1); }),
	          "wfifo_write error : negative length -1 on descriptor " + std::to_string(other) + "\n");
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(session[other]->wdata_size, 0);
}

// The walk visits each live session once, skips listeners and sessions at
// their end or closing, and lets its function delete sessions as it goes.
TEST_F(SocketTest, SessionForeachVisitsEveryLiveSession)
{
	int lfd = make_listen_port(0);
	int peers[4];
	int fds[4];
	for (int i = 0; i < 4; i++)
		fds[i] = outgoing_session(&peers[i]);
	session_close_after_send(fds[1], 5000);
	session[fds[2]]->eof = 1;
	std::vector<int> seen;
	auto record = [](int fd, void *arg) {
		static_cast<std::vector<int> *>(arg)->push_back(fd);
		return 0;
	};
	EXPECT_EQ(session_foreach(record, &seen), 2);
	EXPECT_EQ(seen, (std::vector<int>{fds[0], fds[3]}));
	(void)lfd;

	auto delete_each = [](int fd, void *) {
		delete_session(fd);
		close(fd);
		return 0;
	};
	EXPECT_EQ(session_foreach(delete_each, nullptr), 2);
	EXPECT_EQ(session[fds[0]], nullptr);
	EXPECT_EQ(session[fds[3]], nullptr);
	auto stop_at_first = [](int, void *) { return 1; };
	int peer;
	outgoing_session(&peer);
	outgoing_session(&peer);
	EXPECT_EQ(session_foreach(stop_at_first, nullptr), 1);
}

// make_listen_addr listens on an IPv4 or IPv6 address given as text; an
// IPv6 peer's address is kept beside client_addr, and a bad address is
// refused with a line.
TEST_F(SocketTest, ListeningOnAnAddressGivenAsText)
{
	struct {
		const char *address;
		int family;
	} cases[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.address);
		int lfd = make_listen_addr(c.address, 0);
		ASSERT_GE(lfd, 0);
		sockaddr_storage bound{};
		socklen_t len = sizeof bound;
		getsockname(lfd, (sockaddr *)&bound, &len);
		EXPECT_EQ(bound.ss_family, c.family);
		int port = ntohs(((sockaddr_in *)&bound)->sin_port);
		int peer = move_high(socket(c.family, SOCK_STREAM, 0));
		owned_.push_back(peer);
		sockaddr_storage to{};
		if (c.family == AF_INET6) {
			sockaddr_in6 *six = (sockaddr_in6 *)&to;
			six->sin6_family = AF_INET6;
			six->sin6_port = htons((unsigned short)port);
			six->sin6_addr = in6addr_loopback;
		} else {
			to = *(sockaddr_storage *)&bound;
		}
		ASSERT_EQ(connect(peer, (sockaddr *)&to, c.family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)), 0);
		pass();
		int fd = fd_max - 1;
		ASSERT_TRUE(session_has_buffers(fd));
		if (c.family == AF_INET6) {
			EXPECT_EQ(session[fd]->client_addr6.sin6_family, AF_INET6);
			EXPECT_EQ(memcmp(&session[fd]->client_addr6.sin6_addr, &in6addr_loopback, 16), 0);
			EXPECT_EQ(session[fd]->client_addr.sin_family, 0);
		} else {
			EXPECT_EQ(session[fd]->client_addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
		}
		EXPECT_EQ(wfifo_write(fd, "hi", 2), 0);
		EXPECT_EQ(drain_peer(peer, nullptr, 200), "hi");
		release_all();
	}
	EXPECT_EQ(stdout_of([] { EXPECT_EQ(make_listen_addr("localhost", 0), -1); }),
	          "make_listen_addr error : bad address \"localhost\" or port 0\n");
	EXPECT_EQ(stdout_of([] { EXPECT_EQ(make_listen_addr("::1", 65536), -1); }),
	          "make_listen_addr error : bad address \"::1\" or port 65536\n");
}

} // namespace
