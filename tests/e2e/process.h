// Helpers for end-to-end tests: run a built program as a child process in a
// chosen directory, capture its standard output and error, send it signals and
// collect its exit status.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct child_process {
	pid_t pid = -1;
	int out_fd = -1;     // read end of the child's standard output
	int err_fd = -1;     // read end of the child's standard error
	std::string out;     // standard output read so far
	std::string err;     // standard error read so far
};

struct process_result {
	int exit_status = -1; // exit code, or -1 when the child did not exit normally
	int term_signal = 0;  // the signal that ended it, or 0
	bool timed_out = false;
	std::string out;
	std::string err;
};

// Starts argv[0] (a path) with the given arguments in directory cwd, standard
// input from /dev/null. Aborts the test on failure to start.
child_process spawn_process(const std::vector<std::string> &argv, const std::string &cwd);

// Reads the child's output until `needle` appears in its standard output or
// timeout_ms passes. Returns whether it appeared.
bool read_until(child_process &c, const std::string &needle, int timeout_ms);

// Reads all output until the child exits (killing it after timeout_ms) and reaps it.
process_result wait_process(child_process &c, int timeout_ms = 60000);

// spawn_process followed by wait_process.
process_result run_process(const std::vector<std::string> &argv, const std::string &cwd,
                           int timeout_ms = 60000);

// How long a test waits for a condition: far past what it takes on a quiet
// machine, long enough for a loaded 2-core one.
const int WAIT_DEADLINE_MS = 30000;

// Asks done() every poll_ms until it is true or timeout_ms passes; returns
// its last answer. The way a test waits for a condition (a row count, a
// session seen, a state reached), never a sleep that hopes.
bool wait_until(const std::function<bool()> &done, int timeout_ms = WAIT_DEADLINE_MS, int poll_ms = 25);

// Stops child c (SIGSTOP) once count() reaches at_least, waiting for it
// as wait_until does: a run caught mid-way, which cannot finish while the
// test acts. Returns whether the count was reached; c is stopped either
// way, for the test to let go (SIGCONT) or reap.
bool stop_once_reached(const child_process &c, const std::function<unsigned long long()> &count,
                       unsigned long long at_least);

// Processor time (user and system) that process pid has used, in clock ticks.
long process_cpu_ticks(pid_t pid);

// A blocking TCP connection to port on loopback, with a receive buffer of
// that many bytes when it is not 0; -1 with errno set when connect fails.
int connect_loopback(int port, int receive_buffer = 0);

// Descriptors process pid holds open.
long open_descriptors(pid_t pid);

// A fresh empty directory under the system's temporary directory, removed by
// remove_tree. Each test that writes files works in one of its own.
std::string make_temp_dir();
void remove_tree(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
