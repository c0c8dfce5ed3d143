// Fuzzes the timer scheduler: each input is a sequence of add_timer,
// add_timer_interval, delete_timer, addtick_timer and do_timer calls at
// advancing ticks, replayed against a model of what the scheduler promises.
// Each do_timer must run exactly the timers due, in due order (timers due at
// the same tick in any order), with the tick and values they were given,
// never a deleted one, and return the wait to the next due timer; add_timer
// must reuse the id released last. Equal ticks leave the release order open,
// so the model keeps released ids in groups: ids released together at one
// tick, in an order it cannot know.
//
// The scheduler lives for the whole process, so the model does too; each
// input ends by deleting its timers and letting do_timer release them.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>
#include <vector>

#include "timer.h"

namespace {

[[noreturn]] void fail(const char *what, int tid = -1)
{
	fprintf(stderr, "timer_fuzz: %s (timer %d)\n", what, tid);
	abort();
}

void check(bool ok, const char *what, int tid = -1)
{
	if (!ok)
		fail(what, tid);
}

// A deleted timer's due tick moves this much earlier.
const unsigned int DELETE_ADVANCE = 3600000;
const int LATE_LIMIT = 1000;
const int IDLE_WAIT = 1000;
const int MIN_WAIT = 10;
// Every scheduled tick stays this close to the current one, so that signed
// tick differences order them all alike, as the heaps need.
const int TICK_WINDOW = 1 << 29;
// Farthest a timer is set ahead: past an hour, so deleting it leaves it due
// later still.
const int MAX_AHEAD = 1 << 22;

struct run {
	int tid;
	unsigned int tick;
	int id, data;
	timer_callback func;
	bool operator<(const run &o) const
	{
		return std::tie(tid, tick, id, data) < std::tie(o.tid, o.tick, o.id, o.data);
	}
	bool operator==(const run &o) const
	{
		return tid == o.tid && tick == o.tick && id == o.id && data == o.data && func == o.func;
	}
};

std::vector<run> runs; // what the callbacks saw, in order

int callback_a(int tid, unsigned int tick, int id, int data);
int callback_b(int tid, unsigned int tick, int id, int data)
{
	runs.push_back({tid, tick, id, data, callback_b});
	return 0;
}
int callback_a(int tid, unsigned int tick, int id, int data)
{
	runs.push_back({tid, tick, id, data, callback_a});
	return 0;
}

enum class state { live, deleted, released };

// The model of one record. tick mirrors the record's tick in every state.
struct record {
	state st = state::released;
	bool repeat = false;
	timer_callback func = nullptr;
	unsigned int tick = 0;
	int interval = 1000;
	int id = 0, data = 0;
};

struct model {
	unsigned int now = 0xFFFF0000u; // the wrap comes early
	std::vector<record> rec;        // index: timer id; size: ids handed out
	std::vector<std::vector<int>> released; // groups of released ids; the last is the top

	bool in_window(unsigned int tick) const
	{
		int d = DIFF_TICK(tick, now);
		return d > -TICK_WINDOW && d < TICK_WINDOW;
	}

	bool scheduled(int tid) const
	{
		return tid >= 0 && tid < (int)rec.size() && rec[tid].st != state::released;
	}

	// The id that add_timer must hand out is in the top group, or is fresh.
	void take_id(int tid)
	{
		if (released.empty()) {
			check(tid == (int)rec.size(), "add_timer did not hand out the next fresh id", tid);
			rec.emplace_back();
			return;
		}
		std::vector<int> &top = released.back();
		auto it = std::find(top.begin(), top.end(), tid);
		check(it != top.end(), "add_timer did not reuse the id released last", tid);
		top.erase(it);
		if (top.empty())
			released.pop_back();
	}

	void check_record(int tid) const
	{
		const TimerData *t = get_timer(tid);
		const record &r = rec[tid];
		check(t && t->tick == r.tick, "a record's tick differs from the model", tid);
		if (r.st == state::released) {
			check(t->heap_pos == TIMER_NOT_IN_HEAP, "a released timer is still in a heap", tid);
			return;
		}
		check(t->func == (r.st == state::live ? r.func : nullptr), "a record's callback differs",
		      tid);
		int type = r.st == state::live && r.repeat ? TIMER_TYPE_REPEAT : TIMER_TYPE_SINGLE;
		check(t->type == type, "a record's type differs", tid);
		check(t->heap_pos != TIMER_NOT_IN_HEAP, "a scheduled timer is in no heap", tid);
	}

	void check_all() const
	{
		for (int tid = 0; tid < (int)rec.size(); tid++)
			check_record(tid);
	}

	// The earliest due tick among scheduled timers, if any.
	bool earliest(unsigned int *tick) const
	{
		bool any = false;
		for (const record &r : rec) {
			if (r.st != state::released && (!any || DIFF_TICK(r.tick, *tick) < 0)) {
				*tick = r.tick;
				any = true;
			}
		}
		return any;
	}

	// Runs the timers due at tick due (all due at once, order open) as
	// do_timer must, and returns the callbacks they make.
	std::vector<run> run_batch(unsigned int due)
	{
		std::vector<run> expected;
		std::vector<int> group;
		for (int tid = 0; tid < (int)rec.size(); tid++) {
			record &r = rec[tid];
			if (r.st == state::released || r.tick != due)
				continue;
			bool late = DIFF_TICK(r.tick, now) < -LATE_LIMIT;
			if (r.st == state::live && r.func)
				expected.push_back({tid, late ? now : r.tick, r.id, r.data, r.func});
			if (r.st == state::live && r.repeat) {
				r.tick = (late ? now : r.tick) + (unsigned int)r.interval;
				continue;
			}
			r.st = state::released;
			group.push_back(tid);
		}
		if (!group.empty())
			released.push_back(group);
		return expected;
	}

	void do_timer_at(unsigned int tick)
	{
		now = tick;
		runs.clear();
		int wait = do_timer(now);
		size_t seen = 0;
		unsigned int due;
		while (earliest(&due) && DIFF_TICK(due, now) <= 0) {
			std::vector<run> expected = run_batch(due);
			check(runs.size() - seen >= expected.size(), "a due timer did not run");
			auto first = runs.begin() + (long)seen;
			std::vector<run> got(first, first + (long)expected.size());
			std::sort(expected.begin(), expected.end());
			std::sort(got.begin(), got.end());
			check(got == expected, "timers ran out of due order, or with wrong values");
			seen += expected.size();
		}
		check(runs.size() == seen, "a timer ran that was not due, or was deleted");
		int want = IDLE_WAIT;
		if (earliest(&due))
			want = std::max(DIFF_TICK(due, now), MIN_WAIT);
		check(wait == want, "do_timer returned the wrong wait");
		check_all();
	}
};

model m;

timer_callback pick_func(FuzzedDataProvider &in)
{
	return in.PickValueInArray<timer_callback>({callback_a, callback_b, nullptr});
}

int pick_tid(FuzzedDataProvider &in)
{
	int known = (int)m.rec.size();
	switch (in.ConsumeIntegralInRange<int>(0, 7)) {
	case 0: return -1;
	case 1: return INT_MAX;
	case 2: return 0;
	default: return known ? in.ConsumeIntegralInRange<int>(0, known - 1) : 0;
	}
}

void add(FuzzedDataProvider &in, bool repeating)
{
	unsigned int tick = m.now + (unsigned int)in.ConsumeIntegralInRange<int>(-3000, MAX_AHEAD);
	timer_callback func = pick_func(in);
	int id = in.ConsumeIntegral<int>(), data = in.ConsumeIntegral<int>();
	if (!repeating) {
		int tid = add_timer(tick, func, id, data);
		m.take_id(tid);
		m.rec[tid] = record{state::live, false, func, tick, 1000, id, data};
		m.check_record(tid);
		return;
	}
	int interval = in.PickValueInArray<int>(
	    {-5, 0, 1, 7, 1000, 1001, in.ConsumeIntegralInRange<int>(1, MAX_AHEAD)});
	int tid = add_timer_interval(tick, func, id, data, interval);
	if (interval < 1) {
		check(tid == -1, "add_timer_interval took an interval below 1");
		return;
	}
	m.take_id(tid);
	m.rec[tid] = record{state::live, true, func, tick, interval, id, data};
	m.check_record(tid);
}

void remove(FuzzedDataProvider &in)
{
	int tid = pick_tid(in);
	timer_callback func = pick_func(in);
	if (tid >= 1 && tid < (int)m.rec.size() && !m.in_window(m.rec[tid].tick - DELETE_ADVANCE))
		return; // would leave the window the heaps need
	int got = delete_timer(tid, func);
	if (tid <= 0 || tid >= (int)m.rec.size()) {
		check(got == -1, "delete_timer took an id it never handed out", tid);
		return;
	}
	record &r = m.rec[tid];
	timer_callback own = r.st == state::live || r.st == state::released ? r.func : nullptr;
	if (func != own) {
		check(got == -2, "delete_timer took the wrong callback", tid);
		return;
	}
	check(got == 0, "delete_timer refused a matching callback", tid);
	r.tick -= DELETE_ADVANCE;
	r.func = nullptr;
	if (r.st == state::live)
		r.st = state::deleted;
	m.check_record(tid);
}

void move(FuzzedDataProvider &in)
{
	int tid = pick_tid(in);
	unsigned int delta = (unsigned int)in.ConsumeIntegralInRange<int>(-MAX_AHEAD, MAX_AHEAD);
	if (m.scheduled(tid) && !m.in_window(m.rec[tid].tick + delta))
		return;
	int got = addtick_timer(tid, delta);
	if (tid < 0 || tid == INT_MAX) {
		check(got == -1, "addtick_timer took an id outside the table", tid);
		return;
	}
	if (tid >= (int)m.rec.size())
		return; // a record never used: nothing to compare
	m.rec[tid].tick += delta;
	check(got == (int)m.rec[tid].tick, "addtick_timer returned the wrong tick", tid);
	m.check_record(tid);
}

// Deletes every live timer but id 0 (which cannot be deleted) and advances
// until all of them are released.
void clean_up()
{
	unsigned int until = m.now;
	for (int tid = 1; tid < (int)m.rec.size(); tid++) {
		record &r = m.rec[tid];
		if (r.st == state::live) {
			check(delete_timer(tid, r.func) == 0, "delete_timer refused its own timer", tid);
			r.tick -= DELETE_ADVANCE;
			r.func = nullptr;
			r.st = state::deleted;
		}
		if (r.st == state::deleted && DIFF_TICK(r.tick, until) > 0)
			until = r.tick;
	}
	m.do_timer_at(until);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	// The misuse lines would drown the fuzzer's own output.
	if (!freopen("/dev/null", "w", stdout))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider in(data, size);
	while (in.remaining_bytes() > 0) {
		unsigned int due;
		switch (in.ConsumeIntegralInRange<int>(0, 6)) {
		case 0: add(in, false); break;
		case 1: add(in, true); break;
		case 2: remove(in); break;
		case 3: move(in); break;
		case 4: m.do_timer_at(m.now + (unsigned int)in.ConsumeIntegralInRange<int>(0, 3000)); break;
		case 5: m.do_timer_at(m.now + (unsigned int)in.ConsumeIntegralInRange<int>(0, MAX_AHEAD)); break;
		case 6:
			// Right at, or just past the lateness limit of, the next due timer.
			if (m.earliest(&due) && DIFF_TICK(due, m.now) >= 0)
				m.do_timer_at(due + (unsigned int)in.PickValueInArray({0, LATE_LIMIT, LATE_LIMIT + 1}));
			break;
		}
	}
	clean_up();
	return 0;
}
