// Out of memory: the one way the runtime, and the programs on it, tell that
// an allocation failed, in the form every part of the suite has always used.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Prints "out of memory : FUNCTION" as a line on standard output, or "out of
// memory : FUNCTION BLOCK" when block is not null (a function that allocates
// several blocks names the one that failed: "connect_client rdata").
void runtime_report_out_of_memory(const char *function, const char *block);

// runtime_report_out_of_memory, then ends the process with status 1: for
// allocations the caller cannot do without.
__attribute__((noreturn)) void runtime_out_of_memory(const char *function, const char *block);

#ifdef __cplusplus
}
#endif
