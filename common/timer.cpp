// Timers: the tick clock and the heap-ordered timer scheduler.
//
// gettick serves 256 of every 257 calls from a cache so frequent callers do
// not pay a system call each; the main loop reads a fresh tick once a pass.
//
// Timer records live in a table indexed by timer id; released ids are reused
// from a stack. Binary min-heaps keyed on the due tick order the timers. Each
// heap entry carries its timer's tick beside the id, so ordering never
// touches the records, and an index beside the table knows each timer's
// entry, so deleting or moving a timer takes its entry out or re-sorts it in
// place: no entry outlives its timer, and a pass pops live timers only. A
// deleted timer waits, an hour early, until do_timer takes it in due order and
// releases its id, so the ids that add_timer hands out follow the due order.
#include "timer.h"
#include "oom.h"
#include "runtime_line.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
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

// Per id, the heap entry that holds its timer, in the heap its record's
// heap_pos names; meaningless while heap_pos is TIMER_NOT_IN_HEAP. Beside the
// table, not in the records: every move of every sift writes it, and a dense
// array of ints takes those writes in a twelfth of the cache lines.
static int *timer_entry;
static int timer_entry_max;
static size_t timer_entry_reserved;

static int *free_timer_list; // stack of released ids; the top is entry pos - 1
static int free_timer_list_max;
static int free_timer_list_pos;
static size_t free_timer_list_reserved; // bytes allocated beneath the stack

// A binary min-heap of timer ids keyed on due ticks. Entry 0 holds the
// element count in its id; heap position p lives in entry p + 1, so entry e
// has its parent at e / 2 and children at 2e and 2e + 1. Invariant: no
// entry's tick is later than its children's; each entry's tick equals its
// record's, its record's heap_pos names this heap, and timer_entry of its id
// is the entry.
//
// Every move of a sift writes the moved timer's slot in timer_entry, so that
// delete_timer and addtick_timer find an entry at once and take it out or
// re-sort it in place. Stale entries, left behind and dropped at the top,
// saved those writes but doubled the heap under churn: at a million live
// timers and a million deletes and adds, the pass right after popped two
// million entries, half dead, at 0.50 x a priority_queue with lazy deletion,
// and the churn ran 0.63 x. Indexed, the churn runs 0.84 to 1.07 x and that
// pass 1.35 to 1.61 x; but a plain dispatch of a million, whose every move
// now writes an index slot, fell to 0.77 to 1.04 x (bench/timer_bench, three
// runs on 15 processors at load 15 to 31). The churn stayed short of the
// peer at 100,000 timers (0.64 to 0.74 x): delete_timer reads the record (for
// its callback) as the peer does, and then the index and the entry, each a
// TLB miss as well on small pages. With the tables on huge pages and the
// deleted timers appended unsorted, the churn runs 1.26 x at 100,000 and
// 2.28 x at a million, the pass after it 2.46 x (load 32); at load 13 0.81,
// 1.09 and 1.77 x, the peer's smaller records then held in the cache at
// 100,000, where the load of the callback to check is four fifths of
// delete_timer's time. A 4-ary layout was
// left alone: it would change the order in which timers of one tick run.
struct tick_heap {
	struct timer_heap_entry *entry;
	int max;           // entries allocated, the count entry included
	size_t reserved;   // bytes allocated beneath the entries
	int holds;         // the heap_pos of the records it holds
	const char *where; // what the out-of-memory line names
	int unsorted;      // entries at the end outside the heap order (deleted timers only)
};

// The scheduled timers.
static struct tick_heap timer_heap = {nullptr, 0, 0, TIMER_IN_HEAP, "push_timer_heap", 0};

// Deleted timers waiting for their ids' release. A deleted timer, an hour
// early, is due before nearly every live one, so it would sift to the top of
// the scheduled heap and be popped from there: two walks of its whole height,
// a cache miss a level at a million timers. Taken out of that heap in place
// (mostly near its bottom, so a level or two) and kept in this small one,
// which the next do_timer empties, it costs a few moves within the cache.
// do_timer takes from whichever top is earlier, so the release order is the
// due order all the same. The timers deleted since the last pass are only
// appended, unsorted: the pass nearly always releases them all in one sort,
// and sifts them in only when it cannot.
static struct tick_heap deleted_timers = {nullptr, 0, 0, TIMER_IN_DELETED_QUEUE, "delete_timer", 0};

static struct timer_func_list *tfl_root;

// Test seams, declared by the tests only: the entries of the scheduled heap,
// and timer tid's slot in the position index.
int timer_heap_entries(void)
{
	return timer_heap.entry ? timer_heap.entry[0].id : 0;
}

int *timer_position_slot(int tid)
{
	return &timer_entry[tid];
}

// Arrays of this size and more live on transparent huge pages where the
// system offers them on request. A timer's record, its index slot and its
// heap entry are three random reads per delete: at a million timers on 4 KiB
// pages each was also a TLB miss, which cost more than the read itself
// (churn at a million, 766 ms on small pages, 230 to 370 ms on huge ones).
static const size_t TIMER_HUGE_PAGE = (size_t)2 << 20;

// Returns room for want bytes holding the first used bytes of array, which
// is freed. Room of a huge page or more (want then a whole number of them) is
// aligned to huge pages and copied into, not reallocated: pages that realloc
// carries over from a smaller array stay small. Returns null when memory runs
// out, array then kept.
static void *reserve_room(void *array, size_t used, size_t want)
{
	if (want < TIMER_HUGE_PAGE)
		return realloc(array, want);
	void *room = aligned_alloc(TIMER_HUGE_PAGE, want);
	if (!room)
		return nullptr;
	// Advice only: where it is refused the array works the same on small pages.
	madvise(room, want, MADV_HUGEPAGE);
	if (used > 0)
		memcpy(room, array, used);
	free(array);
	return room;
}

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
		if (want >= TIMER_HUGE_PAGE)
			want = (want + TIMER_HUGE_PAGE - 1) & ~(TIMER_HUGE_PAGE - 1);
		array = reserve_room(array, old_bytes, want);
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

// The entries of h in heap order, the unsorted ones after them left out.
static inline int heap_ordered(const struct tick_heap *h)
{
	return heap_count(h) - h->unsorted;
}

// Stores entry at heap entry e and tells the index where it is.
static inline void place_entry(struct timer_heap_entry *heap, int e, struct timer_heap_entry entry)
{
	heap[e] = entry;
	timer_entry[entry.id] = e;
}

// Moves entry up from hole e past every parent with a later tick; on an equal
// tick it stays below.
static void sift_up(struct timer_heap_entry *heap, int e, struct timer_heap_entry entry)
{
	while (e > 1) {
		int parent = e >> 1;
		if (DIFF_TICK(entry.tick, heap[parent].tick) >= 0)
			break;
		place_entry(heap, e, heap[parent]);
		e = parent;
	}
	place_entry(heap, e, entry);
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
		place_entry(heap, e, heap[child]);
		e = child;
	}
	place_entry(heap, e, entry);
}

// Puts entry into hole e of h, whose order holds everywhere else; an
// unsorted entry stays where it is.
static void resort_entry(struct tick_heap *h, int e, struct timer_heap_entry entry)
{
	int ordered = heap_ordered(h);
	if (e > ordered)
		place_entry(h->entry, e, entry);
	else if (e > 1 && DIFF_TICK(entry.tick, h->entry[e >> 1].tick) < 0)
		sift_up(h->entry, e, entry);
	else
		sift_down(h->entry, ordered, e, entry);
}

// Makes room in h for one more entry and returns its position, counted.
static int add_entry(struct tick_heap *h)
{
	if (!h->entry || h->entry[0].id + 1 >= h->max) {
		bool created = !h->entry;
		h->entry = (struct timer_heap_entry *)grow_array(h->entry, &h->max, &h->reserved, sizeof *h->entry,
			h->where);
		if (created)
			h->entry[0].id = 0;
	}
	return ++h->entry[0].id;
}

// Files timer tid into h with its record's tick.
// REQUIRES: h holds no unsorted entry.
static void push_timer_heap(struct tick_heap *h, int tid)
{
	int e = add_entry(h);
	timer_data[tid].heap_pos = h->holds;
	sift_up(h->entry, e, timer_heap_entry{timer_data[tid].tick, tid});
}

// Appends timer tid to h with its record's tick, outside the heap order.
static void append_unsorted(struct tick_heap *h, int tid)
{
	int e = add_entry(h);
	h->unsorted++;
	timer_data[tid].heap_pos = h->holds;
	place_entry(h->entry, e, timer_heap_entry{timer_data[tid].tick, tid});
}

// Sifts h's unsorted entries into its order, first to last.
static void order_unsorted(struct tick_heap *h)
{
	while (h->unsorted > 0) {
		int e = heap_ordered(h) + 1;
		h->unsorted--;
		sift_up(h->entry, e, h->entry[e]);
	}
}

// Takes entry e out of h; the record's heap_pos is the caller's to set.
static void erase_entry(struct tick_heap *h, int e)
{
	int count = h->entry[0].id--;
	if (e < count)
		resort_entry(h, e, h->entry[count]);
}

// Bottom-up removal: the hole left by the top sinks along the earlier
// children to a leaf without comparing against the last element, which is
// then moved up from there. The last element nearly always belongs near the
// bottom, so this saves about half the comparisons of a top-down sift. The
// walk down is a chain of dependent loads, so the entries four levels below
// are fetched ahead. Returns the top entry; the record's heap_pos is the
// caller's to set.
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
		place_entry(heap, e, heap[child]);
		e = child;
	}
	if (2 * e == count) {
		place_entry(heap, e, heap[2 * e]);
		e = 2 * e;
	}
	while (e > 1 && DIFF_TICK(heap[e >> 1].tick, last.tick) > 0) {
		place_entry(heap, e, heap[e >> 1]);
		e >>= 1;
	}
	place_entry(heap, e, last);
	return result;
}

// Returns the heap that holds timer tid, or null.
static struct tick_heap *heap_holding(int tid)
{
	switch (timer_data[tid].heap_pos) {
	case TIMER_IN_HEAP:
		return &timer_heap;
	case TIMER_IN_DELETED_QUEUE:
		return &deleted_timers;
	default:
		return nullptr;
	}
}

// Makes the free stack room for n more ids.
static void reserve_released_ids(int n)
{
	while (free_timer_list_max - free_timer_list_pos < n)
		free_timer_list = (int *)grow_array(free_timer_list, &free_timer_list_max, &free_timer_list_reserved,
			sizeof *free_timer_list, "do_timer");
}

static inline void release_timer_id(int tid)
{
	if (free_timer_list_pos >= free_timer_list_max)
		reserve_released_ids(1);
	free_timer_list[free_timer_list_pos++] = tid;
}

// Sorts n entries earliest first by their distance from base, 9 bits a pass
// from the lowest, as many passes as the distances' spread needs (two for the
// 100 s over which a pass's deletions typically spread); scratch holds n.
static void radix_sort_earliest_first(struct timer_heap_entry *entry, struct timer_heap_entry *scratch, int n,
	unsigned int base)
{
	enum { DIGIT_BITS = 9, DIGITS = 1 << DIGIT_BITS };
	unsigned int least = entry[0].tick - base, most = least;
	for (int i = 1; i < n; i++) {
		unsigned int key = entry[i].tick - base;
		least = key < least ? key : least;
		most = key > most ? key : most;
	}
	unsigned int spread = most - least;
	struct timer_heap_entry *from = entry, *to = scratch;
	for (int shift = 0; shift < 32 && (spread >> shift) != 0; shift += DIGIT_BITS) {
		auto digit = [&](const timer_heap_entry &e) { return (int)(((e.tick - base - least) >> shift) & (DIGITS - 1)); };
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
		struct timer_heap_entry *swap = from;
		from = to;
		to = swap;
	}
	if (from != entry)
		memcpy(entry, from, (size_t)n * sizeof *entry);
}

// Entries sorted for release at once, and the room for them.
static struct timer_heap_entry *release_scratch;
static int release_scratch_max;
static size_t release_scratch_reserved;

static bool releasable(struct timer_heap_entry entry, unsigned int tick, bool live, unsigned int top)
{
	const struct TimerData *t = &timer_data[entry.id];
	return DIFF_TICK(entry.tick, tick) <= 0 && !(live && DIFF_TICK(entry.tick, top) > 0) && !t->func &&
		t->type == TIMER_TYPE_SINGLE;
}

// Releases every deleted timer at once, in due order, when all are due by
// tick, none after the heap's top, and all as delete_timer left them: nearly
// always, as a deleted timer is an hour early. One sort of the heap's array
// in place of popping each, 10 levels deep for the thousand deletions of a
// busy pass, cut a quarter of the churn's time (174 ms instead of 224 for a
// million deletes and adds at a million timers, 79 instead of 105 at
// 100,000). Returns whether it did.
static bool release_all_deleted(unsigned int tick, bool live, unsigned int top)
{
	struct tick_heap *q = &deleted_timers;
	int n = heap_count(q);
	struct timer_heap_entry *entry = q->entry + 1;
	for (int i = 0; i < n; i++) {
		if (!releasable(entry[i], tick, live, top))
			return false;
	}
	while (release_scratch_max < n)
		release_scratch = (struct timer_heap_entry *)grow_array(release_scratch, &release_scratch_max,
			&release_scratch_reserved, sizeof *release_scratch, "do_timer");
	// All are due, so within 2^31 ms behind tick: their distances from there
	// are their due order.
	radix_sort_earliest_first(entry, release_scratch, n, tick - 0x80000000u);
	reserve_released_ids(n);
	for (int i = 0; i < n; i++) {
		timer_data[entry[i].id].heap_pos = TIMER_NOT_IN_HEAP;
		timer_data[entry[i].id].type = TIMER_TYPE_FREE;
		free_timer_list[free_timer_list_pos++] = entry[i].id;
	}
	q->entry[0].id = 0;
	q->unsorted = 0;
	return true;
}

// Releases, in due order, the deleted timers due by tick and not after the
// heap's top, as long as they are as delete_timer left them (no callback,
// one-shot), in a loop much tighter than the turn of do_timer's that each
// would take otherwise.
static void release_due_deleted(unsigned int tick)
{
	struct tick_heap *q = &deleted_timers;
	bool live = heap_count(&timer_heap) > 0;
	unsigned int top = live ? timer_heap.entry[1].tick : 0;
	if (heap_count(q) > 1 && release_all_deleted(tick, live, top))
		return;
	order_unsorted(q);
	while (heap_count(q) > 0 && releasable(q->entry[1], tick, live, top)) {
		int tid = pop_timer_heap(q).id;
		timer_data[tid].heap_pos = TIMER_NOT_IN_HEAP;
		timer_data[tid].type = TIMER_TYPE_FREE;
		release_timer_id(tid);
	}
}

// Takes the next timer due by tick, the earlier of the two heaps' tops (a
// deleted timer first on equal ticks), and returns its id; otherwise returns
// -1 and sets *wait to the ms until the next one is due.
static int take_due_timer(unsigned int tick, int *wait)
{
	release_due_deleted(tick);
	struct tick_heap *h = &timer_heap;
	if (heap_count(&deleted_timers) > 0 &&
	    (heap_count(h) == 0 || DIFF_TICK(deleted_timers.entry[1].tick, h->entry[1].tick) <= 0))
		h = &deleted_timers;
	if (heap_count(h) == 0)
		return -1;
	int d = DIFF_TICK(h->entry[1].tick, tick);
	if (d > 0) {
		*wait = d;
		return -1;
	}
	return pop_timer_heap(h).id;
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
// (and the position index beside it) when there is none.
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
	timer_entry = (int *)grow_array(timer_entry, &timer_entry_max, &timer_entry_reserved, sizeof *timer_entry,
		"add_timer timer_data");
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
	push_timer_heap(&timer_heap, i);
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
	if (t->heap_pos == TIMER_IN_HEAP) {
		erase_entry(&timer_heap, timer_entry[id]);
		append_unsorted(&deleted_timers, id);
	} else if (t->heap_pos == TIMER_IN_DELETED_QUEUE) {
		resort_entry(&deleted_timers, timer_entry[id], timer_heap_entry{t->tick, id});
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
		runtime_line(RUNTIME_LINE_MISUSE, "addtick_timer error : no such timer %d", tid);
		return -1;
	}
	struct TimerData *t = &timer_data[tid];
	t->tick += tick;
	struct tick_heap *h = heap_holding(tid);
	if (h)
		resort_entry(h, timer_entry[tid], timer_heap_entry{t->tick, tid});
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
		push_timer_heap(&timer_heap, tid);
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

// The checker's rules for entry e of h. seen marks the ids whose entry was
// met, in either heap, so that no id has two.
static bool entry_broken(const struct tick_heap *h, const char *where, int e, bool *seen, char *message,
	size_t size)
{
	struct timer_heap_entry entry = h->entry[e];
	const char *what = nullptr;
	if (entry.id < 0 || entry.id >= timer_data_num)
		what = "id outside the table";
	else if (seen[entry.id])
		what = "a second entry of its timer";
	else if (timer_data[entry.id].tick != entry.tick)
		what = "tick differs from its record's";
	else if (timer_data[entry.id].heap_pos != h->holds)
		what = "record's heap_pos is not its position";
	else if (timer_entry[entry.id] != e)
		what = "position index names another entry";
	if (what) {
		snprintf(message, size, "%s: entry %d (timer %d): %s", where, e - 1, entry.id, what);
		return true;
	}
	seen[entry.id] = true;
	return false;
}

static bool heap_broken(const struct tick_heap *h, const char *where, bool *seen, char *message, size_t size)
{
	int count = heap_count(h);
	if (count < 0 || (count > 0 && count >= h->max)) {
		snprintf(message, size, "%s: count %d outside its %d entries", where, count, h->max);
		return true;
	}
	if (h->unsorted < 0 || h->unsorted > count) {
		snprintf(message, size, "%s: %d unsorted of %d entries", where, h->unsorted, count);
		return true;
	}
	int ordered = heap_ordered(h);
	for (int e = 1; e <= count; e++) {
		if (e > 1 && e <= ordered && DIFF_TICK(h->entry[e].tick, h->entry[e >> 1].tick) < 0) {
			snprintf(message, size, "%s: entry %d (timer %d): due before its parent", where, e - 1, h->entry[e].id);
			return true;
		}
		if (entry_broken(h, where, e, seen, message, size))
			return true;
	}
	return false;
}

const char *timer_check_heaps(void)
{
	static char message[128];
	bool *seen = (bool *)calloc((size_t)timer_data_num + 1, sizeof *seen);
	if (!seen)
		runtime_out_of_memory("timer_check_heaps", nullptr);
	bool broken = heap_broken(&timer_heap, "timer heap", seen, message, sizeof message) ||
		heap_broken(&deleted_timers, "deleted timer queue", seen, message, sizeof message);
	for (int tid = 0; tid < timer_data_num && !broken; tid++) {
		if (timer_data[tid].heap_pos != TIMER_NOT_IN_HEAP && !seen[tid]) {
			snprintf(message, sizeof message, "timer %d: heap_pos names a heap without its entry", tid);
			broken = true;
		}
	}
	free(seen);
	return broken ? message : nullptr;
}
