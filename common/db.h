// Keyed store: tables keyed by string or by signed integer, each an array of
// hash buckets, 283 unless chosen when the table is made, holding red-black
// trees whose nodes come from one process-wide node pool.
#pragma once

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

// Buckets of a table made by strdb_init or numdb_init. A prime, so integer
// keys that share a stride still spread; the tree in each bucket keeps
// lookups logarithmic however uneven the hash is. A table that will hold many
// more entries than this is made with about one bucket per entry
// (db_bucket_count): each search is then a step to the bucket and about one
// node, where 283 buckets of a million entries make trees of 12 levels.
#define DB_HASH_SIZE 283

// Node colours.
#define DB_RED 0
#define DB_BLACK 1

// One red-black tree node, holding one entry of a table. The node of an entry
// keeps its address from the db_insert that made it to the db_erase or
// db_final that removes it.
struct dbn {
	struct dbn *parent; // parent node, null at the root; next free node while on the pool's free list
	struct dbn *left;   // subtree of keys that order lower; null if none
	struct dbn *right;  // subtree of keys that order higher; null if none
	int color;          // DB_RED or DB_BLACK
	unsigned int key_head; // string tables: the key's first 4 bytes read as a big-endian number, zero from its end or maxlen on; orders two keys whose heads differ without reading the key
	void *key;          // the entry's key as first inserted; not owned
	void *data;         // the entry's value; not owned
};

struct dbt;

// Orders key a against key b of table t: negative, zero or positive.
typedef int (*db_cmp_func)(struct dbt *t, void *a, void *b);
// Hashes a key of table t; keys that compare equal must hash alike.
typedef unsigned int (*db_hash_func)(struct dbt *t, void *key);
// Called by db_foreach and db_final for each entry; ap starts afresh at the
// first extra argument of the walk on every call. The result is ignored.
typedef int (*db_walk_func)(void *key, void *data, va_list ap);

// One keyed table. Stores the caller's key and data pointers and never copies,
// owns or frees them; owns only its nodes and this record.
struct dbt {
	db_cmp_func cmp;                // key order; set by the init functions
	db_hash_func hash;              // key hash; bucket is hash % hash_size
	int maxlen;                     // string tables: leading characters compared and hashed, 0 for all; number tables: 4, unused
	struct dbn **ht;                // hash_size buckets, allocated with this record: root of each bucket's tree, null while empty
	unsigned int hash_size;         // buckets, at least 1; fixed for the table's life
	unsigned long long hash_magic;  // 2^64 / hash_size rounded up: takes the bucket without a division
};

// Makes an empty table of NUL-terminated string keys, compared with strncmp
// over maxlen characters when maxlen > 0, otherwise with strcmp. Key strings
// must stay allocated and unchanged while their entries exist. Ends the
// process with status 1 when no record can be had.
struct dbt *strdb_init(int maxlen);

// Makes an empty table of signed 32-bit integer keys carried in the key
// pointer itself, as (void *)(intptr_t)n. Ends the process with status 1 when
// no record can be had.
struct dbt *numdb_init(void);

// strdb_init and numdb_init with buckets buckets instead of DB_HASH_SIZE.
// For a large table, a prime about the number of entries it will hold
// (db_bucket_count) makes a search a step to the bucket and about one node.
// The walks visit the buckets in index order, so the count changes the order
// of db_foreach. Returns null with an error line when buckets is 0; ends the
// process with status 1 when no memory can be had for the record and its
// buckets (8 bytes a bucket).
struct dbt *strdb_init_buckets(int maxlen, unsigned int buckets);
struct dbt *numdb_init_buckets(unsigned int buckets);

// The smallest prime not below entries (and not below 2), up to the largest
// 32-bit prime: the bucket count for a table of about that many entries.
unsigned int db_bucket_count(unsigned int entries);

// Returns the data of the entry that compares equal to key, or null if there
// is none (indistinguishable from an entry whose data is null).
// REQUIRES (db_search, db_insert, db_erase): table is live (made by
// strdb_init or numdb_init, not yet given to db_final), and a string table's
// key is not null.
void *db_search(struct dbt *table, void *key);

// Stores data under key. If an equal key is present, replaces only its data
// (the entry keeps its first key pointer) and returns its node. Otherwise adds
// an entry and returns its new node. Returns null, after printing
// "out of memory : db_insert", only when the node pool is at its limit; the
// table is then unchanged.
struct dbn *db_insert(struct dbt *table, void *key, void *data);

// Removes the entry that compares equal to key and returns its data, or null
// if there is none. The key itself is the caller's to release.
void *db_erase(struct dbt *table, void *key);

// Calls func(key, data, extra arguments) for every entry: buckets in index
// order, each bucket's tree in pre-order. func must not insert into or erase
// from this table.
// REQUIRES: table is live and func is not null.
void db_foreach(struct dbt *table, db_walk_func func, ...);

// Walks the table as db_foreach does, calling func (if not null) once per
// entry, returns every node to the pool and releases the table record. func
// may release the key and data it is given. table is not used again.
// REQUIRES: table is live.
void db_final(struct dbt *table, db_walk_func func, ...);

// Debug check of bucket's tree in table: parent links, colour values, a black
// root, no red node with a red child, one black height on every path, keys
// strictly ascending by the table's order, every key hashed to this bucket.
// Returns null when all hold, else the first rule found broken, as text that
// lasts until the next call. Walks the whole tree: for tests and debugging.
// REQUIRES: bucket is below table->hash_size.
const char *db_check_bucket(struct dbt *table, unsigned int bucket);

// db_check_bucket for every bucket of table.
const char *db_check(struct dbt *table);

#ifdef __cplusplus
}
#endif
