// Start-up both converters share. An interrupted conversion must not look
// like a finished one, so the converters end with status 1 on a signal
// instead of the frame's 0.
#include "converter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "connection.h"
#include "core.h"
#include "timer.h"

// Runs inside the signal handler: only write and _exit are safe here.
static void conversion_interrupted(void)
{
	static const char msg[] = "conversion interrupted before it finished\n";
	ssize_t ignored = write(STDOUT_FILENO, msg, sizeof msg - 1);
	(void)ignored;
	_exit(1);
}

static bool wants_help(int argc, char **argv)
{
	return argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0);
}

void converter_run(int argc, char **argv, const struct converter_program &program)
{
	if (wants_help(argc, argv)) {
		printf("Usage: %s [settings-file]   (default %s)\n", program.name, program.default_settings);
		exit(0);
	}
	// Line buffering keeps every line printed before a signal: the hook's
	// _exit does not flush standard output.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	set_termfunc(conversion_interrupted);
	srand(gettick());
	if (program.read_settings(argc > 1 ? argv[1] : program.default_settings) != 0)
		exit(1);
	mmo_map_sql_init();
	if (program.connected_line)
		puts(program.connected_line);
	program.convert();
	mmo_map_sql_close();
	exit(0);
}
