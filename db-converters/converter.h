// The start-up hook both converter programs run: help, version, interrupt
// handling, settings, connection, the program's conversion, and the end of
// the process with the status the conversion earned.
#pragma once

#include <csignal>
#include <cstddef>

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
};

// Does the whole job of a converter's do_init and ends the process: status 0
// after a conversion that returned 0 and for -h/--help and --version, 1 when
// the settings, the connection or the conversion failed, or on an interrupt.
[[noreturn]] void converter_run(int argc, char **argv, const struct converter_program &program);

// Makes the interrupted line end with " (LABEL: N)", N being *count when the
// signal comes, so an operator knows how far the run got. label and count
// must live until the process ends; call before converter_run.
void converter_count_on_interrupt(const char *label, const volatile sig_atomic_t *count);
