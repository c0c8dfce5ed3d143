// A progress line for a converter run, on standard error and only when that
// is a terminal: scripted runs (pipes, files) see nothing of it. The line is
// redrawn in place at most PROGRESS_REDRAW_MS apart and cleared before any
// line printed on standard output, and at the end.
#pragma once

#include <cstddef>

// Least time between two redraws, so a fast run costs no terminal writes.
#define PROGRESS_REDRAW_MS 250

// Turns the progress line on when standard error is a terminal; from then on
// standard output clears it before writing. Call once, before any progress.
void progress_init(void);

// true when progress_init turned the line on.
bool progress_enabled(void);

// wareloader: the file being read, bytes read of its size, items stored.
void progress_items(const char *path, long long bytes_read, long long file_size, long long items);

// Least time the clock must have run before a rate (and the time left) is
// shown: the first redraw may follow a whole batch done in microseconds.
#define PROGRESS_RATE_MIN_MS 500

// creddigest: accounts done of the total.
void progress_accounts(long long done, long long total);

// Bytes of text that fit a terminal row of `columns` (0: no limit) without
// wrapping, cut where a UTF-8 character begins. A byte counts as a column,
// so a line of multi-byte characters is cut shorter than it need be.
size_t progress_fit(const char *text, size_t columns);

// "N" followed by unit (" items/s", "/s"): done over seconds, or "?" with the
// unit while seconds is under PROGRESS_RATE_MIN_MS.
void progress_rate(char *buf, size_t size, long long done, double seconds, const char *unit);

// Clears the line, if one is shown. Safe inside a signal handler.
void progress_clear(void);
