/* A server in C: listens on loopback, greets each client from the connect
 * hook, and connects to itself; the greeting's arrival ends it. A timer ends
 * it with an error when the greeting does not come. */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <zavine/core.h>
#include <zavine/socket.h>
#include <zavine/timer.h>

static const char GREETING[] = "welcome\n";

static int greet(int fd)
{
	memcpy(wfifo_ptr(fd, 0), GREETING, sizeof GREETING - 1);
	WFIFOSET(fd, (int)sizeof GREETING - 1);
	return 0;
}

static int parse(int fd)
{
	if (session[fd]->eof) {
		close(fd);
		delete_session(fd);
		return 0;
	}
	if (rfifo_rest(fd) < (int)sizeof GREETING - 1)
		return 0;
	if (memcmp(rfifo_ptr(fd, 0), GREETING, sizeof GREETING - 1) != 0) {
		puts("c-server: a wrong greeting");
		exit(1);
	}
	puts("c-server done");
	exit(0);
}

static int too_late(int tid, unsigned int tick, int id, int data)
{
	(void)tid, (void)tick, (void)id, (void)data;
	puts("c-server: no greeting within 5 seconds");
	exit(1);
}

static int bound_port(int fd)
{
	struct sockaddr_in addr;
	socklen_t len = sizeof addr;
	getsockname(fd, (struct sockaddr *)&addr, &len);
	return ntohs(addr.sin_port);
}

int do_init(int argc, char **argv)
{
	(void)argc, (void)argv;
	set_defaultparse(parse);
	set_defaultconnect(greet);
	int lfd = make_listen_bind((long)htonl(INADDR_LOOPBACK), 0);
	make_connection((long)htonl(INADDR_LOOPBACK), bound_port(lfd));
	add_timer(gettick() + 5000, too_late, 0, 0);
	return 0;
}
