// The out-of-memory line: its exact text, on standard output, and status 1.
#include <gtest/gtest.h>

#include <unistd.h>

#include "oom.h"

namespace {

TEST(OutOfMemory, NamesTheFunctionAndTheBlockAndEndsWithStatusOne)
{
	// Standard output goes to the death test's standard error, where it is matched.
	EXPECT_EXIT((dup2(2, 1), runtime_out_of_memory("connect_client", "rdata")),
	            testing::ExitedWithCode(1), "^out of memory : connect_client rdata\n$");
	EXPECT_EXIT((dup2(2, 1), runtime_out_of_memory("malloc_dbn", nullptr)), testing::ExitedWithCode(1),
	            "^out of memory : malloc_dbn\n$");
}

TEST(OutOfMemory, AReportAloneGoesOn)
{
	testing::internal::CaptureStdout();
	runtime_report_out_of_memory("db_insert", nullptr);
	runtime_report_out_of_memory("add_timer", "timer_data");
	fflush(stdout);
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
	          "out of memory : db_insert\nout of memory : add_timer timer_data\n");
}

} // namespace
