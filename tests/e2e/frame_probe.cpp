// A program on the process frame for the frame's end-to-end test. Its
// arguments name the termination hooks to register, in order ("first",
// "second"); it prints "ready" and returns into the main loop.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core.h"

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
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "first") == 0)
			set_termfunc(first_hook);
		else if (strcmp(argv[i], "second") == 0)
			set_termfunc(second_hook);
		else if (strcmp(argv[i], "none") == 0)
			set_termfunc(nullptr);
	}
	say("ready\n");
	return 0;
}
