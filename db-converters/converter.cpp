// Start-up pieces both converters share. An interrupted conversion must not
// look like a finished one, so the converters end with status 1 on a signal
// instead of the frame's 0.
#include "converter.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core.h"

// Runs inside the signal handler: only write and _exit are safe here.
static void conversion_interrupted(void)
{
	static const char msg[] = "conversion interrupted before it finished\n";
	ssize_t ignored = write(STDOUT_FILENO, msg, sizeof msg - 1);
	(void)ignored;
	_exit(1);
}

void converter_handle_interrupts(void)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	set_termfunc(conversion_interrupted);
}

bool converter_wants_help(int argc, char **argv, const char *program, const char *default_settings)
{
	if (argc < 2 || (strcmp(argv[1], "-h") != 0 && strcmp(argv[1], "--help") != 0))
		return false;
	printf("Usage: %s [settings-file]   (default %s)\n", program, default_settings);
	return true;
}
