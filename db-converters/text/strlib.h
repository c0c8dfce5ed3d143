// Text helpers both converters link: escaping values for SQL string literals
// and reading leading numbers the way the item and settings files expect.
#pragma once

#include <string>
#include <string_view>

// Longest text jstrescape accepts: its scratch copy is this size, terminator included.
#define JSTRESCAPE_SCRATCH 65535

// Escapes the NUL-terminated text at pt in place: a backslash goes before
// every single quote and every backslash, nothing else changes. The buffer
// must hold twice the text's length plus one byte; the text may be at most
// JSTRESCAPE_SCRATCH - 1 bytes. Returns pt. Ends the process if the scratch
// copy cannot be allocated.
char *jstrescape(char *pt);

// Writes the escaped form of spt into pt, which must hold twice spt's length
// plus one byte and must not overlap spt. Returns pt.
char *jstrescapecpy(char *pt, const char *spt);

// The escaped form of text as a string: the rule of jstrescapecpy over every
// byte of text, where a NUL byte (which ends jstrescapecpy's text) becomes \0.
std::string sql_escape(std::string_view text);

// text as an SQL string literal: sql_escape's form between single quotes.
std::string sql_quote_literal(std::string_view text);

// name as a quoted SQL identifier: between backticks, a backtick inside doubled.
std::string sql_quote_identifier(std::string_view name);

// Reads a decimal number as atoi does (leading white space, an optional sign,
// digits up to the first non-digit, 0 when there are none), but saturates at
// the int range instead of overflowing.
int str_atoi(const char *s);
// true when s is a whole number and nothing else: blanks, an optional sign,
// digits, blanks. Only then does every reader of numbers (str_atoi, the
// server's numeric columns) take it as the same number.
bool str_is_plain_number(std::string_view s);
// Where str_atoi starts reading digits in s: past the white space and the one
// sign it allows; *negative (when not null) tells whether that sign was '-'.
const char *str_number_digits(const char *s, bool *negative = nullptr);

// text as it may be printed on a line of output: bytes below 0x20, DEL and
// any byte that is not part of a well-formed UTF-8 character (or is a C1
// control, a Unicode format character such as U+202E or U+FEFF, or the
// separator U+2028 or U+2029 in one) are written as \n, \r, \t or \xNN,
// so a value read from a file or the server can neither start a line of its
// own, reorder one, nor drive a terminal. Everything else, UTF-8 text
// included, passes unchanged.
std::string str_shown(std::string_view text);

// The end of the line that refuses a run before it wrote anything, so that
// every such line says it the same way.
#define STR_NOTHING_CHANGED "nothing was changed"
#define STR_NOTHING_CHANGED_SUFFIX "; " STR_NOTHING_CHANGED

// Where a line of a file is, as "db/item_db.txt:12": the one form of every
// message that names a line. path is written as given (shown or not).
std::string str_place(std::string_view path, long long line_no);
