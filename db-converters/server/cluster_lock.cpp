// The cluster lock. The beat runs on a thread and a connection of its own,
// since the run's own connection may wait in one statement for minutes; the
// row is deleted when the process exits normally, and left to go stale when
// a signal or a crash ends it, so a run after an interrupt may wait up to
// CLUSTER_LOCK_STALE_SECONDS for it.
#include "cluster_lock.h"

#include <atomic>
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

// The table the rows live in, in the connection's database.
#define CLUSTER_LOCK_TABLE "wareloader_lock"

namespace {

const char LOCK_TABLE_SQL[] =
	"CREATE TABLE IF NOT EXISTS `" CLUSTER_LOCK_TABLE "` (name varbinary(64) NOT NULL PRIMARY KEY,"
	" token varbinary(16) NOT NULL, holder varbinary(255) NOT NULL, beat bigint NOT NULL,"
	" beats bigint NOT NULL DEFAULT 0) ENGINE=InnoDB";

// Who holds the row, as a later run's refusal names it.
const char HOLDER_SQL[] = "CONCAT('server connection ', CONNECTION_ID(), ' of ', @@hostname, ':', @@port)";
// A beat always changes the row (beats counts up), so that the rows it
// changed say whether the row is still this run's, and a taker watching
// the row sees it change.
const char BEAT_SQL[] = "UPDATE `" CLUSTER_LOCK_TABLE "` SET beat = UNIX_TIMESTAMP(), beats = beats + 1 WHERE ";

struct held_row {
	std::string where; // selects this run's row
	MYSQL beat_connection;
	bool beat_open = false; // beat_connection is open
	std::thread beat;
	std::mutex lock;
	std::condition_variable wake;
	bool stopping = false;
	bool taken = false;
	// A beat changed no row: another run took the row over. Read by the
	// writers, which prove the lock again before they write.
	std::atomic<bool> lost{false};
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

// One beat. A failed one (the connection closed by wait_timeout, killed by
// an administrator, a node that stopped) reopens the connection and beats
// at once on the new one: a holder that stays silent for
// CLUSTER_LOCK_STALE_SECONDS is taken for dead. A beat that changes no row
// means another run holds the row now.
void beat_once(void)
{
	for (int attempt = 0; attempt < 2; attempt++) {
		if (!row.beat_open) {
			row.beat_open = connection_open_another(&row.beat_connection) == 0;
			connection_use(&row.beat_connection);
			if (!row.beat_open)
				return;
		}
		unsigned long long changed = 0;
		if (connection_update(BEAT_SQL + row.where, &changed) == 0) {
			if (changed != 1)
				row.lost = true;
			return;
		}
		connection_close_another(&row.beat_connection);
		row.beat_open = false;
	}
}

void beat_loop(void)
{
	// The process's signals are the main thread's to take.
	sigset_t all;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, nullptr);
	connection_use(&row.beat_connection);
	std::unique_lock<std::mutex> hold(row.lock);
	while (!row.wake.wait_for(hold, std::chrono::seconds(CLUSTER_LOCK_BEAT_SECONDS), [] { return row.stopping; }) &&
	       !row.lost)
		beat_once();
	if (row.beat_open) {
		// The row is deleted only while it is still this run's (the token).
		if (!row.lost)
			connection_query("DELETE FROM `" CLUSTER_LOCK_TABLE "` WHERE " + row.where);
		connection_close_another(&row.beat_connection);
	}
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

// The row as a taker watches it: its holder's token and beats, and since
// when, on this process's own steady clock, they have stayed as they are.
// Clocks of other nodes are never compared: a node whose clock runs ahead
// would take a live run's row at once.
struct row_watch {
	bool seen = false;
	std::string token, beats;
	std::chrono::steady_clock::time_point since;
	bool changed = false; // the row changed while it was watched: its holder lives
};

// Reads the row into the watch. Returns 0, or 1 when the query failed.
int watch_row(const std::string &name_sql, row_watch *w, bool *gone)
{
	std::vector<connection_record> rows;
	if (connection_read_records("SELECT token, beats FROM `" CLUSTER_LOCK_TABLE "` WHERE name = " + name_sql, rows) !=
	    0)
		return 1;
	*gone = rows.empty();
	if (*gone)
		return 0;
	const std::string &token = rows[0].value[0], &beats = rows[0].value[1];
	if (!w->seen || token != w->token || beats != w->beats) {
		w->changed = w->seen;
		w->seen = true;
		w->token = token;
		w->beats = beats;
		w->since = std::chrono::steady_clock::now();
	}
	return 0;
}

// One try: the row inserted, or taken over from a holder whose row this
// taker has seen unchanged for CLUSTER_LOCK_STALE_SECONDS, by its token and
// beats as seen, so a beat that comes meanwhile keeps the row its holder's.
// Returns TAKEN, HELD or FAILED.
cluster_lock_result try_take(const std::string &name_sql, const std::string &token, row_watch *w)
{
	const std::string token_sql = sql_quote_literal(token);
	const std::string values = name_sql + ", " + token_sql + ", " + HOLDER_SQL;
	unsigned long long changed = 0;
	if (connection_update("INSERT INTO `" CLUSTER_LOCK_TABLE "` (name, token, holder, beat) VALUES (" + values +
	                      ", UNIX_TIMESTAMP())", &changed) == 0)
		return CLUSTER_LOCK_TAKEN;
	if (!connection_duplicate_key())
		return CLUSTER_LOCK_FAILED;
	bool gone = false;
	if (watch_row(name_sql, w, &gone) != 0)
		return CLUSTER_LOCK_FAILED;
	if (gone || std::chrono::steady_clock::now() - w->since < std::chrono::seconds(CLUSTER_LOCK_STALE_SECONDS))
		return CLUSTER_LOCK_HELD;
	if (connection_update("UPDATE `" CLUSTER_LOCK_TABLE "` SET token = " + token_sql + ", holder = " + HOLDER_SQL +
	                      ", beat = UNIX_TIMESTAMP(), beats = 0 WHERE name = " + name_sql + " AND token = " +
	                      sql_quote_literal(w->token) + " AND beats = " + w->beats, &changed) != 0)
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
	row_watch watch;
	cluster_lock_result r;
	// A live holder is waited for wait_seconds; a row that has not changed
	// since it was first seen may be a dead run's, and is watched until it
	// is stale.
	auto may_wait = [&] {
		auto now = std::chrono::steady_clock::now();
		return now < deadline ||
		       (!watch.changed && now < watch.since + std::chrono::seconds(CLUSTER_LOCK_STALE_SECONDS + 1));
	};
	while ((r = try_take(name_sql, token, &watch)) == CLUSTER_LOCK_HELD && may_wait())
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
	row.beat_open = connection_open_another(&row.beat_connection) == 0;
	if (!row.beat_open) {
		connection_query("DELETE FROM `" CLUSTER_LOCK_TABLE "` WHERE " + row.where);
		*detail = "no connection for the lock's beat";
		return CLUSTER_LOCK_FAILED;
	}
	row.taken = true;
	row.beat = std::thread(beat_loop);
	atexit(stop_beat);
	return CLUSTER_LOCK_TAKEN;
}

bool cluster_lock_still_held(bool retry_conflicts)
{
	if (!row.taken)
		return true;
	unsigned long long changed = 0;
	const std::string sql = BEAT_SQL + row.where;
	if ((retry_conflicts ? connection_update(sql, &changed) : connection_change_once(sql, &changed)) != 0)
		return false;
	if (changed != 1)
		row.lost = true;
	return changed == 1;
}

bool cluster_lock_in_use(void)
{
	return row.taken;
}

bool cluster_lock_lost(void)
{
	return row.lost;
}

std::string cluster_lock_tables_clause(void)
{
	return "`" CLUSTER_LOCK_TABLE "` WRITE";
}
