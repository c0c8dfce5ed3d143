// The note is read by the interrupt hook inside a signal handler, so it is
// one volatile pointer, set and read whole.
#include "converter_hooks.h"

#include <cstdio>

#include "connection.h"

static const char *volatile interrupt_note;

int converter_plan_failed(const char *what, const char *why)
{
	printf("can't plan: %s: %s\n", what, why != nullptr ? why : connection_error());
	return 1;
}

void converter_note_on_interrupt(const char *note)
{
	interrupt_note = note;
}

const char *converter_interrupt_note(void)
{
	return interrupt_note;
}
