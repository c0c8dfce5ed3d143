// Listens on a free port, says which, and ends itself from a timer: enough
// to prove that the installed headers, libraries and main loop work.
#include <cstdio>
#include <cstdlib>

#include "core.h"
#include "socket.h"
#include "timer.h"

static int quit(int, unsigned int, int, int)
{
	puts("tiny-server done");
	exit(0);
}

int do_init(int, char **)
{
	int fd = make_listen_port(0);
	printf("tiny-server listening on descriptor %d\n", fd);
	add_timer(gettick() + 50, quit, 0, 0);
	return 0;
}
