// Out of memory: one report line and, for the fatal case, one exit.
#include "oom.h"

#include <cstdio>
#include <cstdlib>

void runtime_report_out_of_memory(const char *function, const char *block)
{
	if (block)
		printf("out of memory : %s %s\n", function, block);
	else
		printf("out of memory : %s\n", function);
}

void runtime_out_of_memory(const char *function, const char *block)
{
	runtime_report_out_of_memory(function, block);
	exit(1);
}
