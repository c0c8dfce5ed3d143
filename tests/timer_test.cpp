// Tests of the tick clock and the timer scheduler. The scheduler's state is
// process-wide and ids depend on its whole history (the first timer of a
// process gets id 0), so each scheduler case runs in a fresh child process.
#include "timer.h"
#include "runtime_line.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

// Test seam of the tick clock (defined in timer.cpp); null restores the wall clock.
void timer_set_clock_source(void (*source)(struct timeval *tv));
// Test seams of the scheduler (defined in timer.cpp): the entries of the heap
// of scheduled timers, and timer tid's slot in the position index.
int timer_heap_entries(void);
int *timer_position_slot(int tid);

namespace {

// Runs body in a forked child, so it sees the scheduler as a new process does.
void in_fresh_process(const std::function<void()> &body)
{
	fflush(stdout);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		body();
		fflush(stdout);
		_exit(::testing::Test::HasFailure() ? 1 : 0);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
		<< "the child process failed (its messages are above), status " << status;
}

// Returns what fn prints on standard output.
std::string capture_stdout(const std::function<void()> &fn)
{
	testing::internal::CaptureStdout();
	fn();
	return testing::internal::GetCapturedStdout();
}

std::string format_line(const char *fmt, int value)
{
	char line[256];
	snprintf(line, sizeof line, fmt, value);
	return line;
}

// ---- Tick clock ----

struct timeval fake_time;
int clock_reads;

void fake_clock(struct timeval *tv)
{
	*tv = fake_time;
	clock_reads++;
}

void set_fake_time(long sec, long usec)
{
	fake_time.tv_sec = sec;
	fake_time.tv_usec = usec;
}

struct tick_case {
	long sec, usec;
	unsigned int tick;
};

TEST(TickClock, MillisecondsOfTheEpochModulo2To32)
{
	const tick_case cases[] = {
		{4294968, 0, 704},               // 4294968000 wraps past 2^32
		{0, 999999, 999},                // microseconds truncate, never round up to 1000
		{1, 999999, 1999},
		{1766198751, 123456, 967192467}, // a present-day clock: the product overflows 32 bits
		{2147483647, 999999, 4294967295u},
	};
	in_fresh_process([&] {
		timer_set_clock_source(fake_clock);
		for (const tick_case &c : cases) {
			set_fake_time(c.sec, c.usec);
			EXPECT_EQ(gettick_nocache(), c.tick) << c.sec << " s " << c.usec << " us";
		}
	});
}

TEST(TickClock, OrderHoldsAcrossTheWrap)
{
	struct {
		unsigned int a, b;
		int diff;
	} const cases[] = {
		{0x10, 0xFFFFFF00u, 272},
		{0xFFFFFF00u, 0x10, -272},
		{5, 5, 0},
		{0x7FFFFFFFu, 0, INT_MAX},
		{0x80000001u, 0x7FFFFFFFu, 2},
	};
	for (const auto &c : cases)
		EXPECT_EQ(DIFF_TICK(c.a, c.b), c.diff) << std::hex << c.a << " - " << c.b;
}

TEST(TickClock, CacheAnswers256CallsAfterEachRead)
{
	in_fresh_process([] {
		timer_set_clock_source(fake_clock);
		set_fake_time(10, 0);
		// The first gettick of the process reads the clock though nothing came before.
		EXPECT_EQ(gettick(), 10000u);
		EXPECT_EQ(clock_reads, 1);

		set_fake_time(20, 0);
		EXPECT_EQ(gettick_nocache(), 20000u);
		set_fake_time(30, 0);
		for (int i = 0; i < 256; i++)
			ASSERT_EQ(gettick(), 20000u) << "call " << i;
		EXPECT_EQ(clock_reads, 2);
		EXPECT_EQ(gettick(), 30000u);
		EXPECT_EQ(clock_reads, 3);
		set_fake_time(40, 0);
		for (int i = 0; i < 256; i++)
			ASSERT_EQ(gettick(), 30000u) << "call " << i;
		// A fresh read in mid-window restarts the window.
		EXPECT_EQ(gettick_nocache(), 40000u);
		set_fake_time(50, 0);
		for (int i = 0; i < 256; i++)
			ASSERT_EQ(gettick(), 40000u) << "call " << i;
		EXPECT_EQ(gettick(), 50000u);
	});
}

TEST(TickClock, WallClockIsTheDefaultSource)
{
	in_fresh_process([] {
		struct timeval tv;
		gettimeofday(&tv, nullptr);
		unsigned int expected = (unsigned int)tv.tv_sec * 1000u + (unsigned int)(tv.tv_usec / 1000);
		// Generous, since the process may be descheduled between the two reads.
		int apart = DIFF_TICK(gettick_nocache(), expected);
		EXPECT_GE(apart, 0);
		EXPECT_LT(apart, 60000);
	});
}

// ---- Scheduler: directed cases ----

struct run {
	int tid;
	unsigned int tick;
	int id, data;
	bool operator==(const run &o) const = default;
};

std::vector<run> runs;

int record_run(int tid, unsigned int tick, int id, int data)
{
	runs.push_back({tid, tick, id, data});
	return 0;
}

int other_callback(int, unsigned int, int, int)
{
	return 0;
}

std::vector<int> run_tids()
{
	std::vector<int> tids;
	for (const run &r : runs)
		tids.push_back(r.tid);
	return tids;
}

TEST(Timer, FirstTimerIsIdZeroWhichCannotBeDeleted)
{
	in_fresh_process([] {
		EXPECT_EQ(add_timer(100, record_run, 7, 8), 0);
		const int refused[] = {0, -3, 1};
		for (int id : refused) {
			int r = 0;
			std::string out = capture_stdout([&] { r = delete_timer(id, record_run); });
			EXPECT_EQ(r, -1);
			EXPECT_EQ(out, format_line("delete_timer error : no such timer %d\n", id));
		}
		EXPECT_EQ(do_timer(100), 1000);
		EXPECT_EQ(runs, (std::vector<run>{{0, 100, 7, 8}}));
	});
}

TEST(Timer, WaitIsTimeToNextTimerAtLeast10)
{
	struct {
		unsigned int now;
		int due_in; // INT_MIN: no timer at all
		int wait;
		size_t runs;
	} const cases[] = {
		{5000, INT_MIN, 1000, 0},
		{5000, 5, 10, 0},
		{5000, 10, 10, 0},
		{5000, 11, 11, 0},
		{5000, 5000, 5000, 0},
		{5000, 3600000, 3600000, 0},
		{5000, 0, 1000, 1},                     // due exactly now: runs
		{0xFFFFFF00u, 0x200, 0x200, 0},         // due across the wrap
		{0x10, -0x20, 1000, 1},                 // due before the wrap, now after it
	};
	for (const auto &c : cases) {
		in_fresh_process([&] {
			if (c.due_in != INT_MIN)
				add_timer(c.now + (unsigned int)c.due_in, record_run, 0, 0);
			EXPECT_EQ(do_timer(c.now), c.wait) << "due in " << c.due_in;
			EXPECT_EQ(runs.size(), c.runs) << "due in " << c.due_in;
		});
	}
}

TEST(Timer, TimersOfOneTickRunInHeapOrder)
{
	struct {
		int count;
		std::vector<int> order;
	} const cases[] = {
		{3, {0, 1, 2}},
		{4, {0, 2, 1, 3}},
	};
	for (const auto &c : cases) {
		in_fresh_process([&] {
			for (int i = 0; i < c.count; i++)
				add_timer(500, record_run, i, 0);
			do_timer(500);
			EXPECT_EQ(run_tids(), c.order);
		});
	}
}

TEST(Timer, TimerMoreThanASecondLateGetsTheCurrentTick)
{
	struct {
		unsigned int due;
		int late;
		unsigned int passed;
	} const cases[] = {
		{10000, 1000, 10000},
		{10000, 1001, 11001},
		{0xFFFFFE00u, 1000, 0xFFFFFE00u},
		{0xFFFFFE00u, 1001, 0xFFFFFE00u + 1001},
	};
	for (const auto &c : cases) {
		in_fresh_process([&] {
			add_timer(c.due, record_run, 0, 0);
			do_timer(c.due + (unsigned int)c.late);
			ASSERT_EQ(runs.size(), 1u);
			EXPECT_EQ(runs[0].tick, c.passed) << "late " << c.late;
		});
	}
}

TEST(Timer, RepeatingTimerCatchesUpOrIsRebased)
{
	struct {
		unsigned int now;
		std::vector<unsigned int> ticks;
		unsigned int next_due;
	} const cases[] = {
		{1900, {1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800, 1900}, 2000},
		{2000, {1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800, 1900, 2000}, 2100},
		{2001, {2001}, 2101},
	};
	for (const auto &c : cases) {
		in_fresh_process([&] {
			int tid = add_timer_interval(1000, record_run, 0, 0, 100);
			EXPECT_EQ(do_timer(c.now), (int)(c.next_due - c.now));
			std::vector<unsigned int> ticks;
			for (const run &r : runs)
				ticks.push_back(r.tick);
			EXPECT_EQ(ticks, c.ticks) << "now " << c.now;
			EXPECT_EQ(get_timer(tid)->tick, c.next_due);
			EXPECT_EQ(get_timer(tid)->type, TIMER_TYPE_REPEAT);
		});
	}
}

TEST(Timer, IntervalBelowOneIsRefused)
{
	for (int interval : {0, -100}) {
		in_fresh_process([&] {
			int r = 0;
			std::string out = capture_stdout([&] {
				r = add_timer_interval(100, record_run, 0, 0, interval);
			});
			EXPECT_EQ(r, -1);
			EXPECT_EQ(out, format_line("add_timer_interval error : interval %d below 1 ms\n", interval));
			EXPECT_EQ(do_timer(100), 1000);
			EXPECT_TRUE(runs.empty());
			EXPECT_EQ(add_timer(100, record_run, 0, 0), 0) << "an id was used up";
		});
	}
}

TEST(Timer, ReleasedIdsAreHandedOutLatestFirst)
{
	in_fresh_process([] {
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(add_timer(100 + i, record_run, 0, 0), i);
		do_timer(200);
		EXPECT_EQ(run_tids(), (std::vector<int>{0, 1, 2, 3}));
		EXPECT_EQ(get_timer(3)->type, TIMER_TYPE_FREE);
		EXPECT_EQ(add_timer(300, record_run, 0, 0), 3);
		EXPECT_EQ(add_timer(300, record_run, 0, 0), 2);
	});
}

TEST(Timer, DeletedTimerNeverRunsAndNeverHoldsBackADueOne)
{
	in_fresh_process([] {
		for (unsigned int due : {100u, 200u, 300u})
			add_timer(due, record_run, (int)due, 0);
		EXPECT_EQ(delete_timer(1, record_run), 0);
		EXPECT_EQ(get_timer(1)->tick, 200u - 3600000u);
		EXPECT_EQ(add_timer(50, record_run, 50, 0), 3);

		EXPECT_EQ(do_timer(60), 40);
		EXPECT_EQ(runs, (std::vector<run>{{3, 50, 50, 0}}));
		EXPECT_EQ(get_timer(1)->type, TIMER_TYPE_FREE);

		EXPECT_EQ(do_timer(100), 200);
		EXPECT_EQ(run_tids(), (std::vector<int>{3, 0}));
		// Released in due order: the deleted id 1, then 3, then 0.
		EXPECT_EQ(add_timer(1000, record_run, 0, 0), 0);
		EXPECT_EQ(add_timer(1000, record_run, 0, 0), 3);
		EXPECT_EQ(add_timer(1000, record_run, 0, 0), 1);
		EXPECT_EQ(add_timer(1000, record_run, 0, 0), 4);
	});
}

int adds_one(int tid, unsigned int tick, int, int)
{
	runs.push_back({tid, tick, add_timer(tick + 5000, record_run, 0, 0), 0});
	return 0;
}

TEST(Timer, DeletedTimerMoreThanAnHourAheadWaitsForItsTick)
{
	in_fresh_process([] {
		const unsigned int hour = 3600000;
		add_timer(0xFFFFF000u, record_run, 0, 0); // id 0, which cannot be deleted
		int far = add_timer(0xFFFFF000u + 2 * hour, record_run, 0, 0);
		EXPECT_EQ(delete_timer(far, record_run), 0);
		EXPECT_EQ(do_timer(0xFFFFF000u), (int)hour);
		EXPECT_NE(get_timer(far)->type, TIMER_TYPE_FREE) << "released before its tick";
		// A live timer due at the same tick runs after the deleted one is released.
		add_timer(0xFFFFF000u + hour, adds_one, 0, 0);
		EXPECT_EQ(do_timer(0xFFFFF000u + hour), 5000);
		ASSERT_EQ(runs.size(), 2u);
		EXPECT_EQ(runs[1].id, far) << "the callback's add_timer did not reuse the released id";
	});
}

// A live timer due before a deleted one runs before that id is released:
// an id its callback takes is not the deleted timer's.
TEST(Timer, ALiveTimerDueBeforeADeletedOneDoesNotGetItsId)
{
	in_fresh_process([] {
		const unsigned int t0 = 0xFFFFF000u, hour = 3600000;
		add_timer(t0 + 10 * hour, record_run, 0, 0); // id 0, which cannot be deleted
		int deleted = add_timer(t0 + 2 * hour + 500, record_run, 0, 0);
		EXPECT_EQ(delete_timer(deleted, record_run), 0);
		int live = add_timer(t0 + hour + 100, adds_one, 0, 0);
		do_timer(t0 + hour + 1000); // both due, the live one first
		ASSERT_EQ(runs.size(), 1u);
		EXPECT_EQ(runs[0].tid, live);
		EXPECT_NE(runs[0].id, deleted) << "the live timer's callback got the deleted timer's id";
		EXPECT_EQ(get_timer(deleted)->type, TIMER_TYPE_FREE);
		EXPECT_EQ(timer_check_heaps(), nullptr);
	});
}

// Deleted timers due at different passes: the ones still waiting and the ones
// deleted later are released together in due order.
TEST(Timer, DeletedTimersWaitingAndNewlyDeletedAreReleasedInDueOrder)
{
	in_fresh_process([] {
		const unsigned int t0 = 0xFFFFF000u, hour = 3600000;
		add_timer(t0 + 10 * hour, record_run, 0, 0); // id 0, which cannot be deleted
		int a = add_timer(t0 + 3 * hour, record_run, 0, 0);
		int b = add_timer(t0 + 2 * hour + 500, record_run, 0, 0);
		delete_timer(a, record_run);
		delete_timer(b, record_run);
		do_timer(t0);
		int c = add_timer(t0 + hour + 200, record_run, 0, 0);
		int d = add_timer(t0 + 2 * hour + 100, record_run, 0, 0);
		delete_timer(c, record_run);
		delete_timer(d, record_run);
		EXPECT_EQ(timer_check_heaps(), nullptr);
		do_timer(t0 + hour + 1000); // c, d and b are due, a is not
		EXPECT_NE(get_timer(a)->type, TIMER_TYPE_FREE);
		EXPECT_EQ(add_timer(t0 + 9 * hour, record_run, 0, 0), b);
		EXPECT_EQ(add_timer(t0 + 9 * hour, record_run, 0, 0), d);
		EXPECT_EQ(add_timer(t0 + 9 * hour, record_run, 0, 0), c);
		do_timer(t0 + 2 * hour);
		EXPECT_EQ(add_timer(t0 + 9 * hour, record_run, 0, 0), a);
		EXPECT_EQ(timer_check_heaps(), nullptr);
		EXPECT_TRUE(runs.empty());
	});
}

// One pass releasing deletions whose ticks spread from milliseconds to
// weeks apart, across the wrap and with repeats: each byte of the spread
// decides part of the order.
TEST(Timer, DeletionsOfAnySpreadAreReleasedInDueOrder)
{
	in_fresh_process([] {
		const unsigned int t0 = 0xFFFFF000u, day = 86400000;
		add_timer(t0 + 24 * day, record_run, 0, 0); // id 0, which cannot be deleted
		std::vector<std::pair<unsigned int, int>> due; // (ms after t0, id)
		unsigned int x = 12345;
		for (int i = 0; i < 300; i++) {
			x = x * 1103515245u + 12345u;
			unsigned int ahead = i % 3 == 0 ? (x >> 8) % 1000 : i % 3 == 1 ? (x >> 4) % (20 * day) : 5000;
			due.push_back({ahead, add_timer(t0 + ahead, record_run, 0, 0)});
		}
		for (auto &d : due)
			delete_timer(d.second, record_run);
		do_timer(t0 + 21 * day);
		std::stable_sort(due.begin(), due.end(),
			[](const auto &a, const auto &b) { return a.first > b.first; });
		std::map<int, unsigned int> ahead_of; // id -> ms after t0
		for (auto &d : due)
			ahead_of[d.second] = d.first;
		for (size_t i = 0; i < due.size(); i++) {
			int id = add_timer(t0 + 22 * day, record_run, 0, 0);
			// Equal ticks may come out in either order: the id's tick decides.
			ASSERT_EQ(ahead_of.count(id), 1u) << "handed out " << id << " at " << i;
			ASSERT_EQ(ahead_of[id], due[i].first) << "handed out " << id << " at " << i;
			ahead_of.erase(id);
		}
		EXPECT_EQ(timer_check_heaps(), nullptr);
		EXPECT_TRUE(runs.empty());
	});
}

TEST(Timer, DeletingAReleasedIdLeavesItOnTheStack)
{
	in_fresh_process([] {
		add_timer(100, record_run, 0, 0);
		add_timer(100, record_run, 0, 0);
		do_timer(100);
		EXPECT_EQ(delete_timer(1, record_run), 0);
		EXPECT_EQ(do_timer(200), 1000);
		EXPECT_EQ(run_tids(), (std::vector<int>{0, 1}));
		EXPECT_EQ(add_timer(300, record_run, 0, 0), 1);
		EXPECT_EQ(add_timer(300, record_run, 0, 0), 0);
		do_timer(300);
		EXPECT_EQ(run_tids(), (std::vector<int>{0, 1, 1, 0}));
	});
}

int deletes_itself(int tid, unsigned int, int, int)
{
	runs.push_back({tid, 0, 0, 0});
	EXPECT_EQ(delete_timer(tid, deletes_itself), 0);
	return 0;
}

TEST(Timer, RepeatingTimerDeletedByItsCallbackEndsForGood)
{
	in_fresh_process([] {
		add_timer(5000, record_run, 0, 0);
		int tid = add_timer_interval(100, deletes_itself, 0, 0, 10);
		EXPECT_EQ(do_timer(200), 4800);
		EXPECT_EQ(runs.size(), 1u);
		do_timer(5000);
		EXPECT_EQ(run_tids(), (std::vector<int>{tid, 0}));
		EXPECT_EQ(get_timer(tid)->type, TIMER_TYPE_SINGLE);
		// Its id is never released: after id 0, fresh ids follow.
		EXPECT_EQ(add_timer(6000, record_run, 0, 0), 0);
		EXPECT_EQ(add_timer(6000, record_run, 0, 0), tid + 1);
	});
}

std::string function_line(timer_callback own, const char *own_name, timer_callback given, const char *given_name)
{
	char line[256];
	snprintf(line, sizeof line, "delete_timer error : function dismatch %08x(%s) != %08x(%s)\n",
		(unsigned int)(uintptr_t)own, own_name, (unsigned int)(uintptr_t)given, given_name);
	return line;
}

TEST(Timer, DeleteWithAnotherCallbackNamesBothAndKeepsTheTimer)
{
	in_fresh_process([] {
		add_timer(100, record_run, 0, 0);
		int tid = add_timer(100, record_run, 0, 0);
		EXPECT_EQ(add_timer_func_list(record_run, "record_run"), 0);
		int r = 0;
		std::string out = capture_stdout([&] { r = delete_timer(tid, other_callback); });
		EXPECT_EQ(r, -2);
		EXPECT_EQ(out, function_line(record_run, "record_run", other_callback, "???"));

		// The latest registration of a function names it.
		add_timer_func_list(other_callback, "other");
		add_timer_func_list(record_run, "a much longer name than four characters");
		out = capture_stdout([&] { r = delete_timer(tid, other_callback); });
		EXPECT_EQ(out, function_line(record_run, "a much longer name than four characters", other_callback, "other"));
		EXPECT_STREQ(search_timer_func_list(deletes_itself), "???");

		do_timer(100);
		EXPECT_EQ(run_tids(), (std::vector<int>{0, tid}));
	});
}

TEST(Timer, AddtickReordersTheTimer)
{
	const std::vector<unsigned int> ascending = {100, 200, 300, 400, 500, 600, 700};
	struct {
		std::vector<unsigned int> ticks;
		int tid;
		int delta;
		unsigned int now;
		std::vector<int> order;
		int wait;
		unsigned int added_after = 0; // a timer added after the move, if not 0
	} const cases[] = {
		{ascending, 6, -650, 100, {6, 0}, 100},         // from the bottom to the top
		{ascending, 0, 650, 600, {1, 2, 3, 4, 5}, 100}, // from the top to the bottom
		{ascending, 3, 10, 399, {0, 1, 2}, 11},
		{ascending, 3, 0, 400, {0, 1, 2, 3}, 100},
		// Timer 2 sinks past its children 260 and 250, the right one being the last.
		{{100, 300, 200, 400, 500, 260, 250}, 2, 100, 260, {0, 6, 5}, 40, 450},
	};
	for (const auto &c : cases) {
		in_fresh_process([&] {
			for (unsigned int tick : c.ticks)
				add_timer(tick, record_run, 0, 0);
			unsigned int moved = c.ticks[(size_t)c.tid] + (unsigned int)c.delta;
			EXPECT_EQ(addtick_timer(c.tid, (unsigned int)c.delta), (int)moved);
			if (c.added_after)
				add_timer(c.added_after, record_run, 0, 0);
			EXPECT_EQ(do_timer(c.now), c.wait) << "timer " << c.tid << " moved by " << c.delta;
			EXPECT_EQ(run_tids(), c.order) << "timer " << c.tid << " moved by " << c.delta;
		});
	}
}

void *ptr_seen;

int records_ptr(int tid, unsigned int tick, int id, int data)
{
	ptr_seen = get_timer(tid)->ptr;
	return record_run(tid, tick, id, data);
}

TEST(Timer, TimerCarriesAPointerBesideItsInts)
{
	in_fresh_process([] {
		int object = 0;
		add_timer(50, record_run, 0, 0);
		int tid = add_timer_ptr(100, records_ptr, 7, 8, &object);
		do_timer(100);
		EXPECT_EQ(runs, (std::vector<run>{{0, 50, 0, 0}, {tid, 100, 7, 8}}));
		EXPECT_EQ(ptr_seen, &object);
		// The released record is reused by add_timer, which carries no pointer.
		EXPECT_EQ(add_timer(200, records_ptr, 0, 0), tid);
		do_timer(200);
		EXPECT_EQ(ptr_seen, nullptr);
	});
}

TEST(Timer, IdsOutsideTheTableAreRefused)
{
	in_fresh_process([] {
		TimerData *t = nullptr;
		std::string out = capture_stdout([&] { t = get_timer(0); });
		EXPECT_EQ(t, nullptr);
		EXPECT_EQ(out, "get_timer error : no such timer 0\n");

		add_timer(100, record_run, 0, 0);
		EXPECT_NE(get_timer(255), nullptr); // the table holds 256 records
		for (int tid : {256, -1, INT_MAX}) {
			out = capture_stdout([&] { t = get_timer(tid); });
			EXPECT_EQ(t, nullptr);
			EXPECT_EQ(out, format_line("get_timer error : no such timer %d\n", tid));
			int r = 0;
			out = capture_stdout([&] { r = addtick_timer(tid, 5); });
			EXPECT_EQ(r, -1);
			EXPECT_EQ(out, format_line("addtick_timer error : no such timer %d\n", tid));
		}
		EXPECT_EQ(get_timer(0)->tick, 100u);
	});
}

// The checker the random test relies on sees a record out of step with its
// heap entry, in either heap.
TEST(Timer, TheHeapCheckerNamesARecordOutOfStep)
{
	in_fresh_process([] {
		for (int i = 0; i < 20; i++)
			add_timer(1000 + 10 * i, record_run, 0, 0);
		delete_timer(7, record_run);
		EXPECT_EQ(timer_check_heaps(), nullptr);
		auto broken = [] {
			const char *what = timer_check_heaps();
			return std::string(what ? what : "");
		};
		get_timer(12)->tick += 1;
		EXPECT_EQ(broken().rfind("timer heap: ", 0), 0u) << broken();
		EXPECT_NE(broken().find("(timer 12): tick differs from its record's"), std::string::npos) << broken();
		get_timer(12)->tick -= 1;
		int pos = get_timer(5)->heap_pos;
		get_timer(5)->heap_pos = pos + 1;
		EXPECT_NE(broken().find("heap_pos is not its position"), std::string::npos) << broken();
		get_timer(5)->heap_pos = pos;
		EXPECT_EQ(broken(), "");
		get_timer(7)->tick += 1;
		EXPECT_EQ(broken(), "deleted timer queue: entry 0 (timer 7): tick differs from its record's");
		get_timer(7)->tick -= 1;
		for (int tid : {5, 7}) {
			++*timer_position_slot(tid);
			EXPECT_NE(broken().find(format_line("(timer %d): position index names another entry", tid)),
				std::string::npos) << broken();
			--*timer_position_slot(tid);
		}
		EXPECT_EQ(broken(), "");
	});
}

// Deleting and moving timers takes their entries out or re-sorts them where
// they are: the heap holds the scheduled timers and nothing else, so a pass
// after churn walks live timers only.
TEST(Timer, DeletedAndMovedTimersLeaveNoEntryBehind)
{
	in_fresh_process([] {
		for (int i = 0; i < 1000; i++)
			add_timer(1000 + (unsigned int)i, record_run, i, 0);
		for (int tid = 1; tid <= 400; tid++)
			delete_timer(tid, record_run);
		for (int tid = 500; tid < 550; tid++)
			addtick_timer(tid, 7);
		EXPECT_EQ(timer_heap_entries(), 600);
		EXPECT_EQ(timer_check_heaps(), nullptr);
		do_timer(3000);
		EXPECT_EQ(runs.size(), 600u);
		EXPECT_EQ(timer_heap_entries(), 0);
		EXPECT_EQ(timer_check_heaps(), nullptr);
	});
}

// Grows the table (moving it) from inside a callback and adds timers already due.
int adds_many(int tid, unsigned int tick, int, int)
{
	runs.push_back({tid, tick, -1, 0});
	if (runs.size() == 1) {
		for (int i = 0; i < 600; i++)
			add_timer(tick - (unsigned int)i, record_run, i, 0);
	}
	return 0;
}

TEST(Timer, CallbackMayGrowTheTableAndAddDueTimers)
{
	in_fresh_process([] {
		int tid = add_timer_interval(1000, adds_many, 0, 0, 500);
		EXPECT_EQ(do_timer(1000), 500);
		ASSERT_EQ(runs.size(), 601u);
		// All due at once, the earliest first.
		EXPECT_EQ(runs[1].id, 599);
		EXPECT_EQ(runs[600].id, 0);
		EXPECT_EQ(get_timer(tid)->tick, 1500u);
		EXPECT_EQ(get_timer(tid)->type, TIMER_TYPE_REPEAT);
	});
}

// Past a few megabytes the table, the index and the heaps move to room of
// another kind, copied rather than reallocated: every record and entry must
// come along, with deletions and moves made on both sides of each move.
TEST(Timer, TablesGrownPastHugePagesKeepEveryTimer)
{
	in_fresh_process([] {
		const int count = 600000; // the heap's entries alone pass 4 MiB
		// Timer i, deleted when i % 1000 is 499, moved a tick later when 749.
		auto due = [&](int i) { return 1000u + (unsigned int)((long long)i * 7919 % count) + (i % 1000 == 749); };
		int pointee = 0;
		for (int i = 0; i < count; i++) {
			add_timer_ptr(due(i) - (i % 1000 == 749), record_run, i, ~i, &pointee);
			if (i % 1000 == 999) {
				delete_timer(i - 500, record_run);
				addtick_timer(i - 250, 1);
			}
		}
		ASSERT_EQ(timer_check_heaps(), nullptr);
		for (int tid = 0; tid < count; tid++) {
			const TimerData *t = get_timer(tid);
			ASSERT_EQ(t->id, tid) << "timer " << tid;
			ASSERT_EQ(t->data, ~tid) << "timer " << tid;
			ASSERT_EQ(t->ptr, &pointee) << "timer " << tid;
		}
		do_timer(1000 + count + 1);
		ASSERT_EQ(runs.size(), (size_t)(count - count / 1000));
		for (size_t k = 1; k < runs.size(); k++)
			ASSERT_LE(due(runs[k - 1].id), due(runs[k].id)) << "run " << k;
		EXPECT_EQ(timer_heap_entries(), 0);
		EXPECT_EQ(timer_check_heaps(), nullptr);
	});
}

// ---- Scheduler: randomized operations against a model ----
//
// The model keeps ticks as unwrapped 64-bit times and knows, for every id,
// where the scheduler must hold it. Ties between equal ticks may run in any
// order, so the free stack is modelled as a stack of groups whose members
// may come back in any order. Live timers stay within hours of the current
// tick, so a deleted timer (an hour early) always comes before every live one.

enum class held { fresh, scheduled, deleted, running, released, ended };

struct model_timer {
	held state = held::fresh;
	int64_t due = 0;
	int kind = TIMER_TYPE_SINGLE;
	int interval = 1000;
	timer_callback func = nullptr;
	int serial = 0;
};

int fuzz_callback_a(int tid, unsigned int tick, int id, int data);
int fuzz_callback_b(int tid, unsigned int tick, int id, int data);

const int64_t DELETE_ADVANCE = 3600000;
const int LATE_LIMIT = 1000;
const size_t LIVE_TARGET = 1500;   // enough for a heap of about 11 levels
const size_t REPEAT_LIMIT = 40;    // repeating timers catch up run by run

struct scheduler_model {
	std::mt19937 rng;
	int64_t now;
	std::vector<model_timer> timers;
	int num = 0;                          // ids handed out so far
	std::vector<std::vector<int>> free_groups;
	std::set<std::pair<int64_t, int>> due_order; // live scheduled timers
	std::vector<int> deleted;             // deleted timers still in the heap
	int running = -1;
	size_t repeats = 0;
	int serial = 0;
	long ops = 0;
	std::string failure;

	scheduler_model(unsigned int seed, int64_t start) : rng(seed), now(start) {}

	int64_t uniform(int64_t lo, int64_t hi)
	{
		return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
	}
	bool chance(int percent) { return uniform(1, 100) <= percent; }

	void fail(const std::string &what)
	{
		if (failure.empty())
			failure = what + " (after " + std::to_string(ops) + " operations)";
	}
	void check(bool ok, const std::string &what)
	{
		if (!ok)
			fail(what);
	}

	int table_size() const { return (num + 255) / 256 * 256; }
	model_timer &slot(int tid)
	{
		if ((size_t)tid >= timers.size())
			timers.resize((size_t)tid + 1);
		return timers[(size_t)tid];
	}

	void expect_handed_out(int tid)
	{
		if (free_groups.empty()) {
			check(tid == num, "add_timer gave " + std::to_string(tid) + ", expected fresh id " + std::to_string(num));
			num = std::max(num, tid + 1);
			return;
		}
		std::vector<int> &top = free_groups.back();
		auto it = std::find(top.begin(), top.end(), tid);
		if (it == top.end()) {
			fail("add_timer gave " + std::to_string(tid) + ", not the latest released id " + std::to_string(top[0]));
			return;
		}
		top.erase(it);
		if (top.empty())
			free_groups.pop_back();
	}

	void add(int64_t due, int interval)
	{
		ops++;
		timer_callback f = chance(50) ? fuzz_callback_a : fuzz_callback_b;
		int s = ++serial;
		int tid = interval ? add_timer_interval((unsigned int)due, f, s, -s, interval)
		                   : add_timer((unsigned int)due, f, s, -s);
		expect_handed_out(tid);
		if (tid < 0)
			return;
		model_timer &m = slot(tid);
		m = {held::scheduled, due, interval ? TIMER_TYPE_REPEAT : TIMER_TYPE_SINGLE, interval ? interval : 1000, f, s};
		due_order.insert({due, tid});
		repeats += interval != 0;
	}

	// Some ticks fall on a coarse grid so that equal ticks are common; some lie
	// minutes ahead so that the heap gets deep.
	void add_random(int64_t earliest, int64_t latest)
	{
		int interval = 0;
		if (repeats < REPEAT_LIMIT && chance(15))
			interval = chance(97) ? (int)uniform(100, 5000) : (int)uniform(1, 30);
		int64_t due = now + uniform(earliest, chance(30) ? 600000 : latest);
		if (chance(50))
			due -= due % 1000;
		add(due, interval);
	}

	void unschedule(int tid)
	{
		model_timer &m = timers[(size_t)tid];
		due_order.erase({m.due, tid});
		repeats -= m.kind == TIMER_TYPE_REPEAT;
	}

	void del(int tid, timer_callback f)
	{
		ops++;
		int r = 0;
		std::string out = capture_stdout([&] { r = delete_timer(tid, f); });
		std::string at = "delete_timer(" + std::to_string(tid) + ")";
		if (tid <= 0 || tid >= num) {
			check(r == -1 && out == format_line("delete_timer error : no such timer %d\n", tid), at + " not refused");
			return;
		}
		model_timer &m = timers[(size_t)tid];
		if (m.func != f) {
			check(r == -2 && out.rfind("delete_timer error : function dismatch ", 0) == 0, at + " mismatch not refused");
			return;
		}
		check(r == 0 && out.empty(), at + " failed");
		if (m.state == held::scheduled) {
			unschedule(tid);
			m.state = held::deleted;
			deleted.push_back(tid);
		} else if (m.state == held::running) {
			if (m.kind == TIMER_TYPE_REPEAT)
				repeats--;
			m.state = held::ended;
		}
		m.due -= DELETE_ADVANCE;
		m.func = nullptr;
		m.kind = TIMER_TYPE_SINGLE;
	}

	void del_random()
	{
		int tid = (int)uniform(-1, num + 1);
		timer_callback f = tid >= 0 && tid < num ? timers[(size_t)tid].func : fuzz_callback_a;
		if (chance(10))
			f = f == fuzz_callback_a ? fuzz_callback_b : fuzz_callback_a;
		del(tid, f);
	}

	// Deletes every live timer due at the tick of a random one, so that
	// deleted timers of equal ticks are released together.
	void del_same_tick()
	{
		if (num == 0)
			return;
		int tid = (int)uniform(0, num - 1);
		if (timers[(size_t)tid].state != held::scheduled)
			return;
		int64_t due = timers[(size_t)tid].due;
		std::vector<int> same;
		for (auto it = due_order.lower_bound({due, INT_MIN}); it != due_order.end() && it->first == due; ++it)
			same.push_back(it->second);
		for (int t : same)
			del(t, timers[(size_t)t].func);
	}

	void move(int tid, int delta)
	{
		ops++;
		model_timer &m = timers[(size_t)tid];
		bool live = m.state == held::scheduled;
		if (live)
			due_order.erase({m.due, tid});
		m.due += delta;
		if (live)
			due_order.insert({m.due, tid});
		int r = addtick_timer(tid, (unsigned int)delta);
		check(r == (int)(unsigned int)m.due, "addtick_timer(" + std::to_string(tid) + ") returned a wrong tick");
	}

	void move_random()
	{
		if (num > 0)
			move((int)uniform(0, num - 1), (int)uniform(-3000, 3000));
	}

	void probe_outside_table()
	{
		ops++;
		int tid = chance(50) ? -1 - (int)uniform(0, 5) : table_size() + (int)uniform(0, 5);
		TimerData *t = nullptr;
		int r = 0;
		std::string out = capture_stdout([&] {
			t = get_timer(tid);
			r = addtick_timer(tid, 1);
		});
		check(t == nullptr && r == -1 &&
			out == format_line("get_timer error : no such timer %d\n", tid) +
			format_line("addtick_timer error : no such timer %d\n", tid),
			"id " + std::to_string(tid) + " outside the table not refused");
		if (num > 0)
			check(get_timer(table_size() - 1) != nullptr, "last record of the table refused");
	}

	// Applies what the scheduler has done since the last callback: the run
	// timer is released or rescheduled, then every deleted timer is released,
	// in due order, equal ticks as one group.
	void settle()
	{
		if (running >= 0) {
			model_timer &m = timers[(size_t)running];
			if (m.state == held::running && m.kind == TIMER_TYPE_SINGLE) {
				m.state = held::released;
				free_groups.push_back({running});
			} else if (m.state == held::running) {
				if (m.due - now < -LATE_LIMIT)
					m.due = now;
				m.due += m.interval;
				m.state = held::scheduled;
				due_order.insert({m.due, running});
			}
			running = -1;
		}
		std::sort(deleted.begin(), deleted.end(), [&](int a, int b) {
			return timers[(size_t)a].due < timers[(size_t)b].due;
		});
		for (size_t i = 0; i < deleted.size(); i++) {
			model_timer &m = timers[(size_t)deleted[i]];
			check(m.due <= now, "test drifted: a deleted timer is not due");
			if (i == 0 || m.due != timers[(size_t)deleted[i - 1]].due)
				free_groups.emplace_back();
			free_groups.back().push_back(deleted[i]);
			m.state = held::released;
		}
		deleted.clear();
	}

	void on_run(int tid, unsigned int tick, int id, int data, timer_callback self)
	{
		ops++;
		settle();
		std::string at = "timer " + std::to_string(tid);
		model_timer &m = slot(tid);
		if (m.state != held::scheduled) {
			fail(at + " ran though not scheduled (deleted, released or running)");
			return;
		}
		check(m.func == self && id == m.serial && data == -m.serial, at + " ran with another timer's values");
		check(m.due <= now, at + " ran before it was due");
		check(due_order.begin()->first == m.due, at + " ran before an earlier timer");
		int64_t expected_tick = m.due - now < -LATE_LIMIT ? now : m.due;
		check(tick == (unsigned int)expected_tick, at + " got a wrong tick");
		TimerData *t = get_timer(tid);
		check(t->type == (m.kind | TIMER_MARK_RUNNING) && t->heap_pos == TIMER_NOT_IN_HEAP,
			at + " not marked running, or still in the heap");
		due_order.erase({m.due, tid});
		m.state = held::running;
		running = tid;
		act_in_callback(tid);
		check_heaps();
	}

	void act_in_callback(int tid)
	{
		if (chance(10))
			add_random(-500, 2000); // may be due at once: runs in this call
		if (chance(8))
			del_random();
		if (chance(5))
			move(tid, (int)uniform(-2000, 2000));
		if (chance(4))
			del(tid, timers[(size_t)tid].func);
		else if (chance(3))
			move_random();
	}

	void dispatch()
	{
		ops++;
		int pick = (int)uniform(1, 1000);
		int step = pick <= 950 ? (int)uniform(0, 100) : pick <= 995 ? (int)uniform(100, 2500) : (int)uniform(2500, 20000);
		now += step;
		int wait = do_timer((unsigned int)now);
		settle();
		int expected = 1000;
		if (!due_order.empty()) {
			int64_t d = due_order.begin()->first - now;
			check(d > 0, "a due timer was left after do_timer");
			expected = (int)std::max<int64_t>(d, 10);
		}
		check(wait == expected, "do_timer returned " + std::to_string(wait) + ", expected " + std::to_string(expected));
	}

	void step()
	{
		int pick = (int)uniform(1, 100);
		bool grow = due_order.size() < LIVE_TARGET;
		if (pick <= (grow ? 50 : 35))
			add_random(-1500, 15000);
		else if (pick <= 65)
			del_random();
		else if (pick <= 67)
			del_same_tick();
		else if (pick <= 75)
			move_random();
		else if (pick <= 77)
			probe_outside_table();
		else
			dispatch();
		check_heaps();
	}

	// The scheduler's own invariants, after every operation.
	void check_heaps()
	{
		const char *broken = timer_check_heaps();
		check(!broken, broken ? broken : "");
	}
};

scheduler_model *fuzz;

int fuzz_callback_a(int tid, unsigned int tick, int id, int data)
{
	fuzz->on_run(tid, tick, id, data, fuzz_callback_a);
	return 0;
}

int fuzz_callback_b(int tid, unsigned int tick, int id, int data)
{
	fuzz->on_run(tid, tick, id, data, fuzz_callback_b);
	return 0;
}

TEST(Timer, RandomOperationsKeepDueOrderAndIdOrder)
{
	struct {
		unsigned int seed;
		int64_t start;
		long operations;
	} const cases[] = {
		{1, 0x100000000LL - 600000, 200000}, // crosses the wrap of the tick
		{2, 0x80000000LL - 600000, 200000},  // crosses the sign bit of the tick
	};
	for (const auto &c : cases) {
		in_fresh_process([&] {
			scheduler_model model(c.seed, c.start);
			fuzz = &model;
			while (model.ops < c.operations && model.failure.empty())
				model.step();
			model.dispatch();
			EXPECT_EQ(model.failure, "") << "seed " << c.seed;
			EXPECT_GT(model.num, 1000) << "the table never grew much";
			EXPECT_GT(model.now, c.start + 600000) << "the run did not cross the boundary";
		});
	}
}

// The scheduler's refusals reach a server's line hook, with their kind.
std::vector<std::string> timer_lines;
void keep_timer_line(runtime_line_kind kind, const char *text)
{
	timer_lines.push_back(std::string(kind == RUNTIME_LINE_MISUSE ? "misuse: " : "other: ") + text);
}

TEST(Timer, RefusalsGoThroughTheRuntimesLineHook)
{
	in_fresh_process([] {
		set_runtime_line_func(keep_timer_line);
		std::string out = capture_stdout([] {
			get_timer(0);
			delete_timer(7, record_run);
			add_timer_interval(100, record_run, 0, 0, 0);
		});
		set_runtime_line_func(nullptr);
		EXPECT_EQ(out, "");
		EXPECT_EQ(timer_lines, (std::vector<std::string>{"misuse: get_timer error : no such timer 0",
		                                                 "misuse: delete_timer error : no such timer 7",
		                                                 "misuse: add_timer_interval error : interval 0 below 1 ms"}));
	});
}

} // namespace
