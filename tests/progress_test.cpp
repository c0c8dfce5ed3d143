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

} // namespace
