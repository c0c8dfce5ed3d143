// The run lock across a Galera cluster. GET_LOCK holds on one node only, so
// two runs on one table started against different nodes would not see each
// other. There a run also holds a row of a small lock table: a write to it
// is certified on every node, so of two runs taking it at once one wins, and
// the row names its holder's token. A beat that the holder writes every few
// seconds from a connection of its own tells a live holder from a dead one.
#pragma once

#include <string>

// Seconds between the holder's beats, and how long a taker must see a row
// unchanged (by its own steady clock) before it takes it over as a dead
// run's. Wide apart, so that a holder's beat that waits for a lock, or a
// reconnect, never passes for a dead run.
#define CLUSTER_LOCK_BEAT_SECONDS 2
#define CLUSTER_LOCK_STALE_SECONDS 15

enum cluster_lock_result {
	CLUSTER_LOCK_TAKEN,
	CLUSTER_LOCK_NOT_NEEDED, // not a Galera node: GET_LOCK is the lock
	CLUSTER_LOCK_HELD,       // another live run holds it (*detail says which)
	CLUSTER_LOCK_FAILED,     // the server refused (*detail says why)
};

// Takes the row named by name_sql (SQL the server evaluates) for token,
// waiting at most wait_seconds for a live holder to let go, and starts the
// beat. *detail names a live holder ("server connection N of HOST:PORT"),
// or why it failed.
// REQUIRES: the connection is open; called once a run.
cluster_lock_result cluster_lock_take(const std::string &name_sql, const std::string &token, int wait_seconds,
                                      std::string *detail);

// true when the run still holds the row (or holds no row, off Galera),
// proved by a write the cluster certifies (an UPDATE by the run's token that
// must change the one row), on the calling thread's connection and inside
// its transaction, if one is open, so the cluster commits the proof and
// the write together or neither; false after a line-less failure
// (connection_error says why) or when another run took it over
// (connection_errno() then 0). A lost conflict is sent again only with
// retry_conflicts, which a caller inside a transaction must not ask for:
// there the conflict rolled the whole back, which only it can send again.
bool cluster_lock_still_held(bool retry_conflicts);

// true when the run holds a row (a Galera node): each write is to prove it.
bool cluster_lock_in_use(void);

// true once a beat or a proof found the row another run's.
bool cluster_lock_lost(void);

// The clause a LOCK TABLES adds for the table of the rows (its WRITE lock),
// so that cluster_lock_still_held can prove the row under that LOCK TABLES.
std::string cluster_lock_tables_clause(void);
