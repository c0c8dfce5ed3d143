// The runtime's own lines, formatted once and handed to the one hook.
#include "runtime_line.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

static runtime_line_func line_func = nullptr;

void set_runtime_line_func(runtime_line_func func)
{
	line_func = func;
}

static void print_line(enum runtime_line_kind kind, const char *text)
{
	fprintf(kind == RUNTIME_LINE_SYSTEM_ERROR ? stderr : stdout, "%s\n", text);
}

// Lines fit the stack buffer; a longer one (a timer's long function name)
// is formatted into the heap, and cut to the buffer only when that fails,
// as it may when the line says memory ran out.
static const int LINE_BUFFER = 512;

void runtime_line(enum runtime_line_kind kind, const char *format, ...)
{
	char buffer[LINE_BUFFER];
	va_list args;
	va_start(args, format);
	int len = vsnprintf(buffer, sizeof buffer, format, args);
	va_end(args);
	char *text = buffer;
	if (len >= LINE_BUFFER) {
		char *long_text = (char *)malloc((size_t)len + 1);
		if (long_text) {
			va_start(args, format);
			vsnprintf(long_text, (size_t)len + 1, format, args);
			va_end(args);
			text = long_text;
		}
	}
	if (line_func)
		line_func(kind, text);
	else
		print_line(kind, text);
	if (text != buffer)
		free(text);
}
