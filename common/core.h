// Process frame: every program of the suite starts in the frame's main(), which
// prepares the session table, installs signal handling, calls the program's
// do_init and then runs the server main loop for the rest of the process.
#pragma once

// Every runtime header declares C linkage, so a server may be written in C
// or C++ and link the same libraries.
#ifdef __cplusplus
extern "C" {
#endif

// The program's start-up hook, defined exactly once by each program. It gets
// main's arguments unchanged; its result is ignored. A server returns from it
// to enter the main loop; a one-shot tool ends the process inside it.
int do_init(int argc, char **argv);

// Registers the hook that the shutdown handler runs on SIGINT or SIGTERM
// before it closes the session descriptors and exits with status 0. Replaces
// any earlier hook; null removes it. The hook runs inside the signal handler,
// with the interrupted work unfinished: it may call only async-signal-safe
// functions, and may end the process itself (with _exit) to choose the status.
// It runs once: SIGINT and SIGTERM stay blocked from the handler's start to
// the process's end (atexit handlers included), so a second signal is never
// taken.
void set_termfunc(void (*termfunc)(void));

#ifdef __cplusplus
}
#endif
