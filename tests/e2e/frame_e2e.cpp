// The process frame: an interrupt or termination signal runs the last
// registered hook once and ends the process with status 0.
#include "process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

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
		ASSERT_TRUE(read_until(p, "ready\n", WAIT_DEADLINE_MS));
		kill(p.pid, c.signal);
		process_result r = wait_process(p, WAIT_DEADLINE_MS);
		EXPECT_EQ(r.exit_status, 0) << c.out;
		EXPECT_EQ(r.out, c.out);
	}
}

// A second shutdown signal that arrives while the hook, or an atexit handler
// after it, is still running must not start the hook again.
TEST(Frame, OverlappingSignalsRunTheHookOnce)
{
	const struct {
		std::vector<std::string> args;
		std::string started; // printed once the step the second signal meets is under way
		std::string out;
	} cases[] = {
		{{"slow"}, "slow hook start\n", "ready\nslow hook start\nslow hook end\n"},
		{{"first", "slow-atexit"}, "atexit start\n", "ready\nfirst hook\natexit start\natexit end\n"},
	};
	for (const auto &c : cases) {
		std::vector<std::string> argv = {std::string(BUILD_DIR) + "/tests/frame_probe"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		child_process p = spawn_process(argv, ".");
		ASSERT_TRUE(read_until(p, "ready\n", WAIT_DEADLINE_MS));
		kill(p.pid, SIGTERM);
		ASSERT_TRUE(read_until(p, c.started, WAIT_DEADLINE_MS)) << c.out;
		kill(p.pid, SIGINT);
		process_result r = wait_process(p, WAIT_DEADLINE_MS);
		EXPECT_EQ(r.exit_status, 0) << c.out;
		EXPECT_EQ(r.out, c.out);
	}
}

// A shutdown signal that comes while a timer or handler runs waits until the
// pass is over: cut into a handler inside malloc or printf, the handler's
// exit could wait on their lock for ever.
TEST(Frame, ASignalDuringAPassIsHandledOnceThePassEnds)
{
	child_process p = spawn_process({std::string(BUILD_DIR) + "/tests/frame_probe", "first", "busy-timer"}, ".");
	ASSERT_TRUE(read_until(p, "timer start\n", WAIT_DEADLINE_MS));
	kill(p.pid, SIGTERM);
	process_result r = wait_process(p, WAIT_DEADLINE_MS);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, "ready\ntimer start\ntimer end\nfirst hook\n");
}

TEST(Frame, OtherSignalsKeepTheirDefaultAction)
{
	child_process p = spawn_process({std::string(BUILD_DIR) + "/tests/frame_probe", "first"}, ".");
	ASSERT_TRUE(read_until(p, "ready\n", WAIT_DEADLINE_MS));
	kill(p.pid, SIGHUP);
	process_result r = wait_process(p, WAIT_DEADLINE_MS);
	EXPECT_EQ(r.term_signal, SIGHUP);
	EXPECT_EQ(r.out, "ready\n");
}

// A signal the loop takes calls its function from the loop, every time it
// comes, and leaves the shutdown as it was; taken back, it has its default
// action again.
TEST(Frame, ALoopSignalCallsItsFunctionFromTheLoop)
{
	child_process p = spawn_process({std::string(BUILD_DIR) + "/tests/frame_probe", "first", "hup"}, ".");
	ASSERT_TRUE(read_until(p, "ready\n", WAIT_DEADLINE_MS));
	kill(p.pid, SIGHUP);
	ASSERT_TRUE(read_until(p, "hup\n", WAIT_DEADLINE_MS));
	kill(p.pid, SIGHUP);
	ASSERT_TRUE(read_until(p, "hup\nhup\n", WAIT_DEADLINE_MS));
	kill(p.pid, SIGTERM);
	process_result r = wait_process(p, WAIT_DEADLINE_MS);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, "ready\nhup\nhup\nfirst hook\n");

	child_process off = spawn_process({std::string(BUILD_DIR) + "/tests/frame_probe", "hup-off"}, ".");
	ASSERT_TRUE(read_until(off, "ready\n", WAIT_DEADLINE_MS));
	kill(off.pid, SIGHUP);
	EXPECT_EQ(wait_process(off, WAIT_DEADLINE_MS).term_signal, SIGHUP);
}

// Of two signals the loop takes, the one sent calls its function alone; one
// registered from inside the loop is blocked in its passes as one registered
// before it, and taken.
TEST(Frame, EachLoopSignalCallsItsOwnFunctionWhereverItWasRegistered)
{
	const struct {
		std::vector<std::string> args;
		std::string started; // the line after which the signals are sent
		std::vector<std::pair<int, std::string>> sent; // each signal, and the line it prints
		std::string out;
	} cases[] = {
		{{"first", "hup", "usr1"}, "ready\n", {{SIGHUP, "hup\n"}, {SIGUSR1, "usr1\n"}}, "ready\nhup\nusr1\nfirst hook\n"},
		{{"first", "usr1-later"}, "usr1 blocked in the pass\n", {{SIGUSR1, "usr1\n"}},
		 "ready\nusr1 blocked in the pass\nusr1\nfirst hook\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args.back());
		std::vector<std::string> argv = {std::string(BUILD_DIR) + "/tests/frame_probe"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		child_process p = spawn_process(argv, ".");
		ASSERT_TRUE(read_until(p, c.started, 10000)) << p.out;
		for (const auto &[sig, line] : c.sent) {
			kill(p.pid, sig);
			ASSERT_TRUE(read_until(p, line, 10000)) << p.out;
		}
		kill(p.pid, SIGTERM);
		process_result r = wait_process(p, 10000);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.out, c.out);
	}
}

TEST(Frame, TheShutdownPairAndFaultsAreNotTakenInTheLoop)
{
	process_result r;
	child_process p = spawn_process({std::string(BUILD_DIR) + "/tests/frame_probe", "first", "refuse"}, ".");
	ASSERT_TRUE(read_until(p, "ready\n", WAIT_DEADLINE_MS));
	kill(p.pid, SIGINT);
	r = wait_process(p, WAIT_DEADLINE_MS);
	EXPECT_EQ(r.exit_status, 0);
	std::string expected;
	for (int sig : {SIGINT, SIGTERM, SIGKILL, SIGSEGV, 0, NSIG})
		expected += "set_signalfunc error : signal " + std::to_string(sig) +
		            " cannot be taken in the loop\nsignal " + std::to_string(sig) + ": -1\n";
	EXPECT_EQ(r.out, expected + "ready\nfirst hook\n");
}

// What arrives on fd until it holds want (empty: to the end of the stream),
// the stream ends or the deadline passes.
std::string read_until_text(int fd, const std::string &want)
{
	std::string got;
	char buf[4096];
	pollfd p = {fd, POLLIN, 0};
	while ((want.empty() || got.find(want) == std::string::npos) && poll(&p, 1, WAIT_DEADLINE_MS) == 1) {
		ssize_t n = recv(fd, buf, sizeof buf, 0);
		if (n <= 0)
			break;
		got.append(buf, (size_t)n);
	}
	return got;
}

// A listening socket on a free loopback port, for a probe to connect to.
int loopback_listener(std::string *port)
{
	int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	EXPECT_EQ(bind(listener, (sockaddr *)&addr, sizeof addr), 0);
	EXPECT_EQ(listen(listener, 1), 0);
	socklen_t len = sizeof addr;
	getsockname(listener, (sockaddr *)&addr, &len);
	*port = std::to_string(ntohs(addr.sin_port));
	return listener;
}

TEST(Frame, ClosedStandardStreamsNeverBecomeAConnection)
{
	std::string port;
	int listener = loopback_listener(&port);
	for (const char *closing : {" >&-", " 2>&-", " >&- 2>&-", " <&- >&- 2>&-"}) {
		SCOPED_TRACE(closing);
		std::string script = std::string("exec \"$0\" \"$@\"") + closing;
		child_process p = spawn_process({"/bin/bash", "-c", script,
		                                 std::string(BUILD_DIR) + "/tests/frame_probe",
		                                 "connect", port},
		                                ".");
		pollfd ready = {listener, POLLIN, 0};
		ASSERT_EQ(poll(&ready, 1, WAIT_DEADLINE_MS), 1);
		int conn = accept(listener, nullptr, nullptr);
		// What the probe prints goes nowhere; only what it sends arrives.
		EXPECT_EQ(read_until_text(conn, "hello\n"), "hello\n");
		// Ended while the session is still open: a closed peer would make the
		// default handler print on every pass, and the frame's exit from the
		// signal handler can then meet standard output's lock held.
		kill(p.pid, SIGTERM);
		EXPECT_EQ(wait_process(p, WAIT_DEADLINE_MS).exit_status, 0);
		close(conn);
	}
	close(listener);
}

// The opt-in shutdown: the function runs in the loop, its last words reach
// the peer before the end of the stream, and the process ends with status 0
// once they are out (after the termination hook), at the deadline when the
// peer never closes, or at once on a second signal.
TEST(Frame, AShutdownFunctionSaysGoodbyeBeforeTheEnd)
{
	enum ending { PEER_CLOSES, DEADLINE, SECOND_SIGNAL };
	const struct {
		ending how;
		const char *deadline_ms;
	} cases[] = {{PEER_CLOSES, "60000"}, {DEADLINE, "300"}, {SECOND_SIGNAL, "60000"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.how);
		std::string port;
		int listener = loopback_listener(&port);
		child_process p = spawn_process({std::string(BUILD_DIR) + "/tests/frame_probe", "first", "goodbye",
		                                 c.deadline_ms, "connect", port},
		                                ".");
		ASSERT_TRUE(read_until(p, "ready\n", WAIT_DEADLINE_MS));
		pollfd ready = {listener, POLLIN, 0};
		ASSERT_EQ(poll(&ready, 1, WAIT_DEADLINE_MS), 1);
		int conn = accept(listener, nullptr, nullptr);
		EXPECT_EQ(read_until_text(conn, "hello\n"), "hello\n");
		kill(p.pid, SIGTERM);
		ASSERT_TRUE(read_until(p, "goodbye\n", WAIT_DEADLINE_MS));
		if (c.how == SECOND_SIGNAL)
			kill(p.pid, SIGINT);
		if (c.how == PEER_CLOSES) {
			EXPECT_EQ(read_until_text(conn, ""), "bye\n");
			close(conn);
		}
		process_result r = wait_process(p, WAIT_DEADLINE_MS);
		EXPECT_EQ(r.exit_status, 0);
		EXPECT_EQ(r.out, "ready\ngoodbye\nfirst hook\n");
		if (c.how != PEER_CLOSES)
			close(conn);
		close(listener);
	}
	// Refused, the plain shutdown stays: the first signal ends it.
	child_process refusing =
	    spawn_process({std::string(BUILD_DIR) + "/tests/frame_probe", "goodbye", "-1"}, ".");
	ASSERT_TRUE(read_until(refusing, "ready\n", WAIT_DEADLINE_MS));
	kill(refusing.pid, SIGTERM);
	process_result refused = wait_process(refusing, WAIT_DEADLINE_MS);
	EXPECT_EQ(refused.exit_status, 0);
	EXPECT_EQ(refused.out, "set_shutdownfunc error : negative deadline -1\nrefused\nready\n");
}

// A signal a parse handler raises in a pass that had nothing to wait for is
// taken at that pass's end, before the next pass's timers.
TEST(Frame, ASignalRaisedInAnIdlePassIsTakenAtItsEnd)
{
	std::string port;
	int listener = loopback_listener(&port);
	child_process p = spawn_process(
	    {std::string(BUILD_DIR) + "/tests/frame_probe", "first", "usr1", "connect", port, "raise-in-parse"}, ".");
	ASSERT_TRUE(read_until(p, "ready\n", WAIT_DEADLINE_MS));
	pollfd ready = {listener, POLLIN, 0};
	ASSERT_EQ(poll(&ready, 1, WAIT_DEADLINE_MS), 1);
	int conn = accept(listener, nullptr, nullptr);
	EXPECT_EQ(read_until_text(conn, "hello\n"), "hello\n");
	ASSERT_EQ(write(conn, "x", 1), 1);
	ASSERT_TRUE(read_until(p, "tick\n", WAIT_DEADLINE_MS));
	kill(p.pid, SIGTERM);
	process_result r = wait_process(p, WAIT_DEADLINE_MS);
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, "ready\nraised\nusr1\ntick\nfirst hook\n");
	close(conn);
	close(listener);
}

} // namespace
