// The start-up hook both converter programs run: help, version, interrupt
// handling, settings, connection, the program's conversion, and the one exit
// of the process with the status the conversion earned.
#pragma once

#include <csignal>
#include <cstddef>

#include "converter_hooks.h" // converter_plan_failed, converter_note_on_interrupt
#include "settings.h"

struct converter_program {
	const char *name;                        // program name for the usage line
	const char *default_settings;            // settings file read when no argument names one
	const config_key *keys;                  // the program's settings keys, for --help
	size_t nkeys;
	int (*read_settings)(const char *path);  // 0 when read, 1 (after its message) when not
	const char *connected_line;              // printed once connected, or null
	int (*convert)(void);                    // the conversion: 0 when it did all it could, else 1
	const char *extra_usage = nullptr;       // further usage lines for --help (program-only options), or null
	int (*before_connect)(void) = nullptr;   // once the settings are read: 0 to go on, 1 (after its message) to stop
	bool failure_skips_closing_line = false; // a failed conversion closes without "close DB connect...."
	// --check SETTINGS: reads without connecting and returns the status, or
	// null when the program has no --check.
	int (*check)(const char *settings_path) = nullptr;
	// --plan: once connected, on a session the server keeps read-only,
	// prints what a run would do and returns the status (0 when the run
	// would do all of it), with *changes true when that run would change
	// the table; or null when the program has no --plan.
	int (*plan)(bool *changes) = nullptr;
};

// What the command line asks for. Any argument that starts with a dash is an
// option wherever it stands ("-" alone is a file name, "--" ends the options).
struct converter_args {
	bool help = false;
	bool version = false;
	bool check = false;
	bool plan = false;
	// With --plan: status 2 when the run would change something and do all
	// its work, 0 only when it would change nothing (terraform's convention).
	bool detailed_exitcode = false;
	bool quiet = false; // no "set" lines, no progress line; faults, doubts and counts stay
	bool json = false;  // one JSON document on standard output; the text lines go to standard error
	const char *settings = nullptr; // the settings file named, or null for the default
};

// The status of --plan --detailed-exitcode when the run would change
// something and do all its work (0: it would change nothing; 1: it would
// fail, or the plan cannot tell).
#define PLAN_STATUS_CHANGES 2

// Does the whole job of a converter's do_init: help, version, settings,
// connection, the conversion. Returns the status the run earned: 0 after a
// conversion that returned 0 and for -h/--help and --version, 1 when the
// settings, the connection or the conversion failed.
int converter_main(int argc, char **argv, const struct converter_program &program);

// The one way a converter ends: the progress line cleared, status 0 when
// status is 0, PLAN_STATUS_CHANGES kept, else 1.
[[noreturn]] void converter_exit(int status);

// Makes the interrupted line end with " (LABEL: N)", N being *count when the
// signal comes, so an operator knows how far the run got; with in_doubt, and
// M = *in_doubt above 0, " (LABEL: N; IN_DOUBT_PREFIX M IN_DOUBT_LABEL)"
// for what was sent and not yet answered. Labels and counts must live until
// the process ends.
void converter_count_on_interrupt(const char *label, const volatile sig_atomic_t *count,
                                  const char *in_doubt_label = nullptr,
                                  const volatile sig_atomic_t *in_doubt = nullptr,
                                  const char *in_doubt_prefix = "the last ");
