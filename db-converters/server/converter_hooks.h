// What the modules below the programs tell the converter frame: the line of
// a plan that could not read something, and the note the interrupted line
// ends with. Kept apart from converter.h so that the modes call no code of
// the programs' layer.
#pragma once

// A plan's line for what it could not read ("can't plan: WHAT: WHY", why
// the connection's error when null). Returns 1, the plan's status.
int converter_plan_failed(const char *what, const char *why = nullptr);

// Makes the interrupted line end with "; NOTE" from now on (null: nothing),
// for what an interrupt at this step leaves behind. note must live until the
// process ends or a later call replaces it.
void converter_note_on_interrupt(const char *note);

// The note of the last converter_note_on_interrupt, or null. Safe in a
// signal handler.
const char *converter_interrupt_note(void);
