// Network sessions: the session table, its buffers, the select pass and the
// parse dispatch.
//
// Sessions live in a fixed table indexed by descriptor, so lookups cost one
// index and there is no map to keep in step with the kernel's numbering.
#include "socket.h"

#include <cstdlib>

struct socket_data *session[FD_TABLE_SIZE];
int fd_max;
fd_set readfds;
int rfifo_size = 65536;
int wfifo_size = 65536;

void do_socket(void)
{
	FD_ZERO(&readfds);
}

int delete_session(int fd)
{
	// One unsigned comparison rejects both negative and too-large descriptors.
	if ((unsigned)fd >= FD_TABLE_SIZE)
		return -1;
	FD_CLR(fd, &readfds);
	struct socket_data *s = session[fd];
	if (s) {
		free(s->rdata);
		free(s->wdata);
		free(s->session_data);
		free(s);
	}
	session[fd] = nullptr;
	return 0;
}
