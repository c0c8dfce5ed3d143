// Keyed store: tables of hash buckets (DB_HASH_SIZE unless chosen), each
// bucket the root slot of a red-black tree. The hash spreads keys over the buckets and the tree bounds
// any one bucket to a logarithmic depth, so an uneven hash costs a few levels,
// never a linear scan. Tree nodes come from one process-wide pool that carves
// them out of large zero-filled blocks and keeps returned nodes on a LIFO free
// list: a node never moves while its entry lives, and taking or returning one
// costs a few pointer moves. Removal relinks the successor node instead of
// copying entries between nodes, which is what keeps node addresses stable.
// A string node carries its key's first bytes as a number, so that passing a
// node on the way down rarely fetches its key.
#include "db.h"
#include "oom.h"
#include "runtime_line.h"

#include <assert.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Nodes per block: one system allocation serves this many insertions.
#define DBN_BLOCK_NODES 4096
// Block slots of the pool. Bounds the nodes in use at once, across all
// tables, to 512 * 4096 = 2,097,152, so no tree exceeds 42 levels.
#define DBN_BLOCK_MAX 512
// Right subtrees a walk still has to visit: at most one per level above the
// current node, and a red-black tree of fewer than 2^32 nodes has fewer than
// 64 levels.
#define DB_WALK_STACK 64

// The pool. Blocks are never given back; a node is in exactly one tree, on the
// free list (linked through parent), or not yet carved. The newest block is
// carved from its end: entries 0 to dbn_root_rest - 1 are still uncarved.
static struct dbn *dbn_root[DBN_BLOCK_MAX];
static int dbn_root_num;
static int dbn_root_rest;
static struct dbn *dbn_free;

// Returns a node for the caller to fill in (a reused node keeps stale fields),
// or null when all DBN_BLOCK_MAX blocks are in use. Ends the process when a
// block can't be obtained.
static struct dbn *malloc_dbn(void)
{
	if (dbn_free) {
		struct dbn *p = dbn_free;
		dbn_free = p->parent;
		return p;
	}
	if (dbn_root_rest <= 0) {
		if (dbn_root_num >= DBN_BLOCK_MAX)
			return nullptr;
		struct dbn *block = (struct dbn *)calloc(DBN_BLOCK_NODES, sizeof(struct dbn));
		if (!block)
			runtime_out_of_memory("malloc_dbn", nullptr);
		dbn_root[dbn_root_num++] = block;
		dbn_root_rest = DBN_BLOCK_NODES;
	}
	dbn_root_rest--;
	return &dbn_root[dbn_root_num - 1][dbn_root_rest];
}

static void free_dbn(struct dbn *add_dbn)
{
	add_dbn->parent = dbn_free;
	dbn_free = add_dbn;
}

static bool db_is_black(const struct dbn *p)
{
	return !p || p->color == DB_BLACK;
}

// Puts child (may be null) where old was: in the root slot or under old's
// parent. Leaves child's own parent link to the caller.
static void db_replace_child(struct dbn *old, struct dbn *child, struct dbn **root)
{
	if (old == *root)
		*root = child;
	else if (old == old->parent->left)
		old->parent->left = child;
	else
		old->parent->right = child;
}

static void db_rotate_left(struct dbn *p, struct dbn **root)
{
	struct dbn *y = p->right;
	p->right = y->left;
	if (y->left)
		y->left->parent = p;
	y->parent = p->parent;
	db_replace_child(p, y, root);
	y->left = p;
	p->parent = y;
}

static void db_rotate_right(struct dbn *p, struct dbn **root)
{
	struct dbn *y = p->left;
	p->left = y->right;
	if (y->right)
		y->right->parent = p;
	y->parent = p->parent;
	db_replace_child(p, y, root);
	y->right = p;
	p->parent = y;
}

// Restores the red-black invariants after p was linked in as a red leaf.
static void db_rebalance(struct dbn *p, struct dbn **root)
{
	p->color = DB_RED;
	while (p != *root && p->parent->color == DB_RED) {
		struct dbn *g = p->parent->parent; // exists: a red node is never the root
		if (p->parent == g->left) {
			struct dbn *y = g->right;
			if (y && y->color == DB_RED) {
				p->parent->color = DB_BLACK;
				y->color = DB_BLACK;
				g->color = DB_RED;
				p = g;
				continue;
			}
			if (p == p->parent->right) {
				p = p->parent;
				db_rotate_left(p, root);
			}
			p->parent->color = DB_BLACK;
			p->parent->parent->color = DB_RED;
			db_rotate_right(p->parent->parent, root);
		} else {
			struct dbn *y = g->left;
			if (y && y->color == DB_RED) {
				p->parent->color = DB_BLACK;
				y->color = DB_BLACK;
				g->color = DB_RED;
				p = g;
				continue;
			}
			if (p == p->parent->left) {
				p = p->parent;
				db_rotate_right(p, root);
			}
			p->parent->color = DB_BLACK;
			p->parent->parent->color = DB_RED;
			db_rotate_left(p->parent->parent, root);
		}
	}
	(*root)->color = DB_BLACK;
}

// A black node left the position now held by x (maybe null) under x_parent:
// every path through x is one black short until the loop repays it.
static void db_erase_fixup(struct dbn *x, struct dbn *x_parent, struct dbn **root)
{
	while (x != *root && db_is_black(x)) {
		if (x == x_parent->left) {
			struct dbn *w = x_parent->right; // exists: x's side lacks a black node
			if (w->color == DB_RED) {
				w->color = DB_BLACK;
				x_parent->color = DB_RED;
				db_rotate_left(x_parent, root);
				w = x_parent->right;
			}
			if (db_is_black(w->left) && db_is_black(w->right)) {
				w->color = DB_RED;
				x = x_parent;
				x_parent = x_parent->parent;
				continue;
			}
			if (db_is_black(w->right)) {
				w->left->color = DB_BLACK;
				w->color = DB_RED;
				db_rotate_right(w, root);
				w = x_parent->right;
			}
			w->color = x_parent->color;
			x_parent->color = DB_BLACK;
			if (w->right)
				w->right->color = DB_BLACK;
			db_rotate_left(x_parent, root);
			break;
		} else {
			struct dbn *w = x_parent->left;
			if (w->color == DB_RED) {
				w->color = DB_BLACK;
				x_parent->color = DB_RED;
				db_rotate_right(x_parent, root);
				w = x_parent->left;
			}
			if (db_is_black(w->left) && db_is_black(w->right)) {
				w->color = DB_RED;
				x = x_parent;
				x_parent = x_parent->parent;
				continue;
			}
			if (db_is_black(w->left)) {
				w->right->color = DB_BLACK;
				w->color = DB_RED;
				db_rotate_left(w, root);
				w = x_parent->left;
			}
			w->color = x_parent->color;
			x_parent->color = DB_BLACK;
			if (w->left)
				w->left->color = DB_BLACK;
			db_rotate_right(x_parent, root);
			break;
		}
	}
	if (x)
		x->color = DB_BLACK;
}

// Takes z out of its tree. A node with two children gives its place (links
// and colour) to its in-order successor node, so no entry changes node.
static void db_rebalance_erase(struct dbn *z, struct dbn **root)
{
	struct dbn *y = z;
	struct dbn *x;
	struct dbn *x_parent;
	int color_out;

	if (!z->left) {
		x = z->right;
	} else if (!z->right) {
		x = z->left;
	} else {
		y = z->right;
		while (y->left)
			y = y->left;
		x = y->right;
	}

	if (y != z) {
		z->left->parent = y;
		y->left = z->left;
		if (y != z->right) {
			x_parent = y->parent;
			if (x)
				x->parent = y->parent;
			y->parent->left = x;
			y->right = z->right;
			z->right->parent = y;
		} else {
			x_parent = y;
		}
		db_replace_child(z, y, root);
		y->parent = z->parent;
		color_out = y->color;
		y->color = z->color;
		z->color = color_out;
	} else {
		x_parent = z->parent;
		if (x)
			x->parent = z->parent;
		db_replace_child(z, x, root);
		color_out = z->color;
	}

	if (color_out == DB_BLACK)
		db_erase_fixup(x, x_parent, root);
}

static int strdb_cmp(struct dbt *table, void *a, void *b)
{
	if (table->maxlen)
		return strncmp((const char *)a, (const char *)b, table->maxlen);
	return strcmp((const char *)a, (const char *)b);
}

// Reads no further than strdb_cmp does, so keys that compare equal hash alike.
static unsigned int strdb_hash(struct dbt *table, void *a)
{
	const unsigned char *p = (const unsigned char *)a;
	int limit = table->maxlen ? table->maxlen : 2147483647;
	unsigned int h = 0;
	for (int i = 0; i < limit && p[i]; i++)
		h = (h * 33 + p[i]) ^ (h >> 24);
	return h;
}

// Keys are 32-bit integers carried in the pointer. a - b alone could overflow
// across signs, so differing signs are settled first.
static int numdb_cmp(struct dbt *, void *a, void *b)
{
	int ia = (int)(intptr_t)a;
	int ib = (int)(intptr_t)b;
	if ((ia < 0) != (ib < 0))
		return ia < 0 ? -1 : 1;
	return ia - ib;
}

static unsigned int numdb_hash(struct dbt *, void *a)
{
	return (unsigned int)(uintptr_t)a;
}

// Bytes of a string key kept in its node's key_head.
#define DB_HEAD_BYTES 4

// The first bytes that strdb_cmp compares of key, big-endian, zero from its
// end on, so that two heads order as the keys' first bytes do. A hit in a
// table sized to its entries visits one or two nodes; keys of random text
// nearly always differ in their heads, so the node alone decides the way
// down, and the key of a node passed by is never fetched from memory.
//
// The head's walk is the first DB_HEAD_BYTES steps of strdb_hash's: it
// takes the bytes below limit (maxlen, or no limit) up to the key's end,
// and leaves in *taken how many it took and in *h the hash over them.
static inline unsigned int strdb_head_walk(const unsigned char *p, int limit, int *taken, unsigned int *h)
{
	unsigned int first = 0;
	int i = 0;
	for (; i < DB_HEAD_BYTES && i < limit && p[i]; i++) {
		*h = (*h * 33 + p[i]) ^ (*h >> 24);
		first = first << 8 | p[i];
	}
	*taken = i;
	return i == 0 ? 0 : first << (8 * (DB_HEAD_BYTES - i));
}

// The bytes of a key that strdb_hash and strdb_cmp look at: maxlen, or all.
static inline int strdb_limit(const struct dbt *table)
{
	return table->maxlen ? table->maxlen : 2147483647;
}

static inline unsigned int strdb_head(const struct dbt *table, const void *key)
{
	int taken;
	unsigned int h = 0;
	return strdb_head_walk((const unsigned char *)key, strdb_limit(table), &taken, &h);
}

// Where a key is or would go in its bucket: the node that compares equal (or
// null), the last node visited, the last comparison (0 for an empty bucket),
// and the key's head for a string table.
struct db_place {
	struct dbn **root;
	struct dbn *node;
	struct dbn *last;
	int c;
	unsigned int head;
};

// hash % hash_size by two multiplications (Lemire's fastmod), exact for any
// 32-bit hash and count: a division costs more than a hit in a table whose
// buckets are sized to its entries.
static inline unsigned int db_bucket(const struct dbt *table, unsigned int hash)
{
	unsigned long long low = table->hash_magic * hash;
	return (unsigned int)(((unsigned __int128)low * table->hash_size) >> 64);
}

// strdb_hash and strdb_head in one pass over the key.
static inline unsigned int strdb_hash_and_head(const struct dbt *table, const void *key, unsigned int *head)
{
	const unsigned char *p = (const unsigned char *)key;
	int limit = strdb_limit(table);
	unsigned int h = 0;
	int i;
	*head = strdb_head_walk(p, limit, &i, &h);
	for (; i < limit && p[i]; i++)
		h = (h * 33 + p[i]) ^ (h >> 24);
	return h;
}

// With heads, a node whose head differs from the key's is ordered by the
// heads alone, as strdb_cmp would order it.
template <db_cmp_func cmp, db_hash_func hash, bool heads>
[[gnu::always_inline]] static inline struct db_place db_locate_with(struct dbt *table, void *key)
{
	unsigned int head = 0, h;
	if (heads && hash == strdb_hash) {
		h = strdb_hash_and_head(table, key, &head);
	} else {
		h = hash(table, key);
		if (heads)
			head = strdb_head(table, key);
	}
	struct db_place at = {&table->ht[db_bucket(table, h)], nullptr, nullptr, 0, head};
	struct dbn *p = *at.root;
	while (p) {
		at.last = p;
		if (heads && at.head != p->key_head)
			at.c = at.head < p->key_head ? -1 : 1;
		else
			at.c = cmp(table, key, p->key);
		if (at.c == 0) {
			at.node = p;
			break;
		}
		p = at.c < 0 ? p->left : p->right;
	}
	return at;
}

static int db_own_cmp(struct dbt *table, void *a, void *b)
{
	return table->cmp(table, a, b);
}

static unsigned int db_own_hash(struct dbt *table, void *key)
{
	return table->hash(table, key);
}

// The two kinds of table get their compare and hash inlined into the descent;
// a table whose functions its owner replaced is served through its pointers.
// Inlined into each operation so the result stays in registers.
[[gnu::always_inline]] static inline struct db_place db_locate(struct dbt *table, void *key)
{
	assert(table);
	assert(key || table->cmp != strdb_cmp);
	if (table->cmp == numdb_cmp && table->hash == numdb_hash)
		return db_locate_with<numdb_cmp, numdb_hash, false>(table, key);
	if (table->cmp == strdb_cmp && table->hash == strdb_hash)
		return db_locate_with<strdb_cmp, strdb_hash, true>(table, key);
	if (table->cmp == strdb_cmp)
		return db_locate_with<strdb_cmp, db_own_hash, true>(table, key);
	return db_locate_with<db_own_cmp, db_own_hash, false>(table, key);
}

static void db_set_hash_size(struct dbt *table, unsigned int buckets)
{
	table->hash_size = buckets;
	table->hash_magic = ~0ull / buckets + 1; // 0 for one bucket, which the product then gives
}

// The record and its buckets in one zero-filled block, the buckets after the
// record; null after an error line when buckets is 0.
static struct dbt *db_alloc_table(unsigned int buckets, const char *who)
{
	if (buckets == 0) {
		runtime_line(RUNTIME_LINE_MISUSE, "%s error : bucket count 0", who);
		return nullptr;
	}
	struct dbt *table = (struct dbt *)calloc(1, sizeof(struct dbt) + (size_t)buckets * sizeof(struct dbn *));
	if (!table)
		runtime_out_of_memory(who, nullptr);
	table->ht = (struct dbn **)(table + 1);
	db_set_hash_size(table, buckets);
	return table;
}

static struct dbt *strdb_make(int maxlen, unsigned int buckets, const char *who)
{
	struct dbt *table = db_alloc_table(buckets, who);
	if (!table)
		return nullptr;
	table->cmp = strdb_cmp;
	table->hash = strdb_hash;
	table->maxlen = maxlen;
	return table;
}

static struct dbt *numdb_make(unsigned int buckets, const char *who)
{
	struct dbt *table = db_alloc_table(buckets, who);
	if (!table)
		return nullptr;
	table->cmp = numdb_cmp;
	table->hash = numdb_hash;
	table->maxlen = 4;
	return table;
}

struct dbt *strdb_init(int maxlen)
{
	return strdb_make(maxlen, DB_HASH_SIZE, "strdb_init");
}

struct dbt *numdb_init(void)
{
	return numdb_make(DB_HASH_SIZE, "numdb_init");
}

struct dbt *strdb_init_buckets(int maxlen, unsigned int buckets)
{
	return strdb_make(maxlen, buckets, "strdb_init_buckets");
}

struct dbt *numdb_init_buckets(unsigned int buckets)
{
	return numdb_make(buckets, "numdb_init_buckets");
}

static bool db_is_prime(unsigned int n)
{
	if (n < 4)
		return n >= 2;
	if (n % 2 == 0)
		return false;
	for (unsigned int d = 3; d <= n / d; d += 2) {
		if (n % d == 0)
			return false;
	}
	return true;
}

unsigned int db_bucket_count(unsigned int entries)
{
	const unsigned int largest = 4294967291u; // the largest prime below 2^32
	if (entries >= largest)
		return largest;
	unsigned int n = entries < 2 ? 2 : entries;
	while (!db_is_prime(n))
		n++;
	return n;
}

void *db_search(struct dbt *table, void *key)
{
	struct dbn *p = db_locate(table, key).node;
	return p ? p->data : nullptr;
}

struct dbn *db_insert(struct dbt *table, void *key, void *data)
{
	struct db_place at = db_locate(table, key);
	if (at.node) {
		at.node->data = data;
		return at.node;
	}
	struct dbn *p = malloc_dbn();
	if (!p) {
		runtime_report_out_of_memory("db_insert", nullptr);
		return nullptr;
	}
	p->parent = nullptr;
	p->left = nullptr;
	p->right = nullptr;
	p->color = DB_RED;
	p->key_head = at.head;
	p->key = key;
	p->data = data;
	if (!at.last) {
		p->color = DB_BLACK;
		*at.root = p;
		return p;
	}
	if (at.c < 0)
		at.last->left = p;
	else
		at.last->right = p;
	p->parent = at.last;
	if (at.last->color == DB_RED)
		db_rebalance(p, at.root);
	return p;
}

void *db_erase(struct dbt *table, void *key)
{
	struct db_place at = db_locate(table, key);
	if (!at.node)
		return nullptr;
	void *data = at.node->data;
	db_rebalance_erase(at.node, at.root);
	free_dbn(at.node);
	return data;
}

// Pre-order walk of one bucket without recursion: a node, its left subtree,
// then its right subtree, which waits on the stack meanwhile. With release
// set each node goes back to the pool once its child links have been read.
static void db_walk_bucket(struct dbn *p, db_walk_func func, va_list ap, bool release)
{
	struct dbn *stack[DB_WALK_STACK];
	int sp = 0;
	while (p) {
		if (func) {
			va_list each;
			va_copy(each, ap);
			func(p->key, p->data, each);
			va_end(each);
		}
		struct dbn *next;
		if (p->left) {
			if (p->right)
				stack[sp++] = p->right;
			next = p->left;
		} else if (p->right) {
			next = p->right;
		} else {
			next = sp ? stack[--sp] : nullptr;
		}
		if (release)
			free_dbn(p);
		p = next;
	}
}

void db_foreach(struct dbt *table, db_walk_func func, ...)
{
	assert(table && func);
	va_list ap;
	va_start(ap, func);
	for (unsigned int i = 0; i < table->hash_size; i++)
		db_walk_bucket(table->ht[i], func, ap, false);
	va_end(ap);
}

void db_final(struct dbt *table, db_walk_func func, ...)
{
	assert(table);
	va_list ap;
	va_start(ap, func);
	for (unsigned int i = 0; i < table->hash_size; i++)
		db_walk_bucket(table->ht[i], func, ap, true);
	va_end(ap);
	free(table);
}

// The checker's walk: the black height of the subtree at n, or -1 once a rule
// is broken (what names it). prev is the node before n in key order.
struct db_checker {
	struct dbt *table;
	unsigned int bucket;
	struct dbn *prev;
	const char *what;
};

static int db_check_subtree(struct db_checker *c, struct dbn *n, struct dbn *parent)
{
	if (!n)
		return 1;
	if (n->parent != parent)
		c->what = "parent link";
	else if (n->color != DB_RED && n->color != DB_BLACK)
		c->what = "colour value";
	else if (n->color == DB_RED && !parent)
		c->what = "red root";
	else if (n->color == DB_RED && parent->color == DB_RED)
		c->what = "red node with red child";
	else if (c->table->hash(c->table, n->key) % c->table->hash_size != c->bucket)
		c->what = "key in wrong bucket";
	else if (c->table->cmp == strdb_cmp && n->key_head != strdb_head(c->table, n->key))
		c->what = "key head";
	if (c->what)
		return -1;
	int left = db_check_subtree(c, n->left, n);
	if (left < 0)
		return -1;
	if (c->prev && c->table->cmp(c->table, c->prev->key, n->key) >= 0) {
		c->what = "order";
		return -1;
	}
	c->prev = n;
	int right = db_check_subtree(c, n->right, n);
	if (right < 0)
		return -1;
	if (left != right) {
		c->what = "black height";
		return -1;
	}
	return left + (n->color == DB_BLACK);
}

const char *db_check_bucket(struct dbt *table, unsigned int bucket)
{
	static char message[64];
	assert(bucket < table->hash_size);
	struct db_checker c = {table, bucket, nullptr, nullptr};
	if (db_check_subtree(&c, table->ht[bucket], nullptr) >= 0)
		return nullptr;
	snprintf(message, sizeof message, "%s in bucket %u", c.what, bucket);
	return message;
}

const char *db_check(struct dbt *table)
{
	for (unsigned int b = 0; b < table->hash_size; b++) {
		const char *broken = db_check_bucket(table, b);
		if (broken)
			return broken;
	}
	return nullptr;
}
