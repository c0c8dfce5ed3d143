// The progress line. Standard output is wrapped (fopencookie) rather than
// asking every message to clear the line first: any line printed, by any
// module, then erases the progress line before it appears, so the two never
// share a terminal row.
#include "progress.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

#include "report.h"

namespace {

bool enabled;
// Set while a progress line is on the terminal; read by the signal hook.
volatile sig_atomic_t shown;
double started_at = -1, drawn_at = -1;
// What was already done when the clock started: a rate counts only what
// came after it.
long long started_done;
// The file whose reading the clock times; a new file restarts it.
const char *timed_path;

const char CLEAR_LINE[] = "\r\033[K";

double now_seconds(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

ssize_t write_stdout(void *, const char *buf, size_t size)
{
	progress_clear();
	size_t done = 0;
	while (done < size) {
		ssize_t n = write(STDOUT_FILENO, buf + done, size - done);
		// The cookie's manual forbids a negative result: 0 is its error.
		if (n <= 0)
			return (ssize_t)done;
		done += (size_t)n;
	}
	return (ssize_t)done;
}

// True when the line is due for a redraw; the first call starts the clock
// with done as its baseline.
bool redraw_due(long long done)
{
	double t = now_seconds();
	if (started_at < 0) {
		started_at = t;
		started_done = done;
	}
	if (drawn_at >= 0 && (t - drawn_at) * 1000 < PROGRESS_REDRAW_MS)
		return false;
	drawn_at = t;
	return true;
}

// The terminal's width in columns, or 0 when it does not say.
size_t terminal_columns(void)
{
	struct winsize ws;
	if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0)
		return 0;
	return ws.ws_col;
}

// A line wider than the terminal would wrap, and the clear, which erases
// only the row the cursor is on, would leave the rows above it behind.
void draw(const char *text)
{
	fprintf(stderr, "%s%.*s", CLEAR_LINE, (int)progress_fit(text, terminal_columns()), text);
	fflush(stderr);
	shown = 1;
}

// Whether the clock has run long enough for a rate. It starts at the first
// redraw, which may come after a whole batch: a rate over a few
// microseconds is noise, not a speed.
bool rate_known(double seconds)
{
	return seconds * 1000 >= PROGRESS_RATE_MIN_MS;
}

// "12:34" or "1:02:03": the time left for the rest of total at the rate
// done has come so far; "?" before there is a rate.
void format_left(char *buf, size_t size, double seconds, long long done, long long total)
{
	double rate = rate_known(seconds) ? done / seconds : 0;
	if (rate <= 0) {
		snprintf(buf, size, "?");
		return;
	}
	long long s = (long long)((total - done) / rate + 0.5);
	if (s >= 3600)
		snprintf(buf, size, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
	else
		snprintf(buf, size, "%lld:%02lld", s / 60, s % 60);
}

double elapsed(void)
{
	return now_seconds() - started_at;
}

} // namespace

void progress_rate(char *buf, size_t size, long long done, double seconds, const char *unit)
{
	if (!rate_known(seconds) || done < 0) {
		snprintf(buf, size, "?%s", unit);
		return;
	}
	snprintf(buf, size, "%.0f%s", done / seconds, unit);
}

size_t progress_fit(const char *text, size_t columns)
{
	size_t n = strlen(text);
	// The last column is left free: a line that fills the row puts some
	// terminals' cursor on the next one.
	if (columns == 0 || n < columns)
		return n;
	n = columns - 1;
	// Never half a UTF-8 character: its continuation bytes go with it.
	while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80)
		n--;
	return n;
}

bool progress_enabled(void)
{
	return enabled;
}

void progress_init(void)
{
	if (!isatty(STDERR_FILENO) || !report_wrap_stdout(write_stdout))
		return;
	enabled = true;
}

void progress_items(const char *path, long long bytes_read, long long file_size, long long items)
{
	if (!enabled)
		return;
	if (path != timed_path) {
		timed_path = path;
		started_at = -1;
		drawn_at = -1;
	}
	if (!redraw_due(items))
		return;
	double t = elapsed();
	char left[32], rate[32];
	format_left(left, sizeof left, t, bytes_read, file_size);
	progress_rate(rate, sizeof rate, items - started_done, t, " items/s");
	char text[512];
	snprintf(text, sizeof text, "%s: %.1f of %.1f MB read, %lld items stored, %s, %s left", path,
	         bytes_read / 1e6, file_size / 1e6, items, rate, left);
	draw(text);
}

void progress_accounts(long long done, long long total)
{
	if (!enabled || !redraw_due(done))
		return;
	double t = elapsed();
	char left[32], rate[32];
	format_left(left, sizeof left, t, done - started_done, total - started_done);
	progress_rate(rate, sizeof rate, done - started_done, t, "/s");
	char text[256];
	snprintf(text, sizeof text, "accounts %lld of %lld, %s, %s left", done, total, rate, left);
	draw(text);
}

void progress_clear(void)
{
	if (!shown)
		return;
	shown = 0;
	ssize_t ignored = write(STDERR_FILENO, CLEAR_LINE, sizeof CLEAR_LINE - 1);
	(void)ignored;
}
