// Echo benchmark driver: starts the runtime's echo server and the libevent
// one, drives each with the same load client over loopback and prints, for
// every point, the ratio ours / libevent (above 1.0 means the runtime is
// faster). Usage: echo-bench [SECONDS [CONNS SIZE | burst]]: SECONDS per
// point (default 2); CONNS and SIZE measure that one point instead of the
// table; burst leaves the table out.
// With a table that holds them, the 60 connections again after a spike of
// SPIKE_CLIENTS that came and went. After the table, a burst: BURST_CLIENTS
// clients connect at once and each waits for one echoed byte, then all leave
// at once; the times until all are echoed and until the server has closed
// every one are compared as libevent's time / ours (again above 1.0 means the
// runtime is faster). Last, the processor time of each server, ticking every
// IDLE_TICK_MS, with IDLE_CLIENTS connections that send nothing.
//
// Each connection runs one message at a time: send it, wait for the whole
// echo, send again. Each figure is the median of ROUNDS rounds that
// alternate between the servers, so that a change in the machine's load
// falls on both; a point's ratio is the median of its rounds' ratios.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <dirent.h>
#include <errno.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each point's time is split into this many windows, alternating servers.
const int ROUNDS = 5;
const double WARMUP_SECONDS = 0.05;
const double SETTLE_SECONDS = 0.1;
// Client threads, so that the load client is not the bottleneck.
const int MAX_CLIENT_THREADS = 4;
const int SMALL_MESSAGE = 64;
const int LARGE_MESSAGE = 16384;
// The ratio each point must reach: small messages at least libevent's rate,
// large ones three times it (the runtime copies a whole 16 KiB read once).
const double SMALL_GOAL = 1.0;
const double LARGE_GOAL = 3.0;
// Connections a point may have: what the echo server's table holds beside
// its standard streams and listener, with a margin.
const int MAX_CONNECTIONS = ZAVINE_MAX_SESSIONS > 64 ? ZAVINE_MAX_SESSIONS - 8 : 60;
// The points; 1,000 and 4,000 where the runtime was built with a table that
// holds them (scripts/bench echo-large).
std::vector<int> connection_counts()
{
	std::vector<int> counts = {1, 16, 60};
	for (int large : {1000, 4000})
		if (large <= MAX_CONNECTIONS)
			counts.push_back(large);
	return counts;
}
// The burst: as many clients as the runtime's table holds, in this many
// rounds per server, alternating.
const int BURST_CLIENTS = std::min(4000, MAX_CONNECTIONS);
const int BURST_ROUNDS = ROUNDS;
const int BURST_TIMEOUT_MS = 60000;
// Connections that come and go before the 60 are measured again.
const int SPIKE_CLIENTS = 4000;
// Idle connections, and the servers' tick while they wait.
const int IDLE_CLIENTS = std::min(4000, MAX_CONNECTIONS);
const int IDLE_TICK_MS = 10;
const double IDLE_SECONDS = 1.0;

struct server {
	const char *path;
	const char *tick_ms = nullptr; // an empty timer this often, or none
	pid_t pid = -1;
	int port = 0;
};

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

[[noreturn]] void die(const char *what)
{
	perror(what);
	exit(1);
}

// Starts a server on a free port with only the standard streams open, and
// reads the port from its first line.
void start_server(server &s)
{
	int out[2];
	if (pipe(out) != 0)
		die("pipe");
	s.pid = fork();
	if (s.pid < 0)
		die("fork");
	if (s.pid == 0) {
		dup2(out[1], 1);
		close_range(3, ~0u, 0);
		prctl(PR_SET_PDEATHSIG, SIGTERM);
		execl(s.path, s.path, "0", s.tick_ms, (char *)nullptr);
		_exit(127);
	}
	close(out[1]);
	FILE *f = fdopen(out[0], "r");
	char line[256];
	if (!fgets(line, sizeof line, f) || !strstr(line, "port ")) {
		fprintf(stderr, "echo-bench: %s did not start\n", s.path);
		exit(1);
	}
	s.port = atoi(strstr(line, "port ") + 5);
	// The rest of the output (a line per closed connection) is discarded, so
	// a full pipe never stalls a server.
	std::thread([f] {
		char skip[4096];
		while (fgets(skip, sizeof skip, f)) {
		}
	}).detach();
}

void stop_server(server &s)
{
	kill(s.pid, SIGTERM);
	waitpid(s.pid, nullptr, 0);
}

struct connection {
	int fd;
	size_t sent = 0;
	size_t received = 0;
};

struct load {
	int size;
	std::string message;
	std::atomic<bool> stop{false};
	std::vector<std::atomic<unsigned long long>> round_trips;
	explicit load(int size, int threads) : size(size), message((size_t)size, 'x'), round_trips(threads) {}
};

int connect_to(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons((unsigned short)port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, (sockaddr *)&addr, sizeof addr) != 0)
		die("echo-bench: connect");
	int yes = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
	// One echoed byte proves the server has accepted this connection before
	// the next one is made: a short listen backlog then never overflows,
	// which would cost a one-second SYN retry.
	timeval limit = {5, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
	char c = 'h';
	if (send(fd, &c, 1, MSG_NOSIGNAL) != 1 || recv(fd, &c, 1, MSG_WAITALL) != 1) {
		fprintf(stderr, "echo-bench: the server did not echo on a new connection\n");
		exit(1);
	}
	fcntl(fd, F_SETFL, O_NONBLOCK);
	return fd;
}

// Sends what is left of the current message; asks for writability when the
// socket takes only part of it.
void push(int ep, connection &c, const load &l)
{
	while (c.sent < (size_t)l.size) {
		ssize_t n = send(c.fd, l.message.data() + c.sent, l.size - c.sent, MSG_NOSIGNAL);
		if (n <= 0)
			break;
		c.sent += (size_t)n;
	}
	epoll_event ev{};
	ev.events = c.sent < (size_t)l.size ? EPOLLIN | EPOLLOUT : EPOLLIN;
	ev.data.ptr = &c;
	epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
}

// Returns false when the server ended the connection.
bool pull(int ep, connection &c, load &l, std::atomic<unsigned long long> &count)
{
	char buf[65536];
	for (;;) {
		ssize_t n = recv(c.fd, buf, sizeof buf, 0);
		if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
			return false;
		if (n < 0)
			return true;
		c.received += (size_t)n;
		if (c.received == (size_t)l.size) {
			count.fetch_add(1, std::memory_order_relaxed);
			c.received = 0;
			c.sent = 0;
			push(ep, c, l);
		}
	}
}

void client_thread(std::vector<connection> *conns, load *l, int index)
{
	int ep = epoll_create1(0);
	for (connection &c : *conns) {
		epoll_event ev{};
		ev.events = EPOLLIN;
		ev.data.ptr = &c;
		epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
		push(ep, c, *l);
	}
	epoll_event events[64];
	while (!l->stop.load(std::memory_order_relaxed)) {
		int n = epoll_wait(ep, events, 64, 50);
		for (int i = 0; i < n; i++) {
			connection &c = *(connection *)events[i].data.ptr;
			if ((events[i].events & EPOLLOUT) && c.sent < (size_t)l->size)
				push(ep, c, *l);
			if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) &&
			    !pull(ep, c, *l, l->round_trips[index])) {
				fprintf(stderr, "echo-bench: the server closed a connection\n");
				exit(1);
			}
		}
	}
	close(ep);
}

unsigned long long total(const load &l)
{
	unsigned long long sum = 0;
	for (const auto &c : l.round_trips)
		sum += c.load(std::memory_order_relaxed);
	return sum;
}

// Processor time the process has used, in nanoseconds.
unsigned long long cpu_ns(pid_t pid)
{
	std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
	FILE *f = fopen(path.c_str(), "r");
	unsigned long long ns = 0;
	if (f) {
		if (fscanf(f, "%llu", &ns) != 1)
			ns = 0;
		fclose(f);
	}
	return ns;
}

struct sample {
	unsigned long long round_trips = 0;
	double seconds = 0;
	unsigned long long server_ns = 0;
};

// One server's connections for a point, split among the client threads.
// They stay open across that point's windows, so each window measures the
// steady state; a message in flight when a window ends resumes in the next.
typedef std::vector<std::vector<connection>> client_groups;

client_groups open_clients(const server &s, int conns)
{
	client_groups groups((size_t)std::min(conns, MAX_CLIENT_THREADS));
	for (int i = 0; i < conns; i++)
		groups[(size_t)i % groups.size()].push_back(connection{connect_to(s.port)});
	return groups;
}

void close_clients(client_groups &groups)
{
	for (auto &g : groups)
		for (connection &c : g)
			close(c.fd);
	// The server frees its sessions once it has seen the connections end.
	std::this_thread::sleep_for(std::chrono::duration<double>(SETTLE_SECONDS));
}

// One measured window of the given length.
sample run_window(const server &s, client_groups &groups, int size, double seconds)
{
	int threads = (int)groups.size();
	load l(size, threads);
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; t++)
		workers.emplace_back(client_thread, &groups[(size_t)t], &l, t);
	std::this_thread::sleep_for(std::chrono::duration<double>(WARMUP_SECONDS));
	auto start = std::chrono::steady_clock::now();
	unsigned long long before = total(l), cpu_before = cpu_ns(s.pid);
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
	sample r;
	r.round_trips = total(l) - before;
	r.server_ns = cpu_ns(s.pid) - cpu_before;
	r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	l.stop = true;
	for (auto &w : workers)
		w.join();
	return r;
}

// Measures one point on both servers, alternating which goes first, and
// prints its line (label names the connections). Returns whether the ratio
// met the point's goal.
bool run_point(server (&servers)[2], int conns, int size, double seconds, const char *label)
{
	client_groups clients[2] = {open_clients(servers[0], conns), open_clients(servers[1], conns)};
	bool bytes = size > SMALL_MESSAGE;
	double scale = bytes ? size / 1e6 : 1.0;
	std::vector<double> rates[2], cpu_us[2], ratios;
	for (int round = 0; round < ROUNDS; round++) {
		for (int k = 0; k < 2; k++) {
			int which = round % 2 == 0 ? k : 1 - k;
			sample one = run_window(servers[which], clients[which], size, seconds / ROUNDS);
			rates[which].push_back((double)one.round_trips / one.seconds * scale);
			cpu_us[which].push_back(one.round_trips ? one.server_ns / 1e3 / (double)one.round_trips : 0);
		}
		ratios.push_back(rates[0].back() / rates[1].back());
	}
	for (client_groups &c : clients)
		close_clients(c);
	double ratio = median(ratios);
	double goal = size > SMALL_MESSAGE ? LARGE_GOAL : SMALL_GOAL;
	printf("%5s %7d %5s %12.1f %12.1f %7.3f %9.2f %9.2f %5.1f %s\n", label, size, bytes ? "MB/s" : "rt/s",
	       median(rates[0]), median(rates[1]), ratio, median(cpu_us[0]), median(cpu_us[1]), goal,
	       ratio >= goal ? "met" : "MISSED");
	fflush(stdout);
	return ratio >= goal;
}

long open_descriptors(pid_t pid)
{
	std::string path = "/proc/" + std::to_string(pid) + "/fd";
	long n = 0;
	if (DIR *d = opendir(path.c_str())) {
		while (readdir(d))
			n++;
		closedir(d);
	}
	return n;
}

// Waits until the server holds no more descriptors than it did idle, for
// a minute at most.
void wait_idle(const server &s, long idle_fds)
{
	for (int i = 0; i < 30000 && open_descriptors(s.pid) > idle_fds; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Starts BURST_CLIENTS non-blocking connects at once; each client sends a
// byte once connected and is done when it comes back. Then all close at
// once. Sets the seconds from the first connect until the last echo, and
// from the first close until the server holds idle_fds descriptors again.
void burst_once(const server &s, long idle_fds, double *connect_s, double *leave_s)
{
	int ep = epoll_create1(0);
	std::vector<int> fds;
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < BURST_CLIENTS; i++) {
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_port = htons((unsigned short)s.port);
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (connect(fd, (sockaddr *)&addr, sizeof addr) != 0 && errno != EINPROGRESS)
			die("echo-bench: connect");
		epoll_event ev{};
		ev.events = EPOLLOUT | EPOLLIN;
		ev.data.fd = fd;
		epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
		fds.push_back(fd);
	}
	int done = 0;
	epoll_event events[64];
	while (done < BURST_CLIENTS) {
		int n = epoll_wait(ep, events, 64, BURST_TIMEOUT_MS);
		if (n <= 0) {
			fprintf(stderr, "echo-bench: a burst did not finish\n");
			exit(1);
		}
		for (int i = 0; i < n; i++) {
			int fd = events[i].data.fd;
			char c = 'b';
			if (events[i].events & EPOLLOUT) {
				if (send(fd, &c, 1, MSG_NOSIGNAL) != 1)
					die("echo-bench: burst send");
				epoll_event ev{};
				ev.events = EPOLLIN;
				ev.data.fd = fd;
				epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
			} else if (recv(fd, &c, 1, 0) == 1) {
				epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
				done++;
			} else {
				fprintf(stderr, "echo-bench: the server closed a burst connection\n");
				exit(1);
			}
		}
	}
	*connect_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	close(ep);
	start = std::chrono::steady_clock::now();
	for (int fd : fds)
		close(fd);
	wait_idle(s, idle_fds);
	*leave_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the burst on both servers in alternating rounds and prints the
// median times and their ratios. Returns whether ours was at least as fast
// both ways.
bool run_burst(server (&servers)[2])
{
	long idle[2] = {open_descriptors(servers[0].pid), open_descriptors(servers[1].pid)};
	std::vector<double> connect_ms[2], leave_ms[2];
	for (int round = 0; round < BURST_ROUNDS; round++) {
		for (int k = 0; k < 2; k++) {
			int which = round % 2 == 0 ? k : 1 - k;
			double connect_s, leave_s;
			burst_once(servers[which], idle[which], &connect_s, &leave_s);
			connect_ms[which].push_back(connect_s * 1e3);
			leave_ms[which].push_back(leave_s * 1e3);
		}
	}
	bool met = true;
	const struct {
		const char *what;
		std::vector<double> *ms;
	} parts[] = {{"connecting at once, until each is echoed once", connect_ms},
	             {"leaving at once, until the server has closed each", leave_ms}};
	for (const auto &p : parts) {
		double ours = median(p.ms[0]), theirs = median(p.ms[1]);
		double ratio = theirs / ours;
		printf("burst: %d clients %s, median of %d:\n"
		       "       ours %.2f ms, libevent %.2f ms, ratio libevent / ours %.3f, goal 1.0 %s\n",
		       BURST_CLIENTS, p.what, BURST_ROUNDS, ours, theirs, ratio, ratio >= 1.0 ? "met" : "MISSED");
		met = met && ratio >= 1.0;
	}
	fflush(stdout);
	return met;
}

// SPIKE_CLIENTS connect to each server and leave, so the 60 that follow
// run on a table that once held thousands.
void spike(server (&servers)[2])
{
	for (server &s : servers) {
		long idle = open_descriptors(s.pid);
		std::vector<int> fds;
		for (int i = 0; i < SPIKE_CLIENTS; i++)
			fds.push_back(connect_to(s.port));
		for (int fd : fds)
			close(fd);
		wait_idle(s, idle);
	}
}

// The processor time each server takes, ticking every IDLE_TICK_MS, while
// IDLE_CLIENTS connections wait without a word: median of ROUNDS windows.
// Returns whether ours took no more than libevent's.
bool run_idle(void)
{
	const std::string tick = std::to_string(IDLE_TICK_MS);
	server ticking[2] = {{OURS_SERVER, tick.c_str()}, {PEER_SERVER, tick.c_str()}};
	std::vector<int> fds;
	for (server &s : ticking) {
		start_server(s);
		for (int i = 0; i < IDLE_CLIENTS; i++)
			fds.push_back(connect_to(s.port));
	}
	std::vector<double> cpu_ms[2];
	for (int round = 0; round < ROUNDS; round++) {
		for (int k = 0; k < 2; k++) {
			int which = round % 2 == 0 ? k : 1 - k;
			unsigned long long before = cpu_ns(ticking[which].pid);
			std::this_thread::sleep_for(std::chrono::duration<double>(IDLE_SECONDS));
			cpu_ms[which].push_back((double)(cpu_ns(ticking[which].pid) - before) / 1e6 / IDLE_SECONDS);
		}
	}
	for (int fd : fds)
		close(fd);
	for (server &s : ticking)
		stop_server(s);
	double ours = median(cpu_ms[0]), theirs = median(cpu_ms[1]);
	bool met = ours <= theirs;
	printf("idle: %d clients, a %d ms tick, processor ms per second, median of %d:\n"
	       "       ours %.2f, libevent %.2f, ratio libevent / ours %.3f, goal 1.0 %s\n",
	       IDLE_CLIENTS, IDLE_TICK_MS, ROUNDS, ours, theirs, ours > 0 ? theirs / ours : 0.0,
	       met ? "met" : "MISSED");
	fflush(stdout);
	return met;
}

} // namespace

int main(int argc, char **argv)
{
	double seconds = argc > 1 ? atof(argv[1]) : 2.0;
	if (seconds <= 0 || seconds > 30) {
		fprintf(stderr, "echo-bench: seconds per point must be above 0 and at most 30\n");
		return 1;
	}
	std::vector<std::pair<int, int>> points; // connections, message size
	if (argc > 3) {
		points.push_back({atoi(argv[2]), atoi(argv[3])});
		if (points[0].first <= 0 || points[0].first > MAX_CONNECTIONS || points[0].second <= 0) {
			fprintf(stderr, "echo-bench: want 1 to %d connections and a message size above 0\n",
			        MAX_CONNECTIONS);
			return 1;
		}
	} else if (argc == 3 && strcmp(argv[2], "burst") == 0) {
		// The table's points left out: the spike, the burst and the idle alone.
	} else {
		for (int size : {SMALL_MESSAGE, LARGE_MESSAGE})
			for (int conns : connection_counts())
				points.push_back({conns, size});
	}
	signal(SIGPIPE, SIG_IGN);
	server servers[2] = {{OURS_SERVER}, {PEER_SERVER}};
	for (server &s : servers)
		start_server(s);

	printf("echo over loopback, one message in flight per connection; %.1f s per server and point\n"
	       "in %d alternating rounds, medians; ratio = ours / libevent (above 1 means ours is faster);\n"
	       "cpu = server processor time per round trip in microseconds\n",
	       seconds, ROUNDS);
	printf("%5s %7s %5s %12s %12s %7s %9s %9s %5s\n", "conns", "message", "unit", "ours", "libevent",
	       "ratio", "cpu ours", "cpu lib", "goal");
	bool all_met = true;
	for (auto [conns, size] : points)
		all_met = run_point(servers, conns, size, seconds, std::to_string(conns).c_str()) && all_met;
	if (argc <= 3 && SPIKE_CLIENTS <= MAX_CONNECTIONS) {
		spike(servers);
		all_met = run_point(servers, 60, SMALL_MESSAGE, seconds, "60*") && all_met;
		printf("60*: the 60 connections after %d came and went\n", SPIKE_CLIENTS);
	}
	if (argc <= 3)
		all_met = run_burst(servers) && all_met;
	for (server &s : servers)
		stop_server(s);
	if (argc <= 3)
		all_met = run_idle() && all_met;
	printf("%s\n", all_met ? "every point meets its goal" : "one or more points miss their goal");
	return 0;
}
