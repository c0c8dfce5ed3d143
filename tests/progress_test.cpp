// How much of the progress line fits a terminal row.
#include "progress.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgressFit, CutsToOneLessThanTheRowAndNeverInsideACharacter)
{
	const struct {
		const char *text;
		size_t columns;
		size_t kept;
	} cases[] = {
		{"abcdef", 0, 6},       // width unknown: whole
		{"abcdef", 7, 6},       // fits with a column to spare
		{"abcdef", 6, 5},       // would fill the row
		{"abcdef", 3, 2},
		{"abcdef", 1, 0},
		{"ab\xc3\xa9z", 4, 2},  // the cut would fall inside "é"
		{"ab\xc3\xa9z", 5, 4},  // after it
		{"\xe2\x82\xac\xe2\x82\xac", 3, 0},
		{"", 80, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(progress_fit(c.text, c.columns), c.kept) << c.text << " in " << c.columns;
}

TEST(ProgressRate, UnknownUntilTheClockHasRunLongEnough)
{
	const struct {
		long long done;
		double seconds;
		const char *unit;
		const char *shown;
	} cases[] = {
		// A first redraw right after a batch of 1000: no absurd figure.
		{1000, 0.00000018, "/s", "?/s"},
		{1000, 0.0, " items/s", "? items/s"},
		{1000, PROGRESS_RATE_MIN_MS / 1000.0 - 0.001, "/s", "?/s"},
		{1000, PROGRESS_RATE_MIN_MS / 1000.0, "/s", "2000/s"},
		{30000, 2.0, " items/s", "15000 items/s"},
		{0, 5.0, "/s", "0/s"},
	};
	for (const auto &c : cases) {
		char buf[64];
		progress_rate(buf, sizeof buf, c.done, c.seconds, c.unit);
		EXPECT_STREQ(buf, c.shown) << c.done << " in " << c.seconds << " s";
	}
}

} // namespace
