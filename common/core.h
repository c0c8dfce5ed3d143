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
// taken. In the main loop the signal is taken while select waits or at the
// end of the pass in which it came, never inside a timer or handler.
void set_termfunc(void (*termfunc)(void));

// Opts in to a shutdown that says goodbye: on SIGINT or SIGTERM the main
// loop calls func (not in signal context, so it may write to sessions and
// call session_close_after_send), stops accepting connections for good
// (stop_listeners: its listening sockets are closed), and goes on
// serving until every session has drained: none holds unsent output and
// none is still being closed by the runtime. The process then ends with
// status 0, as it does at deadline_ms after the signal whatever is left. A
// second SIGINT or SIGTERM ends it at once, as a server without this hook
// ends. The termination hook of set_termfunc, when set, runs once just
// before the end, from the loop when the end is the loop's. Sessions that
// are not closed by func are closed at the end as they stand. Null func
// restores the shutdown of set_termfunc alone. Returns 0, or -1 with an
// error line when deadline_ms is negative.
int set_shutdownfunc(void (*func)(void), int deadline_ms);

// Makes sig one the main loop takes: when it comes, func(sig) is called from
// the loop at the end of the pass, not in signal context, so it may do
// anything a handler may (reload settings on SIGHUP, say). Several arrivals
// before the call make one call. Before the loop starts (in do_init) the
// signal is noted and taken at the end of the first pass. Null gives the
// signal back its default action. Returns 0, or -1 with an error line for
// SIGINT and SIGTERM (the shutdown's), signals that cannot be caught, and
// faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL), which would only come again.
int set_signalfunc(int sig, void (*func)(int sig));

#ifdef __cplusplus
}
#endif
