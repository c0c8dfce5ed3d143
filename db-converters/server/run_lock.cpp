// The run lock. GET_LOCK rather than a table of its own: the server frees it
// when the session ends however it ends (killed, lost, the program gone), so
// no run ever finds a lock left by a dead one. Its name is the MD5 of the
// database and table names, since lock names are limited to 64 characters
// and a table name may be 255; both are folded as the server folds them, or
// `ITEM_DB` and `item_db` would be one table under two locks.
#include "run_lock.h"

#include <cstdio>
#include <mysqld_error.h>
#include <random>

#include "cluster_lock.h"
#include "connection.h"
#include "strlib.h"
#include "table_probe.h"

std::string run_lock_name_sql(const std::string &table)
{
	return "CONCAT('wareloader:', MD5(CONCAT(" + table_probe_folded_sql("DATABASE()") + ", '.', " +
	       table_probe_folded_sql(sql_quote_literal(table)) + ")))";
}

namespace {

std::string token;
std::string locked_table; // the table run_lock_take locked

std::string token_lock_sql(const std::string &t)
{
	return sql_quote_literal("wareloader-run:" + t);
}

// Says who holds the lock, as far as the server still knows.
void print_held(const std::string &table, const char *what)
{
	std::string holder;
	bool is_null = true;
	std::string quoted = sql_quote_identifier(table);
	if (connection_read_value("SELECT IS_USED_LOCK(" + run_lock_name_sql(table) + ")", &holder, &is_null) == 0 &&
	    !is_null)
		printf("can't %s %s: another run is at work on it (server connection %s)" STR_NOTHING_CHANGED_SUFFIX "\n", what,
		       quoted.c_str(), holder.c_str());
	else
		printf("can't %s %s: another run is at work on it" STR_NOTHING_CHANGED_SUFFIX "\n", what, quoted.c_str());
}

enum lock_result { LOCK_TAKEN, LOCK_HELD, LOCK_UNSUPPORTED, LOCK_FAILED };

lock_result get_lock(const std::string &name_sql, int wait_seconds)
{
	std::string got;
	bool is_null = true;
	std::string sql = "SELECT GET_LOCK(" + name_sql + ", " + std::to_string(wait_seconds) + ")";
	if (connection_read_value(sql, &got, &is_null) != 0)
		return connection_errno() == ER_NOT_SUPPORTED_YET ? LOCK_UNSUPPORTED : LOCK_FAILED;
	return !is_null && got == "1" ? LOCK_TAKEN : LOCK_HELD;
}

// A token no live run on this server holds; a clash is retried, and after
// a few the last lock result stands.
lock_result take_token(void)
{
	static std::random_device random;
	const int TRIES = 4;
	lock_result r = LOCK_FAILED;
	for (int i = 0; i < TRIES; i++) {
		char hex[9];
		snprintf(hex, sizeof hex, "%08x", (unsigned int)random());
		r = get_lock(token_lock_sql(hex), 0);
		if (r != LOCK_HELD) {
			token = hex;
			return r;
		}
	}
	return r;
}

// Which token the run's own lock is taken under.
enum run_token { NEW_TOKEN, SAME_TOKEN };

// Both locks: the table's, then the run's own.
lock_result take_both(const std::string &table, int wait_seconds, run_token which)
{
	lock_result r = get_lock(run_lock_name_sql(table), wait_seconds);
	if (r != LOCK_TAKEN && r != LOCK_UNSUPPORTED)
		return r;
	lock_result own = which == NEW_TOKEN ? take_token() : get_lock(token_lock_sql(token), wait_seconds);
	return own == LOCK_UNSUPPORTED ? r : own;
}

// The lock across a Galera cluster, once this node's is held: 0 once held
// or where none is needed (*needed says which), else 1 after its line.
int take_cluster_lock(const std::string &table, const char *what, int wait_seconds, bool *needed)
{
	std::string detail;
	cluster_lock_result r = cluster_lock_take(run_lock_name_sql(table), token, wait_seconds, &detail);
	*needed = r != CLUSTER_LOCK_NOT_NEEDED;
	if (r == CLUSTER_LOCK_TAKEN || r == CLUSTER_LOCK_NOT_NEEDED)
		return 0;
	printf("can't %s %s: %s%s%s" STR_NOTHING_CHANGED_SUFFIX "\n", what, sql_quote_identifier(table).c_str(),
	       r == CLUSTER_LOCK_HELD ? "another run is at work on it (" : "", detail.c_str(),
	       r == CLUSTER_LOCK_HELD ? ")" : "");
	return 1;
}

} // namespace

int run_lock_take(const std::string &table, const char *what, int wait_seconds)
{
	locked_table = table;
	bool cluster = false;
	switch (take_both(table, wait_seconds, NEW_TOKEN)) {
	case LOCK_TAKEN:
		return take_cluster_lock(table, what, wait_seconds, &cluster);
	case LOCK_UNSUPPORTED: {
		std::string why = connection_error();
		if (take_cluster_lock(table, what, wait_seconds, &cluster) != 0)
			return 1;
		if (!cluster)
			printf("the server gives no GET_LOCK (%s): runs on %s are not kept apart\n", why.c_str(),
			       sql_quote_identifier(table).c_str());
		return 0;
	}
	case LOCK_FAILED:
		printf("can't %s %s: %s" STR_NOTHING_CHANGED_SUFFIX "\n", what, sql_quote_identifier(table).c_str(),
		       connection_error());
		return 1;
	case LOCK_HELD:
		break;
	}
	print_held(table, what);
	return 1;
}

bool run_lock_still_held(void)
{
	// Under autocommit the proof is a transaction of its own, sent again
	// after a lost conflict.
	return cluster_lock_still_held(true);
}

bool run_lock_lost(void)
{
	return cluster_lock_lost();
}

bool run_lock_needs_proof(void)
{
	return cluster_lock_in_use();
}

std::string run_lock_tables_clause(void)
{
	return cluster_lock_tables_clause();
}

int run_lock_prove(bool retry_conflicts)
{
	if (cluster_lock_still_held(retry_conflicts))
		return 0;
	if (!retry_conflicts && connection_errno() != 0 && connection_errno_conflict(connection_errno()))
		return 2;
	const std::string quoted = sql_quote_identifier(locked_table);
	if (connection_errno() != 0)
		printf("the run's lock on %s could not be proved (%s); stopping before the next write\n", quoted.c_str(),
		       connection_error());
	else
		printf("the run's lock on %s was lost: another run took it over as a dead run's, this run being stopped"
		       " or its beat late; stopping before the next write\n", quoted.c_str());
	return 1;
}

int run_lock_retake(const std::string &table, int wait_seconds)
{
	lock_result r = take_both(table, wait_seconds, SAME_TOKEN);
	return r == LOCK_TAKEN || r == LOCK_UNSUPPORTED ? 0 : 1;
}

const std::string &run_lock_token(void)
{
	return token;
}

int run_lock_token_alive(const std::string &t, bool *alive)
{
	std::string is_free;
	bool is_null = true;
	if (connection_read_value("SELECT IS_FREE_LOCK(" + token_lock_sql(t) + ")", &is_free, &is_null) != 0 || is_null)
		return 1;
	*alive = is_free != "1";
	return 0;
}
