// The out-of-memory line: its exact text, on standard output, and status 1.
#include <gtest/gtest.h>

#include <unistd.h>

#include "oom.h"
#include "runtime_line.h"

#include <string>
#include <vector>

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

std::vector<std::string> oom_lines;
void keep_oom_line(runtime_line_kind kind, const char *text)
{
	oom_lines.push_back(std::to_string(kind == RUNTIME_LINE_OUT_OF_MEMORY) + " " + text);
}

TEST(OutOfMemory, TheLineGoesThroughTheRuntimesHook)
{
	set_runtime_line_func(keep_oom_line);
	testing::internal::CaptureStdout();
	runtime_report_out_of_memory("add_timer", "timer_data");
	fflush(stdout);
	std::string printed = testing::internal::GetCapturedStdout();
	set_runtime_line_func(nullptr);
	EXPECT_EQ(printed, "");
	EXPECT_EQ(oom_lines, std::vector<std::string>{"1 out of memory : add_timer timer_data"});
}

// A line longer than any the runtime formats on the stack still arrives whole.
TEST(OutOfMemory, ALongLineArrivesWhole)
{
	std::string name(3000, 'n');
	oom_lines.clear();
	set_runtime_line_func(keep_oom_line);
	runtime_report_out_of_memory(name.c_str(), "rdata");
	set_runtime_line_func(nullptr);
	EXPECT_EQ(oom_lines, std::vector<std::string>{"1 out of memory : " + name + " rdata"});
}

} // namespace
