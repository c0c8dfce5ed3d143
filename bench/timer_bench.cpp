// Timer scheduler against two peers, side by side in one run: a
// std::priority_queue scheduler with lazy deletion, and libevent's timers
// (one event base, public API only). Three loads:
//   dispatch: 1,000,000 timers added at random ticks, then all dispatched;
//   churn:    100,000 live timers, 1,000,000 times delete one and add one;
//   churn at a million: 1,000,000 live timers churned as above, then all of
//             them dispatched at once, timed apart; here the second peer is an
//             indexed 4-ary heap (each record knows its position) instead.
// Every measurement runs in a fresh child process (the scheduler's state is
// process-wide), each is repeated and the best time kept. Ratios are peer time
// over ours: above 1.0 means ours is faster.
//
// libevent works on its own clock with relative timeouts, so its dispatch load
// spreads the timeouts over one second in microseconds (as many distinct
// keys as ours), waits untimed until all are due, then times one dispatch.
#include "timer.h"

#include <event2/event.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <thread>
#include <vector>

namespace {

const int DISPATCH_TIMERS = 1000000;
const unsigned int DISPATCH_SPREAD = 1000000; // ticks (ms) or, for libevent, us
const int CHURN_LIVE = 100000;
const int CHURN_OPS = 1000000;
const int CHURN_PASS_EVERY = 1000;            // operations between dispatch passes
const unsigned int CHURN_AHEAD = 60000;       // churn timers are due 60 s to 160 s ahead
const unsigned int CHURN_SPREAD = 100000;
const int BIG_LIVE = 1000000;
const int BIG_OPS = 1000000;
const int REPEATS = 5;
// Starts ticks just before the 2^32 wrap, so every run crosses it.
const unsigned int BASE_TICK = 0xFFFFFFFFu - DISPATCH_SPREAD / 2;

struct timing {
	double add_ms = 0, run_ms = 0;
	long fired = 0;
	double total() const { return add_ms + run_ms; }
};

double ms_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The same pseudo-random offsets for every implementation, drawn before timing.
std::vector<unsigned int> random_offsets(int count, unsigned int spread, unsigned int seed)
{
	std::mt19937 rng(seed);
	std::vector<unsigned int> v((size_t)count);
	for (unsigned int &x : v)
		x = rng() % spread;
	return v;
}

std::vector<int> random_slots(int count, int slots, unsigned int seed)
{
	std::mt19937 rng(seed);
	std::vector<int> v((size_t)count);
	for (int &x : v)
		x = (int)(rng() % (unsigned int)slots);
	return v;
}

long fired;
unsigned long checksum;

int count_run(int, unsigned int tick, int, int)
{
	fired++;
	checksum += tick;
	return 0;
}

// ---- peer: std::priority_queue with lazy deletion ----

struct pq_entry {
	unsigned int tick;
	int tid;
	unsigned int gen; // the record's generation when scheduled; stale once it differs
};

struct pq_later {
	bool operator()(const pq_entry &a, const pq_entry &b) const { return DIFF_TICK(a.tick, b.tick) > 0; }
};

struct pq_record {
	timer_callback func;
	int id, data;
	unsigned int gen;
};

// Exposes the container so that the heap can be compacted.
struct pq_heap : std::priority_queue<pq_entry, std::vector<pq_entry>, pq_later> {
	std::vector<pq_entry> &entries() { return c; }
};

// Deleting only bumps the record's generation; stale entries are skipped when
// they reach the top, and the heap is rebuilt once they outnumber live ones.
struct pq_scheduler {
	pq_heap heap;
	std::vector<pq_record> records;
	std::vector<int> free_ids;
	size_t stale = 0;

	int add(unsigned int tick, timer_callback func, int id, int data)
	{
		int tid;
		if (!free_ids.empty()) {
			tid = free_ids.back();
			free_ids.pop_back();
		} else {
			tid = (int)records.size();
			records.push_back({});
		}
		pq_record &r = records[(size_t)tid];
		r.func = func;
		r.id = id;
		r.data = data;
		heap.push({tick, tid, ++r.gen});
		return tid;
	}

	void del(int tid)
	{
		records[(size_t)tid].gen++;
		free_ids.push_back(tid);
		if (++stale > heap.size() / 2)
			compact();
	}

	void compact()
	{
		std::vector<pq_entry> &v = heap.entries();
		v.erase(std::remove_if(v.begin(), v.end(),
			[&](const pq_entry &e) { return records[(size_t)e.tid].gen != e.gen; }), v.end());
		std::make_heap(v.begin(), v.end(), pq_later());
		stale = 0;
	}

	void dispatch(unsigned int now)
	{
		while (!heap.empty()) {
			pq_entry top = heap.top();
			if (DIFF_TICK(top.tick, now) > 0)
				return;
			heap.pop();
			pq_record &r = records[(size_t)top.tid];
			if (r.gen != top.gen) {
				stale--;
				continue;
			}
			r.gen++;
			free_ids.push_back(top.tid);
			r.func(top.tid, top.tick, r.id, r.data);
		}
	}
};

// ---- the dispatch load ----

timing ours_dispatch()
{
	std::vector<unsigned int> offsets = random_offsets(DISPATCH_TIMERS, DISPATCH_SPREAD, 1);
	timing t;
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < DISPATCH_TIMERS; i++)
		add_timer(BASE_TICK + offsets[(size_t)i], count_run, i, 0);
	t.add_ms = ms_since(start);
	start = std::chrono::steady_clock::now();
	do_timer(BASE_TICK + DISPATCH_SPREAD);
	t.run_ms = ms_since(start);
	t.fired = fired;
	return t;
}

timing pq_dispatch()
{
	std::vector<unsigned int> offsets = random_offsets(DISPATCH_TIMERS, DISPATCH_SPREAD, 1);
	pq_scheduler pq;
	timing t;
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < DISPATCH_TIMERS; i++)
		pq.add(BASE_TICK + offsets[(size_t)i], count_run, i, 0);
	t.add_ms = ms_since(start);
	start = std::chrono::steady_clock::now();
	pq.dispatch(BASE_TICK + DISPATCH_SPREAD);
	t.run_ms = ms_since(start);
	t.fired = fired;
	return t;
}

void count_event(evutil_socket_t, short, void *)
{
	fired++;
}

// Event records live in one array, assigned in place: no allocation per timer.
struct event_array {
	std::vector<unsigned char> bytes;
	size_t size = event_get_struct_event_size();
	explicit event_array(int count) : bytes((size_t)count * event_get_struct_event_size()) {}
	struct event *at(int i) { return (struct event *)&bytes[(size_t)i * size]; }
};

struct timeval micros(unsigned int us)
{
	struct timeval tv;
	tv.tv_sec = us / 1000000;
	tv.tv_usec = us % 1000000;
	return tv;
}

timing libevent_dispatch()
{
	std::vector<unsigned int> offsets = random_offsets(DISPATCH_TIMERS, DISPATCH_SPREAD, 1);
	struct event_base *base = event_base_new();
	event_array events(DISPATCH_TIMERS);
	timing t;
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < DISPATCH_TIMERS; i++) {
		struct timeval tv = micros(offsets[(size_t)i]);
		event_assign(events.at(i), base, -1, 0, count_event, nullptr);
		event_add(events.at(i), &tv);
	}
	t.add_ms = ms_since(start);
	std::this_thread::sleep_until(start + std::chrono::microseconds(DISPATCH_SPREAD + 50000));
	start = std::chrono::steady_clock::now();
	event_base_dispatch(base);
	t.run_ms = ms_since(start);
	t.fired = fired;
	event_base_free(base);
	return t;
}

// ---- the churn load ----

struct churn_plan {
	std::vector<unsigned int> first = random_offsets(CHURN_LIVE, CHURN_SPREAD, 2);
	std::vector<unsigned int> later = random_offsets(CHURN_OPS, CHURN_SPREAD, 3);
	std::vector<int> slots = random_slots(CHURN_OPS, CHURN_LIVE, 4);
};

// Adds plan.first's timers to s, then churns: each op deletes its slot's
// timer and adds it again later, a pass every CHURN_PASS_EVERY ops. Returns
// the churn's time, the adds before it left out. S is a scheduler with add,
// del and dispatch; *now is the last pass's tick.
template <class S, class P> double churn(S &s, const P &plan, int live_count, int ops, unsigned int *now)
{
	std::vector<int> live((size_t)live_count);
	for (int k = 0; k < live_count; k++)
		live[(size_t)k] = s.add(*now + CHURN_AHEAD + plan.first[(size_t)k], count_run, k, 0);
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < ops; i++) {
		int k = plan.slots[(size_t)i];
		s.del(live[(size_t)k]);
		live[(size_t)k] = s.add(*now + CHURN_AHEAD + plan.later[(size_t)i], count_run, k, 0);
		if ((i + 1) % CHURN_PASS_EVERY == 0)
			s.dispatch(++*now);
	}
	return ms_since(start);
}

struct ours_scheduler {
	// Id 0 cannot be deleted, so it goes to a timer that stays, due at keep_until.
	explicit ours_scheduler(unsigned int keep_until) { add_timer(keep_until, count_run, 0, 0); }
	int add(unsigned int tick, timer_callback func, int id, int data) { return add_timer(tick, func, id, data); }
	void del(int tid) { delete_timer(tid, count_run); }
	void dispatch(unsigned int now) { do_timer(now); }
};

template <class S> timing small_churn(S &s)
{
	churn_plan plan;
	unsigned int now = BASE_TICK;
	timing t;
	t.run_ms = churn(s, plan, CHURN_LIVE, CHURN_OPS, &now);
	t.fired = fired;
	return t;
}

timing ours_churn()
{
	ours_scheduler s(BASE_TICK + 2 * (CHURN_AHEAD + CHURN_SPREAD));
	return small_churn(s);
}

timing pq_churn()
{
	pq_scheduler s;
	return small_churn(s);
}

timing libevent_churn()
{
	churn_plan plan;
	struct event_base *base = event_base_new();
	event_array events(CHURN_LIVE);
	for (int k = 0; k < CHURN_LIVE; k++) {
		struct timeval tv = micros((CHURN_AHEAD + plan.first[(size_t)k]) * 1000);
		event_assign(events.at(k), base, -1, 0, count_event, nullptr);
		event_add(events.at(k), &tv);
	}
	timing t;
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < CHURN_OPS; i++) {
		struct event *ev = events.at(plan.slots[(size_t)i]);
		struct timeval tv = micros((CHURN_AHEAD + plan.later[(size_t)i]) * 1000);
		event_del(ev);
		event_add(ev, &tv);
		if ((i + 1) % CHURN_PASS_EVERY == 0)
			event_base_loop(base, EVLOOP_NONBLOCK);
	}
	t.run_ms = ms_since(start);
	t.fired = fired;
	event_base_free(base);
	return t;
}

// ---- churn at a million live timers, then the dispatch of them all ----

// An indexed 4-ary min-heap: deleting takes the entry out at once, so no
// stale entry is ever popped; an id is free again as soon as it is deleted.
struct quad_scheduler {
	struct entry {
		unsigned int tick;
		int tid;
	};
	std::vector<entry> heap;
	std::vector<int> pos; // per id, its index in heap
	std::vector<pq_record> records;
	std::vector<int> free_ids;

	void place(size_t i, entry e)
	{
		heap[i] = e;
		pos[(size_t)e.tid] = (int)i;
	}

	void up(size_t i, entry e)
	{
		while (i > 0) {
			size_t parent = (i - 1) / 4;
			if (DIFF_TICK(e.tick, heap[parent].tick) >= 0)
				break;
			place(i, heap[parent]);
			i = parent;
		}
		place(i, e);
	}

	void down(size_t i, entry e)
	{
		size_t n = heap.size();
		for (;;) {
			size_t first = 4 * i + 1;
			if (first >= n)
				break;
			size_t best = first, end = std::min(first + 4, n);
			for (size_t k = first + 1; k < end; k++)
				if (DIFF_TICK(heap[k].tick, heap[best].tick) < 0)
					best = k;
			if (DIFF_TICK(heap[best].tick, e.tick) >= 0)
				break;
			place(i, heap[best]);
			i = best;
		}
		place(i, e);
	}

	void remove_at(size_t i)
	{
		entry last = heap.back();
		heap.pop_back();
		if (i >= heap.size())
			return;
		if (i > 0 && DIFF_TICK(last.tick, heap[(i - 1) / 4].tick) < 0)
			up(i, last);
		else
			down(i, last);
	}

	int add(unsigned int tick, timer_callback func, int id, int data)
	{
		int tid;
		if (!free_ids.empty()) {
			tid = free_ids.back();
			free_ids.pop_back();
		} else {
			tid = (int)records.size();
			records.push_back({});
			pos.push_back(-1);
		}
		records[(size_t)tid] = {func, id, data, 0};
		heap.push_back({tick, tid});
		up(heap.size() - 1, {tick, tid});
		return tid;
	}

	void del(int tid)
	{
		remove_at((size_t)pos[(size_t)tid]);
		free_ids.push_back(tid);
	}

	void dispatch(unsigned int now)
	{
		while (!heap.empty() && DIFF_TICK(heap[0].tick, now) <= 0) {
			entry top = heap[0];
			remove_at(0);
			free_ids.push_back(top.tid);
			pq_record &r = records[(size_t)top.tid];
			r.func(top.tid, top.tick, r.id, r.data);
		}
	}
};

struct big_plan {
	std::vector<unsigned int> first = random_offsets(BIG_LIVE, CHURN_SPREAD, 5);
	std::vector<unsigned int> later = random_offsets(BIG_OPS, CHURN_SPREAD, 6);
	std::vector<int> slots = random_slots(BIG_OPS, BIG_LIVE, 7);
};

// The tick at which every churned timer is due, after BIG_OPS / CHURN_PASS_EVERY passes.
const unsigned int BIG_ALL_DUE = BASE_TICK + BIG_OPS / CHURN_PASS_EVERY + CHURN_AHEAD + CHURN_SPREAD;

// Churns, then dispatches every live timer: add_ms holds the churn's time,
// run_ms the dispatch's.
template <class S> timing big_churn(S &s)
{
	big_plan plan;
	unsigned int now = BASE_TICK;
	timing t;
	t.add_ms = churn(s, plan, BIG_LIVE, BIG_OPS, &now);
	auto start = std::chrono::steady_clock::now();
	s.dispatch(BIG_ALL_DUE);
	t.run_ms = ms_since(start);
	t.fired = fired;
	return t;
}

timing ours_big_churn()
{
	// Due after the dispatch.
	ours_scheduler s(BIG_ALL_DUE + 1);
	return big_churn(s);
}

timing pq_big_churn()
{
	pq_scheduler s;
	return big_churn(s);
}

timing quad_big_churn()
{
	quad_scheduler s;
	return big_churn(s);
}

// ---- driver ----

// Runs one measurement in a child process and returns what it measured.
timing measure(timing (*load)())
{
	int fds[2];
	if (pipe(fds) != 0) {
		perror("pipe");
		exit(1);
	}
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		timing t = load();
		ssize_t n = write(fds[1], &t, sizeof t);
		_exit(n == (ssize_t)sizeof t ? 0 : 1);
	}
	close(fds[1]);
	timing t;
	ssize_t n = read(fds[0], &t, sizeof t);
	close(fds[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	if (n != (ssize_t)sizeof t || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "timer_bench: a measurement process failed\n");
		exit(1);
	}
	return t;
}

struct contender {
	const char *name;
	timing (*load)();
	timing best;
};

// A goal: at least this ratio against each peer (0: none).
struct goals {
	double priority_queue, libevent;
};

void run_load(const char *title, contender (&c)[3], long expect_fired, goals goal)
{
	for (int r = 0; r < REPEATS; r++) {
		// Interleaved, so that a change in the machine's load hits all alike.
		for (contender &x : c) {
			timing t = measure(x.load);
			if (t.fired != expect_fired) {
				fprintf(stderr, "timer_bench: %s %s ran %ld timers, expected %ld\n", x.name, title, t.fired, expect_fired);
				exit(1);
			}
			if (r == 0 || t.total() < x.best.total())
				x.best = t;
		}
	}
	printf("%s\n", title);
	for (contender &x : c) {
		printf("  %-22s %9.1f ms", x.name, x.best.total());
		if (x.best.add_ms > 0)
			printf("  (add %.1f, dispatch %.1f)", x.best.add_ms, x.best.run_ms);
		printf("\n");
	}
	const double want[3] = {0, goal.priority_queue, goal.libevent};
	for (int i = 1; i < 3; i++) {
		double ratio = c[i].best.total() / c[0].best.total();
		printf("  ratio ours vs %-15s %6.2f", c[i].name, ratio);
		if (want[i] > 0)
			printf("   goal >= %.2f %s", want[i], ratio >= want[i] ? "met" : "NOT met");
		printf("\n");
	}
}

// The churn and the dispatch after it are timed in one process each and
// judged apart, each best of REPEATS.
void run_big_churn(contender (&c)[3], double churn_goal, double dispatch_goal)
{
	double churn[3], dispatch[3];
	for (int r = 0; r < REPEATS; r++) {
		for (int i = 0; i < 3; i++) {
			timing t = measure(c[i].load);
			if (t.fired != BIG_LIVE) {
				fprintf(stderr, "timer_bench: %s ran %ld timers after the churn, expected %d\n", c[i].name, t.fired,
					BIG_LIVE);
				exit(1);
			}
			churn[i] = r == 0 ? t.add_ms : std::min(churn[i], t.add_ms);
			dispatch[i] = r == 0 ? t.run_ms : std::min(dispatch[i], t.run_ms);
		}
	}
	printf("churn: %d live timers, %d x (delete one, add one), a dispatch pass every %d; then all %d dispatched\n",
		BIG_LIVE, BIG_OPS, CHURN_PASS_EVERY, BIG_LIVE);
	for (int i = 0; i < 3; i++)
		printf("  %-22s churn %9.1f ms  dispatch %9.1f ms\n", c[i].name, churn[i], dispatch[i]);
	for (int i = 1; i < 3; i++) {
		double rc = churn[i] / churn[0], rd = dispatch[i] / dispatch[0];
		printf("  ratio ours vs %-15s churn %5.2f", c[i].name, rc);
		if (i == 1)
			printf(" (goal >= %.2f %s)", churn_goal, rc >= churn_goal ? "met" : "NOT met");
		printf("  dispatch %5.2f", rd);
		if (i == 1)
			printf(" (goal >= %.2f %s)", dispatch_goal, rd >= dispatch_goal ? "met" : "NOT met");
		printf("\n");
	}
}

} // namespace

int main()
{
	printf("timer_bench: best of %d, each run in a fresh process; ratio = peer time / ours, > 1.0: ours faster\n", REPEATS);
	contender dispatch[3] = {
		{"ours", ours_dispatch, {}},
		{"priority_queue", pq_dispatch, {}},
		{"libevent", libevent_dispatch, {}},
	};
	// Dispatch: not slower than before the stale-entry heap, 0.89 x priority_queue here.
	run_load("dispatch: 1000000 timers at random ticks, added then dispatched", dispatch, DISPATCH_TIMERS, {0.89, 0});
	contender churn[3] = {
		{"ours", ours_churn, {}},
		{"priority_queue", pq_churn, {}},
		{"libevent", libevent_churn, {}},
	};
	run_load("churn: 100000 live timers, 1000000 x (delete one, add one), a dispatch pass every 1000", churn, 0,
		{1.0, 3.0});
	contender big[3] = {
		{"ours", ours_big_churn, {}},
		{"priority_queue", pq_big_churn, {}},
		{"indexed 4-ary heap", quad_big_churn, {}},
	};
	run_big_churn(big, 1.0, 0.9);
	return 0;
}
