// Listens on a free port, says which, and ends itself from a timer: enough
// to prove that the installed headers, libraries and main loop work. The
// namespaced includes are the documented form; "db.h" shows the short one.
#include <cstdio>
#include <cstdlib>

#include <zavine/core.h>
#include <zavine/socket.h>
#include <zavine/timer.h>

#include "db.h"

static int quit(int, unsigned int, int, int)
{
	puts("tiny-server done");
	exit(0);
}

int do_init(int, char **)
{
	int fd = make_listen_port(0);
	printf("tiny-server listening on descriptor %d, table of %d\n", fd, FD_TABLE_SIZE);
	static struct dbt *table; // static: the process ends from a timer with the table still in use
	table = numdb_init();
	db_insert(table, (void *)1, (void *)"one");
	add_timer(gettick() + 50, quit, 0, 0);
	return 0;
}
