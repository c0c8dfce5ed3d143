// Echo server: a TCP server on the runtime that sends every connection back
// what it receives, for as long as the peer keeps the connection open.
//
// The echo copies only what fits in the write buffer and holds back input
// while much output is pending, so a peer that sends without reading cannot
// grow the server's memory without bound: its read buffer fills instead, and
// the runtime then ends its session.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zavine/core.h>
#include <zavine/socket.h>
#include <zavine/timer.h>

static const int DEFAULT_PORT = 7000;
// Output a session may hold unsent before its input is left unread.
static const int MAX_PENDING_OUTPUT = 1 << 20;

// Closes a session at its end. The runtime sends nothing once a session has
// ended, so echo still queued or unread would be lost; a plain close would
// then look like a complete echo to the peer. A reset tells it otherwise.
static void end_echo(int fd)
{
	if (session[fd]->wdata_size > 0 || rfifo_rest(fd) > 0) {
		struct linger reset = {1, 0};
		setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
	}
	close(fd);
	delete_session(fd);
}

static int echo_parse(int fd)
{
	if (session[fd]->eof) {
		end_echo(fd);
		return 0;
	}
	if (session[fd]->wdata_size >= MAX_PENDING_OUTPUT)
		return 0;
	int len = rfifo_rest(fd);
	if (len > wfifo_room(fd))
		len = wfifo_room(fd);
	if (len == 0)
		return 0;
	memcpy(wfifo_ptr(fd, 0), rfifo_ptr(fd, 0), (size_t)len);
	WFIFOSET(fd, len);
	rfifo_skip(fd, len);
	return 0;
}

// Reads a number argument from low to high, or ends the process with a
// line saying what was wanted ("want a number from 0 to 65535").
static int parse_argument(const char *what, const char *text, const char *unit, long low, long high)
{
	char *end;
	errno = 0;
	long n = strtol(text, &end, 10);
	if (errno || end == text || *end || n < low || n > high) {
		printf("echo-server: bad %s \"%s\": want %s from %ld to %ld\n", what, text, unit, low, high);
		exit(1);
	}
	return (int)n;
}

// A game server's tick with no work in it, so a benchmark measures what a
// ticking server costs while its clients are idle.
static int empty_tick(int tid, unsigned int tick, int id, int data)
{
	(void)tid, (void)tick, (void)id, (void)data;
	return 0;
}

static int bound_port(int fd)
{
	struct sockaddr_in addr;
	socklen_t len = sizeof addr;
	if (getsockname(fd, (struct sockaddr *)&addr, &len) != 0)
		return -1;
	return ntohs(addr.sin_port);
}

static void print_usage(void)
{
	printf("usage: echo-server [PORT]\n"
	       "       echo-server PORT TICK_MS\n"
	       "Sends every connection back what it receives, on PORT of every local IPv4\n"
	       "address (default %d; 0 takes a free port, printed at start). With TICK_MS, an\n"
	       "empty timer runs every TICK_MS milliseconds, as a game server's tick would.\n"
	       "SIGINT or SIGTERM ends it with status 0.\n",
	       DEFAULT_PORT);
}

int do_init(int argc, char **argv)
{
	// Line by line, so an operator or a supervising process reading a pipe
	// sees each event when it happens.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
		print_usage();
		exit(0);
	}
	// Port 0 asks the system for a free port.
	int port = argc > 1 ? parse_argument("port", argv[1], "a number", 0, 65535) : DEFAULT_PORT;
	if (argc > 2) {
		int tick = parse_argument("tick", argv[2], "milliseconds", 1, 86400000);
		add_timer_interval(gettick() + tick, empty_tick, 0, 0, tick);
	}
	set_defaultparse(echo_parse);
	int fd = make_listen_port(port);
	if (fd < 0)
		exit(1);
	printf("echo-server listening on port %d\n", bound_port(fd));
	return 0;
}
