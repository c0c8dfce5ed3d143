// Chat server: a line-based TCP chat on the runtime, built the way a game
// server uses it. The connect hook greets each client and gives it a name in
// session_data; every line a client sends goes to every session, the sender's
// too, as "NAME: LINE"; arrivals and departures are told to the others; a
// repeating timer prints the time and the number of users.
//
// A client that does not read cannot make the server hold its output without
// bound: once MAX_PENDING_OUTPUT bytes wait for it, the runtime ends its
// session, as a game server drops a client that cannot keep up rather than
// slow the others. "/quit" gets a last word that arrives before the close; a
// client beyond the session table is told the server is full; SIGUSR1 prints
// the users and the output waiting, from the loop; SIGINT or SIGTERM says
// goodbye to every client and ends the process once the goodbyes are out
// (a second signal ends it at once); the runtime's own lines
// get a time stamp, and those about a session's end, which name the servers
// of the suite the runtime was made for, are left out: the chat tells
// departures itself.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <zavine/core.h>
#include <zavine/runtime_line.h>
#include <zavine/socket.h>
#include <zavine/timer.h>

static const int DEFAULT_PORT = 7010;
static const char *const DEFAULT_ADDRESS = "127.0.0.1";
static const int DEFAULT_CLOCK_SECONDS = 5;
// A line longer than this, without its line feed, is sent on as a line of
// its own: the read buffer cannot wait for the end of an endless line.
static const int MAX_LINE = 1000;
// Output a client may hold unsent before it is cut off as too slow.
static const int MAX_PENDING_OUTPUT = 256 * 1024;
// How long a client that said "/quit" has to read its last word.
static const int QUIT_TIMEOUT_MS = 5000;
// How long the goodbyes of a shutdown may take before the process ends
// whatever is left: a client that does not read cannot hold the shutdown.
static const int SHUTDOWN_DEADLINE_MS = 10000;
static const char FULL_REPLY[] = "chat-server: full, try again later\n";
// Room a message needs besides its text: the name, ": " and the line feed.
static const int NAME_SIZE = 32;

// What the server keeps of a client, in session_data (freed with the session).
struct chat_user {
	char name[NAME_SIZE];
};

static int next_guest = 1;

static struct chat_user *user_of(int fd)
{
	return (struct chat_user *)session[fd]->session_data;
}

// Whether fd is a client: an accepted session that the connect hook named
// and that has not said goodbye.
static bool is_client(int fd)
{
	return session[fd] && session[fd]->rdata && session[fd]->session_data && !session[fd]->closing;
}

// Queues len bytes on fd; returns whether they were queued. A session at its
// end takes nothing; past MAX_PENDING_OUTPUT the runtime ends the session
// instead (eof is then EOF_OUTPUT_LIMIT).
static bool send_to(int fd, const char *text, int len)
{
	return wfifo_write(fd, text, len) == 0;
}

// One message for every client but skip (-1 for none).
struct chat_message {
	const char *text;
	int len;
	int skip;
};

static int send_message(int fd, void *arg)
{
	struct chat_message *m = (struct chat_message *)arg;
	// Only clients the connect hook has named: the walk gives every live session.
	if (fd != m->skip && session[fd]->session_data)
		send_to(fd, m->text, m->len);
	return 0;
}

static void broadcast(const char *text, int len, int skip)
{
	struct chat_message m = {text, len, skip};
	session_foreach(send_message, &m);
}

static int count_users(void)
{
	int n = 0;
	for (int fd = 0; fd < fd_max; fd++)
		n += is_client(fd);
	return n;
}

// The connect hook: names the client, greets it and tells the others.
static int chat_connect(int fd)
{
	struct chat_user *u = (struct chat_user *)calloc(1, sizeof *u);
	if (!u) {
		close(fd);
		delete_session(fd);
		return 0;
	}
	snprintf(u->name, sizeof u->name, "guest%d", next_guest++);
	session[fd]->session_data = u;
	char text[128];
	int others = count_users() - 1;
	int len = snprintf(text, sizeof text, "welcome, %s (%d other%s here)\n", u->name, others,
	                   others == 1 ? "" : "s");
	send_to(fd, text, len);
	len = snprintf(text, sizeof text, "* %s joined\n", u->name);
	broadcast(text, len, fd);
	return 0;
}

// Ends a client's session and tells the others why.
static void end_client(int fd, const char *why)
{
	char text[128];
	int len = snprintf(text, sizeof text, "* %s %s\n", user_of(fd)->name, why);
	// Whatever is still queued for it is dropped: a reset says so to the peer.
	if (session[fd]->wdata_size > 0) {
		struct linger reset = {1, 0};
		setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
	}
	close(fd);
	delete_session(fd);
	broadcast(text, len, -1);
}

// Sends one line of fd's input (len bytes, without its line feed) to all.
static void say_line(int fd, const unsigned char *line, int len)
{
	if (len > 0 && line[len - 1] == '\r')
		len--;
	char text[NAME_SIZE + 2 + MAX_LINE + 1];
	int head = snprintf(text, sizeof text, "%s: ", user_of(fd)->name);
	memcpy(text + head, line, (size_t)len);
	text[head + len] = '\n';
	broadcast(text, head + len + 1, -1);
}

// "/quit": a last word, sent before the runtime closes the session.
static void quit_client(int fd)
{
	char text[128];
	int len = snprintf(text, sizeof text, "bye, %s\n", user_of(fd)->name);
	send_to(fd, text, len);
	session_close_after_send(fd, QUIT_TIMEOUT_MS);
	len = snprintf(text, sizeof text, "* %s left\n", user_of(fd)->name);
	broadcast(text, len, -1);
}

// Whether the len bytes of line (without its line feed) are the quit command.
static bool is_quit(const unsigned char *line, int len)
{
	if (len > 0 && line[len - 1] == '\r')
		len--;
	return len == 5 && memcmp(line, "/quit", 5) == 0;
}

static int chat_parse(int fd)
{
	if (session[fd]->eof) {
		end_client(fd, session[fd]->eof == EOF_OUTPUT_LIMIT ? "was too slow and was cut off" : "left");
		return 0;
	}
	for (;;) {
		int rest = rfifo_rest(fd);
		const unsigned char *in = rfifo_ptr(fd, 0);
		const unsigned char *end = (const unsigned char *)memchr(in, '\n', (size_t)rest);
		if (end && is_quit(in, (int)(end - in))) {
			quit_client(fd);
			break;
		}
		if (end && end - in <= MAX_LINE) {
			say_line(fd, in, (int)(end - in));
			rfifo_skip(fd, (int)(end - in) + 1);
		} else if (rest >= MAX_LINE) {
			say_line(fd, in, MAX_LINE);
			rfifo_skip(fd, MAX_LINE);
		} else {
			break;
		}
	}
	return 0;
}

// Tells one client goodbye and hands its session to the runtime to close;
// counts it only when the goodbye was queued: a client cut off as too slow
// by this very write never reads it.
static int say_goodbye_to(int fd, void *arg)
{
	if (!session[fd]->session_data)
		return 0;
	char text[128];
	int len = snprintf(text, sizeof text, "* server shutting down, bye %s\n", user_of(fd)->name);
	if (!send_to(fd, text, len))
		return 0;
	session_close_after_send(fd, SHUTDOWN_DEADLINE_MS);
	++*(int *)arg;
	return 0;
}

// The shutdown, called from the loop on SIGINT or SIGTERM: a last word to
// every client, sent before the runtime closes its session.
static void say_goodbye(void)
{
	int told = 0;
	session_foreach(say_goodbye_to, &told);
	printf("chat-server: shutting down, goodbye to %d users\n", told);
}

// SIGUSR1, taken in the loop: what the server holds, for an operator.
static void print_status(int sig)
{
	(void)sig;
	long waiting = 0;
	for (int fd = 0; fd < fd_max; fd++) {
		if (is_client(fd))
			waiting += session[fd]->wdata_size;
	}
	printf("chat-server: %d users, %ld bytes of output waiting\n", count_users(), waiting);
}

// The runtime's lines, with the time they were said.
static void print_runtime_line(enum runtime_line_kind kind, const char *text)
{
	if (kind == RUNTIME_LINE_SESSION_END)
		return;
	time_t now = time(nullptr);
	char when[32];
	strftime(when, sizeof when, "%H:%M:%S", localtime(&now));
	fprintf(kind == RUNTIME_LINE_SYSTEM_ERROR ? stderr : stdout, "%s runtime: %s\n", when, text);
}

static int print_clock(int tid, unsigned int tick, int id, int data)
{
	(void)tid, (void)tick, (void)id, (void)data;
	time_t now = time(nullptr);
	char when[32];
	strftime(when, sizeof when, "%H:%M:%S", localtime(&now));
	printf("chat-server: %s, %d users\n", when, count_users());
	return 0;
}

static void print_usage(void)
{
	printf("usage: chat-server [--clock SECONDS] [PORT [ADDRESS]]\n"
	       "A line-based chat: every line a client sends goes to every client.\n"
	       "Listens on ADDRESS (default %s) port PORT (default %d; 0 takes a free\n"
	       "port, printed at start); prints the time every SECONDS (default %d).\n"
	       "A client's line /quit ends its session after a last word; SIGUSR1 prints\n"
	       "the users and the output waiting; SIGINT or SIGTERM says goodbye to every\n"
	       "client and ends it with status 0 once the goodbyes are sent (10 seconds at\n"
	       "most; a second signal ends it at once).\n",
	       DEFAULT_ADDRESS, DEFAULT_PORT, DEFAULT_CLOCK_SECONDS);
}

[[noreturn]] static void usage_error(const char *what, const char *text)
{
	printf("chat-server: bad %s \"%s\" (chat-server --help for the usage)\n", what, text);
	exit(1);
}

static long parse_number(const char *what, const char *text, long low, long high)
{
	char *end;
	errno = 0;
	long n = strtol(text, &end, 10);
	if (errno || end == text || *end || n < low || n > high)
		usage_error(what, text);
	return n;
}

int do_init(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	int clock_seconds = DEFAULT_CLOCK_SECONDS;
	int at = 1;
	if (at < argc && (strcmp(argv[at], "--help") == 0 || strcmp(argv[at], "-h") == 0)) {
		print_usage();
		exit(0);
	}
	if (at + 1 < argc && strcmp(argv[at], "--clock") == 0) {
		clock_seconds = (int)parse_number("clock", argv[at + 1], 1, 86400);
		at += 2;
	}
	int port = at < argc ? (int)parse_number("port", argv[at++], 0, 65535) : DEFAULT_PORT;
	const char *address = at < argc ? argv[at++] : DEFAULT_ADDRESS;
	struct in_addr ip;
	if (inet_pton(AF_INET, address, &ip) != 1)
		usage_error("address", address);
	if (at < argc)
		usage_error("argument", argv[at]);

	set_runtime_line_func(print_runtime_line);
	set_defaultparse(chat_parse);
	set_defaultconnect(chat_connect);
	set_fullreply(FULL_REPLY, (int)strlen(FULL_REPLY));
	set_signalfunc(SIGUSR1, print_status);
	set_shutdownfunc(say_goodbye, SHUTDOWN_DEADLINE_MS);
	wfifo_limit = MAX_PENDING_OUTPUT;
	int fd = make_listen_bind((long)ip.s_addr, port);
	if (fd < 0)
		exit(1);
	struct sockaddr_in bound;
	socklen_t len = sizeof bound;
	getsockname(fd, (struct sockaddr *)&bound, &len);
	printf("chat-server listening on %s:%d\n", address, ntohs(bound.sin_port));
	// The first timer of a process gets id 0, which delete_timer refuses; this
	// one runs for the life of the process, so it never needs deleting.
	add_timer_interval(gettick() + clock_seconds * 1000, print_clock, 0, 0, clock_seconds * 1000);
	return 0;
}
