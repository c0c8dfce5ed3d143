// Timers: a millisecond tick clock read from the wall clock, and the timer
// scheduler built on it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Ticks are wall-clock milliseconds modulo 2^32. Two ticks are ordered by
// their difference read as a signed 32-bit value, never by unsigned
// comparison, so the order holds across the wrap for ticks < 2^31 ms apart.
static inline int DIFF_TICK(unsigned int a, unsigned int b)
{
	return (int)(a - b);
}

// Reads the clock now and restarts gettick's cache window of 256 calls.
unsigned int gettick_nocache(void);

// Returns the cached tick; every 257th call after a clock read reads the
// clock again. The cached value has no age limit.
unsigned int gettick(void);

// A timer callback gets the timer id, the tick it runs for (its own due tick,
// or the current tick when it is more than 1000 ms late) and the record's id
// and data. The scheduler ignores the result.
typedef int (*timer_callback)(int tid, unsigned int tick, int id, int data);

// Values of TimerData::type.
enum {
	TIMER_TYPE_FREE = 0,       // record unused, or its id released
	TIMER_TYPE_SINGLE = 1,     // runs once, then its id is released
	TIMER_TYPE_REPEAT = 2,     // runs every interval ms until deleted
	TIMER_MARK_RUNNING = 0x10, // or'ed into type while the callback runs
};

// Values of TimerData::heap_pos: which structure holds the timer's entry.
enum {
	TIMER_NOT_IN_HEAP = -1,     // none: fresh, running, released, or ended by its own callback
	TIMER_IN_HEAP = 0,          // scheduled, in the heap of timers to run
	TIMER_IN_DELETED_QUEUE = 1, // deleted, in the queue of ids waiting for release
};

// One timer record; a timer id is its index in the timer table.
struct TimerData {
	unsigned int tick;    // due tick; while scheduled, change it only with addtick_timer
	timer_callback func;  // callback; null once the timer is deleted
	int id;               // caller's value, passed back as the callback's third argument
	int data;             // caller's value, passed back as the callback's fourth argument
	int type;             // TIMER_TYPE_* kind, plus TIMER_MARK_RUNNING during the callback
	int interval;         // ms between runs of a repeating timer, at least 1; 1000 otherwise
	int heap_pos;         // what holds its entry: TIMER_IN_HEAP, TIMER_IN_DELETED_QUEUE or TIMER_NOT_IN_HEAP
	void *ptr;            // caller's pointer given to add_timer_ptr, null from the other adds; not owned
};

// Schedules func to run once at tick and returns the new timer id. Ids of
// released timers are reused, the most recently released first; otherwise
// ids count up from 0. Never fails: running out of memory ends the process.
// REQUIRES: func is not null.
int add_timer(unsigned int tick, timer_callback func, int id, int data);

// Like add_timer, but the timer also carries ptr, which its callback reads as
// get_timer(tid)->ptr (a server's own object, say). The scheduler never
// reads, owns or frees it. A repeating timer gets one by setting the field.
// REQUIRES: func is not null.
int add_timer_ptr(unsigned int tick, timer_callback func, int id, int data, void *ptr);

// Like add_timer, but the timer runs first at tick and then every interval
// ms until deleted. An interval below 1 is refused with an error line and -1.
// REQUIRES: func is not null.
int add_timer_interval(unsigned int tick, timer_callback func, int id, int data, int interval);

// Deletes timer id if its callback is func: it never runs again, its due
// tick moves an hour earlier, and do_timer releases its id once that tick is
// due (at its next call, unless the timer was due over an hour ahead) in due
// order among the other timers. Returns 0, or -1 with an error line when
// id is not in 1 .. highest id handed out (so id 0 cannot be deleted), or -2
// with an error line naming both callbacks when func is not the record's.
// Deleting from inside the timer's own callback ends it for good: its id is
// then never released.
int delete_timer(int id, timer_callback func);

// Adds tick ms (modulo 2^32) to timer tid's due tick, keeping the due order,
// and returns the new tick. An id outside the table gets an error line and -1
// and changes nothing.
int addtick_timer(int tid, unsigned int tick);

// Returns timer tid's record, valid until the next add_timer or
// add_timer_interval (which may move the table); null with an error line for
// an id outside the table.
struct TimerData *get_timer(int tid);

// Runs every timer due at tick (the current tick), including those that the
// callbacks add due by then, in due order. Returns the ms the caller may wait
// before the next call: the time to the next due timer, at least 10, or 1000
// when none is scheduled. Called by the main loop only.
int do_timer(unsigned int tick);

// Registers name for func, for the diagnostics of delete_timer; the latest
// registration of a function wins. Returns 0, or 1 with an error line when
// memory runs out (the list is then unchanged).
// REQUIRES: func and name are not null.
int add_timer_func_list(timer_callback func, const char *name);

// Returns the name registered last for func, or "???". The text is owned by
// the list or is a constant.
const char *search_timer_func_list(timer_callback func);

// Debug check of the scheduler: in the heap of scheduled timers and the
// queue of deleted ones (a heap too, but for the timers deleted since the
// last do_timer, kept after it unsorted) no entry is due before its parent; each
// timer has at most one entry, whose tick is its record's tick; a record's
// heap_pos names what holds its entry, if and only if there is one; and the
// position index beside the table names that entry. Returns null when all
// hold, else the first rule found broken, as text that lasts until the next
// call. Walks every scheduled timer: for tests and debugging.
const char *timer_check_heaps(void);

#ifdef __cplusplus
}
#endif
