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
#include "progress.h"
#include "timer.h"

#ifndef CONVERTER_VERSION
#define CONVERTER_VERSION "unknown"
#endif

static const char *interrupt_label;
static const volatile sig_atomic_t *interrupt_count;
static const char *doubt_label;
static const volatile sig_atomic_t *doubt_count;
static const char *volatile interrupt_note;

void converter_count_on_interrupt(const char *label, const volatile sig_atomic_t *count,
                                  const char *in_doubt_label, const volatile sig_atomic_t *in_doubt)
{
	interrupt_label = label;
	interrupt_count = count;
	doubt_label = in_doubt_label;
	doubt_count = in_doubt;
}

void converter_note_on_interrupt(const char *note)
{
	interrupt_note = note;
}

static void write_text(const char *text, size_t length)
{
	ssize_t ignored = write(STDOUT_FILENO, text, length);
	(void)ignored;
}

static void write_text(const char *text)
{
	write_text(text, strlen(text));
}

// Formatted by hand: printf is not safe in a signal handler.
static void write_number(long long value)
{
	char digits[24];
	size_t n = sizeof digits;
	do {
		digits[--n] = (char)('0' + value % 10);
		value /= 10;
	} while (value > 0 && n > 0);
	write_text(digits + n, sizeof digits - n);
}

// " (LABEL: N)", or " (LABEL: N; the last M DOUBT)" while M are in doubt.
static void write_interrupt_count(void)
{
	write_text(" (");
	write_text(interrupt_label);
	write_text(": ");
	write_number(*interrupt_count);
	if (doubt_label && doubt_count && *doubt_count > 0) {
		write_text("; the last ");
		write_number(*doubt_count);
		write_text(" ");
		write_text(doubt_label);
	}
	write_text(")");
}

// What the interrupted line says was interrupted.
static const char *interrupted_what = "conversion";

// Runs inside the signal handler: only write and _exit are safe here.
static void run_interrupted(void)
{
	progress_clear();
	static const char msg[] = " interrupted before it finished";
	write_text(interrupted_what, strlen(interrupted_what));
	write_text(msg, sizeof msg - 1);
	if (interrupt_label && interrupt_count)
		write_interrupt_count();
	if (const char *note = interrupt_note) {
		write_text("; ", 2);
		write_text(note, strlen(note));
	}
	write_text("\n", 1);
	_exit(1);
}

void converter_begin(const char *what, bool progress)
{
	interrupted_what = what;
	// Line buffering keeps every line printed before a signal: the hook's
	// _exit does not flush standard output.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	if (progress)
		progress_init();
	set_termfunc(run_interrupted);
}

void converter_exit(int status)
{
	progress_clear();
	exit(status == 0 ? 0 : 1);
}

static bool is_option(int argc, char **argv, const char *short_name, const char *long_name)
{
	return argc >= 2 && ((short_name && strcmp(argv[1], short_name) == 0) ||
	                     strcmp(argv[1], long_name) == 0);
}

static void print_usage(const struct converter_program &program)
{
	printf("Usage: %s [settings-file]   (default %s)\n", program.name, program.default_settings);
	if (program.extra_usage)
		fputs(program.extra_usage, stdout);
	printf("       %s --version\n", program.name);
}

static void print_help(const struct converter_program &program)
{
	print_usage(program);
	puts("Settings keys (one \"key: value\" a line):");
	config_print_keys(program.keys, program.nkeys);
}

bool converter_is_option(const char *arg)
{
	return arg[0] == '-' && arg[1] != '\0';
}

int converter_refuse_option(const char *arg, const struct converter_program &program)
{
	printf("unknown option %s\n", arg);
	print_usage(program);
	return 1;
}

int converter_main(int argc, char **argv, const struct converter_program &program)
{
	if (is_option(argc, argv, "-h", "--help")) {
		print_help(program);
		return 0;
	}
	if (is_option(argc, argv, nullptr, "--version")) {
		printf("%s %s (MariaDB client library %s)\n", program.name, CONVERTER_VERSION,
		       connection_client_version());
		return 0;
	}
	// Read as a settings file, a mistyped option would end in "file not found".
	if (argc >= 2 && converter_is_option(argv[1]))
		return converter_refuse_option(argv[1], program);
	converter_begin("conversion", true);
	srand(gettick());
	if (program.read_settings(argc > 1 ? argv[1] : program.default_settings) != 0)
		return 1;
	if (program.before_connect && program.before_connect() != 0)
		return 1;
	if (mmo_map_sql_init() != 0)
		return 1;
	if (program.connected_line)
		puts(program.connected_line);
	int status = program.convert();
	progress_clear();
	if (status != 0 && program.failure_ends_at_once)
		connection_close();
	else
		mmo_map_sql_close();
	return status == 0 ? 0 : 1;
}
