// What creddigest asks of the login table and of its own session before it
// writes: a password column that holds a whole digest, an account_id that
// names one row each, and a session that refuses a value too long for its
// column instead of cutting it.
#pragma once

// Reads the columns' types and the table's indexes. Returns 0 when the
// table may be digested (or is not there: the read that follows says so),
// 1 after one line naming the column that stops it; nothing is changed.
int login_table_check(void);

// Makes the session refuse a value too long for its column (session_mode.h)
// and reads its mode back.
// Returns 0, or 1 after one line.
int login_table_strict_session(void);
