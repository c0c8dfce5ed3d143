// The cluster lock. The beat runs on a thread and a connection of its own,
// since the run's own connection may wait in one statement for minutes; the
// row is deleted when the process exits normally, and left to go stale when
// a signal or a crash ends it, so a run after an interrupt may wait up to
// CLUSTER_LOCK_STALE_SECONDS for it.
#include "cluster_lock.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <mysqld_error.h>

#include "connection.h"
#include "strlib.h"

namespace {

const char LOCK_TABLE_SQL[] =
	"CREATE TABLE IF NOT EXISTS `" CLUSTER_LOCK_TABLE "` (name varbinary(64) NOT NULL PRIMARY KEY,"
	" token varbinary(16) NOT NULL, holder varbinary(255) NOT NULL, beat bigint NOT NULL,"
	" beats bigint NOT NULL DEFAULT 0) ENGINE=InnoDB";

// A beat always changes the row (two in one second too), so that the rows
// it changed say whether the row is still this run's.
// Who holds the row, as a later run's refusal names it.
const char HOLDER_SQL[] = "CONCAT('server connection ', CONNECTION_ID(), ' of ', @@hostname, ':', @@port)";
const char BEAT_SQL[] = "UPDATE `" CLUSTER_LOCK_TABLE "` SET beat = UNIX_TIMESTAMP(), beats = beats + 1 WHERE ";

struct held_row {
	std::string where; // selects this run's row
	MYSQL beat_connection;
	std::thread beat;
	std::mutex lock;
	std::condition_variable wake;
	bool stopping = false;
	bool taken = false;
};

held_row row;

bool on_galera(bool *known)
{
	std::vector<connection_row> rows;
	bool numeric = false;
	*known = connection_read_rows("SHOW VARIABLES WHERE Variable_name = 'wsrep_on' AND Value = 'ON'", rows,
	                              &numeric) == 0;
	return *known && !rows.empty();
}

void beat_loop(void)
{
	// The process's signals are the main thread's to take.
	sigset_t all;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, nullptr);
	connection_use(&row.beat_connection);
	std::unique_lock<std::mutex> hold(row.lock);
	while (!row.wake.wait_for(hold, std::chrono::seconds(CLUSTER_LOCK_BEAT_SECONDS), [] { return row.stopping; })) {
		unsigned long long changed = 0;
		connection_update(BEAT_SQL + row.where, &changed);
	}
	connection_query("DELETE FROM `" CLUSTER_LOCK_TABLE "` WHERE " + row.where);
	connection_close_another(&row.beat_connection);
}

void stop_beat(void)
{
	{
		std::lock_guard<std::mutex> hold(row.lock);
		row.stopping = true;
	}
	row.wake.notify_one();
	row.beat.join();
}

// One try: the row inserted, or taken over from a holder that stopped
// beating. Returns TAKEN, HELD or FAILED.
cluster_lock_result try_take(const std::string &name_sql, const std::string &token)
{
	const std::string token_sql = sql_quote_literal(token);
	const std::string values = name_sql + ", " + token_sql + ", " + HOLDER_SQL;
	unsigned long long changed = 0;
	if (connection_update("INSERT INTO `" CLUSTER_LOCK_TABLE "` (name, token, holder, beat) VALUES (" + values +
	                      ", UNIX_TIMESTAMP())", &changed) == 0)
		return CLUSTER_LOCK_TAKEN;
	if (!connection_duplicate_key())
		return CLUSTER_LOCK_FAILED;
	if (connection_update("UPDATE `" CLUSTER_LOCK_TABLE "` SET token = " + token_sql + ", holder = " + HOLDER_SQL +
	                      ", beat = UNIX_TIMESTAMP() WHERE name = " + name_sql +
	                      " AND beat < UNIX_TIMESTAMP() - " + std::to_string(CLUSTER_LOCK_STALE_SECONDS), &changed) != 0)
		return CLUSTER_LOCK_FAILED;
	return changed == 1 ? CLUSTER_LOCK_TAKEN : CLUSTER_LOCK_HELD;
}

// The failure of the last statement, for *detail.
cluster_lock_result failed(std::string *detail)
{
	*detail = connection_error();
	return CLUSTER_LOCK_FAILED;
}

} // namespace

cluster_lock_result cluster_lock_take(const std::string &name_sql, const std::string &token, int wait_seconds,
                                      std::string *detail)
{
	bool known = false;
	if (!on_galera(&known))
		return known ? CLUSTER_LOCK_NOT_NEEDED : failed(detail);
	if (connection_query(LOCK_TABLE_SQL) != 0)
		return failed(detail);
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
	cluster_lock_result r;
	while ((r = try_take(name_sql, token)) == CLUSTER_LOCK_HELD && std::chrono::steady_clock::now() < deadline)
		usleep(250 * 1000);
	if (r == CLUSTER_LOCK_HELD) {
		bool is_null = true;
		connection_read_value("SELECT holder FROM `" CLUSTER_LOCK_TABLE "` WHERE name = " + name_sql, detail,
		                      &is_null);
		return r;
	}
	if (r != CLUSTER_LOCK_TAKEN)
		return failed(detail);
	row.where = "name = " + name_sql + " AND token = " + sql_quote_literal(token);
	// Its own line said why; the row goes, as no beat will keep it.
	if (connection_open_another(&row.beat_connection) != 0) {
		connection_query("DELETE FROM `" CLUSTER_LOCK_TABLE "` WHERE " + row.where);
		*detail = "no connection for the lock's beat";
		return CLUSTER_LOCK_FAILED;
	}
	row.taken = true;
	row.beat = std::thread(beat_loop);
	atexit(stop_beat);
	return CLUSTER_LOCK_TAKEN;
}

bool cluster_lock_still_held(void)
{
	if (!row.taken)
		return true;
	unsigned long long changed = 0;
	return connection_update(BEAT_SQL + row.where, &changed) == 0 && changed == 1;
}
