// A program on the process frame for the frame's end-to-end test. Its
// arguments name the termination hooks to register, in order ("first",
// "second"); it prints "ready" and returns into the main loop. With
// "connect PORT" it first opens a session to PORT on loopback, and after
// "ready" queues "hello\n" on it and writes a line to standard error. "slow" registers a hook, and "slow-atexit"
// an atexit handler, that prints when it starts and then waits until a SIGINT
// is pending (what the test sends once it has seen the start) before it ends.
// "busy-timer" adds a timer, due at once, that prints when it starts and
// then waits until a SIGTERM is pending before it returns. "hup" has the
// loop take SIGHUP, printing "hup"; "hup-off" registers it and takes it back;
// "refuse" asks the loop for signals it must refuse and prints each result.
// "usr1" has the loop take SIGUSR1, printing "usr1"; "usr1-later" registers
// it from a timer inside the loop, and says whether that pass then runs
// with it blocked. "raise-in-parse" (with "connect" and "usr1") leaves the
// session's input unparsed, so that its parse runs again in a pass with
// nothing to wait for, and there raises SIGUSR1 once, printing "raised"; a
// timer every 20 ms prints "tick" once after that.
// "goodbye MS" registers a shutdown function with a deadline of MS that
// prints "goodbye" and sends "bye\n" on the session of "connect" before its
// close; "goodbye -1" prints what the refused registration returned.
#include <unistd.h>

#include <arpa/inet.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core.h"
#include "socket.h"
#include "timer.h"

static void say(const char *text)
{
	ssize_t ignored = write(STDOUT_FILENO, text, strlen(text));
	(void)ignored;
}

static void first_hook(void)
{
	say("first hook\n");
}

static void second_hook(void)
{
	say("second hook\n");
}

// Waits, at most ten seconds, for a SIGINT that is blocked and pending.
static void wait_for_pending_sigint(void)
{
	for (int i = 0; i < 10000; i++) {
		sigset_t pending;
		sigpending(&pending);
		if (sigismember(&pending, SIGINT))
			return;
		usleep(1000);
	}
	say("no SIGINT pending\n");
}

static void slow_hook(void)
{
	say("slow hook start\n");
	wait_for_pending_sigint();
	say("slow hook end\n");
}

static int busy_timer(int, unsigned int, int, int)
{
	say("timer start\n");
	for (int i = 0; i < 10000; i++) {
		sigset_t pending;
		sigpending(&pending);
		if (sigismember(&pending, SIGTERM)) {
			say("timer end\n");
			return 0;
		}
		usleep(1000);
	}
	say("no SIGTERM pending\n");
	return 0;
}

static void on_hup(int sig)
{
	say(sig == SIGHUP ? "hup\n" : "hup with another signal\n");
}

static void on_usr1(int)
{
	say("usr1\n");
}

static int register_usr1(int, unsigned int, int, int)
{
	set_signalfunc(SIGUSR1, on_usr1);
	sigset_t mask;
	sigprocmask(SIG_BLOCK, nullptr, &mask);
	say(sigismember(&mask, SIGUSR1) ? "usr1 blocked in the pass\n" : "usr1 open in the pass\n");
	return 0;
}

// Each signal the loop must not take, with the line it answers.
static void ask_for_refused_signals(void)
{
	for (int sig : {SIGINT, SIGTERM, SIGKILL, SIGSEGV, 0, NSIG}) {
		char line[64];
		snprintf(line, sizeof line, "signal %d: %d\n", sig, set_signalfunc(sig, on_hup));
		fflush(stdout);
		say(line);
	}
}

static int connected_fd = -1;

static int parse_calls;
static bool raised;

// Consumes nothing: the input stays, and the parse is due on every pass.
static int raise_in_second_parse(int)
{
	if (++parse_calls == 2) {
		say("raised\n");
		raised = true;
		raise(SIGUSR1);
	}
	return 0;
}

static int tick_once_raised(int, unsigned int, int, int)
{
	static bool ticked;
	if (raised && !ticked) {
		ticked = true;
		say("tick\n");
	}
	return 0;
}

static void goodbye(void)
{
	say("goodbye\n");
	if (!session_has_buffers(connected_fd))
		return;
	memcpy(wfifo_ptr(connected_fd, 0), "bye\n", 4);
	WFIFOSET(connected_fd, 4);
	session_close_after_send(connected_fd, 60000);
}

static void slow_atexit(void)
{
	say("atexit start\n");
	wait_for_pending_sigint();
	say("atexit end\n");
}

int do_init(int argc, char **argv)
{
	int fd = -1;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "connect") == 0 && i + 1 < argc)
			fd = make_connection(htonl(INADDR_LOOPBACK), atoi(argv[++i]));
		else if (strcmp(argv[i], "first") == 0)
			set_termfunc(first_hook);
		else if (strcmp(argv[i], "second") == 0)
			set_termfunc(second_hook);
		else if (strcmp(argv[i], "slow") == 0)
			set_termfunc(slow_hook);
		else if (strcmp(argv[i], "slow-atexit") == 0)
			atexit(slow_atexit);
		else if (strcmp(argv[i], "none") == 0)
			set_termfunc(nullptr);
		else if (strcmp(argv[i], "busy-timer") == 0)
			add_timer(gettick(), busy_timer, 0, 0);
		else if (strcmp(argv[i], "hup") == 0)
			set_signalfunc(SIGHUP, on_hup);
		else if (strcmp(argv[i], "usr1") == 0)
			set_signalfunc(SIGUSR1, on_usr1);
		else if (strcmp(argv[i], "usr1-later") == 0)
			add_timer(gettick() + 50, register_usr1, 0, 0);
		else if (strcmp(argv[i], "raise-in-parse") == 0 && fd >= 0) {
			session[fd]->func_parse = raise_in_second_parse;
			add_timer_interval(gettick() + 20, tick_once_raised, 0, 0, 20);
		} else if (strcmp(argv[i], "hup-off") == 0)
			set_signalfunc(SIGHUP, on_hup), set_signalfunc(SIGHUP, nullptr);
		else if (strcmp(argv[i], "refuse") == 0)
			ask_for_refused_signals();
		else if (strcmp(argv[i], "goodbye") == 0 && i + 1 < argc) {
			int result = set_shutdownfunc(goodbye, atoi(argv[++i]));
			if (result != 0) {
				fflush(stdout);
				say("refused\n");
			}
		}
	}
	connected_fd = fd;
	say("ready\n");
	if (fd >= 0) {
		memcpy(wfifo_ptr(fd, 0), "hello\n", 6);
		WFIFOSET(fd, 6);
		ssize_t ignored = write(STDERR_FILENO, "to standard error\n", 18);
		(void)ignored;
	}
	return 0;
}
