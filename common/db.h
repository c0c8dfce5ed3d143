// Keyed store: tables keyed by string or by signed integer, each a fixed
// array of hash buckets holding red-black trees whose nodes come from one
// process-wide node pool.
#pragma once
