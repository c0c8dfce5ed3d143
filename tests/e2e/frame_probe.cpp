// A program on the process frame for the frame's end-to-end test. Its
// arguments name the termination hooks to register, in order ("first",
// "second"); it prints "ready" and returns into the main loop. With
// "connect PORT" it first opens a session to PORT on loopback, and after
// "ready" queues "hello\n" on it.
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core.h"
#include "socket.h"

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
		else if (strcmp(argv[i], "none") == 0)
			set_termfunc(nullptr);
	}
	say("ready\n");
	if (fd >= 0) {
		memcpy(wfifo_ptr(fd, 0), "hello\n", 6);
		WFIFOSET(fd, 6);
	}
	return 0;
}
