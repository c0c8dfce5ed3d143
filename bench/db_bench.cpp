// Keyed store benchmark: number and string tables, with the default 283
// buckets and with buckets sized to the entries (db_bucket_count), against
// std::map and std::unordered_map holding the same keys, side by side in one
// run, at three sizes. Times insert, successful search, failed search and
// erase as the median of several rounds, and heap bytes per entry, buckets
// included; at the largest size it prints the goals and whether they hold.
// Usage: db_bench (no arguments). Build with CMAKE_BUILD_TYPE=Release.
#include "db.h"

#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Sizes measured, and rounds for each: small sizes repeat more so that one
// round's noise does not decide the median.
static const struct {
	size_t entries;
	int rounds;
} bench_sizes[] = {{1000, 201}, {100000, 7}, {1000000, 3}};

enum bench_op { OP_INSERT, OP_FOUND, OP_MISSING, OP_ERASE, OP_COUNT };
static const char *const op_names[OP_COUNT] = {"insert", "search hit", "search miss", "erase"};

// What each phase returns is summed here so the compiler keeps every lookup.
static volatile uintptr_t bench_sink;

// The keys of one run: present ones in insertion order, the same ones in two
// other orders for search and erase, and keys that are never inserted.
template <class K> struct key_set {
	std::vector<K> insert, search, erase, missing;
};

static void *value_for(size_t i)
{
	return (void *)(uintptr_t)(i + 1);
}

// Entries of the run: what the sized tables size their buckets for.
static size_t bench_entries;

// The four containers behind one interface of four phases.
template <bool sized> struct ours_num {
	struct dbt *t = sized ? numdb_init_buckets(db_bucket_count((unsigned int)bench_entries)) : numdb_init();
	~ours_num() { db_final(t, nullptr); }
	void insert(int k, void *v) { db_insert(t, (void *)(intptr_t)k, v); }
	void *find(int k) { return db_search(t, (void *)(intptr_t)k); }
	void erase(int k) { bench_sink = bench_sink + (uintptr_t)db_erase(t, (void *)(intptr_t)k); }
};

template <bool sized> struct ours_str {
	struct dbt *t = sized ? strdb_init_buckets(0, db_bucket_count((unsigned int)bench_entries)) : strdb_init(0);
	~ours_str() { db_final(t, nullptr); }
	void insert(const char *k, void *v) { db_insert(t, (void *)k, v); }
	void *find(const char *k) { return db_search(t, (void *)k); }
	void erase(const char *k) { bench_sink = bench_sink + (uintptr_t)db_erase(t, (void *)k); }
};

template <class Map> struct peer {
	Map m;
	void insert(typename Map::key_type k, void *v) { m.insert_or_assign(k, v); }
	void *find(typename Map::key_type k)
	{
		auto it = m.find(k);
		return it == m.end() ? nullptr : it->second;
	}
	void erase(typename Map::key_type k) { bench_sink = bench_sink + m.erase(k); }
};

using map_num = peer<std::map<int, void *>>;
using umap_num = peer<std::unordered_map<int, void *>>;
using map_str = peer<std::map<std::string_view, void *>>;
using umap_str = peer<std::unordered_map<std::string_view, void *>>;

static double seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One round: fills a fresh container, searches every key and every missing
// key, erases every key; returns the seconds of each phase.
template <class C, class K> static void run_round(const key_set<K> &keys, double out[OP_COUNT])
{
	C c;
	auto t0 = std::chrono::steady_clock::now();
	for (size_t i = 0; i < keys.insert.size(); i++)
		c.insert(keys.insert[i], value_for(i));
	out[OP_INSERT] = seconds_since(t0);

	uintptr_t sum = 0;
	t0 = std::chrono::steady_clock::now();
	for (const K &k : keys.search)
		sum += (uintptr_t)c.find(k);
	out[OP_FOUND] = seconds_since(t0);

	t0 = std::chrono::steady_clock::now();
	for (const K &k : keys.missing)
		sum += (uintptr_t)c.find(k);
	out[OP_MISSING] = seconds_since(t0);
	bench_sink = bench_sink + sum;

	t0 = std::chrono::steady_clock::now();
	for (const K &k : keys.erase)
		c.erase(k);
	out[OP_ERASE] = seconds_since(t0);
}

static double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

// Columns of the report: ours with 283 buckets, ours sized, std::map,
// std::unordered_map.
enum { OURS, SIZED, MAP, UMAP, CONTAINERS };

// Nanoseconds per operation of each container, rounds interleaved so that
// machine load falls on all alike. Ours and the peers may hold the same keys
// in different types.
template <class A, class S, class B, class C, class KA, class KB>
static void time_all(const key_set<KA> &ours, const key_set<KB> &peers, int rounds,
		     double ns[CONTAINERS][OP_COUNT])
{
	std::vector<double> s[CONTAINERS][OP_COUNT];
	for (int r = 0; r < rounds; r++) {
		double phase[CONTAINERS][OP_COUNT];
		run_round<A>(ours, phase[OURS]);
		run_round<S>(ours, phase[SIZED]);
		run_round<B>(peers, phase[MAP]);
		run_round<C>(peers, phase[UMAP]);
		for (int c = 0; c < CONTAINERS; c++)
			for (int op = 0; op < OP_COUNT; op++)
				s[c][op].push_back(phase[c][op]);
	}
	for (int c = 0; c < CONTAINERS; c++)
		for (int op = 0; op < OP_COUNT; op++)
			ns[c][op] = median(s[c][op]) * 1e9 / (double)ours.insert.size();
}

static size_t heap_in_use(void)
{
	struct mallinfo2 mi = mallinfo2();
	return mi.uordblks + mi.hblkhd;
}

// Heap bytes that holding all keys takes, measured in a child process so the
// parent's heap and node pool stay untouched. Keys themselves are not counted.
template <class C, class K> static double bytes_per_entry(const key_set<K> &keys)
{
	int fd[2];
	if (pipe(fd) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		close(fd[0]);
		size_t before = heap_in_use();
		C *c = new C;
		for (size_t i = 0; i < keys.insert.size(); i++)
			c->insert(keys.insert[i], value_for(i));
		size_t used = heap_in_use() - before;
		ssize_t w = write(fd[1], &used, sizeof used);
		_exit(w == (ssize_t)sizeof used ? 0 : 1);
	}
	close(fd[1]);
	size_t used = 0;
	ssize_t got = pid > 0 ? read(fd[0], &used, sizeof used) : -1;
	close(fd[0]);
	if (pid > 0)
		waitpid(pid, nullptr, 0);
	return got == (ssize_t)sizeof used ? (double)used / (double)keys.insert.size() : -1;
}

static key_set<int> make_int_keys(size_t n, std::mt19937_64 &rng)
{
	std::unordered_set<int> seen;
	key_set<int> k;
	while (k.insert.size() < n || k.missing.size() < n) {
		int v = (int)(uint32_t)rng();
		if (!seen.insert(v).second)
			continue;
		(k.insert.size() < n ? k.insert : k.missing).push_back(v);
	}
	k.search = k.insert;
	k.erase = k.insert;
	std::shuffle(k.search.begin(), k.search.end(), rng);
	std::shuffle(k.erase.begin(), k.erase.end(), rng);
	return k;
}

// Names of 6 to 16 characters, the shape of account, character and item
// names that game servers key by.
static std::vector<std::string> make_names(size_t n, std::mt19937_64 &rng)
{
	static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
	std::unordered_set<std::string> seen;
	std::vector<std::string> names;
	names.reserve(n);
	while (names.size() < n) {
		std::string s(6 + rng() % 11, ' ');
		for (char &c : s)
			c = alphabet[rng() % (sizeof alphabet - 1)];
		if (seen.insert(s).second)
			names.push_back(s);
	}
	return names;
}

// Our tables get the C strings; the peers get string_views made beforehand,
// so they never pay for strlen. Both see the keys in the same orders.
template <class K>
static key_set<K> string_keys(const std::vector<std::string> &names, const key_set<int> &order)
{
	key_set<K> k;
	for (int i : order.insert)
		k.insert.push_back(K(names[i].c_str()));
	for (int i : order.search)
		k.search.push_back(K(names[i].c_str()));
	for (int i : order.erase)
		k.erase.push_back(K(names[i].c_str()));
	for (int i : order.missing)
		k.missing.push_back(K(names[i].c_str()));
	return k;
}

// Indices into 2n names: the first n are present, in shuffled orders.
static key_set<int> name_order(size_t n, std::mt19937_64 &rng)
{
	key_set<int> k;
	for (size_t i = 0; i < n; i++) {
		k.insert.push_back((int)i);
		k.missing.push_back((int)(n + i));
	}
	k.search = k.insert;
	k.erase = k.insert;
	std::shuffle(k.search.begin(), k.search.end(), rng);
	std::shuffle(k.erase.begin(), k.erase.end(), rng);
	return k;
}

// One row: the four figures, then std::map and unordered_map over ours, and
// unordered_map over ours sized.
static void print_row(const char *kind, size_t n, const char *what, const double v[CONTAINERS])
{
	printf("%-7s %9zu  %-12s %8.1f %8.1f %9.1f %10.1f %7.2f %7.2f %7.2f\n", kind, n, what, v[OURS], v[SIZED],
	       v[MAP], v[UMAP], v[MAP] / v[OURS], v[UMAP] / v[OURS], v[UMAP] / v[SIZED]);
}

static void print_times(const char *kind, size_t n, double ns[CONTAINERS][OP_COUNT])
{
	for (int op = 0; op < OP_COUNT; op++) {
		double v[CONTAINERS];
		for (int c = 0; c < CONTAINERS; c++)
			v[c] = ns[c][op];
		print_row(kind, n, op_names[op], v);
	}
}

// Goals at the largest size: search with sized buckets at least search_goal x
// unordered_map, insert and erase with them not slower than with 283.
static void print_goals(const char *kind, double search_goal, double ns[CONTAINERS][OP_COUNT])
{
	double search = ns[UMAP][OP_FOUND] / ns[SIZED][OP_FOUND];
	printf("goal %-6s search hit, sized vs unordered_map >= %.2f: %5.2f %s\n", kind, search_goal, search,
	       search >= search_goal ? "met" : "NOT met");
	for (int op : {OP_INSERT, OP_ERASE}) {
		double r = ns[OURS][op] / ns[SIZED][op];
		printf("goal %-6s %-10s sized vs 283 buckets >= 1.00: %5.2f %s\n", kind, op_names[op], r,
		       r >= 1.0 ? "met" : "NOT met");
	}
}

// Keys, memory and times of one size. The node pool never shrinks, so each
// size runs in a process of its own: its memory measurements start from an
// empty pool, as the peers start from an empty heap.
static void bench_size(size_t n, int rounds, uint64_t seed)
{
	std::mt19937_64 rng(seed);
	key_set<int> ik = make_int_keys(n, rng);
	std::vector<std::string> names = make_names(2 * n, rng);
	key_set<int> order = name_order(n, rng);
	key_set<const char *> ours_keys = string_keys<const char *>(names, order);
	key_set<std::string_view> peer_keys = string_keys<std::string_view>(names, order);

	bench_entries = n;
	double ib[CONTAINERS] = {bytes_per_entry<ours_num<false>>(ik), bytes_per_entry<ours_num<true>>(ik),
				 bytes_per_entry<map_num>(ik), bytes_per_entry<umap_num>(ik)};
	double sb[CONTAINERS] = {bytes_per_entry<ours_str<false>>(ours_keys),
				 bytes_per_entry<ours_str<true>>(ours_keys), bytes_per_entry<map_str>(peer_keys),
				 bytes_per_entry<umap_str>(peer_keys)};

	double ins[CONTAINERS][OP_COUNT], sns[CONTAINERS][OP_COUNT];
	time_all<ours_num<false>, ours_num<true>, map_num, umap_num>(ik, ik, rounds, ins);
	print_times("int", n, ins);
	print_row("int", n, "bytes/entry", ib);
	time_all<ours_str<false>, ours_str<true>, map_str, umap_str>(ours_keys, peer_keys, rounds, sns);
	print_times("string", n, sns);
	print_row("string", n, "bytes/entry", sb);
	if (n == bench_sizes[sizeof bench_sizes / sizeof bench_sizes[0] - 1].entries) {
		print_goals("int", 0.8, ins);
		print_goals("string", 0.9, sns);
	}
}

int main(void)
{
	printf("keyed store vs std::map and std::unordered_map (same keys, not copied)\n");
	printf("ours: 283 buckets; sized: db_bucket_count(entries) buckets\n");
	printf("times in ns per operation, median of rounds; ratio = peer / ours,"
	       " > 1.0 means ours is faster (or smaller for bytes/entry)\n\n");
	printf("%-7s %9s  %-12s %8s %8s %9s %10s %7s %7s %7s\n", "keys", "entries", "operation", "ours", "sized",
	       "std::map", "unordered", "map/our", "uno/our", "uno/siz");
	fflush(stdout);

	for (const auto &size : bench_sizes) {
		pid_t pid = fork();
		if (pid == 0) {
			bench_size(size.entries, size.rounds, 42 + size.entries);
			fflush(stdout);
			_exit(0);
		}
		int status = 1;
		if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) {
			fprintf(stderr, "db_bench: run of %zu entries failed\n", size.entries);
			return 1;
		}
	}
	return 0;
}
