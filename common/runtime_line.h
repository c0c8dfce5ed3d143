// The runtime's own lines: every diagnostic the runtime prints (a session's
// end, a buffer grown or a message lost, a refused call, a failed system
// call, memory run out) goes through one hook, so a server that logs
// elsewhere, or must keep standard output clean, decides where they go.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// What a line is about, so a hook can route or filter without parsing text.
enum runtime_line_kind {
	RUNTIME_LINE_SESSION_END,   // a session reached its end ("set eof :5", "A Client Has
	                            // Disconnected. (recieve 5)")
	RUNTIME_LINE_SESSION_LIMIT, // a session refused or ended for want of room: no slot in the
	                            // table, output past its limit
	RUNTIME_LINE_BUFFER,        // a write buffer grew or dropped a message ("socket: 5 wdata
	                            // expanded to 131072 bytes.", "socket: 5 wdata lost !!")
	RUNTIME_LINE_MISUSE,        // a call the runtime refused ("delete_timer error : no such timer 7")
	RUNTIME_LINE_NOTICE,        // the default parse handler, a stale descriptor cleared
	RUNTIME_LINE_SYSTEM_ERROR,  // a system call failed ("bind 0.0.0.0:7000: Address already in
	                            // use", "accept: Too many open files")
	RUNTIME_LINE_OUT_OF_MEMORY, // "out of memory : connect_client rdata"; the process ends after it
};

// Receives one line, without its line feed. Called on the main thread, never
// in a signal handler. Memory may be short (RUNTIME_LINE_OUT_OF_MEMORY), so
// a hook should not depend on allocating.
typedef void (*runtime_line_func)(enum runtime_line_kind kind, const char *text);

// Sends every later line to func instead of printing it. Null restores the
// default: SYSTEM_ERROR lines to standard error, the others to standard
// output, each followed by a line feed, through stdio as printf would.
void set_runtime_line_func(runtime_line_func func);

// Formats one line (printf's format, no line feed) and hands it to the hook.
void runtime_line(enum runtime_line_kind kind, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
