// A server on the runtime for the end-to-end tests under load. It listens on
// a free loopback port, prints "port N", and serves lines:
//   FLOOD N   queues N messages of 405 bytes (a chat line's size) at once
//   PING      answers "PONG"
//   BYE       answers "BYE idle" and ends the session once that is sent
// Anything else is consumed unanswered. A connection beyond the session table
// is told "server full". Options: --slow-parse-us N makes every parse call
// take N microseconds; --limit BYTES sets the output limit of new sessions;
// --usr1 registers SIGUSR1 with the loop, which prints "usr1 N" at its Nth
// call. SIGTERM prints "term hook" and ends it.
#include <arpa/inet.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core.h"
#include "socket.h"

static int slow_parse_us;
static const int MESSAGE_SIZE = 405;
static const int BYE_TIMEOUT_MS = 5000;

static void say(const char *text)
{
	ssize_t ignored = write(STDOUT_FILENO, text, strlen(text));
	(void)ignored;
}

static void term_hook(void)
{
	say("term hook\n");
}

static void on_usr1(int)
{
	static int calls;
	char line[32];
	snprintf(line, sizeof line, "usr1 %d\n", ++calls);
	say(line);
}

static void queue(int fd, const char *text, int len)
{
	memcpy(wfifo_ptr(fd, 0), text, (size_t)len);
	WFIFOSET(fd, len);
}

// Queues n messages, each committed on its own as a server sends them.
static void flood(int fd, long n)
{
	char message[MESSAGE_SIZE];
	memset(message, 'm', sizeof message);
	message[MESSAGE_SIZE - 1] = '\n';
	for (long i = 0; i < n && !session[fd]->eof; i++)
		queue(fd, message, MESSAGE_SIZE);
}

// Serves one line of fd's input; returns false when the session was handed
// over to be closed.
static bool serve_line(int fd, const char *line)
{
	if (strncmp(line, "FLOOD ", 6) == 0)
		flood(fd, atol(line + 6));
	else if (strcmp(line, "PING") == 0)
		queue(fd, "PONG\n", 5);
	else if (strcmp(line, "BYE") == 0) {
		queue(fd, "BYE idle\n", 9);
		session_close_after_send(fd, BYE_TIMEOUT_MS);
		return false;
	}
	return true;
}

static int probe_parse(int fd)
{
	if (slow_parse_us)
		usleep((useconds_t)slow_parse_us);
	if (session[fd]->eof) {
		close(fd);
		delete_session(fd);
		return 0;
	}
	for (;;) {
		int rest = rfifo_rest(fd);
		char *in = (char *)rfifo_ptr(fd, 0);
		char *end = (char *)memchr(in, '\n', (size_t)rest);
		if (!end) {
			// Input without line ends (a stream) is taken whole.
			if (rest > 1024)
				rfifo_skip(fd, rest);
			return 0;
		}
		*end = 0;
		rfifo_skip(fd, (int)(end - in) + 1);
		if (!serve_line(fd, in))
			return 0;
	}
}

int do_init(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--slow-parse-us") == 0 && i + 1 < argc)
			slow_parse_us = atoi(argv[++i]);
		else if (strcmp(argv[i], "--limit") == 0 && i + 1 < argc)
			wfifo_limit = atoi(argv[++i]);
		else if (strcmp(argv[i], "--usr1") == 0)
			set_signalfunc(SIGUSR1, on_usr1);
	}
	// Line by line, so the test sees each runtime line when it is said.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	set_termfunc(term_hook);
	set_defaultparse(probe_parse);
	set_fullreply("server full\n", 12);
	int fd = make_listen_bind((long)htonl(INADDR_LOOPBACK), 0);
	struct sockaddr_in addr;
	socklen_t len = sizeof addr;
	getsockname(fd, (struct sockaddr *)&addr, &len);
	char line[32];
	snprintf(line, sizeof line, "port %d\n", ntohs(addr.sin_port));
	say(line);
	return 0;
}
