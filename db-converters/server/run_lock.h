// Keeps wareloader runs on one table apart: a server-side lock named after
// the database and the table as the server compares their names, held by the
// session until it ends. Two runs that overlap (an operator starting one
// twice, a cron job) would otherwise insert into a table that the other is
// about to swap out and drop. Each run also holds a lock of its own, named by
// a random token, so that another run can tell its tables from a dead run's.
#pragma once

#include <string>

// Seconds a run waits for another to end before it refuses: long enough for
// the session of a run that was just interrupted to end on the server, short
// enough that an overlapping start is told at once.
#define RUN_LOCK_WAIT_SECONDS 5

// Takes the lock for table in the connection's database, waiting at most
// wait_seconds, and the run's own lock (run_lock_token); on a Galera node
// also the lock across the cluster (cluster_lock.h). Returns 0 once held (or
// when the server has no such locks: then one line says runs are not kept
// apart); 1 after one line ("can't WHAT `TABLE`: ...; nothing was changed")
// naming the connection that holds it, or the server's error.
int run_lock_take(const std::string &table, const char *what, int wait_seconds);

// true when the run still holds its lock: always where GET_LOCK is the lock
// (the server frees it only with the session), and on Galera as long as the
// cluster's row is still the run's (cluster_lock.h), proved under autocommit.
bool run_lock_still_held(void);

// true when each write must prove the lock (a Galera node's row, which
// another run may take over while this one is stopped or its beat late).
bool run_lock_needs_proof(void);

// What a LOCK TABLES of the item table adds so that run_lock_prove can
// write under it, as "`name` WRITE".
std::string run_lock_tables_clause(void);

// Proves the lock by a write on the calling thread's connection, inside its
// transaction when one is open (cluster_lock_still_held). Returns 0 when it
// holds; 1 after the line that says the run stops before its next write
// (the lock on the table run_lock_take named taken over by another run, or
// the proof refused); without retry_conflicts, 2 without a line after a
// conflict with another transaction, which rolled back the caller's and may
// be sent again whole. Under autocommit, retry_conflicts sends the proof
// again itself, and a conflict that outlasts it is a refusal (1).
int run_lock_prove(bool retry_conflicts);

// true once the run found its lock taken over by another run: what it
// then says of the table is only what it did itself.
bool run_lock_lost(void);

// Takes both locks again on a reopened connection, quietly: 0 once held (or
// when the server has no such locks), 1 when another session holds one or
// the server could not be asked. Since the server frees a lock only
// when its session has ended, holding it again means that the lost session,
// and whatever statement it ran, is over.
int run_lock_retake(const std::string &table, int wait_seconds);

// This run's token: eight hexadecimal digits, random, the name of the lock
// the run holds for as long as its session lives. Set by run_lock_take.
const std::string &run_lock_token(void);

// Whether the run of token still has a session on this server (*alive); 0,
// or 1 when the server could not be asked.
int run_lock_token_alive(const std::string &token, bool *alive);

// The lock's name for table, as SQL that the server evaluates (for a test or
// an operator to look it up with IS_USED_LOCK).
std::string run_lock_name_sql(const std::string &table);
