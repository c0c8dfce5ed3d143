// Out of memory: one report line and, for the fatal case, one exit.
#include "oom.h"
#include "runtime_line.h"

#include <cstdlib>

void runtime_report_out_of_memory(const char *function, const char *block)
{
	if (block)
		runtime_line(RUNTIME_LINE_OUT_OF_MEMORY, "out of memory : %s %s", function, block);
	else
		runtime_line(RUNTIME_LINE_OUT_OF_MEMORY, "out of memory : %s", function);
}

void runtime_out_of_memory(const char *function, const char *block)
{
	runtime_report_out_of_memory(function, block);
	exit(1);
}
