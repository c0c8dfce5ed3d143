// Timers: the tick clock and the heap-ordered timer scheduler.
//
// gettick serves 256 of every 257 calls from a cache so frequent callers do
// not pay a system call each; the main loop reads a fresh tick once a pass.
//
// Timer records live in a table indexed by timer id; released ids are reused
// from a stack. Binary min-heaps keyed on the due tick order the timers. Each
// heap entry carries its timer's tick beside the id, so ordering never
// touches the records. Deleting or moving a timer leaves its old entry behind,
// stale, in its place in the order, so a due timer never waits behind it. A
// deleted timer waits, an hour early, until do_timer takes it in due order and
// releases its id, so the ids that add_timer hands out follow the due order.
#include "timer.h"
#include "oom.h"
#include "runtime_line.h"

#include <algorithm>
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

// A heap holds at least this many entries before stale ones are swept out.
static const int TIMER_SWEEP_MIN = 512;

// One heap entry: the timer's due tick, copied from its record, its id, and
// the stamp the id had when the entry was made. An entry whose stamp is no
// longer its id's is stale: delete_timer or addtick_timer left it behind.
struct timer_heap_entry {
	unsigned int tick;
	int id;
	unsigned int stamp;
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

// Per id, the stamp of its one live heap entry; beside the table, not in the
// records, so that the check of a popped entry reads a small dense array. A
// stamp moves on only when an entry is left behind, so two entries of one id
// never carry the same stamp while both are in a heap.
static unsigned int *timer_stamp;
static int timer_stamp_max;
static size_t timer_stamp_reserved;

static int *free_timer_list; // stack of released ids; the top is entry pos - 1
static int free_timer_list_max;
static int free_timer_list_pos;
static size_t free_timer_list_reserved; // bytes allocated beneath the stack

// A binary min-heap of timer ids keyed on due ticks. Entry 0 holds the
// element count in its id; heap position p lives in entry p + 1, so entry e
// has its parent at e / 2 and children at 2e and 2e + 1. Invariant: no
// entry's tick is later than its children's; each live entry's tick equals
// its record's, and its record's heap_pos is TIMER_IN_HEAP.
//
// Deleting or moving a timer leaves its old entry where it is, stale, and
// adds a new one. Taking the entry out instead means finding it, which means
// writing each record's position on every move of every sift, a cache miss
// a level: at a million timers that made dispatch 0.89 x a priority_queue,
// and now 0.93 to 1.05 x (bench/timer_bench). Stale entries keep their place
// in the order, so they never hold back a due timer; do_timer drops them as
// they reach the top, and a sweep drops them all once they are half the heap.
struct tick_heap {
	struct timer_heap_entry *entry;
	int max;         // entries allocated, the count entry included
	size_t reserved; // bytes allocated beneath the entries
	int stale;       // entries whose stamp is no longer their id's
};

// The scheduled timers.
static struct tick_heap timer_heap;

// Deleted timers waiting for their ids' release, in due order: entries 0 to
// sorted - 1 latest first, so the earliest is taken from the end, then the
// entries deleted since they were last needed, in the order of deletion.
// A deleted timer, an hour early, is due before nearly every live one, so
// nearly all are released at the next do_timer: one sort of those deleted
// since the last pass takes a third of the instructions of a sift into a
// heap and a walk out of it for each.
// do_timer takes from whichever of this queue and the heap is earlier, so the
// release order is the due order all the same.
struct deleted_queue {
	struct timer_heap_entry *entry;
	int count;
	int sorted;
	int max;
	size_t reserved;
	int stale; // entries whose stamp is no longer their id's
	struct timer_heap_entry *scratch; // the entries being merged in
	int scratch_max;
	size_t scratch_reserved;
};
static struct deleted_queue deleted_timers;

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

// The stamp alone tells: of all the entries an id ever had, only the one
// made last carries its present stamp, and that one leaves the heap or queue
// when it is taken. (A stamp would come round again only after 2^32 entries
// left behind by one id while an older one still waited.)
static inline bool entry_is_live(struct timer_heap_entry entry)
{
	return entry.stamp == timer_stamp[entry.id];
}

// Moves entry up from hole e past every parent with a later tick; on an equal
// tick it stays below.
static void sift_up(struct timer_heap_entry *heap, int e, struct timer_heap_entry entry)
{
	while (e > 1) {
		int parent = e >> 1;
		if (DIFF_TICK(entry.tick, heap[parent].tick) >= 0)
			break;
		heap[e] = heap[parent];
		e = parent;
	}
	heap[e] = entry;
}

// Moves entry down from hole e while its earlier child (the right one on
// equal ticks) is strictly earlier than it.
static void sift_down(struct timer_heap_entry *heap, int count, int e, struct timer_heap_entry entry)
{
	for (;;) {
		int child = 2 * e;
		if (child > count)
			break;
		if (child < count && DIFF_TICK(heap[child + 1].tick, heap[child].tick) <= 0)
			child++;
		if (DIFF_TICK(heap[child].tick, entry.tick) >= 0)
			break;
		heap[e] = heap[child];
		e = child;
	}
	heap[e] = entry;
}

// Drops every stale entry of h and rebuilds the order bottom-up, in time
// linear in the entries. Equal ticks may come out in another order.
static void sweep_heap(struct tick_heap *h)
{
	struct timer_heap_entry *heap = h->entry;
	int count = heap[0].id, kept = 0;
	for (int e = 1; e <= count; e++) {
		if (entry_is_live(heap[e]))
			heap[++kept] = heap[e];
	}
	heap[0].id = kept;
	for (int e = kept / 2; e >= 1; e--)
		sift_down(heap, kept, e, heap[e]);
	h->stale = 0;
}

// Schedules timer index with its record's tick.
static void push_timer_heap(int index)
{
	struct tick_heap *h = &timer_heap;
	if (!h->entry || h->entry[0].id + 1 >= h->max) {
		bool created = !h->entry;
		h->entry = (struct timer_heap_entry *)grow_array(h->entry, &h->max, &h->reserved, sizeof *h->entry,
			"push_timer_heap");
		if (created)
			h->entry[0].id = 0;
	}
	int e = ++h->entry[0].id;
	timer_data[index].heap_pos = TIMER_IN_HEAP;
	sift_up(h->entry, e, timer_heap_entry{timer_data[index].tick, index, timer_stamp[index]});
}

// Leaves the entry of timer tid, in the heap or queue its record names,
// behind as stale, and sweeps the heap when stale entries are half of it.
// (The queue is swept as it sorts.)
static inline void leave_entry_behind(int tid)
{
	bool in_heap = timer_data[tid].heap_pos == TIMER_IN_HEAP;
	timer_stamp[tid]++;
	timer_data[tid].heap_pos = TIMER_NOT_IN_HEAP;
	if (!in_heap) {
		deleted_timers.stale++;
		return;
	}
	timer_heap.stale++;
	if (timer_heap.stale > heap_count(&timer_heap) / 2 && heap_count(&timer_heap) >= TIMER_SWEEP_MIN)
		sweep_heap(&timer_heap);
}

// Bottom-up removal: the hole left by the top sinks along the earlier
// children to a leaf without comparing against the last element, which is
// then moved up from there. The last element nearly always belongs near the
// bottom, so this saves about half the comparisons of a top-down sift. The
// walk down is a chain of dependent loads, so the entries four levels below
// are fetched ahead. Returns the top entry.
// REQUIRES: h holds an entry.
static struct timer_heap_entry pop_timer_heap(struct tick_heap *h)
{
	struct timer_heap_entry *heap = h->entry;
	struct timer_heap_entry result = heap[1];
	int count = --heap[0].id;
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
		heap[e] = heap[child];
		e = child;
	}
	if (2 * e == count) {
		heap[e] = heap[2 * e];
		e = 2 * e;
	}
	while (e > 1 && DIFF_TICK(heap[e >> 1].tick, last.tick) > 0) {
		heap[e] = heap[e >> 1];
		e >>= 1;
	}
	heap[e] = last;
	return result;
}

// Pops the stale entries off the top of h, so its top is live or it is empty.
static void drop_stale_top(struct tick_heap *h)
{
	while (h->stale > 0 && heap_count(h) > 0 && !entry_is_live(h->entry[1])) {
		pop_timer_heap(h);
		h->stale--;
	}
}

static inline void push_deleted_timer(int tid)
{
	struct deleted_queue *q = &deleted_timers;
	if (q->count >= q->max)
		q->entry = (struct timer_heap_entry *)grow_array(q->entry, &q->max, &q->reserved, sizeof *q->entry,
			"delete_timer");
	timer_data[tid].heap_pos = TIMER_IN_DELETED_QUEUE;
	q->entry[q->count++] = timer_heap_entry{timer_data[tid].tick, tid, timer_stamp[tid]};
}

// Leaves timer tid's entry behind and files a new one with its record's
// tick into holds: TIMER_IN_HEAP or TIMER_IN_DELETED_QUEUE.
static void refile_entry(int tid, int holds)
{
	leave_entry_behind(tid);
	if (holds == TIMER_IN_HEAP)
		push_timer_heap(tid);
	else
		push_deleted_timer(tid);
}

// Drops the stale entries of entries [from, to) of the queue, keeping the
// order of the others, and returns the new end.
static int drop_stale_deleted(int from, int to)
{
	struct timer_heap_entry *q = deleted_timers.entry;
	int kept = from;
	for (int i = from; i < to; i++) {
		if (entry_is_live(q[i]))
			q[kept++] = q[i];
	}
	deleted_timers.stale -= to - kept;
	return kept;
}

// Makes the queue's scratch room for at least n entries.
static void reserve_deleted_scratch(int n)
{
	struct deleted_queue *q = &deleted_timers;
	while (q->scratch_max < n)
		q->scratch = (struct timer_heap_entry *)grow_array(q->scratch, &q->scratch_max, &q->scratch_reserved,
			sizeof *q->scratch, "do_timer");
}

// Merges the queue's two sorted runs, [0, sorted) and [sorted, count), from
// the back, the earliest entry going last. By hand rather than with
// std::inplace_merge, whose buffer would tie the module to the C++ runtime
// that a C program linking it does not have.
static void merge_deleted_timers(unsigned int base)
{
	struct deleted_queue *q = &deleted_timers;
	int added = q->count - q->sorted;
	if (q->sorted == 0 || added == 0)
		return;
	reserve_deleted_scratch(added);
	memcpy(q->scratch, q->entry + q->sorted, (size_t)added * sizeof *q->entry);
	int i = q->sorted - 1, j = added - 1, k = q->count - 1;
	while (j >= 0) {
		if (i >= 0 && q->entry[i].tick - base < q->scratch[j].tick - base)
			q->entry[k--] = q->entry[i--];
		else
			q->entry[k--] = q->scratch[j--];
	}
}

// Sorts n entries latest first by their distance from base, stably: the
// distances less the least of them, 9 bits a pass from the lowest, as many
// passes as their spread needs (two for the 100 s over which a thousand
// deletions typically spread). For those it took a sixth of std::sort's
// time in timer_bench's churn, whose comparisons of random ticks mispredict
// every other branch.
static void radix_sort_latest_first(struct timer_heap_entry *entry, int n, unsigned int base)
{
	enum { DIGIT_BITS = 9, DIGITS = 1 << DIGIT_BITS };
	struct deleted_queue *q = &deleted_timers;
	if (n < 2)
		return;
	reserve_deleted_scratch(n);
	unsigned int least = entry[0].tick - base, most = least;
	for (int i = 1; i < n; i++) {
		unsigned int key = entry[i].tick - base;
		least = key < least ? key : least;
		most = key > most ? key : most;
	}
	unsigned int spread = most - least;
	struct timer_heap_entry *from = entry, *to = q->scratch;
	for (int shift = 0; shift < 32 && (spread >> shift) != 0; shift += DIGIT_BITS) {
		// Digits counted from the top, so that the latest comes first.
		auto digit = [&](const timer_heap_entry &e) {
			return DIGITS - 1 - (int)(((e.tick - base - least) >> shift) & (DIGITS - 1));
		};
		int start[DIGITS] = {0};
		for (int i = 0; i < n; i++)
			start[digit(from[i])]++;
		for (int d = 0, sum = 0; d < DIGITS; d++) {
			int count = start[d];
			start[d] = sum;
			sum += count;
		}
		for (int i = 0; i < n; i++)
			to[start[digit(from[i])]++] = from[i];
		std::swap(from, to);
	}
	if (from != entry)
		memcpy(entry, from, (size_t)n * sizeof *entry);
}

// Sorts the entries deleted since the last call into the queue's order, the
// stale ones dropped, equal ticks in no set order; tick is the current tick.
// Ticks are ordered as distances from half the tick range behind it: a total
// order, and for ticks within 2^31 ms of tick the due order.
static void sort_deleted_timers(unsigned int tick)
{
	struct deleted_queue *q = &deleted_timers;
	if (q->sorted == q->count)
		return;
	unsigned int base = tick - 0x80000000u;
	if (q->stale > 0) {
		int sorted_end = drop_stale_deleted(0, q->sorted);
		int end = drop_stale_deleted(q->sorted, q->count);
		memmove(&q->entry[sorted_end], &q->entry[q->sorted], (size_t)(end - q->sorted) * sizeof *q->entry);
		q->count = sorted_end + end - q->sorted;
		q->sorted = sorted_end;
	}
	radix_sort_latest_first(q->entry + q->sorted, q->count - q->sorted, base);
	merge_deleted_timers(base);
	q->sorted = q->count;
}

// Returns the queue's earliest live entry, or null when it holds none.
static struct timer_heap_entry *earliest_deleted_timer(unsigned int tick)
{
	struct deleted_queue *q = &deleted_timers;
	sort_deleted_timers(tick);
	while (q->count > 0 && !entry_is_live(q->entry[q->count - 1])) {
		q->count--;
		q->sorted--;
		q->stale--;
	}
	return q->count > 0 ? &q->entry[q->count - 1] : nullptr;
}

static void release_timer_id(int tid)
{
	if (free_timer_list_pos >= free_timer_list_max)
		free_timer_list = (int *)grow_array(free_timer_list, &free_timer_list_max, &free_timer_list_reserved,
			sizeof *free_timer_list, "do_timer");
	free_timer_list[free_timer_list_pos++] = tid;
}

// Releases, in due order, the deleted timers due by tick and not after the
// heap's top, as long as they are as delete_timer left them (no callback,
// one-shot): nearly always all of them, in a loop much tighter than the turn
// of do_timer's that each would take otherwise.
static void release_due_deleted(unsigned int tick)
{
	struct deleted_queue *q = &deleted_timers;
	sort_deleted_timers(tick);
	bool live = heap_count(&timer_heap) > 0;
	unsigned int top = live ? timer_heap.entry[1].tick : 0;
	while (q->count > 0) {
		struct timer_heap_entry entry = q->entry[q->count - 1];
		if (entry_is_live(entry)) {
			struct TimerData *t = &timer_data[entry.id];
			if (DIFF_TICK(entry.tick, tick) > 0 || (live && DIFF_TICK(entry.tick, top) > 0) || t->func ||
			    t->type != TIMER_TYPE_SINGLE)
				return;
			t->heap_pos = TIMER_NOT_IN_HEAP;
			t->type = TIMER_TYPE_FREE;
			release_timer_id(entry.id);
		} else {
			q->stale--;
		}
		q->count--;
		q->sorted--;
	}
}

// Takes the next timer due by tick, the earlier of the heap's top and the
// queue's earliest (a deleted timer first on equal ticks), and returns its id;
// otherwise returns -1 and sets *wait to the ms until the next one is due.
static int take_due_timer(unsigned int tick, int *wait)
{
	drop_stale_top(&timer_heap);
	release_due_deleted(tick);
	struct timer_heap_entry *deleted = earliest_deleted_timer(tick);
	struct timer_heap_entry *top = heap_count(&timer_heap) > 0 ? &timer_heap.entry[1] : nullptr;
	if (deleted && (!top || DIFF_TICK(deleted->tick, top->tick) <= 0)) {
		int d = DIFF_TICK(deleted->tick, tick);
		if (d > 0) {
			*wait = d;
			return -1;
		}
		deleted_timers.count--;
		deleted_timers.sorted--;
		return deleted->id;
	}
	if (!top)
		return -1;
	int d = DIFF_TICK(top->tick, tick);
	if (d > 0) {
		*wait = d;
		return -1;
	}
	return pop_timer_heap(&timer_heap).id;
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
// (and the stamps beside it) when there is none.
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
	timer_stamp = (unsigned int *)grow_array(timer_stamp, &timer_stamp_max, &timer_stamp_reserved,
		sizeof *timer_stamp, "add_timer timer_data");
	for (int n = i; n < timer_data_max; n++) {
		timer_data[n].type = TIMER_TYPE_FREE;
		timer_data[n].heap_pos = TIMER_NOT_IN_HEAP;
	}
	return i;
}

int add_timer(unsigned int tick, timer_callback func, int id, int data)
{
	return add_timer_ptr(tick, func, id, data, nullptr);
}

int add_timer_ptr(unsigned int tick, timer_callback func, int id, int data, void *ptr)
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
	t->ptr = ptr;
	push_timer_heap(i);
	if (i >= timer_data_num)
		timer_data_num = i + 1;
	return i;
}

int add_timer_interval(unsigned int tick, timer_callback func, int id, int data, int interval)
{
	assert(func);
	// A repeating timer due again at once would keep do_timer busy forever.
	if (interval < 1) {
		runtime_line(RUNTIME_LINE_MISUSE, "add_timer_interval error : interval %d below 1 ms", interval);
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
		runtime_line(RUNTIME_LINE_MISUSE, "delete_timer error : no such timer %d", id);
		return -1;
	}
	struct TimerData *t = &timer_data[id];
	if (t->func != func) {
		const char *given = search_timer_func_list(func);
		const char *own = search_timer_func_list(t->func);
		runtime_line(RUNTIME_LINE_MISUSE, "delete_timer error : function dismatch %08x(%s) != %08x(%s)",
			(unsigned int)(uintptr_t)t->func, own, (unsigned int)(uintptr_t)func, given);
		return -2;
	}
	t->tick -= TIMER_DELETE_ADVANCE;
	t->func = nullptr;
	t->type = TIMER_TYPE_SINGLE;
	if (t->heap_pos != TIMER_NOT_IN_HEAP)
		refile_entry(id, TIMER_IN_DELETED_QUEUE);
	return 0;
}

static bool timer_in_table(int tid)
{
	return tid >= 0 && tid < timer_data_max;
}

int addtick_timer(int tid, unsigned int tick)
{
	if (!timer_in_table(tid)) {
		runtime_line(RUNTIME_LINE_MISUSE, "addtick_timer error : no such timer %d", tid);
		return -1;
	}
	struct TimerData *t = &timer_data[tid];
	t->tick += tick;
	if (t->heap_pos != TIMER_NOT_IN_HEAP && tick != 0)
		refile_entry(tid, t->heap_pos);
	return (int)t->tick;
}

struct TimerData *get_timer(int tid)
{
	if (!timer_in_table(tid)) {
		runtime_line(RUNTIME_LINE_MISUSE, "get_timer error : no such timer %d", tid);
		return nullptr;
	}
	return &timer_data[tid];
}

// Runs timer tid, just taken from the heap, and then releases or reschedules
// it unless its callback changed its type.
static void run_timer(int tid, unsigned int tick)
{
	struct TimerData *t = &timer_data[tid];
	t->heap_pos = TIMER_NOT_IN_HEAP;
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
		push_timer_heap(tid);
		break;
	default:
		// An unknown kind is left as it is, running mark and all.
		break;
	}
}

int do_timer(unsigned int tick)
{
	int wait = TIMER_IDLE_WAIT;
	int tid;
	// The tops are looked at afresh each turn: callbacks add and delete timers.
	while ((tid = take_due_timer(tick, &wait)) >= 0) {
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

// The checker's rules for one entry, which sits at position e - 1 of where;
// holds is the heap_pos its record must have. An entry is its id's own when
// its stamp is the id's; seen marks the ids whose own entry was met, in the
// heap or the queue, so that no id has two. Counts the other entries in stale.
static bool entry_broken(struct timer_heap_entry entry, int holds, const char *where, int e,
	bool *seen, int *stale, char *message, size_t size)
{
	const char *what = nullptr;
	bool own = false;
	if (entry.id < 0 || entry.id >= timer_data_num) {
		what = "id outside the table";
	} else if (entry.stamp == timer_stamp[entry.id]) {
		own = true;
		if (seen[entry.id])
			what = "a second entry of its timer";
		else if (timer_data[entry.id].tick != entry.tick)
			what = "tick differs from its record's";
		else if (timer_data[entry.id].heap_pos != holds)
			what = "record's heap_pos is not its position";
	}
	if (what) {
		snprintf(message, size, "%s: entry %d (timer %d): %s", where, e - 1, entry.id, what);
		return true;
	}
	if (own)
		seen[entry.id] = true;
	else
		++*stale;
	return false;
}

static bool stale_count_broken(const char *where, int stale, int counted, char *message, size_t size)
{
	if (stale == counted)
		return false;
	snprintf(message, size, "%s: %d stale entries, counted %d", where, stale, counted);
	return true;
}

static bool heap_broken(bool *seen, char *message, size_t size)
{
	const struct tick_heap *h = &timer_heap;
	const char *where = "timer heap";
	int count = heap_count(h);
	if (count < 0 || (count > 0 && count >= h->max)) {
		snprintf(message, size, "%s: count %d outside its %d entries", where, count, h->max);
		return true;
	}
	int stale = 0;
	for (int e = 1; e <= count; e++) {
		if (e > 1 && DIFF_TICK(h->entry[e].tick, h->entry[e >> 1].tick) < 0) {
			snprintf(message, size, "%s: entry %d (timer %d): due before its parent", where, e - 1, h->entry[e].id);
			return true;
		}
		if (entry_broken(h->entry[e], TIMER_IN_HEAP, where, e, seen, &stale, message, size))
			return true;
	}
	return stale_count_broken(where, stale, h->stale, message, size);
}

static bool queue_broken(bool *seen, char *message, size_t size)
{
	const struct deleted_queue *q = &deleted_timers;
	const char *where = "deleted timer queue";
	if (q->sorted < 0 || q->sorted > q->count || q->count > q->max) {
		snprintf(message, size, "%s: %d sorted of %d entries, %d allocated", where, q->sorted, q->count, q->max);
		return true;
	}
	int stale = 0;
	for (int i = 0; i < q->count; i++) {
		if (i > 0 && i < q->sorted && DIFF_TICK(q->entry[i - 1].tick, q->entry[i].tick) < 0) {
			snprintf(message, size, "%s: entry %d (timer %d): due before the one after it", where, i - 1,
				q->entry[i - 1].id);
			return true;
		}
		if (entry_broken(q->entry[i], TIMER_IN_DELETED_QUEUE, where, i + 1, seen, &stale, message, size))
			return true;
	}
	return stale_count_broken(where, stale, q->stale, message, size);
}

const char *timer_check_heaps(void)
{
	static char message[128];
	bool *seen = (bool *)calloc((size_t)timer_data_num + 1, sizeof *seen);
	if (!seen)
		runtime_out_of_memory("timer_check_heaps", nullptr);
	bool broken = heap_broken(seen, message, sizeof message) || queue_broken(seen, message, sizeof message);
	for (int tid = 0; tid < timer_data_num && !broken; tid++) {
		if (timer_data[tid].heap_pos != TIMER_NOT_IN_HEAP && !seen[tid]) {
			snprintf(message, sizeof message, "timer %d: heap_pos names a heap without its entry", tid);
			broken = true;
		}
	}
	free(seen);
	return broken ? message : nullptr;
}
