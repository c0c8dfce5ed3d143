// What both converter programs do the same way at start-up around the frame:
// the help text and the reaction to an interrupt.
#pragma once

// Installs the converters' SIGINT/SIGTERM hook: one line saying the
// conversion was interrupted, then exit status 1. Also makes standard output
// line buffered, so that every line printed before the signal is kept.
void converter_handle_interrupts(void);

// Prints the usage line and returns true when the first argument is -h or --help.
bool converter_wants_help(int argc, char **argv, const char *program, const char *default_settings);
