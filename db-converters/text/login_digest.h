// The login digest rules, pure and over bytes (no state: what a statement
// depends on comes in as its login_digest_form): the SQL that reads the
// login table in slices and digests a slice's accounts by their key range.
// The digest itself is the server's MD5() of the column as stored when the
// update runs, never a value this program read earlier, so a password
// changed during a run is never replaced by the digest of its old value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Length of an MD5 digest in hexadecimal, as the server's MD5() returns it.
#define LOGIN_DIGEST_HEX_DIGITS 32

// How account_id's values are read and written back so that the server
// reads each literal as the very value it came from.
enum login_key_form {
	LOGIN_KEY_AS_READ, // numbers, texts, byte strings, dates: the text the server sends
	// BIT: read as its number, which it compares with; its bytes quoted
	// would be compared as a text.
	LOGIN_KEY_BITS_AS_NUMBER,
	// UUID, INET4, INET6: a text of ASCII; quoted in the session's binary
	// set it would be taken for the type's binary form and match nothing.
	LOGIN_KEY_TYPED_TEXT,
};

// The account id as an SQL literal: bare digits when the column is numeric
// and the id is a plain integer (exact even past 2^53, where a quoted text
// would be compared as a double), otherwise an escaped quoted text, made
// ASCII text for LOGIN_KEY_TYPED_TEXT.
std::string login_digest_id_literal(std::string_view id, bool numeric_column,
                                    login_key_form key = LOGIN_KEY_AS_READ);

// What the statements are made for, as the table's probes found it.
struct login_digest_form {
	login_key_form key = LOGIN_KEY_AS_READ;
	// The index the digest statements look their accounts up through (empty:
	// as the server chooses). For a range that covers most of a small table
	// the server would scan the whole table, and at REPEATABLE READ lock every
	// row it scans: one account locked elsewhere would then hold the slice.
	std::string key_index;
	// A password column of two or four bytes a character (UTF-16, UCS-2,
	// UTF-32), read and digested as text: the digest rule applied to its
	// characters and the digest stored as 32 characters, as the server's own
	// UPDATE ... MD5() stores it.
	bool wide_password = false;
};

// The server's rule for a digest (exactly 32 hexadecimal digits, in either
// case), over the column `user_pass` read as form has it: an SQL condition.
std::string login_digest_is_digest_sql(const login_digest_form &form = {});

// Counts the rows whose account_id is NULL: they cannot be named by an
// update, so they are only reported.
extern const char LOGIN_DIGEST_NULL_ID_SQL[];

// account_id as a slice reads it (and the row variable names it), in the
// form its literals are made from.
std::string login_digest_key_sql(const login_digest_form &form = {});

// Reads the next slice of at most limit accounts in account_id order, after
// the id whose literal is given, or from the start when after_literal is
// empty: the account_id, and a flag that is NULL for a NULL password, 1 for
// one that is a digest already (by the rule the update applies) and 0 for
// one to digest. The passwords themselves stay on the server, which digests
// them. NULL ids are never part of a slice.
std::string login_digest_slice_sql(std::string_view after_literal, size_t limit,
                                   const login_digest_form &form = {});

// A run of a slice's accounts by its key range: those after the id whose
// literal is `after` (empty: from the table's first) up to and including the
// id whose literal is `last`. An account added inside the range after the
// slice was read belongs to it as well. A range of one account names it by
// equality (alone): at REPEATABLE READ a range's scan also locks the row
// after it, so one account would wait for, and be blamed for, the next one's
// lock.
struct login_digest_range {
	std::string after;
	std::string last;
	bool alone = false; // the account `last` only; after is not used
};

// The session variable a digest UPDATE sets to each row's account_id as it
// comes to update it: after a refusal, the account refused (as a literal's
// source; see login_digest_id_literal).
#define LOGIN_DIGEST_ROW_VARIABLE "@creddigest_row"

// The UPDATE that digests the accounts of the range whose password is not
// NULL and not a digest already, judged by the server when the row is updated.
std::string login_digest_update_sql(const login_digest_range &range, const login_digest_form &form = {});

// Counts how many accounts of the range hold a digest now (after a failed
// update, the rows a non-transactional table kept), and as a second column
// how many of those are at or before the id whose literal is split_last
// (none when it is empty).
std::string login_digest_count_digested_sql(const login_digest_range &range, std::string_view split_last,
                                            const login_digest_form &form = {});
