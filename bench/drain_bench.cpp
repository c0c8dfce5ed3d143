// Drain benchmark: how long another session waits while one session drains
// a large write backlog. A server on the runtime runs in a child process; one
// client asks it for 128 MiB or 512 MiB, queued at once, and reads it as fast
// as it can, while a second client sends one byte at a time and times its echo.
// The peer is the same server idle; the goal is a p99 within 2 ms of it.
//
// Each backlog runs twice: with the runtime's send handler, and with a bench
// copy of the former one, which moved the unsent rest to the front of the
// buffer after every partial write (its cost grows with the square of the
// backlog), so the table shows what the sent offset buys.
// Usage: drain_bench [MIB...]   (default 128 512)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "socket.h"

namespace {

const int MIB = 1 << 20;
const int IDLE_PINGS = 2000;
// Each backlog is drained this many times per handler, alternating, so a
// change in the machine's load falls on both.
const int ROUNDS = 3;
// Bounds a run of the former handler, whose drain of 512 MiB can take long.
const double MAX_DRAIN_SECONDS = 30;
// A drain request: 'D' and the number of MiB, 16 bits little-endian.
const char DRAIN = 'D';

using clock_type = std::chrono::steady_clock;

[[noreturn]] void die(const char *what)
{
	perror(what);
	exit(1);
}

// The former send handler: every partial write moves the rest to the front.
int send_moving_the_rest(int fd)
{
	socket_data *s = session[fd];
	if (s->eof)
		return -1;
	ssize_t n = write(fd, s->wdata, (size_t)s->wdata_size);
	if (n > 0) {
		memmove(s->wdata, s->wdata + n, (size_t)(s->wdata_size - n));
		s->wdata_size -= (int)n;
	} else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
		s->eof = 1;
		FD_CLR(fd, &readfds);
	}
	return 0;
}

int use_former_send(int fd)
{
	session[fd]->func_send = send_moving_the_rest;
	return 0;
}

// Queues mib MiB on fd in pieces that always fit, as a server would.
void queue_backlog(int fd, long long mib)
{
	long long left = mib * MIB;
	while (left > 0) {
		int piece = (int)std::min<long long>(left, wfifo_room(fd) / 2);
		memset(wfifo_ptr(fd, 0), 'd', (size_t)piece);
		WFIFOSET(fd, piece);
		left -= piece;
	}
}

// Echoes single bytes; a drain request queues its backlog instead.
int bench_parse(int fd)
{
	if (session[fd]->eof) {
		close(fd);
		delete_session(fd);
		return 0;
	}
	while (rfifo_rest(fd) > 0) {
		if (rfifo_u8(fd, 0) == (unsigned char)DRAIN) {
			if (rfifo_rest(fd) < 3)
				return 0;
			queue_backlog(fd, rfifo_u16(fd, 1));
			rfifo_skip(fd, 3);
			continue;
		}
		wfifo_set_u8(fd, 0, rfifo_u8(fd, 0));
		WFIFOSET(fd, 1);
		rfifo_skip(fd, 1);
	}
	return 0;
}

// Forks the server on a free loopback port; returns its pid, *port its port.
pid_t start_server(bool former_send, int *port)
{
	int lfd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(lfd, (sockaddr *)&addr, sizeof addr) != 0)
		die("drain_bench: bind");
	socklen_t len = sizeof addr;
	getsockname(lfd, (sockaddr *)&addr, &len);
	close(lfd);
	*port = ntohs(addr.sin_port);
	fflush(stdout);
	pid_t pid = fork();
	if (pid < 0)
		die("fork");
	if (pid > 0)
		return pid;
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	// The runtime's own lines (buffer growth) are not the bench's output.
	if (!freopen("/dev/null", "w", stdout))
		_exit(1);
	do_socket();
	// The backlog is the measure: no output limit ends the draining session.
	wfifo_limit = 0;
	set_defaultparse(bench_parse);
	if (former_send)
		set_defaultconnect(use_former_send);
	make_listen_bind((long)htonl(INADDR_LOOPBACK), *port);
	for (;;) {
		do_sendrecv(100);
		do_parsepacket();
	}
}

int connect_to(int port)
{
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons((unsigned short)port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	for (int tries = 0; tries < 1000; tries++) {
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		if (connect(fd, (sockaddr *)&addr, sizeof addr) == 0) {
			int yes = 1;
			setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
			return fd;
		}
		close(fd);
		usleep(1000);
	}
	die("drain_bench: connect");
}

// One byte's round trip in ms.
double ping(int fd)
{
	char c = 'p';
	auto start = clock_type::now();
	if (send(fd, &c, 1, MSG_NOSIGNAL) != 1 || recv(fd, &c, 1, MSG_WAITALL) != 1)
		die("drain_bench: ping");
	return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// The round trips of one or more runs.
struct run {
	std::vector<double> rtt;
	double seconds = 0; // the drains' length; 0 when idle
	bool cut = false;   // a drain was stopped at MAX_DRAIN_SECONDS
	void add(const run &r)
	{
		rtt.insert(rtt.end(), r.rtt.begin(), r.rtt.end());
		seconds += r.seconds;
		cut = cut || r.cut;
	}
};

struct figures {
	double p50, p99, max;
	size_t samples;
	double seconds;
	bool cut;
};

figures summarize(run r, int rounds)
{
	std::vector<double> &rtt = r.rtt;
	std::sort(rtt.begin(), rtt.end());
	auto at = [&](double q) { return rtt[std::min(rtt.size() - 1, (size_t)(q * (double)rtt.size()))]; };
	return {at(0.50), at(0.99), rtt.back(), rtt.size(), r.seconds / rounds, r.cut};
}

run one_run(std::vector<double> rtt, double seconds, bool cut)
{
	run r;
	r.rtt = std::move(rtt);
	r.seconds = seconds;
	r.cut = cut;
	return r;
}

// Round trips of a second session while one drains mib MiB (idle when 0).
run measure(int mib, bool former_send)
{
	int port;
	pid_t server = start_server(former_send, &port);
	int pinger = connect_to(port);
	std::vector<double> rtt;
	if (mib == 0) {
		for (int i = 0; i < IDLE_PINGS; i++)
			rtt.push_back(ping(pinger));
	} else {
		int drainer = connect_to(port);
		char request[3] = {DRAIN, (char)(mib & 0xff), (char)(mib >> 8)};
		if (send(drainer, request, 3, MSG_NOSIGNAL) != 3)
			die("drain_bench: request");
		std::vector<char> buf(1 << 20);
		// Pings start with the drain's first bytes, after the backlog is queued.
		long long got = recv(drainer, buf.data(), buf.size(), MSG_WAITALL);
		std::atomic<bool> done{false};
		std::thread pings([&] {
			while (!done)
				rtt.push_back(ping(pinger));
		});
		auto start = clock_type::now();
		bool cut = false;
		while (got < (long long)mib * MIB) {
			ssize_t n = recv(drainer, buf.data(), buf.size(), 0);
			if (n <= 0)
				die("drain_bench: drain");
			got += n;
			if (std::chrono::duration<double>(clock_type::now() - start).count() > MAX_DRAIN_SECONDS) {
				cut = true;
				break;
			}
		}
		double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
		done = true;
		pings.join();
		close(drainer);
		kill(server, SIGKILL);
		waitpid(server, nullptr, 0);
		close(pinger);
		return one_run(rtt, seconds, cut);
	}
	kill(server, SIGKILL);
	waitpid(server, nullptr, 0);
	close(pinger);
	return one_run(rtt, 0, false);
}

void print_row(const char *what, const figures &f)
{
	printf("%-30s %9.3f %9.3f %9.3f %8zu", what, f.p50, f.p99, f.max, f.samples);
	if (f.seconds > 0)
		printf("  %6.2f s%s", f.seconds, f.cut ? " (cut)" : "");
	printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
	std::vector<int> sizes;
	for (int i = 1; i < argc; i++)
		sizes.push_back(atoi(argv[i]));
	if (sizes.empty())
		sizes = {128, 512};
	for (int mib : sizes) {
		if (mib < 1 || mib > 512) {
			fprintf(stderr, "drain_bench: a backlog is 1 to 512 MiB, not %d\n", mib);
			return 2;
		}
	}
	signal(SIGPIPE, SIG_IGN);
	printf("drain: another session's one-byte round trip (ms) while one session drains a backlog\n");
	// Tail latencies follow the machine's load more than anything: say it.
	double load = 0;
	if (FILE *f = fopen("/proc/loadavg", "r")) {
		if (fscanf(f, "%lf", &load) != 1)
			load = 0;
		fclose(f);
	}
	printf("load average at start: %.1f on %ld processors\n", load, sysconf(_SC_NPROCESSORS_ONLN));
	printf("%-30s %9s %9s %9s %8s  %s\n", "", "p50", "p99", "max", "samples", "drain (mean)");
	figures idle = summarize(measure(0, false), 1);
	print_row("idle", idle);
	for (int mib : sizes) {
		run ours_runs, former_runs;
		for (int i = 0; i < ROUNDS; i++) {
			ours_runs.add(measure(mib, false));
			former_runs.add(measure(mib, true));
		}
		figures ours = summarize(ours_runs, ROUNDS), former = summarize(former_runs, ROUNDS);
		char label[64];
		snprintf(label, sizeof label, "%d MiB, sent offset", mib);
		print_row(label, ours);
		snprintf(label, sizeof label, "%d MiB, rest moved per write", mib);
		print_row(label, former);
		printf("  %d MiB: p99 %.3f ms over idle (goal: within 2 ms); moved-per-write / sent-offset: "
		       "p99 %.1fx, drain time %.1fx\n",
		       mib, ours.p99 - idle.p99, former.p99 / ours.p99, former.seconds / ours.seconds);
	}
	return 0;
}
