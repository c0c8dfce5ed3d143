// Timers: a millisecond tick clock read from the wall clock, and the timer
// scheduler built on it.
#pragma once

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
