// Start-up both converters share. An interrupted conversion must not look
// like a finished one, so the converters end with status 1 on a signal
// instead of the frame's 0.
#include "converter.h"

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "connection.h"
#include "core.h"
#include "connection_password.h"
#include "progress.h"
#include "report.h"
#include "strlib.h"
#include "timer.h"

#ifndef CONVERTER_VERSION
#define CONVERTER_VERSION "unknown"
#endif
// Where the samples are installed, from the directory of the installed
// programs: the prefix is chosen at install time, after this was compiled.
#ifndef CONVERTER_SAMPLES_FROM_BIN
#define CONVERTER_SAMPLES_FROM_BIN "../share/zavine/conf"
#endif
// The samples of the source tree, for a program run from its build tree.
#ifndef CONVERTER_SOURCE_SAMPLES
#define CONVERTER_SOURCE_SAMPLES "conf"
#endif

static const char *interrupt_label;
static const volatile sig_atomic_t *interrupt_count;
static const char *doubt_label;
static const volatile sig_atomic_t *doubt_count;
static const char *doubt_prefix = "the last ";

void converter_count_on_interrupt(const char *label, const volatile sig_atomic_t *count,
                                  const char *in_doubt_label, const volatile sig_atomic_t *in_doubt,
                                  const char *in_doubt_prefix)
{
	interrupt_label = label;
	interrupt_count = count;
	doubt_label = in_doubt_label;
	doubt_count = in_doubt;
	doubt_prefix = in_doubt_prefix;
}

// The interrupted line, gathered and written by one write(): threads that
// print while the handler runs must not land inside it.
static char interrupt_line[1024];
static size_t interrupt_line_length;

static void write_text(const char *text, size_t length)
{
	size_t room = sizeof interrupt_line - interrupt_line_length;
	if (length > room)
		length = room;
	memcpy(interrupt_line + interrupt_line_length, text, length);
	interrupt_line_length += length;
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

// " (LABEL: N)", or " (LABEL: N; PREFIX M DOUBT)" while M are in doubt.
static void write_interrupt_count(void)
{
	write_text(" (");
	write_text(interrupt_label);
	write_text(": ");
	write_number(*interrupt_count);
	if (doubt_label && doubt_count && *doubt_count > 0) {
		write_text("; ");
		write_text(doubt_prefix);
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
	if (const char *note = converter_interrupt_note()) {
		write_text("; ", 2);
		write_text(note, strlen(note));
	}
	if (interrupt_line_length == sizeof interrupt_line)
		interrupt_line_length--;
	// Under --json the line is the document's error, and goes on standard
	// error with every other text line.
	report_write_interrupted(interrupt_line, interrupt_line_length);
	write_text("\n", 1);
	ssize_t ignored = write(report_json() ? STDERR_FILENO : STDOUT_FILENO, interrupt_line, interrupt_line_length);
	(void)ignored;
	_exit(1);
}

// Readies a run that prints as it goes: standard output line-buffered, the
// progress line when progress is set, and a termination hook that prints
// "WHAT interrupted before it finished" (with the count of
// converter_count_on_interrupt) and ends the process with status 1.
static void converter_begin(const char *what, bool progress)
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
	status = status == 0 || status == PLAN_STATUS_CHANGES ? status : 1;
	report_write(status);
	exit(status);
}

static void print_usage(const struct converter_program &program)
{
	printf("Usage: %s [settings-file]   (default %s)\n", program.name, program.default_settings);
	if (program.extra_usage)
		fputs(program.extra_usage, stdout);
	printf("       %s --quiet [option] [settings-file]   (no set lines, no progress line)\n", program.name);
	printf("       %s --json [option] [settings-file]   (one JSON document on standard output; the lines on standard error)\n",
	       program.name);
	printf("       %s --version\n", program.name);
}

static void print_help(const struct converter_program &program)
{
	print_usage(program);
	puts("Settings keys (one \"key: value\" a line):");
	config_print_keys(program.keys, program.nkeys);
}

// Sets the flag an option names; false for an option the program has not.
static bool take_option(const char *arg, const struct converter_program &program, struct converter_args *args)
{
	if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0)
		args->help = true;
	else if (strcmp(arg, "--version") == 0)
		args->version = true;
	else if (program.check && strcmp(arg, "--check") == 0)
		args->check = true;
	else if (program.plan && strcmp(arg, "--plan") == 0)
		args->plan = true;
	else if (program.plan && strcmp(arg, "--detailed-exitcode") == 0)
		args->detailed_exitcode = true;
	else if (strcmp(arg, "--quiet") == 0)
		args->quiet = true;
	else if (strcmp(arg, "--json") == 0)
		args->json = true;
	else
		return false;
	return true;
}

// Reads argv into *args. Returns 0, or 1 after "unknown option ARG", "more
// than one settings file: A and B" or a line refusing --check with --plan
// or --detailed-exitcode without --plan,
// and the usage, before anything is read or connected.
static int converter_parse_args(int argc, char **argv, const struct converter_program &program,
                                struct converter_args *args)
{
	bool options_end = false;
	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		if (!options_end && strcmp(arg, "--") == 0) {
			options_end = true;
			continue;
		}
		// An option after the file would otherwise be ignored, and a
		// --check or --dry-run meant to write nothing would run the conversion.
		if (!options_end && arg[0] == '-' && arg[1] != '\0') {
			if (take_option(arg, program, args))
				continue;
			printf("unknown option %s\n", str_shown(arg).c_str());
		} else if (!args->settings) {
			args->settings = arg;
			continue;
		} else {
			printf("more than one settings file: %s and %s\n", str_shown(args->settings).c_str(),
			       str_shown(arg).c_str());
		}
		print_usage(program);
		return 1;
	}
	// Either one alone would run and end well, the other never run.
	if (args->check && args->plan) {
		puts("--check and --plan go one at a time: run --check, then --plan");
		print_usage(program);
		return 1;
	}
	// Alone it would run the conversion, whose status means something else.
	if (args->detailed_exitcode && !args->plan) {
		puts("--detailed-exitcode tells a plan's outcome: use it with --plan");
		print_usage(program);
		return 1;
	}
	return 0;
}

static bool is_directory(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The samples beside the running program: PREFIX/share/zavine/conf for one
// installed in PREFIX/bin, else the source tree's for one run from its build
// tree; *installed says which. "" when neither is there.
static std::string samples_dir(bool *installed)
{
	char exe[PATH_MAX], dir[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
	*installed = true;
	if (n > 0) {
		exe[n] = '\0';
		std::string from_bin = std::string(exe, strrchr(exe, '/') - exe) + "/" + CONVERTER_SAMPLES_FROM_BIN;
		if (is_directory(from_bin) && realpath(from_bin.c_str(), dir))
			return dir;
	}
	*installed = false;
	return is_directory(CONVERTER_SOURCE_SAMPLES) ? CONVERTER_SOURCE_SAMPLES : "";
}

// The default settings path is relative: run from elsewhere, a newcomer
// would not know where it was looked for, nor where the samples went.
static void tell_default_missing(const char *path)
{
	struct stat st;
	if (lstat(path, &st) == 0 || errno != ENOENT)
		return;
	char cwd[PATH_MAX];
	bool installed;
	std::string samples = samples_dir(&installed);
	std::string where;
	if (!samples.empty())
		where = std::string(installed ? "the installed samples are in " : "the samples are in ") + str_shown(samples) +
		        ": copy one to " + path + ", or ";
	printf("the default settings file is read from the working directory (%s); %sname a settings file on the "
	       "command line\n",
	       getcwd(cwd, sizeof cwd) ? str_shown(cwd).c_str() : "unknown", where.c_str());
}

// A plan's session is read-only on the server's side, so no statement of it
// can write, whatever the code above it does.
static int run_plan(const struct converter_program &program, bool detailed_exitcode)
{
	if (connection_query("SET SESSION TRANSACTION READ ONLY") != 0) {
		printf("can't plan: the session cannot be made read-only: %s\n", connection_error());
		connection_close();
		return 1;
	}
	bool changes = false;
	int status = program.plan(&changes);
	mmo_map_sql_close();
	if (status != 0)
		return 1;
	return detailed_exitcode && changes ? PLAN_STATUS_CHANGES : 0;
}

// Whether an option argument is --json: a script that asks for the document
// must get one even when the other arguments are refused.
static bool json_asked(int argc, char **argv)
{
	for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++) {
		if (strcmp(argv[i], "--json") == 0)
			return true;
	}
	return false;
}

// What the document says of the settings once they are read.
static void report_settings_read(const struct converter_program &program)
{
	report_settings(program.keys, program.nkeys);
	report_text("password_source", connection_password_origin());
}

// The line that says why the run stops is the document's error.
static int stop_here(void)
{
	report_error_here();
	return 1;
}

int converter_main(int argc, char **argv, const struct converter_program &program)
{
	converter_args args;
	if (json_asked(argc, argv))
		report_begin_json(program.name);
	// The usage follows the line that says what was refused.
	if (converter_parse_args(argc, argv, program, &args) != 0) {
		report_error_here(true);
		return 1;
	}
	report_text("run", args.help      ? "help"
	                   : args.version ? "version"
	                   : args.check   ? "check"
	                   : args.plan    ? "plan"
	                                  : "conversion");
	if (args.help) {
		print_help(program);
		return 0;
	}
	if (args.version) {
		printf("%s %s (MariaDB client library %s)\n", program.name, CONVERTER_VERSION,
		       connection_client_version());
		return 0;
	}
	const char *settings = args.settings ? args.settings : program.default_settings;
	config_quiet = args.quiet;
	if (args.check) {
		converter_begin("check", false);
		report_text("settings_file", settings);
		int status = program.check(settings);
		report_settings(program.keys, program.nkeys);
		report_no_error();
		if (status != 0 && !args.settings)
			tell_default_missing(settings);
		return status;
	}
	converter_begin(args.plan ? "plan" : "conversion", !args.plan && !args.quiet && !args.json);
	srand(gettick());
	report_text("settings_file", settings);
	if (program.read_settings(settings) != 0) {
		report_error_here();
		if (!args.settings)
			tell_default_missing(settings);
		return 1;
	}
	report_settings_read(program);
	if (program.before_connect && program.before_connect() != 0)
		return stop_here();
	if (mmo_map_sql_init() != 0)
		return stop_here();
	if (args.plan)
		return run_plan(program, args.detailed_exitcode);
	if (program.connected_line)
		puts(program.connected_line);
	int status = program.convert();
	progress_clear();
	if (status != 0 && program.failure_skips_closing_line)
		connection_close();
	else
		mmo_map_sql_close();
	return status == 0 ? 0 : 1;
}
