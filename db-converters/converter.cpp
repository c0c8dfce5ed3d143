// Start-up both converters share. An interrupted conversion must not look
// like a finished one, so the converters end with status 1 on a signal
// instead of the frame's 0.
#include "converter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mysql.h>
#include <unistd.h>

#include "connection.h"
#include "core.h"
#include "progress.h"
#include "timer.h"

#ifndef CONVERTER_VERSION
#define CONVERTER_VERSION "unknown"
#endif

// Runs inside the signal handler: only write and _exit are safe here.
static void conversion_interrupted(void)
{
	progress_clear();
	static const char msg[] = "conversion interrupted before it finished\n";
	ssize_t ignored = write(STDOUT_FILENO, msg, sizeof msg - 1);
	(void)ignored;
	_exit(1);
}

static bool is_option(int argc, char **argv, const char *short_name, const char *long_name)
{
	return argc >= 2 && ((short_name && strcmp(argv[1], short_name) == 0) ||
	                     strcmp(argv[1], long_name) == 0);
}

static void print_help(const struct converter_program &program)
{
	printf("Usage: %s [settings-file]   (default %s)\n", program.name, program.default_settings);
	printf("       %s --version\n", program.name);
	puts("Settings keys (one \"key: value\" a line):");
	config_print_keys(program.keys, program.nkeys);
}

void converter_run(int argc, char **argv, const struct converter_program &program)
{
	if (is_option(argc, argv, "-h", "--help")) {
		print_help(program);
		exit(0);
	}
	if (is_option(argc, argv, nullptr, "--version")) {
		printf("%s %s (MariaDB client library %s)\n", program.name, CONVERTER_VERSION,
		       mysql_get_client_info());
		exit(0);
	}
	// Line buffering keeps every line printed before a signal: the hook's
	// _exit does not flush standard output.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	progress_init();
	set_termfunc(conversion_interrupted);
	srand(gettick());
	if (program.read_settings(argc > 1 ? argv[1] : program.default_settings) != 0)
		exit(1);
	if (mmo_map_sql_init() != 0)
		exit(1);
	if (program.connected_line)
		puts(program.connected_line);
	int status = program.convert();
	progress_clear();
	mmo_map_sql_close();
	exit(status == 0 ? 0 : 1);
}
