// Digesting the login table: every account's stored password replaced by
// the server's MD5 of it, slice by slice (slice_rows accounts each): read
// on the open connection, digested on others, one or more at once.
// Refusals, NULL ids and failures are printed in account order.
#pragma once

#include <csignal>
#include <cstddef>
#include <functional>

#include "login_digest.h"

// What a run came to.
struct login_store_totals {
	unsigned long long digested; // passwords digested
	unsigned long long already;  // passwords that were digests already, left alone
	unsigned long long failed;   // accounts the server refused (each one printed)
	bool stopped;                // a failure ended the run early (printed); the rest is the next run's
};

// How a run digests: the sizes are the program's (its settings and the
// server's limits), and so is what it shows of the run's progress.
struct login_store_options {
	size_t slice_rows = 1;  // accounts a slice reads at most; 1 digests an account a statement
	// Connections opened like the open one that digest while it reads; 0:
	// LOGIN_STORE_DEFAULT_CONNECTIONS where the session runs READ COMMITTED,
	// else 1.
	int connections = 0;
	login_digest_form form; // the password column's form (login_table_check); the key index is found here
	// Called after each slice with the accounts done so far, one call at a
	// time whatever the connection's thread; null for nothing.
	std::function<void(long long accounts_done)> on_slice;
};

// The connections a run digests on by default, chosen by the run's time and
// by what it costs the server. Measured on 1,000,000 accounts beside one
// UPDATE of the whole table (medians of five rounds in rotation, load 1 to
// 2.5): 1 connection 0.84 of it, 2 1.04, 4 1.14, 8 1.02; under load 14 to 29
// an earlier form gave 1 0.72, 2 0.92, 4 0.82. The server's CPU time for
// 200,000 accounts (medians of four, load 25 to 32, the UPDATE 3.5 s): 1
// 4.6 s, 2 4.7 to 5.0 s, 4 5.2 to 5.5 s, and at a lower load 4 connections
// took about four times the server's CPU rate to finish 6 to 8 % sooner
// than 1. Two get most of the time that several save, at a cost close to one.
#define LOGIN_STORE_DEFAULT_CONNECTIONS 2

// Digests every account: the slices are read on the open connection and
// digested on `connections` others, the next slice read while the current
// one is updated; the output lines keep account order whatever the count.
// REQUIRES: the connection is open, login_table_check passed, slice_rows
// is at least 1.
login_store_totals login_store_digest_all(const login_store_options &options);

// Counts the accounts of the table, for a progress display (a scan: worth
// it only where the count is shown). Returns 0, or 1 when the query failed.
int login_store_count_accounts(unsigned long long *n);

// Passwords digested so far in this run, for an interrupt hook to read.
const volatile sig_atomic_t *login_store_digested_count(void);

// Accounts of the statements sent and not answered (a lost connection's
// among them), whose outcome is unknown, for the same hook. Not in the
// digested count; up to that many more may be digests now.
const volatile sig_atomic_t *login_store_in_flight_count(void);
