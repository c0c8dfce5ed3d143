// Process frame: process entry, signal handling and orderly shutdown.
//
// The frame owns main() so that every program starts the same way; a program
// only supplies do_init. Shutdown on SIGINT/SIGTERM closes the descriptors that
// have sessions and exits; it deliberately does not free sessions or flush
// their write buffers, since it may interrupt the main flow anywhere.
#include "core.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "socket.h"
#include "timer.h"

static void (*term_func)(void) = nullptr;

void set_termfunc(void (*termfunc)(void))
{
	term_func = termfunc;
}

static void sig_proc(int sn)
{
	if (sn != SIGINT && sn != SIGTERM)
		return;
	if (term_func)
		term_func();
	// fd_max is re-read on every comparison: the hook may have opened sessions.
	for (int fd = 0; fd < fd_max; fd++) {
		if (session[fd])
			close(fd);
	}
	exit(0);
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
	do_socket();
	signal(SIGPIPE, SIG_IGN);
	install_shutdown_handler();

	do_init(argc, argv);

	// From here the shutdown signals come in only while select waits: a
	// signal during a pass is held until the pass ends (see
	// set_sendrecv_sigmask). do_init ran with them free, as a converter's
	// interrupt must end it whatever it is doing.
	static sigset_t wait_mask;
	sigset_t shutdown_signals;
	sigemptyset(&shutdown_signals);
	sigaddset(&shutdown_signals, SIGTERM);
	sigaddset(&shutdown_signals, SIGINT);
	sigprocmask(SIG_BLOCK, &shutdown_signals, &wait_mask);
	sigdelset(&wait_mask, SIGTERM);
	sigdelset(&wait_mask, SIGINT);
	set_sendrecv_sigmask(&wait_mask);

	// The only sleep is select's, bounded by the next timer, so an idle
	// server wakes only when a timer or a socket needs it.
	for (;;) {
		int next = do_timer(gettick_nocache());
		do_sendrecv(next);
		do_parsepacket();
	}
}
