// Digesting the login table: every account's stored password replaced by
// the server's MD5 of it, slice by slice (db_batch_rows accounts each), on
// the open connection and, when asked, on more connections at once.
// Refusals, NULL ids and failures are printed as they happen.
#pragma once

#include <csignal>

// What a run came to.
struct login_store_totals {
	unsigned long long digested; // passwords digested
	unsigned long long already;  // passwords that were digests already, left alone
	unsigned long long failed;   // accounts the server refused (each one printed)
	bool stopped;                // a failure ended the run early (printed); the rest is the next run's
};

// Digests every account: the slices are read on the open connection and
// digested on `connections` others opened like it, the next slice read
// while the current one is updated; the output lines keep account order
// whatever the count.
// REQUIRES: the connection is open, and login_table_check passed.
login_store_totals login_store_digest_all(int connections);

// Passwords digested so far in this run, for an interrupt hook to read.
const volatile sig_atomic_t *login_store_digested_count(void);
