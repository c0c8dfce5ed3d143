// Timers: the tick clock and the heap-ordered timer scheduler.
//
// gettick serves 256 of every 257 calls from a cache so frequent callers do
// not pay a system call each; the main loop reads a fresh tick once a pass.
#include "timer.h"

#include <sys/time.h>

// Calls of gettick that may be answered from the cache after a clock read.
static const int GETTICK_CACHE_CALLS = 256;

static unsigned int gettick_cache;
static int gettick_count;

unsigned int gettick_nocache(void)
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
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
