// Fuzzes the keyed tables: each input is a table kind and a sequence of
// inserts, searches and erases, replayed on a real table and on std::map.
// After every step the two must agree, and the bucket the step touched must
// be a sound red-black tree (ordered, parent links right, red nodes with
// black children, one black height); walks must visit every entry once, the
// buckets in index order and each tree in pre-order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "db.h"

namespace {

[[noreturn]] void fail(const char *what)
{
	fprintf(stderr, "db_fuzz: %s\n", what);
	abort();
}

void check(bool ok, const char *what)
{
	if (!ok)
		fail(what);
}

// Keys of string tables come from a small alphabet so that inputs hit equal
// keys, and keys that differ only past maxlen, often.
const int MAX_KEY_LENGTH = 12;
const int MAX_MAXLEN = 6;

// Returns the black height of the subtree at p (null counts 1), checking the
// tree's rules on the way; cmp orders keys as the table does.
int check_subtree(dbt *t, dbn *p, dbn *parent, void *low, void *high)
{
	if (!p)
		return 1;
	check(p->parent == parent, "a node's parent link is wrong");
	check(p->color == DB_RED || p->color == DB_BLACK, "a node has no colour");
	check(!low || t->cmp(t, low, p->key) < 0, "a node is not above its left bound");
	check(!high || t->cmp(t, p->key, high) < 0, "a node is not below its right bound");
	if (p->color == DB_RED) {
		check(!p->left || p->left->color == DB_BLACK, "a red node has a red left child");
		check(!p->right || p->right->color == DB_BLACK, "a red node has a red right child");
	}
	int left = check_subtree(t, p->left, p, low, p->key);
	int right = check_subtree(t, p->right, p, p->key, high);
	check(left == right, "black heights differ");
	return left + (p->color == DB_BLACK);
}

void check_bucket(dbt *t, void *key)
{
	dbn *root = t->ht[t->hash(t, key) % t->hash_size];
	check(!root || root->color == DB_BLACK, "a root is red");
	check_subtree(t, root, nullptr, nullptr, nullptr);
}

// Appends the entries of p's subtree in pre-order.
void preorder(dbn *p, std::vector<void *> *keys)
{
	if (!p)
		return;
	keys->push_back(p->key);
	preorder(p->left, keys);
	preorder(p->right, keys);
}

using walk_log = std::vector<std::pair<void *, void *>>;

int collect(void *key, void *data, va_list ap)
{
	auto *seen = va_arg(ap, walk_log *);
	int marker = va_arg(ap, int);
	check(marker == 0x5eed, "a walk's extra arguments do not start afresh");
	seen->emplace_back(key, data);
	return 0;
}

// One model: the entries that the table must hold, keyed as the table
// compares (integers, or strings cut at maxlen), with the key pointer that
// the table keeps (the first one inserted) and the data.
struct entry {
	void *key;
	void *data;
};

struct harness {
	dbt *table;
	bool strings;
	int maxlen;
	std::map<std::string, entry> model; // integer keys as 4 big-endian bytes, sign flipped
	std::deque<std::string> key_text;   // keeps string keys alive while the table may hold them

	std::string model_key(void *key) const
	{
		if (strings) {
			std::string s = (const char *)key;
			return maxlen ? s.substr(0, (size_t)maxlen) : s;
		}
		uint32_t u = (uint32_t)(int32_t)(intptr_t)key ^ 0x80000000u;
		return std::string{(char)(u >> 24), (char)(u >> 16), (char)(u >> 8), (char)u};
	}

	void *make_key(FuzzedDataProvider &in)
	{
		if (!strings) {
			// Mostly keys of three buckets, so that trees grow deep and erases
			// meet every case of the rebalancing.
			if (in.ConsumeBool())
				return (void *)(intptr_t)(in.PickValueInArray<int32_t>({0, 1, 282}) +
				                          (int32_t)table->hash_size * in.ConsumeIntegralInRange<int32_t>(-64, 64));
			return (void *)(intptr_t)in.PickValueInArray<int32_t>(
			    {INT32_MIN, INT32_MAX, -1, in.ConsumeIntegral<int32_t>()});
		}
		int len = in.ConsumeIntegralInRange<int>(0, MAX_KEY_LENGTH);
		std::string s;
		for (int i = 0; i < len; i++)
			s.push_back(in.PickValueInArray({'a', 'b', 'c', 'Z', '\x80', '\xff'}));
		key_text.push_back(s);
		return (void *)key_text.back().c_str();
	}

	void insert(void *key, void *data)
	{
		dbn *node = db_insert(table, key, data);
		check(node != nullptr, "db_insert failed");
		auto [it, fresh] = model.try_emplace(model_key(key), entry{key, data});
		if (!fresh)
			it->second.data = data;
		check(node->key == it->second.key, "an entry does not keep its first key");
		check(node->data == data, "db_insert did not store the data");
	}

	void erase(void *key)
	{
		void *got = db_erase(table, key);
		auto it = model.find(model_key(key));
		check(got == (it == model.end() ? nullptr : it->second.data), "db_erase returned wrong data");
		if (it != model.end())
			model.erase(it);
	}

	void search(void *key)
	{
		auto it = model.find(model_key(key));
		check(db_search(table, key) == (it == model.end() ? nullptr : it->second.data),
		      "db_search disagrees with the model");
	}

	// A walk visits every entry once, buckets in order, trees in pre-order.
	void walk()
	{
		walk_log seen;
		db_foreach(table, collect, &seen, 0x5eed);
		std::vector<void *> expected;
		for (unsigned int b = 0; b < table->hash_size; b++)
			preorder(table->ht[b], &expected);
		check(seen.size() == model.size(), "a walk missed or repeated entries");
		check(expected.size() == seen.size(), "the buckets hold more than the walk saw");
		for (size_t i = 0; i < seen.size(); i++) {
			check(seen[i].first == expected[i], "a walk is out of bucket or pre-order");
			auto it = model.find(model_key(seen[i].first));
			check(it != model.end() && it->second.key == seen[i].first &&
			          it->second.data == seen[i].second,
			      "a walk saw an entry the model does not have");
		}
	}
};

int count_entry(void *, void *, va_list ap)
{
	++*va_arg(ap, size_t *);
	return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider in(data, size);
	harness h;
	h.strings = in.ConsumeBool();
	h.maxlen = h.strings ? in.ConsumeIntegralInRange<int>(0, MAX_MAXLEN) : 4;
	// The default count mostly; one bucket makes every key meet in one tree.
	unsigned int buckets = in.PickValueInArray<unsigned int>({DB_HASH_SIZE, DB_HASH_SIZE, 1, 2, 1021});
	if (buckets == DB_HASH_SIZE)
		h.table = h.strings ? strdb_init(h.maxlen) : numdb_init();
	else
		h.table = h.strings ? strdb_init_buckets(h.maxlen, buckets) : numdb_init_buckets(buckets);
	uintptr_t next_data = 1;
	while (in.remaining_bytes() > 0) {
		void *key = h.make_key(in);
		switch (in.ConsumeIntegralInRange<int>(0, 3)) {
		case 0:
		case 1:
			h.insert(key, (void *)next_data++);
			break;
		case 2:
			h.erase(key);
			break;
		case 3:
			h.search(key);
			break;
		}
		check_bucket(h.table, key);
		if (in.ConsumeIntegralInRange<int>(0, 15) == 0)
			h.walk();
	}
	h.walk();
	size_t finals = 0;
	db_final(h.table, count_entry, &finals);
	check(finals == h.model.size(), "db_final missed entries");
	return 0;
}
