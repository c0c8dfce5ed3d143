// The login digest rules, pure and over bytes (no state: what a statement
// depends on comes in as its login_digest_form): which stored passwords are
// already digests, and the SQL that reads the login table in slices and
// digests a batch of accounts. The digest itself is the server's MD5() of the
// column as stored when the update runs, never a value this program read
// earlier, so a password changed during a run is never replaced by the digest
// of its old value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Length of an MD5 digest in hexadecimal, as the server's MD5() returns it.
#define LOGIN_DIGEST_HEX_DIGITS 32

// What the statements are made for, as the table's probes found it.
struct login_digest_form {
	// The index the digest statements look their accounts up through (empty:
	// as the server chooses). For an IN list that names most of a small table
	// the server would scan the whole table, and at REPEATABLE READ lock every
	// row it scans: one account locked elsewhere would then hold the slice.
	std::string key_index;
	// A password column of two or four bytes a character (UTF-16, UCS-2,
	// UTF-32), read and digested as text: the digest rule applied to its
	// characters and the digest stored as 32 characters, as the server's own
	// UPDATE ... MD5() stores it.
	bool wide_password = false;
};

// true when stored is exactly 32 hexadecimal digits, in either case: a digest
// already, which a run leaves alone so that nothing is digested twice.
bool login_digest_is_digest(std::string_view stored);

// The server's form of login_digest_is_digest, over the column `user_pass`
// read as form has it: an SQL condition.
std::string login_digest_is_digest_sql(const login_digest_form &form = {});

// The account id as an SQL literal: bare digits when the column is numeric
// and the id is a plain integer (exact even past 2^53, where a quoted text
// would be compared as a double), otherwise an escaped quoted text.
std::string login_digest_id_literal(std::string_view id, bool numeric_column);

// Counts the rows whose account_id is NULL: they cannot be named by an
// update, so they are only reported.
extern const char LOGIN_DIGEST_NULL_ID_SQL[];

// Reads the next slice of at most limit accounts (account_id, user_pass) in
// account_id order, after the id whose literal is given, or from the start
// when after_literal is empty. NULL ids are never part of a slice.
std::string login_digest_slice_sql(std::string_view after_literal, size_t limit,
                                   const login_digest_form &form = {});

// One digest statement and the accounts it names: id_literals[first] to
// id_literals[first + count - 1].
struct login_digest_statement {
	std::string sql;
	size_t first;
	size_t count;
};

// Packs the accounts into as few UPDATE statements as fit max_length bytes
// each (an account too long even alone gets a statement of its own, which the
// server refuses). Each digests the named accounts whose password is not NULL
// and not a digest already, judged by the server when the row is updated.
std::vector<login_digest_statement> login_digest_update_statements(
	const std::vector<std::string> &id_literals, size_t max_length, const login_digest_form &form = {});

// The session variable a digest UPDATE sets to each row's account_id as it
// comes to update it: after a refusal, the account refused (as a literal's
// source; see login_digest_id_literal).
#define LOGIN_DIGEST_ROW_VARIABLE "@creddigest_row"

// The UPDATE of login_digest_update_statements for the accounts
// id_literals[first] to id_literals[first + count - 1], whatever its length.
std::string login_digest_update_sql(const std::vector<std::string> &id_literals, size_t first, size_t count,
                                    const login_digest_form &form = {});

// Counts how many of the named accounts hold a digest now (after a failed
// multi-row update, the rows a non-transactional table kept), and as a
// second column how many of those are among the first `split` of them.
// REQUIRES: the literals are in account_id order, as a slice reads them;
// count > 0, first + count <= id_literals.size() and split <= count.
std::string login_digest_count_digested_sql(const std::vector<std::string> &id_literals,
                                            size_t first, size_t count, size_t split,
                                            const login_digest_form &form = {});
