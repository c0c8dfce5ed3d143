// What creddigest asks of the login table and of its own session before it
// writes: a password column that holds a whole digest, an account_id that
// names one row each, and a session that refuses a value too long for its
// column instead of cutting it.
#pragma once

#include "login_digest.h"

// Reads the columns' types and the table's indexes. Returns 0 when the
// table may be digested (or is not there: the read that follows says so),
// with form->wide_password set for its password column; 1 after one line
// naming the column that stops it, or the read that failed. Nothing is
// changed.
int login_table_check(login_digest_form *form);

// Makes the session refuse a value too long for its column (session_mode.h)
// and reads its mode back.
// Returns 0, or 1 after one line.
int login_table_strict_session(void);
