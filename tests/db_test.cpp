// Keyed store tests. The module is compiled into this test so that the node
// pool and the balancing primitives, which are file-local, can be reached.
#include "db.cpp"

#include <gtest/gtest.h>

#include <limits.h>
#include <strings.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

// The number goes through intptr_t, so a negative key is sign-extended the same way each time: two
// num_key(-1) values are equal pointers, which lets walked and the model compare keys and data by
// address.
static void *num_key(int n)
{
	return (void *)(intptr_t)n;
}

// Only the const is cast away; no copy is made. Tests below find the very pointer they passed in
// n->key, so the string has to outlive the table that holds it.
static void *str_key(const char *s)
{
	return (void *)s;
}

// Takes the bucket by a plain remainder instead of calling db_bucket, so expectations do not lean
// on the arithmetic under test. It asks the table's own hash function, so it also holds for a
// table whose functions were replaced.
static unsigned int bucket_of(struct dbt *t, void *key)
{
	return t->hash(t, key) % t->hash_size;
}

// The runtime's checker of bucket b of t; "" when sound, else what is wrong.
static std::string check_bucket(struct dbt *t, unsigned int b)
{
	const char *broken = db_check_bucket(t, b);
	return broken ? broken : "";
}

// The whole-table counterpart of check_bucket. Null becomes "", so a failing comparison prints the
// broken rule as text.
static std::string check_table(struct dbt *t)
{
	const char *broken = db_check(t);
	return broken ? broken : "";
}

// Entries are equal when their pointers are. Two strings with the same text at different addresses
// count as different, which is what lets a test see whose key a node kept.
struct walked {
	void *key;
	void *data;
	bool operator==(const walked &o) const { return key == o.key && data == o.data; }
};

// The db_foreach callback behind walk. It takes one extra argument, the vector to append to, and
// the va_arg type must match what walk passes, since nothing checks it.
static int record_entry(void *key, void *data, va_list ap)
{
	std::vector<walked> *out = va_arg(ap, std::vector<walked> *);
	out->push_back({key, data});
	return 0;
}

// Returns the entries in the order db_foreach visits them. Comparing two walks therefore also
// notices a changed tree shape when it changes the visiting order, not just a missing or altered
// entry.
static std::vector<walked> walk(struct dbt *t)
{
	std::vector<walked> out;
	db_foreach(t, record_entry, &out);
	return out;
}

// Swaps the process-wide pool for an empty one for the length of a test, so
// the pool's order can be seen from its start; the test's blocks are freed
// afterwards and the real pool put back. Tables made in such a test are
// finished inside it.
class fresh_pool : public ::testing::Test {
protected:
	void SetUp() override
	{
		// All four pieces of pool state are saved before any is cleared. They describe one
		// another, so saving or restoring only some would leave the count, the uncarved rest and
		// the free list pointing at the wrong blocks.
		memcpy(saved_root, dbn_root, sizeof dbn_root);
		saved_num = dbn_root_num;
		saved_rest = dbn_root_rest;
		saved_free = dbn_free;
		memset(dbn_root, 0, sizeof dbn_root);
		dbn_root_num = 0;
		dbn_root_rest = 0;
		dbn_free = nullptr;
	}

	void TearDown() override
	{
		// The test's blocks are freed before the saved pointers are copied back, because that copy
		// overwrites the only record of them. Slots a test merely counted as used are still null
		// from SetUp, and free ignores null.
		for (int i = 0; i < dbn_root_num; i++)
			free(dbn_root[i]);
		memcpy(dbn_root, saved_root, sizeof dbn_root);
		dbn_root_num = saved_num;
		dbn_root_rest = saved_rest;
		dbn_free = saved_free;
	}

	// Free nodes are chained through their parent field, so the walk follows parent and not left
	// or right. A set drops the order; tests that care about the order call malloc_dbn instead.
	static std::set<struct dbn *> free_list()
	{
		std::set<struct dbn *> nodes;
		for (struct dbn *p = dbn_free; p; p = p->parent)
			nodes.insert(p);
		return nodes;
	}

private:
	struct dbn *saved_root[DBN_BLOCK_MAX];
	int saved_num;
	int saved_rest;
	struct dbn *saved_free;
};

TEST_F(fresh_pool, carves_each_block_from_its_end_and_takes_a_block_when_one_is_used_up)
{
	struct dbn *first = malloc_dbn();
	ASSERT_EQ(dbn_root_num, 1);
	EXPECT_EQ(first, &dbn_root[0][DBN_BLOCK_NODES - 1]);
	EXPECT_EQ(first->parent, nullptr);
	EXPECT_EQ(first->left, nullptr);
	EXPECT_EQ(first->right, nullptr);
	EXPECT_EQ(first->color, 0);
	EXPECT_EQ(first->key, nullptr);
	EXPECT_EQ(first->data, nullptr);

	// The loop starts at 1 because first already took a node. After DBN_BLOCK_NODES - 1 more calls
	// the block is used up, the last node being index 0, and only the following call takes a
	// second block.
	struct dbn *last = nullptr;
	for (int i = 1; i < DBN_BLOCK_NODES; i++)
		last = malloc_dbn();
	EXPECT_EQ(last, &dbn_root[0][0]);
	EXPECT_EQ(dbn_root_num, 1);

	struct dbn *next = malloc_dbn();
	ASSERT_EQ(dbn_root_num, 2);
	EXPECT_EQ(next, &dbn_root[1][DBN_BLOCK_NODES - 1]);
}

TEST_F(fresh_pool, returned_nodes_come_back_last_in_first_out_before_any_carving)
{
	struct dbn *a = malloc_dbn();
	struct dbn *b = malloc_dbn();
	free_dbn(a);
	free_dbn(b);
	// The free list is now b, then a. The node comes back with its old chain link still in parent,
	// unlike a freshly carved one, so whoever takes a node must set its fields before relying on
	// them.
	struct dbn *again_b = malloc_dbn();
	EXPECT_EQ(again_b, b);
	EXPECT_EQ(again_b->parent, a);
	EXPECT_EQ(malloc_dbn(), a);
	// Two nodes were ever carved, at the last two indexes. With the free list empty again, carving
	// resumes at the third from the end.
	EXPECT_EQ(malloc_dbn(), &dbn_root[0][DBN_BLOCK_NODES - 3]);
}

// The pool's last block slot is the one in use; slots below it stand for
// blocks already full, so the limit shows without carving 2 million nodes.
TEST_F(fresh_pool, at_its_block_limit_insertion_fails_and_leaves_the_table_unchanged)
{
	dbn_root_num = DBN_BLOCK_MAX - 1;
	struct dbt *t = numdb_init();
	for (int k = 0; k < DBN_BLOCK_NODES; k++)
		ASSERT_NE(db_insert(t, num_key(k), num_key(k + 1)), nullptr) << k;
	ASSERT_EQ(dbn_root_num, DBN_BLOCK_MAX);
	// The copied roots show that no bucket slot moved, and the walk that no entry did. Both are
	// taken before the failing insertion, for comparison after it.
	struct dbn *before[DB_HASH_SIZE];
	memcpy(before, t->ht, sizeof before);
	std::vector<walked> entries = walk(t);

	testing::internal::CaptureStdout();
	struct dbn *none = db_insert(t, num_key(-5), num_key(1));
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(none, nullptr);
	EXPECT_EQ(out, "out of memory : db_insert\n");
	EXPECT_EQ(dbn_root_num, DBN_BLOCK_MAX);
	EXPECT_EQ(memcmp(before, t->ht, sizeof before), 0);
	EXPECT_EQ(walk(t), entries);
	EXPECT_EQ(check_table(t), "");
	EXPECT_EQ(db_search(t, num_key(-5)), nullptr);

	// Replacing data needs no node, and a freed node serves the next entry.
	EXPECT_NE(db_insert(t, num_key(7), num_key(70)), nullptr);
	EXPECT_EQ(db_search(t, num_key(7)), num_key(70));
	// Key 3 holds 4 because the filling loop stored k + 1. Erasing it puts one node on the free
	// list, which is what the next insertion of -5 uses while the block limit still stands.
	EXPECT_EQ(db_erase(t, num_key(3)), num_key(4));
	EXPECT_NE(db_insert(t, num_key(-5), num_key(1)), nullptr);
	EXPECT_EQ(db_search(t, num_key(-5)), num_key(1));
	EXPECT_EQ(check_table(t), "");
	db_final(t, nullptr);
}

// Before: p has children a and y, and y has b and c. After: y has p and c, and p has a and b. Only
// b changes parent side, which keeps the key order a, p, b, y, c. The colours stay with their
// nodes, so recolouring is left to the caller.
TEST(db_rotate, left_rotation_about_the_root_lifts_its_right_child_into_the_root_slot)
{
	struct dbn p{}, y{}, a{}, b{}, c{};
	p.left = &a;
	p.right = &y;
	a.parent = &p;
	y.parent = &p;
	y.left = &b;
	y.right = &c;
	b.parent = &y;
	c.parent = &y;
	p.color = DB_BLACK;
	y.color = DB_RED;
	struct dbn *root = &p;

	db_rotate_left(&p, &root);

	EXPECT_EQ(root, &y);
	EXPECT_EQ(y.parent, nullptr);
	EXPECT_EQ(y.left, &p);
	EXPECT_EQ(y.right, &c);
	EXPECT_EQ(p.parent, &y);
	EXPECT_EQ(p.left, &a);
	EXPECT_EQ(p.right, &b);
	EXPECT_EQ(b.parent, &p);
	EXPECT_EQ(c.parent, &y);
	EXPECT_EQ(p.color, DB_BLACK);
	EXPECT_EQ(y.color, DB_RED);
}

// The mirrored rotation, with p hanging from the right of top. The root pointer must stay on top,
// and only top.right may change; top.left is null beforehand and is checked to still be null.
TEST(db_rotate, right_rotation_below_the_root_relinks_the_parent_side_that_held_it)
{
	struct dbn top{}, p{}, y{}, b{};
	top.right = &p;
	p.parent = &top;
	p.left = &y;
	y.parent = &p;
	y.right = &b;
	b.parent = &y;
	struct dbn *root = &top;

	db_rotate_right(&p, &root);

	EXPECT_EQ(root, &top);
	EXPECT_EQ(top.right, &y);
	EXPECT_EQ(top.left, nullptr);
	EXPECT_EQ(y.parent, &top);
	EXPECT_EQ(y.right, &p);
	EXPECT_EQ(p.parent, &y);
	EXPECT_EQ(p.left, &b);
	EXPECT_EQ(b.parent, &p);
}

// One string key with its expected hash and its bucket among 283. A maxlen of 0 means the whole
// string counts.
struct hash_case {
	const char *key;
	int maxlen;
	unsigned int hash;
	unsigned int bucket;
};

TEST(strdb, hash_values_and_buckets)
{
	// The short rows can be checked by hand: 97 * 33 + 98 = 3299 for "ab", and 3299 * 33 + 99 =
	// 108966 for "abc". Their remainders by 283 are 186 and 11.
	const hash_case cases[] = {
		{"abc", 0, 108966u, 11},
		{"abcdef", 0, 3916023474u, 220}, // the shifted term first counts at the sixth character
		{"abcdefgh", 0, 3942011918u, 208}, // the product wraps modulo 2^32
		{"abc", 2, 3299u, 186},          // only "ab" counts
		{"ab", 2, 3299u, 186},
		{"", 0, 0u, 0},
		{"\xff", 0, 255u, 255},          // characters count as unsigned bytes
	};
	for (const hash_case &c : cases) {
		struct dbt *t = strdb_init(c.maxlen);
		EXPECT_EQ(t->hash(t, str_key(c.key)), c.hash) << c.key << " maxlen " << c.maxlen;
		// The table is new for each case, so the inserted node is the root of its bucket and the
		// slot holding it shows directly which bucket was chosen.
		struct dbn *n = db_insert(t, str_key(c.key), str_key(c.key));
		EXPECT_EQ(t->ht[c.bucket], n) << c.key << " maxlen " << c.maxlen;
		db_final(t, nullptr);
	}
}

TEST(strdb, maxlen_bounds_the_characters_that_tell_keys_apart)
{
	static char abcd[] = "abcd", abcx[] = "abcx", abcz[] = "abcz";
	// With three characters counting, abcd, abcx and abcz are one key. The second insertion
	// replaces the data but leaves the first key pointer in the node, and a third spelling finds
	// the entry.
	struct dbt *t = strdb_init(3);
	struct dbn *n = db_insert(t, abcd, num_key(1));
	EXPECT_EQ(db_insert(t, abcx, num_key(2)), n);
	EXPECT_EQ(n->key, (void *)abcd);
	EXPECT_EQ(n->data, num_key(2));
	EXPECT_EQ(db_search(t, abcz), num_key(2));
	EXPECT_EQ(walk(t).size(), 1u);
	db_final(t, nullptr);

	t = strdb_init(0);
	struct dbn *a = db_insert(t, abcd, num_key(1));
	struct dbn *b = db_insert(t, abcx, num_key(2));
	struct dbn *c = db_insert(t, abcz, num_key(3));
	EXPECT_NE(a, b);
	EXPECT_NE(b, c);
	EXPECT_EQ(db_search(t, abcd), num_key(1));
	EXPECT_EQ(db_search(t, abcx), num_key(2));
	EXPECT_EQ(db_search(t, abcz), num_key(3));
	EXPECT_EQ(walk(t).size(), 3u);
	db_final(t, nullptr);
}

// Keys are hashed as unsigned numbers. -1 is 4294967295, which leaves 249 after division by 283,
// and INT_MIN is 2147483648, which leaves 125. A signed remainder would be negative and no valid
// index.
TEST(numdb, buckets_of_negative_and_extreme_keys)
{
	const struct {
		int key;
		unsigned int bucket;
	} cases[] = {{-1, 249}, {283, 0}, {INT_MIN, 125}, {INT_MAX, 2147483647u % 283}, {0, 0}};
	struct dbt *t = numdb_init();
	EXPECT_EQ(t->maxlen, 4);
	for (const auto &c : cases) {
		struct dbn *n = db_insert(t, num_key(c.key), num_key(1));
		EXPECT_EQ(bucket_of(t, num_key(c.key)), c.bucket) << c.key;
		EXPECT_EQ(n, db_locate(t, num_key(c.key)).node);
		// db_locate also yields the address of the root slot, so following it must give the same
		// root that the table's array holds for that bucket.
		EXPECT_EQ(*db_locate(t, num_key(c.key)).root, t->ht[c.bucket]) << c.key;
	}
	EXPECT_EQ(check_table(t), "");
	db_final(t, nullptr);
}

TEST(numdb, comparison_orders_across_signs_without_overflow)
{
	// Keys of the same sign compare by their difference, as 5 and 3 give 2 and INT_MIN and -1 give
	// INT_MIN + 1. Across signs the difference may not fit an int (INT_MIN - INT_MAX), so the
	// expected result there is just -1 or 1.
	const struct {
		int a, b, result;
	} cases[] = {
		{INT_MIN, INT_MAX, -1}, {INT_MAX, INT_MIN, 1}, {5, 3, 2}, {3, 5, -2},
		{-1, 0, -1}, {0, -1, 1}, {-7, -7, 0}, {INT_MIN, -1, INT_MIN + 1},
	};
	struct dbt *t = numdb_init();
	for (const auto &c : cases)
		EXPECT_EQ(t->cmp(t, num_key(c.a), num_key(c.b)), c.result) << c.a << " vs " << c.b;
	db_final(t, nullptr);
}

TEST(db_insert, first_entry_of_a_bucket_is_its_black_root_and_a_present_key_keeps_its_node)
{
	// Two arrays with equal text at different addresses, so the test can tell which pointer the
	// node keeps after the second insertion. It is the first one, so the table never holds the
	// second pointer.
	static char key[] = "alpha", same[] = "alpha";
	struct dbt *t = strdb_init(0);
	unsigned int b = bucket_of(t, key);
	struct dbn *n = db_insert(t, key, num_key(1));
	EXPECT_EQ(t->ht[b], n);
	EXPECT_EQ(n->color, DB_BLACK);
	EXPECT_EQ(n->parent, nullptr);
	EXPECT_EQ(db_insert(t, same, num_key(2)), n);
	EXPECT_EQ(n->key, (void *)key);
	EXPECT_EQ(walk(t), (std::vector<walked>{{key, num_key(2)}}));
	db_final(t, nullptr);
}

TEST(db_erase, missing_key_changes_nothing_and_the_last_entry_empties_its_bucket)
{
	struct dbt *t = numdb_init();
	db_insert(t, num_key(10), num_key(100));
	db_insert(t, num_key(10 + 283), num_key(200));
	std::vector<walked> before = walk(t);
	// Key 576 hashes to the occupied bucket 10 and must be missed by comparison, while key 11
	// looks into an empty bucket. These are two separate ways for a key to be absent.
	EXPECT_EQ(db_erase(t, num_key(10 + 2 * 283)), nullptr);
	EXPECT_EQ(db_erase(t, num_key(11)), nullptr);
	EXPECT_EQ(walk(t), before);

	EXPECT_EQ(db_erase(t, num_key(10)), num_key(100));
	EXPECT_EQ(db_erase(t, num_key(10 + 283)), num_key(200));
	EXPECT_EQ(t->ht[10], nullptr);
	EXPECT_EQ(db_search(t, num_key(10 + 283)), nullptr);
	db_final(t, nullptr);
}

// Keys 1, 284 and 567 all leave 1 after division by 283. Added in ascending order, the third would
// be a red node under a red one, so the tree rotates left and 284 becomes the black root with two
// red children.
TEST(db_tree, three_keys_in_one_bucket_rotate_and_the_root_gives_way_to_its_successor)
{
	struct dbt *t = numdb_init();
	struct dbn *n1 = db_insert(t, num_key(1), num_key(10));
	EXPECT_EQ(t->ht[1], n1);
	EXPECT_EQ(n1->color, DB_BLACK);

	struct dbn *n284 = db_insert(t, num_key(284), num_key(20));
	EXPECT_EQ(n1->right, n284);
	EXPECT_EQ(n284->parent, n1);
	EXPECT_EQ(n284->color, DB_RED);
	EXPECT_EQ(n1->color, DB_BLACK);

	struct dbn *n567 = db_insert(t, num_key(567), num_key(30));
	EXPECT_EQ(t->ht[1], n284);
	EXPECT_EQ(n284->color, DB_BLACK);
	EXPECT_EQ(n284->parent, nullptr);
	EXPECT_EQ(n284->left, n1);
	EXPECT_EQ(n284->right, n567);
	EXPECT_EQ(n1->color, DB_RED);
	EXPECT_EQ(n567->color, DB_RED);
	EXPECT_EQ(n1->parent, n284);
	EXPECT_EQ(n567->parent, n284);

	// The erased root has two children, so its successor 567 moves into its place and takes its
	// colour. The node itself is relinked rather than having the entry copied into another node,
	// so node pointers held for other entries stay valid.
	EXPECT_EQ(db_erase(t, num_key(284)), num_key(20));
	EXPECT_EQ(t->ht[1], n567);
	EXPECT_EQ(n567->color, DB_BLACK);
	EXPECT_EQ(n567->parent, nullptr);
	EXPECT_EQ(n567->left, n1);
	EXPECT_EQ(n567->right, nullptr);
	EXPECT_EQ(n1->parent, n567);
	EXPECT_EQ(n1->color, DB_RED);
	EXPECT_EQ(n1->key, num_key(1));
	EXPECT_EQ(n1->data, num_key(10));
	EXPECT_EQ(n567->key, num_key(567));
	EXPECT_EQ(n567->data, num_key(30));
	db_final(t, nullptr);
}

TEST(db_tree, removing_a_red_leaf_touches_only_its_parent_link)
{
	struct dbt *t = numdb_init();
	struct dbn *n[3];
	for (int i = 0; i < 3; i++)
		n[i] = db_insert(t, num_key(1 + 283 * i), num_key(i + 1));
	// Copies of the two nodes that stay. Taking away a red leaf changes no black height, so
	// nothing may be rotated or recoloured: the left node must match byte for byte, and the root
	// in every field but right.
	struct dbn root_before = *n[1];
	struct dbn left_before = *n[0];
	ASSERT_EQ(n[2]->color, DB_RED);

	EXPECT_EQ(db_erase(t, num_key(1 + 283 * 2)), num_key(3));
	EXPECT_EQ(t->ht[1], n[1]);
	EXPECT_EQ(n[1]->right, nullptr);
	EXPECT_EQ(n[1]->left, root_before.left);
	EXPECT_EQ(n[1]->parent, root_before.parent);
	EXPECT_EQ(n[1]->color, root_before.color);
	EXPECT_EQ(memcmp(n[0], &left_before, sizeof left_before), 0);
	db_final(t, nullptr);
}

// A plain recursive reference for the order db_foreach must produce: node, then left subtree, then
// right.
static void preorder(struct dbn *n, std::vector<walked> *out)
{
	if (!n)
		return;
	out->push_back({n->key, n->data});
	preorder(n->left, out);
	preorder(n->right, out);
}

TEST(db_foreach, visits_buckets_in_index_order_and_each_tree_in_preorder)
{
	struct dbt *t = numdb_init();
	EXPECT_TRUE(walk(t).empty());

	db_insert(t, num_key(200), num_key(1));
	// Keys 286, 3 and 569 share bucket 3. With 286 added first it stays the root, so the walk
	// gives 286, 3, 569, and only then key 200 from its higher bucket, though that was inserted
	// first.
	db_insert(t, num_key(3 + 283), num_key(2));
	db_insert(t, num_key(3), num_key(3));
	db_insert(t, num_key(3 + 2 * 283), num_key(4));
	std::vector<walked> expect = {
		{num_key(3 + 283), num_key(2)}, {num_key(3), num_key(3)},
		{num_key(3 + 2 * 283), num_key(4)}, {num_key(200), num_key(1)},
	};
	EXPECT_EQ(walk(t), expect);

	// Deep trees: one bucket gets thousands of keys, the others a few each.
	std::mt19937 rng(5);
	for (int i = 0; i < 6000; i++) {
		int k = (int)(rng() % 20000);
		// Odd steps use multiples of 283, all in bucket 0; the largest, 19999 * 283, still fits an
		// int. Even steps spread keys from -10000 to 9999. Repeated keys only replace data.
		db_insert(t, num_key(i % 2 ? k * 283 : k - 10000), num_key(i));
	}
	expect.clear();
	for (int b = 0; b < DB_HASH_SIZE; b++)
		preorder(t->ht[b], &expect);
	EXPECT_EQ(walk(t), expect);
	db_final(t, nullptr);
}

TEST(db_table, a_chosen_bucket_count_places_and_walks_the_keys_by_it)
{
	struct dbt *t = numdb_init_buckets(7);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->hash_size, 7u);
	EXPECT_EQ(t->maxlen, 4);
	// -1 is 2^32 - 1, which is 3 modulo 7: one tree with 3 and 10.
	for (int k : {6, 3, 10, -1})
		db_insert(t, num_key(k), num_key(k + 100));
	EXPECT_EQ(t->ht[3]->key, num_key(3));
	EXPECT_EQ(t->ht[6]->key, num_key(6));
	// In bucket 3 the keys arrive as 3, 10, -1, so 3 is the root with -1 on its left and 10 on its
	// right. Preorder gives 3, -1, 10, then key 6 from bucket 6.
	std::vector<walked> expect = {{num_key(3), num_key(103)}, {num_key(-1), num_key(99)},
		{num_key(10), num_key(110)}, {num_key(6), num_key(106)}};
	EXPECT_EQ(walk(t), expect);
	EXPECT_EQ(db_search(t, num_key(10)), num_key(110));
	EXPECT_EQ(db_erase(t, num_key(3)), num_key(103));
	EXPECT_EQ(check_table(t), "");
	db_final(t, nullptr);

	struct dbt *one = strdb_init_buckets(2, 1);
	db_insert(one, str_key("abc"), num_key(1));
	db_insert(one, str_key("xyz"), num_key(2));
	EXPECT_EQ(db_search(one, str_key("abz")), num_key(1)) << "maxlen is kept";
	EXPECT_EQ(walk(one).size(), 2u);
	EXPECT_EQ(check_table(one), "");
	db_final(one, nullptr);
}

TEST(db_table, no_buckets_is_refused)
{
	testing::internal::CaptureStdout();
	EXPECT_EQ(numdb_init_buckets(0), nullptr);
	EXPECT_EQ(strdb_init_buckets(0, 0), nullptr);
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
		"numdb_init_buckets error : bucket count 0\nstrdb_init_buckets error : bucket count 0\n");
}

// The bucket is taken by multiplication; it must be the remainder exactly,
// for every count up to the largest and hashes at the edges.
TEST(db_table, the_bucket_is_the_hash_modulo_the_count)
{
	std::mt19937 rng(283);
	std::vector<unsigned int> hashes = {0, 1, 282, 283, 284, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu};
	for (int i = 0; i < 2000; i++)
		hashes.push_back(rng());
	// The counts include 1, powers of two, primes and the largest 32-bit values, because a
	// multiplicative remainder is most likely to be off by one at such edges. The record is
	// otherwise zero, so db_bucket can depend only on what db_set_hash_size stored.
	for (unsigned int n : {1u, 2u, 3u, 7u, 283u, 65536u, 1000003u, 0x7fffffffu, 4294967291u, 0xffffffffu}) {
		struct dbt t = {};
		db_set_hash_size(&t, n);
		for (unsigned int h : hashes)
			ASSERT_EQ(db_bucket(&t, h), h % n) << "hash " << h << " count " << n;
	}
}

TEST(db_table, bucket_count_is_the_next_prime)
{
	// The result is the smallest prime not below the entries, and at least 2: 283 stays, 284 gives
	// 293. Above 4294967291 no prime fits 32 bits, so that one is returned although it is smaller
	// than the number asked for.
	const struct {
		unsigned int entries, buckets;
	} cases[] = {{0, 2}, {1, 2}, {2, 2}, {4, 5}, {283, 283}, {284, 293}, {1000000, 1000003},
		{4294967291u, 4294967291u}, {0xffffffffu, 4294967291u}};
	for (const auto &c : cases)
		EXPECT_EQ(db_bucket_count(c.entries), c.buckets) << c.entries;
}

// Reads three arguments in the order the caller passed them. If one va_list were carried on from
// entry to entry, the second call would read past them, so every entry must get a list starting at
// the first argument.
static int expect_extra_args(void *, void *, va_list ap)
{
	int seven = va_arg(ap, int);
	const char *word = va_arg(ap, const char *);
	int *calls = va_arg(ap, int *);
	EXPECT_EQ(seven, 7);
	EXPECT_STREQ(word, "seven");
	(*calls)++;
	return 0;
}

TEST(db_foreach, every_call_reads_the_extra_arguments_from_the_first)
{
	struct dbt *t = numdb_init();
	for (int k = 0; k < 50; k++)
		db_insert(t, num_key(k * 100), num_key(k));
	int calls = 0;
	db_foreach(t, expect_extra_args, 7, "seven", &calls);
	EXPECT_EQ(calls, 50);
	calls = 0;
	db_final(t, expect_extra_args, 7, "seven", &calls);
	EXPECT_EQ(calls, 50);
}

TEST_F(fresh_pool, db_final_without_callback_returns_every_node_to_the_pool)
{
	struct dbt *t = numdb_init();
	std::set<struct dbn *> nodes;
	for (int k = 0; k < 300; k++)
		nodes.insert(db_insert(t, num_key(k * 7 - 1000), num_key(k)));
	// Nodes given back go on the free list and not into the uncarved part of the block, so this
	// count must be the same after db_final.
	int rest = dbn_root_rest;
	db_final(t, nullptr);
	EXPECT_EQ(free_list(), nodes);
	EXPECT_EQ(dbn_root_rest, rest);
	EXPECT_EQ(dbn_root_num, 1);
}

// What release_entry needs and records. The map finds an entry's node by key address; the multiset
// keeps duplicates, so a key reported twice would differ from the inserted set.
struct final_seen {
	std::map<void *, struct dbn *> node_of;
	std::multiset<std::string> keys;
};

// Frees the key and data it is given, as an owner of both would; checks that
// they still belong together and that the node is not yet back in the pool.
static int release_entry(void *key, void *data, va_list ap)
{
	final_seen *seen = va_arg(ap, final_seen *);
	struct dbn *node = seen->node_of.at(key);
	for (struct dbn *p = dbn_free; p; p = p->parent)
		EXPECT_NE(p, node) << (const char *)key;
	// Data i belongs to key "key" followed by i * 37, for example 2 and "key74". The check has to
	// come before the two frees, as both texts are gone afterwards.
	EXPECT_EQ((const char *)key, "key" + std::to_string(*(int *)data * 37));
	seen->keys.insert((const char *)key);
	free(key);
	free(data);
	return 0;
}

TEST_F(fresh_pool, db_final_calls_back_once_per_entry_before_its_node_goes_back)
{
	struct dbt *t = strdb_init(0);
	final_seen seen;
	std::multiset<std::string> inserted;
	std::set<struct dbn *> nodes;
	for (int i = 0; i < 200; i++) {
		std::string s = "key" + std::to_string(i * 37);
		// Key and data are separate heap blocks that the table only points to. release_entry frees
		// them, so this test needs the callback to run for each entry or the blocks leak.
		char *key = strdup(s.c_str());
		int *data = (int *)malloc(sizeof(int));
		*data = i;
		struct dbn *n = db_insert(t, key, data);
		seen.node_of[key] = n;
		nodes.insert(n);
		inserted.insert(s);
	}
	db_final(t, release_entry, &seen);
	EXPECT_EQ(seen.keys, inserted);
	EXPECT_EQ(free_list(), nodes);
}

// A table whose owner replaced its functions is served through them.
static int caseless_cmp(struct dbt *, void *a, void *b)
{
	return strcasecmp((const char *)a, (const char *)b);
}

// Keys that caseless_cmp calls equal must hash alike, or a lookup would search the wrong bucket.
// Setting bit 0x20 folds the ASCII letters; it also merges a few other characters, which only
// costs a collision, since the comparison still tells them apart.
static unsigned int caseless_hash(struct dbt *, void *a)
{
	unsigned int h = 0;
	for (const char *p = (const char *)a; *p; p++)
		h = h * 31 + (unsigned char)(*p | 0x20);
	return h;
}

TEST(db_table, operations_use_the_compare_and_hash_functions_the_record_holds)
{
	static char apple[] = "Apple", shout[] = "APPLE", other[] = "aPPle";
	struct dbt *t = strdb_init(0);
	// Both functions are replaced while the table is empty. Entries added earlier would sit in
	// buckets, and in an order, that the new functions do not look for.
	t->cmp = caseless_cmp;
	t->hash = caseless_hash;
	struct dbn *n = db_insert(t, apple, num_key(1));
	EXPECT_EQ(t->ht[caseless_hash(t, apple) % DB_HASH_SIZE], n);
	EXPECT_EQ(db_search(t, shout), num_key(1));
	EXPECT_EQ(db_insert(t, other, num_key(2)), n);
	EXPECT_EQ(db_erase(t, shout), num_key(2));
	EXPECT_EQ(db_search(t, apple), nullptr);
	db_final(t, nullptr);
}

// One table under random operations and the std::map it must agree with. The
// model's key is what the table's compare tells apart: the number, or the
// string cut to maxlen.
struct model_entry {
	// The expected state of one entry: the key pointer of its first insertion, the data of its
	// latest, and the node that must keep serving it until it is erased.
	void *key;
	void *data;
	struct dbn *node;
};

struct model_table {
	const char *name;
	struct dbt *t;
	std::vector<void *> keys;
	std::map<std::string, model_entry> map;

	std::string model_key(void *key) const
	{
		// The compare function tells a number table from a string table. Without this test a
		// number would be read as a string address.
		if (t->cmp == numdb_cmp)
			return std::to_string((int)(intptr_t)key);
		std::string s = (const char *)key;
		return t->maxlen ? s.substr(0, t->maxlen) : s;
	}
};

// One random operation on table and model: 45 in 100 insert, 30 erase, 25 search. ASSERT macros
// leave only this function on failure, so the caller has to look for a fatal failure itself.
static void random_step(model_table &m, std::mt19937 &rng, uintptr_t step)
{
	void *key = m.keys[rng() % m.keys.size()];
	auto it = m.map.find(m.model_key(key));
	bool present = it != m.map.end();
	unsigned int op = rng() % 100;
	if (op < 45) {
		// Data is step + 1 and so never null, which keeps a null result from db_erase or db_search
		// meaning "not present".
		void *data = (void *)(step + 1);
		struct dbn *n = db_insert(m.t, key, data);
		ASSERT_NE(n, nullptr);
		if (present) {
			// A present key must come back in the node it was first given, however many rotations
			// and erasures of other keys have happened since.
			ASSERT_EQ(n, it->second.node);
			ASSERT_EQ(n->key, it->second.key);
			it->second.data = data;
		} else {
			ASSERT_EQ(n->key, key);
			m.map[m.model_key(key)] = {key, data, n};
		}
		ASSERT_EQ(n->data, data);
	} else if (op < 75) {
		void *got = db_erase(m.t, key);
		ASSERT_EQ(got, present ? it->second.data : nullptr);
		if (present)
			m.map.erase(it);
	} else {
		ASSERT_EQ(db_search(m.t, key), present ? it->second.data : nullptr);
	}
	// Only the bucket just touched is checked, which is cheap enough for every step;
	// check_against_model covers whole tables now and then.
	ASSERT_EQ(check_bucket(m.t, bucket_of(m.t, key)), "");
}

static void collect_nodes(struct dbn *n, std::set<struct dbn *> *out)
{
	if (!n)
		return;
	out->insert(n);
	collect_nodes(n->left, out);
	collect_nodes(n->right, out);
}

// Whole-table agreement: sound trees, and exactly the model's nodes, each
// still holding its entry's first key and current data.
static void check_against_model(const model_table &m)
{
	ASSERT_EQ(check_table(m.t), "") << m.name;
	std::set<struct dbn *> in_table, in_model;
	// The nodes are gathered from the trees directly and compared by address with the model's, so
	// both a lost node and one left behind after an erase show up.
	for (unsigned int b = 0; b < m.t->hash_size; b++)
		collect_nodes(m.t->ht[b], &in_table);
	for (const auto &[k, e] : m.map) {
		in_model.insert(e.node);
		ASSERT_EQ(e.node->key, e.key) << m.name << " " << k;
		ASSERT_EQ(e.node->data, e.data) << m.name << " " << k;
	}
	ASSERT_EQ(in_table, in_model) << m.name;
}

static std::vector<void *> int_keys(std::vector<int> v)
{
	std::vector<void *> keys;
	for (int k : v)
		keys.push_back(num_key(k));
	return keys;
}

// Distinct keys from -40000 to 40000 plus the extremes of int. The set makes them unique, so the
// loop runs until there really are 8000.
static std::vector<int> spread_ints(std::mt19937 &rng)
{
	std::set<int> s = {INT_MIN, INT_MIN + 1, -1, 0, 1, INT_MAX - 1, INT_MAX};
	while (s.size() < 8000)
		s.insert((int)(rng() % 80001) - 40000);
	return {s.begin(), s.end()};
}

// Keys that all land in bucket 0, on both sides of zero and at the extremes.
static std::vector<int> colliding_ints()
{
	std::vector<int> v;
	for (int k = 0; k < 300; k++)
		v.push_back(k * 283);
	// Negative keys of bucket 0 are not multiples of 283, since the key is taken as unsigned: the
	// first below zero is -250. So these runs step one by one and keep what hits, until each has
	// its count.
	const struct {
		int from, step, count;
	} runs[] = {{-1, -1, 300}, {INT_MIN, 1, 20}, {INT_MAX, -1, 20}};
	for (const auto &r : runs) {
		for (int x = r.from, n = 0; n < r.count; x += r.step) {
			if ((unsigned int)x % DB_HASH_SIZE == 0) {
				v.push_back(x);
				n++;
			}
		}
	}
	return v;
}

static std::string random_string(std::mt19937 &rng, const char *alphabet, int maxlen)
{
	// Lengths run from 0 to maxlen inclusive, so the empty string can come up too.
	std::string s(rng() % (maxlen + 1), ' ');
	size_t n = strlen(alphabet);
	for (char &c : s)
		c = alphabet[rng() % n];
	return s;
}

// The checker the random test relies on must see each rule broken.
TEST(db_check, names_each_broken_rule)
{
	const struct {
		const char *what;
		void (*spoil)(struct dbn *root);
	} cases[] = {
		{"red root in bucket 0", [](struct dbn *root) { root->color = DB_RED; }},
		{"colour value in bucket 0", [](struct dbn *root) { root->left->color = 7; }},
		{"red node with red child in bucket 0",
		 [](struct dbn *root) { root->left->color = root->left->left->color = DB_RED; }},
		{"black height in bucket 0", [](struct dbn *root) { root->right->right->color = DB_BLACK; }},
		{"parent link in bucket 0", [](struct dbn *root) { root->right->parent = root->left; }},
		{"order in bucket 0", [](struct dbn *root) { std::swap(root->left->key, root->right->key); }},
		{"key in wrong bucket in bucket 0", [](struct dbn *root) { root->right->key = num_key(1); }},
	};
	for (const auto &c : cases) {
		// Ten keys of bucket 0, inserted in order: a tree three black levels deep.
		struct dbt *t = numdb_init();
		for (int i = 0; i < 10; i++)
			db_insert(t, num_key(i * DB_HASH_SIZE), nullptr);
		ASSERT_EQ(check_table(t), "");
		c.spoil(t->ht[0]);
		EXPECT_EQ(check_table(t), c.what);
		// Only the root and its children are put back, enough for db_final.
		t->ht[0]->parent = nullptr;
		t->ht[0]->right->parent = t->ht[0];
		db_final(t, nullptr);
	}
}

// A string node's head orders it without its key; the checker sees a head
// out of step with the key, in a table of one bucket and in one of 283.
TEST(db_check, names_a_key_head_out_of_step)
{
	static char keys[][8] = {"delta", "alpha", "echo", "bravo", "charlie"};
	for (unsigned int buckets : {1u, 283u}) {
		struct dbt *t = strdb_init_buckets(0, buckets);
		std::vector<struct dbn *> nodes;
		for (char *k : keys)
			nodes.push_back(db_insert(t, k, k));
		ASSERT_EQ(check_table(t), "");
		unsigned int b = bucket_of(t, keys[3]);
		// Flipping one bit of the stored head leaves the key itself intact, so only the comparison
		// of head and key can fail. The same flip undoes it before the table is finished.
		nodes[3]->key_head ^= 1;
		EXPECT_EQ(check_table(t), "key head in bucket " + std::to_string(b));
		nodes[3]->key_head ^= 1;
		db_final(t, nullptr);
	}
}

// Keys that tell their order in the first four bytes, after them, or by
// ending, with bytes above 0x7f: each found as itself in one tree, and the
// walk's in-order sequence ascending as strcmp orders them.
TEST(db_tree, string_keys_order_by_their_first_bytes_as_strcmp_does)
{
	static char keys[][8] = {"", "a", "ab", "abc", "abcd", "abcde", "abcdf", "abce", "abd", "b",
				 "\x7f", "\x80", "\xff", "\xff\xff\xff\xff", "\xff\xff\xff\xfe", "a\xe9", "aa"};
	struct dbt *t = strdb_init_buckets(0, 1);
	// Each key is its own data, so a search that returns the pointer k has found exactly that
	// entry and not a neighbour with the same beginning.
	for (char *k : keys)
		db_insert(t, k, k);
	EXPECT_EQ(check_table(t), "");
	for (char *k : keys)
		EXPECT_EQ(db_search(t, k), k) << k;
	// Keys close to stored ones: "abcdg" shares its first four bytes with "abcde" and "abcdf", so
	// only the bytes after them can show that it is missing.
	static char absent[][8] = {"abcdg", "abcc", "aaa", "\xfe"};
	for (char *k : absent)
		EXPECT_EQ(db_search(t, k), nullptr) << k;
	db_final(t, nullptr);
}

TEST(db_random, tables_agree_with_std_map_step_by_step_and_stay_balanced)
{
	// The seed is fixed, so a failure reported at some step comes back at the same step on the
	// next run.
	std::mt19937 rng(20261220);
	std::set<std::string> words;
	// Four letters and at most nine characters give many shared beginnings, and \xe9 brings in a
	// byte above 0x7f. The tables will hold pointers into these strings, which a std::set does not
	// move, so the set must outlive the tables.
	while (words.size() < 6000)
		words.insert(random_string(rng, "abc\xe9", 9));

	// Strings that all land in bucket 7 of a whole-key table.
	std::set<std::string> colliding;
	struct dbt *probe = strdb_init(0);
	while (colliding.size() < 400) {
		std::string s = random_string(rng, "abcdefghijklmnopqrstuvwxyz", 12);
		if (bucket_of(probe, str_key(s.c_str())) == 7)
			colliding.insert(s);
	}
	db_final(probe, nullptr);

	std::vector<void *> word_keys, colliding_keys;
	for (const std::string &s : words)
		word_keys.push_back(str_key(s.c_str()));
	for (const std::string &s : colliding)
		colliding_keys.push_back(str_key(s.c_str()));

	// Cut keys make many words one key: with maxlen 3 at most 1 + 4 + 16 + 64 = 85 distinct keys
	// remain of 6000 words, so those tables mostly exercise replacement under differing key
	// pointers.
	model_table tables[] = {
		{"numbers", numdb_init(), int_keys(spread_ints(rng)), {}},
		{"numbers in one bucket", numdb_init(), int_keys(colliding_ints()), {}},
		{"strings", strdb_init(0), word_keys, {}},
		{"strings cut to 3", strdb_init(3), word_keys, {}},
		{"strings in one bucket", strdb_init(0), colliding_keys, {}},
		{"numbers in 6007 buckets", numdb_init_buckets(6007), int_keys(spread_ints(rng)), {}},
		{"strings in a table of one bucket", strdb_init_buckets(0, 1), word_keys, {}},
		{"strings cut to 5 in one bucket", strdb_init_buckets(5, 1), word_keys, {}},
		{"strings cut to 2 in one bucket", strdb_init_buckets(2, 1), word_keys, {}},
	};
	const int table_count = sizeof tables / sizeof tables[0];
	const uintptr_t steps = 400000;

	for (uintptr_t step = 0; step < steps; step++) {
		model_table &m = tables[rng() % table_count];
		random_step(m, rng, step);
		if (testing::Test::HasFatalFailure())
			FAIL() << m.name << " at step " << step;
		// Every table is compared in full after each 40000 steps, at steps 39999, 79999 and so on,
		// ten times in the run.
		if (step % 40000 != 39999)
			continue;
		for (const model_table &each : tables)
			ASSERT_NO_FATAL_FAILURE(check_against_model(each)) << "step " << step;
	}
	for (model_table &m : tables) {
		ASSERT_NO_FATAL_FAILURE(check_against_model(m));
		// An empty model would agree with an empty table without proving much, so each table must
		// still hold entries at the end.
		EXPECT_FALSE(m.map.empty()) << m.name;
		db_final(m.t, nullptr);
	}
}
