// The start-up hook both converter programs run: help, interrupt handling,
// settings, connection, the program's conversion, and the end of the process.
#pragma once

struct converter_program {
	const char *name;                        // program name for the usage line
	const char *default_settings;            // settings file read when no argument names one
	int (*read_settings)(const char *path);  // 0 when read, 1 (after its message) when not
	const char *connected_line;              // printed once connected, or null
	int (*convert)(void);                    // the conversion; its result is not examined
};

// Does the whole job of a converter's do_init and ends the process: status 0
// after the conversion or for -h/--help, 1 on a fatal error or an interrupt.
[[noreturn]] void converter_run(int argc, char **argv, const struct converter_program &program);
