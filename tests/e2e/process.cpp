// Child processes for end-to-end tests: the programs are run exactly as an
// operator would, and tests assert on what comes out of them.
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// Keeps errno intact until perror prints it, so call it straight after the call that failed.
void fail(const std::string &what)
{
	perror(what.c_str());
	abort();
}

// Reads what is available on the child's pipes, waiting at most timeout_ms.
// Returns false once both pipes are closed.
bool pump_output(child_process &c, int timeout_ms)
{
	// poll skips entries whose descriptor is negative, so a pipe that has already closed needs no
	// special case here.
	pollfd fds[2] = {{c.out_fd, POLLIN, 0}, {c.err_fd, POLLIN, 0}};
	if (c.out_fd < 0 && c.err_fd < 0)
		return false;
	// An interrupted poll counts as "still open": the caller loops and works out the time left
	// from its own deadline.
	if (poll(fds, 2, timeout_ms) < 0)
		return true;
	char buf[65536];
	int *ends[2] = {&c.out_fd, &c.err_fd};
	std::string *sinks[2] = {&c.out, &c.err};
	for (int i = 0; i < 2; i++) {
		// POLLHUP matters as much as POLLIN: without it, the end of a silent pipe would never be
		// read and its descriptor never closed.
		if (*ends[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
			continue;
		ssize_t n = read(*ends[i], buf, sizeof buf);
		if (n > 0) {
			sinks[i]->append(buf, n);
		} else {
			close(*ends[i]);
			*ends[i] = -1;
		}
	}
	return c.out_fd >= 0 || c.err_fd >= 0;
}

long long now_ms()
{
	using namespace std::chrono;
	// The steady clock keeps deadlines right when the system time is changed.
	return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

child_process spawn_process(const std::vector<std::string> &argv, const std::string &cwd)
{
	int out[2], err[2];
	// Close-on-exec keeps these ends out of other programs started meanwhile; the copies dup2
	// makes below don't carry the flag, so they survive execv.
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		fail("pipe");
	pid_t pid = fork();
	if (pid < 0)
		fail("fork");
	if (pid == 0) {
		int devnull = open("/dev/null", O_RDONLY);
		dup2(devnull, 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		// The program gets the three standard streams only, as from a shell:
		// descriptor numbers matter to the programs under test.
		close_range(3, ~0U, 0);
		// This precedes execv, so a relative argv[0] is looked up from cwd, not from the test's
		// own directory.
		if (chdir(cwd.c_str()) != 0)
			_exit(126);
		std::vector<char *> args;
		for (const auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		// A program that can't be executed shows up as exit status 127 in the result. _exit also
		// skips the exit handlers and buffered output copied from the test process.
		_exit(127);
	}
	// While the parent held a write end, the pipe would never report its end and pump_output would
	// never return false.
	close(out[1]);
	close(err[1]);
	child_process c;
	c.pid = pid;
	c.out_fd = out[0];
	c.err_fd = err[0];
	return c;
}

bool read_until(child_process &c, const std::string &needle, int timeout_ms)
{
	// The search covers everything read so far, so a needle that arrived during an earlier call
	// succeeds at once.
	long long deadline = now_ms() + timeout_ms;
	while (c.out.find(needle) == std::string::npos) {
		long long left = deadline - now_ms();
		if (left <= 0 || !pump_output(c, (int)left))
			return c.out.find(needle) != std::string::npos;
	}
	return true;
}

process_result wait_process(child_process &c, int timeout_ms)
{
	process_result r;
	long long deadline = now_ms() + timeout_ms;
	for (;;) {
		long long left = deadline - now_ms();
		if (left <= 0) {
			r.timed_out = true;
			kill(c.pid, SIGKILL);
			break;
		}
		if (!pump_output(c, (int)left))
			break;
	}
	// After a kill this collects what was still in the pipes; after a normal end both are closed
	// and it returns at once.
	while (pump_output(c, 1000)) {
	}
	int status = 0;
	// Reaping comes after reading, since a child blocked on a full pipe could not exit.
	waitpid(c.pid, &status, 0);
	if (WIFEXITED(status))
		r.exit_status = WEXITSTATUS(status);
	if (WIFSIGNALED(status))
		r.term_signal = WTERMSIG(status);
	r.out = c.out;
	r.err = c.err;
	return r;
}

process_result run_process(const std::vector<std::string> &argv, const std::string &cwd, int timeout_ms)
{
	child_process c = spawn_process(argv, cwd);
	return wait_process(c, timeout_ms);
}

std::string make_temp_dir()
{
	std::string tmpl = (std::filesystem::temp_directory_path() / "e2e.XXXXXX").string();
	// mkdtemp writes the chosen name over the X's in place, so tmpl then holds the real path.
	if (!mkdtemp(tmpl.data()))
		fail("mkdtemp");
	return tmpl;
}

void remove_tree(const std::string &path)
{
	std::error_code ec;
	std::filesystem::remove_all(path, ec);
}

void write_file(const std::string &path, const std::string &bytes)
{
	std::filesystem::create_directories(std::filesystem::path(path).parent_path());
	std::ofstream f(path, std::ios::binary);
	f.write(bytes.data(), (std::streamsize)bytes.size());
	if (!f)
		fail("write " + path);
}

long process_cpu_ticks(pid_t pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
	std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	// The fields after the command, which may itself hold blanks or ')'.
	std::istringstream fields(stat.substr(stat.rfind(')') + 2));
	std::string skip;
	// The text now starts at field 3, the state; skipping 11 fields (3 to 13) leaves utime, field
	// 14, and stime, field 15.
	for (int i = 0; i < 11; i++)
		fields >> skip;
	long utime = 0, stime = 0;
	fields >> utime >> stime;
	return utime + stime;
}

bool stop_once_reached(const child_process &c, const std::function<unsigned long long()> &count,
                       unsigned long long at_least)
{
	// Polled tightly: a fast run can pass the count and end within one of
	// wait_until's usual steps, leaving nothing to catch.
	const int tight_poll_ms = 2;
	wait_until([&] { return count() >= at_least; }, WAIT_DEADLINE_MS, tight_poll_ms);
	kill(c.pid, SIGSTOP);
	// Asked again now that the child is stopped: with run_table_rows, a new table that has gone in
	// the meantime counts 0, and the caller gets false.
	return count() >= at_least;
}

bool wait_until(const std::function<bool()> &done, int timeout_ms, int poll_ms)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		// Comes before the deadline check, so the condition is asked at least once even with a
		// timeout of 0.
		if (done())
			return true;
		if (std::chrono::steady_clock::now() >= deadline)
			return done();
		usleep((useconds_t)poll_ms * 1000);
	}
}

long open_descriptors(pid_t pid)
{
	long n = 0;
	// Throws if the process's directory can't be opened, for instance once it has been reaped.
	for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
		(void)e;
		n++;
	}
	return n;
}

int connect_loopback(int port, int receive_buffer)
{
	// The buffer size is set before connect because the TCP window scale is agreed in the
	// handshake.
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (receive_buffer)
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons((unsigned short)port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, (sockaddr *)&addr, sizeof addr) == 0)
		return fd;
	// close may overwrite errno, and callers need the reason connect failed.
	int err = errno;
	close(fd);
	errno = err;
	return -1;
}
