// Timers: the tick clock and the heap-ordered timer scheduler.
//
// gettick serves 256 of every 257 calls from a cache so frequent callers do
// not pay a system call each; the main loop reads a fresh tick once a pass.
//
// Timer records live in a table indexed by timer id; released ids are reused
// from a stack. Binary min-heaps keyed on the due tick order the timers. Each
// heap entry carries its timer's tick beside the id, so ordering never
// touches the records; each record knows its heap position, so deleting or
// moving a timer re-sorts just its entry and a due timer never waits behind a
// stale one. A deleted timer waits, an hour early, until do_timer takes it in
// due order and releases its id, so the ids that add_timer hands out follow
// the due order.
#include "timer.h"
#include "oom.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

// Calls of gettick that may be answered from the cache after a clock read.
static const int GETTICK_CACHE_CALLS = 256;

static unsigned int gettick_cache;
static int gettick_count;

static void read_wall_clock(struct timeval *tv)
{
	gettimeofday(tv, nullptr);
}

static void (*tick_clock_source)(struct timeval *tv) = read_wall_clock;

// Test seam, declared by the tests only: replaces the clock source; null
// restores the wall clock.
void timer_set_clock_source(void (*source)(struct timeval *tv))
{
	tick_clock_source = source ? source : read_wall_clock;
}

unsigned int gettick_nocache(void)
{
	struct timeval tv;
	tick_clock_source(&tv);
	gettick_count = GETTICK_CACHE_CALLS;
	// Unsigned arithmetic: the product keeps its low 32 bits and the sum wraps
	// modulo 2^32 without signed overflow.
	gettick_cache = (unsigned int)tv.tv_sec * 1000u + (unsigned int)(tv.tv_usec / 1000);
	return gettick_cache;
}

unsigned int gettick(void)
{
	gettick_count--;
	if (gettick_count < 0)
		return gettick_nocache();
	return gettick_cache;
}

// The table, the free stack and the heaps grow by this many entries at a time
// and never shrink.
static const int TIMER_GROW_STEP = 256;

// A timer more than this many ms late runs with the current tick, and a
// repeating one is re-based on it instead of catching up interval by interval.
static const int TIMER_LATE_LIMIT = 1000;

// delete_timer moves a timer's due tick this far earlier (one hour), so that
// it is due at once and do_timer takes it before any live timer.
static const unsigned int TIMER_DELETE_ADVANCE = 3600000;

// do_timer's wait when no timer is scheduled, and the least wait it returns.
static const int TIMER_IDLE_WAIT = 1000;
static const int TIMER_MIN_WAIT = 10;

// One heap entry: the timer's due tick, copied from its record, and its id.
struct timer_heap_entry {
	unsigned int tick;
	int id;
};

// A callback name entry. The entry is allocated with room for the whole name,
// which runs on past the declared four characters.
struct timer_func_list {
	timer_callback func;
	struct timer_func_list *next;
	char name[4];
};

static struct TimerData *timer_data;
static int timer_data_max; // records allocated
static int timer_data_num; // one more than the highest id ever handed out
static size_t timer_data_reserved; // bytes allocated beneath the table

static int *free_timer_list; // stack of released ids; the top is entry pos - 1
static int free_timer_list_max;
static int free_timer_list_pos;
static size_t free_timer_list_reserved; // bytes allocated beneath the stack

// A binary min-heap of timer ids keyed on due ticks. Entry 0 holds the
// element count in its id; heap position p lives in entry p + 1, so entry e
// has its parent at e / 2 and children at 2e and 2e + 1. Invariant: no
// entry's tick is later than its children's, each entry's tick equals its
// record's tick, and each record's heap_pos is its position.
struct tick_heap {
	struct timer_heap_entry *entry;
	int max;         // entries allocated, the count entry included
	size_t reserved; // bytes allocated beneath the entries
};

// Scheduled timers, and deleted timers waiting to be released. A deleted
// timer moves from the first to the second: taking it out of the big heap
// and keeping it in a small one costs little, where sifting it an hour ahead
// to the top of the big heap and popping it from there costs two full walks.
// do_timer takes from whichever top is earlier, so the release order is the
// due order all the same.
static struct tick_heap timer_heap;
static struct tick_heap deleted_timer_heap;

static struct timer_func_list *tfl_root;

// Grows array (of count elements of size bytes) by one step, zero-filling the
// new elements, and returns it; ends the process naming where on failure.
// The memory beneath is reserved in doubling sizes, so that an array of n
// entries is reallocated (and maybe moved) about log2(n) times rather than
// n / 256 times.
static void *grow_array(void *array, int *count, size_t *reserved, size_t size, const char *where)
{
	size_t old_bytes = (size_t)*count * size;
	size_t new_bytes = old_bytes + (size_t)TIMER_GROW_STEP * size;
	if (new_bytes > *reserved) {
		size_t want = new_bytes > 2 * *reserved ? new_bytes : 2 * *reserved;
		array = realloc(array, want);
		if (!array)
			runtime_out_of_memory(where, nullptr);
		*reserved = want;
	}
	memset((char *)array + old_bytes, 0, new_bytes - old_bytes);
	*count += TIMER_GROW_STEP;
	return array;
}

static inline int heap_count(const struct tick_heap *h)
{
	return h->entry ? h->entry[0].id : 0;
}

// Stores entry at heap entry e and tells its record where it is.
static inline void place_heap_entry(struct timer_heap_entry *heap, int e, struct timer_heap_entry entry)
{
	heap[e] = entry;
	timer_data[entry.id].heap_pos = e - 1;
}

// Moves entry up from hole e past every parent with a later tick; on an equal
// tick it stays below.
static void sift_up(struct tick_heap *h, int e, struct timer_heap_entry entry)
{
	struct timer_heap_entry *heap = h->entry;
	while (e > 1) {
		int parent = e >> 1;
		if (DIFF_TICK(entry.tick, heap[parent].tick) >= 0)
			break;
		place_heap_entry(heap, e, heap[parent]);
		e = parent;
	}
	place_heap_entry(heap, e, entry);
}

// Moves entry down from hole e while its earlier child (the right one on
// equal ticks) is strictly earlier than it.
static void sift_down(struct tick_heap *h, int e, struct timer_heap_entry entry)
{
	struct timer_heap_entry *heap = h->entry;
	int count = heap[0].id;
	for (;;) {
		int child = 2 * e;
		if (child > count)
			break;
		if (child < count && DIFF_TICK(heap[child + 1].tick, heap[child].tick) <= 0)
			child++;
		if (DIFF_TICK(heap[child].tick, entry.tick) >= 0)
			break;
		place_heap_entry(heap, e, heap[child]);
		e = child;
	}
	place_heap_entry(heap, e, entry);
}

// Puts entry into hole e of a heap whose order holds everywhere else.
static void resort_heap_entry(struct tick_heap *h, int e, struct timer_heap_entry entry)
{
	if (e > 1 && DIFF_TICK(entry.tick, h->entry[e >> 1].tick) < 0)
		sift_up(h, e, entry);
	else
		sift_down(h, e, entry);
}

static void push_timer_heap(struct tick_heap *h, int index, const char *where)
{
	if (!h->entry || h->entry[0].id + 1 >= h->max) {
		bool created = !h->entry;
		h->entry = (struct timer_heap_entry *)grow_array(h->entry, &h->max, &h->reserved, sizeof *h->entry, where);
		if (created)
			h->entry[0].id = 0;
	}
	int e = ++h->entry[0].id;
	sift_up(h, e, timer_heap_entry{timer_data[index].tick, index});
}

// Bottom-up removal: the hole left by the top sinks along the earlier
// children to a leaf without comparing against the last element, which is
// then moved up from there. The last element nearly always belongs near the
// bottom, so this saves about half the comparisons of a top-down sift. The
// walk down is a chain of dependent loads, so the entries four levels below
// are fetched ahead.
static int pop_timer_heap(struct tick_heap *h)
{
	if (heap_count(h) <= 0)
		return -1;
	struct timer_heap_entry *heap = h->entry;
	int result = heap[1].id;
	int count = --heap[0].id;
	timer_data[result].heap_pos = TIMER_NOT_IN_HEAP;
	if (count == 0)
		return result;
	struct timer_heap_entry last = heap[count + 1];
	int e = 1;
	// Children of e are 2e and 2e + 1; both are in the heap while 2e < count.
	while (2 * e < count) {
		if (e <= (count - 15) / 16) { // 16e + 15 <= count, without overflow
			__builtin_prefetch(&heap[16 * e]);
			__builtin_prefetch(&heap[16 * e + 15]);
		}
		// Branch-free: which child is earlier is a coin toss for random ticks.
		int child = 2 * e;
		child += DIFF_TICK(heap[child + 1].tick, heap[child].tick) <= 0;
		place_heap_entry(heap, e, heap[child]);
		e = child;
	}
	if (2 * e == count) {
		place_heap_entry(heap, e, heap[2 * e]);
		e = 2 * e;
	}
	while (e > 1 && DIFF_TICK(heap[e >> 1].tick, last.tick) > 0) {
		place_heap_entry(heap, e, heap[e >> 1]);
		e >>= 1;
	}
	place_heap_entry(heap, e, last);
	return result;
}

// Takes heap entry e out of the heap.
static void erase_heap_entry(struct tick_heap *h, int e)
{
	int count = h->entry[0].id--;
	timer_data[h->entry[e].id].heap_pos = TIMER_NOT_IN_HEAP;
	if (e < count)
		resort_heap_entry(h, e, h->entry[count]);
}

// Returns the heap that holds timer tid, or null.
static struct tick_heap *heap_holding(int tid)
{
	int e = timer_data[tid].heap_pos + 1;
	if (e <= 0)
		return nullptr;
	if (e <= heap_count(&timer_heap) && timer_heap.entry[e].id == tid)
		return &timer_heap;
	if (e <= heap_count(&deleted_timer_heap) && deleted_timer_heap.entry[e].id == tid)
		return &deleted_timer_heap;
	return nullptr;
}

// Returns the heap whose top is due first, or null when both are empty. On
// equal ticks a deleted timer is released first.
static struct tick_heap *earliest_heap(void)
{
	int deleted = heap_count(&deleted_timer_heap);
	if (heap_count(&timer_heap) <= 0)
		return deleted > 0 ? &deleted_timer_heap : nullptr;
	if (deleted <= 0 || DIFF_TICK(deleted_timer_heap.entry[1].tick, timer_heap.entry[1].tick) > 0)
		return &timer_heap;
	return &deleted_timer_heap;
}

static void release_timer_id(int tid)
{
	if (free_timer_list_pos >= free_timer_list_max)
		free_timer_list = (int *)grow_array(free_timer_list, &free_timer_list_max, &free_timer_list_reserved,
			sizeof *free_timer_list, "do_timer");
	free_timer_list[free_timer_list_pos++] = tid;
}

// Takes a released id from the stack, or -1. Ids not below timer_data_num
// cannot be on it, but are dropped if they are.
static int take_released_id(void)
{
	while (free_timer_list_pos > 0) {
		int i = free_timer_list[--free_timer_list_pos];
		if (i < timer_data_num)
			return i;
	}
	return -1;
}

// Takes the first unused record from timer_data_num on, growing the table
// when there is none.
static int take_fresh_id(void)
{
	int i = timer_data_num;
	while (i < timer_data_max && timer_data[i].type != TIMER_TYPE_FREE)
		i++;
	if (i < timer_data_max)
		return i;
	i = timer_data_max;
	timer_data = (struct TimerData *)grow_array(timer_data, &timer_data_max, &timer_data_reserved,
		sizeof *timer_data, "add_timer timer_data");
	for (int n = i; n < timer_data_max; n++) {
		timer_data[n].type = TIMER_TYPE_FREE;
		timer_data[n].heap_pos = TIMER_NOT_IN_HEAP;
	}
	return i;
}

int add_timer(unsigned int tick, timer_callback func, int id, int data)
{
	assert(func);
	int i = take_released_id();
	if (i < 0)
		i = take_fresh_id();
	struct TimerData *t = &timer_data[i];
	t->tick = tick;
	t->func = func;
	t->id = id;
	t->data = data;
	t->type = TIMER_TYPE_SINGLE;
	t->interval = 1000;
	push_timer_heap(&timer_heap, i, "push_timer_heap");
	if (i >= timer_data_num)
		timer_data_num = i + 1;
	return i;
}

int add_timer_interval(unsigned int tick, timer_callback func, int id, int data, int interval)
{
	assert(func);
	// A repeating timer due again at once would keep do_timer busy forever.
	if (interval < 1) {
		printf("add_timer_interval error : interval %d below 1 ms\n", interval);
		return -1;
	}
	int tid = add_timer(tick, func, id, data);
	timer_data[tid].type = TIMER_TYPE_REPEAT;
	timer_data[tid].interval = interval;
	return tid;
}

int delete_timer(int id, timer_callback func)
{
	if (id <= 0 || id >= timer_data_num) {
		printf("delete_timer error : no such timer %d\n", id);
		return -1;
	}
	struct TimerData *t = &timer_data[id];
	if (t->func != func) {
		const char *given = search_timer_func_list(func);
		const char *own = search_timer_func_list(t->func);
		printf("delete_timer error : function dismatch %08x(%s) != %08x(%s)\n",
			(unsigned int)(uintptr_t)t->func, own, (unsigned int)(uintptr_t)func, given);
		return -2;
	}
	struct tick_heap *h = heap_holding(id);
	t->tick -= TIMER_DELETE_ADVANCE;
	t->func = nullptr;
	t->type = TIMER_TYPE_SINGLE;
	if (h == &timer_heap) {
		erase_heap_entry(h, t->heap_pos + 1);
		push_timer_heap(&deleted_timer_heap, id, "delete_timer");
	} else if (h) {
		sift_up(h, t->heap_pos + 1, timer_heap_entry{t->tick, id});
	}
	return 0;
}

static bool timer_in_table(int tid)
{
	return tid >= 0 && tid < timer_data_max;
}

int addtick_timer(int tid, unsigned int tick)
{
	if (!timer_in_table(tid)) {
		printf("addtick_timer error : no such timer %d\n", tid);
		return -1;
	}
	struct TimerData *t = &timer_data[tid];
	t->tick += tick;
	struct tick_heap *h = heap_holding(tid);
	if (h) {
		int e = t->heap_pos + 1;
		if (DIFF_TICK(t->tick, h->entry[e].tick) < 0)
			sift_up(h, e, timer_heap_entry{t->tick, tid});
		else
			sift_down(h, e, timer_heap_entry{t->tick, tid});
	}
	return (int)t->tick;
}

struct TimerData *get_timer(int tid)
{
	if (!timer_in_table(tid)) {
		printf("get_timer error : no such timer %d\n", tid);
		return nullptr;
	}
	return &timer_data[tid];
}

// Runs timer tid, just taken from the heap, and then releases or reschedules
// it unless its callback changed its type.
static void run_timer(int tid, unsigned int tick)
{
	struct TimerData *t = &timer_data[tid];
	t->type |= TIMER_MARK_RUNNING;
	if (t->func) {
		unsigned int run_tick = DIFF_TICK(t->tick, tick) < -TIMER_LATE_LIMIT ? tick : t->tick;
		t->func(tid, run_tick, t->id, t->data);
		t = &timer_data[tid]; // the callback may have grown and moved the table
	}
	if (!(t->type & TIMER_MARK_RUNNING))
		return;
	switch (t->type & ~TIMER_MARK_RUNNING) {
	case TIMER_TYPE_SINGLE:
		t->type = TIMER_TYPE_FREE;
		release_timer_id(tid);
		break;
	case TIMER_TYPE_REPEAT:
		if (DIFF_TICK(t->tick, tick) < -TIMER_LATE_LIMIT)
			t->tick = tick;
		t->tick += (unsigned int)t->interval;
		t->type = TIMER_TYPE_REPEAT;
		push_timer_heap(&timer_heap, tid, "push_timer_heap");
		break;
	default:
		// An unknown kind is left as it is, running mark and all.
		break;
	}
}

int do_timer(unsigned int tick)
{
	int wait = TIMER_IDLE_WAIT;
	struct tick_heap *h;
	// The tops are looked at afresh each turn: callbacks add and delete timers.
	while ((h = earliest_heap())) {
		int d = DIFF_TICK(h->entry[1].tick, tick);
		if (d > 0) {
			wait = d;
			break;
		}
		int tid = pop_timer_heap(h);
		// The next timer's record is most likely needed next; fetch it while
		// this one runs.
		if (heap_count(&timer_heap) > 0)
			__builtin_prefetch(&timer_data[timer_heap.entry[1].id]);
		run_timer(tid, tick);
	}
	return wait < TIMER_MIN_WAIT ? TIMER_MIN_WAIT : wait;
}

int add_timer_func_list(timer_callback func, const char *name)
{
	assert(func && name);
	size_t len = strlen(name);
	struct timer_func_list *entry = (struct timer_func_list *)calloc(1, sizeof *entry + len);
	if (!entry) {
		runtime_report_out_of_memory("add_timer_func_list", nullptr);
		return 1;
	}
	entry->next = tfl_root;
	entry->func = func;
	memcpy(entry->name, name, len + 1);
	tfl_root = entry;
	return 0;
}

const char *search_timer_func_list(timer_callback func)
{
	for (struct timer_func_list *p = tfl_root; p; p = p->next) {
		if (p->func == func)
			return p->name;
	}
	return "???";
}

// The first broken rule of heap h, named which, into message; false if none.
static bool heap_broken(const struct tick_heap *h, const char *which, char *message, size_t size)
{
	int count = heap_count(h);
	if (count < 0 || (count > 0 && count >= h->max)) {
		snprintf(message, size, "%s heap: count %d outside its %d entries", which, count, h->max);
		return true;
	}
	for (int e = 1; e <= count; e++) {
		struct timer_heap_entry entry = h->entry[e];
		const char *what = nullptr;
		if (entry.id < 0 || entry.id >= timer_data_num)
			what = "id outside the table";
		else if (timer_data[entry.id].tick != entry.tick)
			what = "tick differs from its record's";
		else if (timer_data[entry.id].heap_pos != e - 1)
			what = "record's heap_pos is not its position";
		else if (e > 1 && DIFF_TICK(entry.tick, h->entry[e >> 1].tick) < 0)
			what = "due before its parent";
		if (what) {
			snprintf(message, size, "%s heap: entry %d (timer %d): %s", which, e - 1, entry.id, what);
			return true;
		}
	}
	return false;
}

const char *timer_check_heaps(void)
{
	static char message[128];
	if (heap_broken(&timer_heap, "timer", message, sizeof message) ||
	    heap_broken(&deleted_timer_heap, "deleted timer", message, sizeof message))
		return message;
	return nullptr;
}
