// Process frame: process entry, signal handling and orderly shutdown.
//
// The frame owns main() so that every program starts the same way; a program
// only supplies do_init. Shutdown on SIGINT/SIGTERM closes the descriptors that
// have sessions and exits; it deliberately does not free sessions or flush
// their write buffers, since it may interrupt the main flow anywhere. A
// server that registers a shutdown function gets the signal in the loop
// instead, where output can still drain before the end.
#include "core.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "runtime_line.h"
#include "socket.h"
#include "timer.h"

static void (*term_func)(void) = nullptr;

// The opt-in shutdown: its function, how long the drain may take, and the
// state of a shutdown once a signal asked for one.
static void (*shutdown_func)(void) = nullptr;
static int shutdown_deadline_ms;
static volatile sig_atomic_t shutdown_requested;
static bool shutdown_started;
static unsigned int shutdown_end_tick;

// Signals the frame takes in the main loop: the two shutdown signals and
// every one a server registered with set_signalfunc. All are blocked while
// a pass runs; loop_mask is the mask a pass runs under, wait_mask the one
// select waits under (loop_mask without them).
static sigset_t frame_signals;
static sigset_t loop_mask;
static sigset_t wait_mask;
static bool in_main_loop;

// A registered signal's handler only notes it; the loop calls the server's
// function at the end of the pass.
static void (*loop_signal_func[NSIG])(int);
static volatile sig_atomic_t loop_signal_caught[NSIG];
static volatile sig_atomic_t some_loop_signal_caught;

void set_termfunc(void (*termfunc)(void))
{
	term_func = termfunc;
}

// Runs the termination hook, closes the session descriptors and exits 0.
[[noreturn]] static void end_process(void)
{
	if (term_func)
		term_func();
	// fd_max is re-read on every comparison: the hook may have opened sessions.
	for (int fd = 0; fd < fd_max; fd++) {
		if (session[fd])
			close(fd);
	}
	exit(0);
}

static void sig_proc(int sn)
{
	if (sn != SIGINT && sn != SIGTERM)
		return;
	// The first signal of an opted-in shutdown is the loop's to take; only
	// a second one ends the process here.
	if (shutdown_func && !shutdown_requested) {
		shutdown_requested = 1;
		return;
	}
	end_process();
}

int set_shutdownfunc(void (*func)(void), int deadline_ms)
{
	if (deadline_ms < 0) {
		runtime_line(RUNTIME_LINE_MISUSE, "set_shutdownfunc error : negative deadline %d", deadline_ms);
		return -1;
	}
	shutdown_func = func;
	shutdown_deadline_ms = deadline_ms;
	return 0;
}

// Whether the shutdown has nothing left to wait for: no session holds
// output it can still send, and none is being closed by the runtime. A
// session at its end can send nothing more.
static bool sessions_drained(void)
{
	for (int fd = 0; fd < fd_max; fd++) {
		struct socket_data *s = session[fd];
		if (!s || !s->rdata || s->eof)
			continue;
		if (s->closing || s->wdata_size > 0)
			return false;
	}
	return true;
}

// Runs the opted-in shutdown from the loop: starts it on the first pass after
// the signal, and ends the process once every session has drained or the
// deadline has come. Returns next shortened to the deadline.
static int go_on_shutting_down(int next)
{
	if (!shutdown_requested)
		return next;
	if (!shutdown_started) {
		shutdown_started = true;
		shutdown_end_tick = gettick_nocache() + (unsigned int)shutdown_deadline_ms;
		// A player arriving during the goodbyes would only keep the drain
		// waiting; closed, not paused, since a session leaving would resume
		// a paused listener.
		stop_listeners();
		if (shutdown_func)
			shutdown_func();
	}
	int left = DIFF_TICK(shutdown_end_tick, gettick_nocache());
	if (left <= 0 || sessions_drained())
		end_process();
	return left < next ? left : next;
}

// Standard input, output and error, which the frame keeps open.
static const int STANDARD_STREAMS = 3;

// Opens /dev/null on each standard descriptor that was closed at start. Left
// closed, the number would go to the next socket or file, and everything
// printed to that stream would be written into it.
static void open_closed_standard_streams(void)
{
	for (int fd = 0; fd < STANDARD_STREAMS; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		// The lower streams are open by now, so open takes this very number.
		int null_fd = open("/dev/null", O_RDWR);
		if (null_fd >= 0 && null_fd != fd) {
			dup2(null_fd, fd);
			close(null_fd);
		}
	}
}

static void note_loop_signal(int sn)
{
	loop_signal_caught[sn] = 1;
	some_loop_signal_caught = 1;
}

// Signals a server cannot take in the loop: the shutdown pair keeps its
// meaning, two cannot be caught, and a fault would happen again the moment
// a handler that only takes note returned.
static bool loop_signal_allowed(int sig)
{
	return sig > 0 && sig < NSIG && sig != SIGINT && sig != SIGTERM && sig != SIGKILL &&
	       sig != SIGSTOP && sig != SIGSEGV && sig != SIGBUS && sig != SIGFPE && sig != SIGILL;
}

int set_signalfunc(int sig, void (*func)(int sig))
{
	if (!loop_signal_allowed(sig)) {
		runtime_line(RUNTIME_LINE_MISUSE, "set_signalfunc error : signal %d cannot be taken in the loop",
		             sig);
		return -1;
	}
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = func ? note_loop_signal : SIG_DFL;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	loop_signal_func[sig] = func;
	if (func) {
		sigaddset(&frame_signals, sig);
		sigdelset(&wait_mask, sig);
		sigaddset(&loop_mask, sig);
	} else {
		sigdelset(&frame_signals, sig);
		sigdelset(&loop_mask, sig);
		loop_signal_caught[sig] = 0;
	}
	sigaction(sig, &sa, nullptr);
	// Registered from inside the loop: blocked from now on like the others.
	if (in_main_loop)
		sigprocmask(SIG_SETMASK, &loop_mask, nullptr);
	return 0;
}

// Calls the function of every registered signal that came since the last
// pass, once however often it came.
static void run_loop_signals(void)
{
	if (!some_loop_signal_caught)
		return;
	some_loop_signal_caught = 0;
	for (int sig = 1; sig < NSIG; sig++) {
		if (!loop_signal_caught[sig])
			continue;
		loop_signal_caught[sig] = 0;
		if (loop_signal_func[sig])
			loop_signal_func[sig](sig);
	}
}

// The end of a pass, where no handler holds a lock of malloc or stdio: a
// signal that came during the pass is let in here. Under steady traffic
// select never waits, and a signal held for its wait would wait for ever.
// A pass that slept out its wait and ran no handler since is spared the
// system call: only a signal from outside racing its end can be pending, and
// the next wait lets that in before it sleeps (or the next pass looks here,
// when something is ready).
static void take_pending_signals(void)
{
	if (sendrecv_slept_idle()) {
		run_loop_signals();
		return;
	}
	sigset_t pending;
	sigpending(&pending);
	sigandset(&pending, &pending, &frame_signals);
	if (!sigisemptyset(&pending)) {
		// The shutdown handler ends the process inside the first call.
		sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
		sigprocmask(SIG_SETMASK, &loop_mask, nullptr);
	}
	run_loop_signals();
}

// Blocks the frame's signals for the rest of the process but for select's
// waits and the ends of passes.
static void block_frame_signals(void)
{
	sigprocmask(SIG_BLOCK, &frame_signals, &wait_mask);
	loop_mask = wait_mask;
	for (int sig = 1; sig < NSIG; sig++) {
		if (sigismember(&frame_signals, sig)) {
			sigaddset(&loop_mask, sig);
			sigdelset(&wait_mask, sig);
		}
	}
	set_sendrecv_sigmask(&wait_mask);
	in_main_loop = true;
}

// Installs sig_proc for both shutdown signals with both blocked while it
// runs, so a SIGINT meeting a SIGTERM (an operator's Ctrl-C and a
// supervisor's stop) waits until the process is gone instead of entering the
// hook a second time inside the first, or again from an atexit handler.
// signal() would block only the signal being handled.
static void install_shutdown_handler(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = sig_proc;
	sigemptyset(&sa.sa_mask);
	sigaddset(&sa.sa_mask, SIGTERM);
	sigaddset(&sa.sa_mask, SIGINT);
	// As signal() does on this platform: interrupted calls resume.
	sa.sa_flags = SA_RESTART;
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGINT, &sa, nullptr);
}

int main(int argc, char **argv)
{
	open_closed_standard_streams();
	sigemptyset(&frame_signals);
	sigaddset(&frame_signals, SIGTERM);
	sigaddset(&frame_signals, SIGINT);
	do_socket();
	signal(SIGPIPE, SIG_IGN);
	install_shutdown_handler();

	do_init(argc, argv);

	// From here the frame's signals come in only while select waits or at
	// the end of a pass, never inside a timer or handler (see
	// set_sendrecv_sigmask). do_init ran with them free, as a converter's
	// interrupt must end it whatever it is doing.
	block_frame_signals();

	// The only sleep is select's, bounded by the next timer, so an idle
	// server wakes only when a timer or a socket needs it.
	for (;;) {
		int next = do_timer(gettick_nocache());
		// One noted before the loop blocked them must not wait out a wait.
		if (some_loop_signal_caught)
			next = 0;
		next = go_on_shutting_down(next);
		do_sendrecv(next);
		do_parsepacket();
		take_pending_signals();
	}
}
