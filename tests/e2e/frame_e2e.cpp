// The process frame: an interrupt or termination signal runs the last
// registered hook once and ends the process with status 0.
#include "process.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace {

TEST(Frame, SignalsRunTheLastHookOnceAndExitWithZero)
{
	const struct {
		std::vector<std::string> hooks;
		int signal;
		std::string out;
	} cases[] = {
		{{}, SIGTERM, "ready\n"},
		{{}, SIGINT, "ready\n"},
		{{"first"}, SIGINT, "ready\nfirst hook\n"},
		{{"first", "second"}, SIGTERM, "ready\nsecond hook\n"},
		{{"first", "none"}, SIGTERM, "ready\n"},
	};
	for (const auto &c : cases) {
		std::vector<std::string> argv = {std::string(BUILD_DIR) + "/tests/frame_probe"};
		argv.insert(argv.end(), c.hooks.begin(), c.hooks.end());
		child_process p = spawn_process(argv, ".");
		ASSERT_TRUE(read_until(p, "ready\n", 10000));
		kill(p.pid, c.signal);
		process_result r = wait_process(p, 10000);
		EXPECT_EQ(r.exit_status, 0) << c.out;
		EXPECT_EQ(r.out, c.out);
	}
}

TEST(Frame, OtherSignalsKeepTheirDefaultAction)
{
	child_process p = spawn_process({std::string(BUILD_DIR) + "/tests/frame_probe", "first"}, ".");
	ASSERT_TRUE(read_until(p, "ready\n", 10000));
	kill(p.pid, SIGHUP);
	process_result r = wait_process(p, 10000);
	EXPECT_EQ(r.term_signal, SIGHUP);
	EXPECT_EQ(r.out, "ready\n");
}

} // namespace
