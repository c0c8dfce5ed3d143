// Process frame: process entry, signal handling and orderly shutdown.
//
// The frame owns main() so that every program starts the same way; a program
// only supplies do_init. Shutdown on SIGINT/SIGTERM closes the descriptors that
// have sessions and exits; it deliberately does not free sessions or flush
// their write buffers, since it may interrupt the main flow anywhere.
#include "core.h"

#include <csignal>
#include <cstdlib>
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

int main(int argc, char **argv)
{
	do_socket();
	signal(SIGPIPE, SIG_IGN);
	signal(SIGTERM, sig_proc);
	signal(SIGINT, sig_proc);

	do_init(argc, argv);

	// The only sleep is select's, bounded by the next timer, so an idle
	// server wakes only when a timer or a socket needs it.
	for (;;) {
		int next = do_timer(gettick_nocache());
		do_sendrecv(next);
		do_parsepacket();
	}
}
