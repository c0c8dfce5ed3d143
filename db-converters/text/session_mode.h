// The sql_mode a converter's session runs in, pure over the mode's text. The
// server's strictness stays (a strict server still refuses what it refuses,
// a lax one still cuts), but no mode may change what a value or a statement
// means: with EMPTY_STRING_IS_NULL an empty field would be stored as NULL,
// with PAD_CHAR_TO_FULL_LENGTH a CHAR password would be digested padded,
// with ANSI_QUOTES or ORACLE the statements themselves would parse anew.
#pragma once

#include <string>
#include <string_view>

// The session's mode for a server whose session starts in server_mode (a
// comma-separated list as @@sql_mode shows it): the strictness modes of it,
// in its order, upper case; every other mode (value-changing, parser-changing,
// composite, or one this program does not know) dropped.
std::string session_mode_known(std::string_view server_mode);

// How much stricter than the server a session is made. Strictness only ever
// refuses more, so each keeps what session_mode_known keeps and may add one mode.
enum session_strictness {
	SESSION_STRICT_AS_SERVER, // the server's strictness, nothing added
	// STRICT_ALL_TABLES where the server has STRICT_TRANS_TABLES: a bad value in
	// any row of a multi-row statement is refused as in its first row, so a
	// batch ends as one statement an item would (a lax server stays lax).
	SESSION_STRICT_AS_ONE_ROW,
	// STRICT_ALL_TABLES whatever the server's mode: a value too long for its
	// column is refused, never stored cut.
	SESSION_STRICT_ALWAYS,
};

// Why a run stops when the server will not let its session be
// STRICT_ALL_TABLES, as the refusal says it.
extern const char SESSION_STRICT_KEPT_OUT[];

// The session's mode for a session now in mode, made as strict as
// strictness asks: session_mode_known of it, then STRICT_ALL_TABLES added
// where strictness calls for it and the mode lacks it.
std::string session_mode_for(std::string_view mode, session_strictness strictness);

// true when a session in mode refuses a value that does not fit its column
// (STRICT_TRANS_TABLES, STRICT_ALL_TABLES, TRADITIONAL) rather than storing
// it converted.
bool session_mode_refuses_unfit(std::string_view mode);

// true when a and b name the same set of modes, whatever their order or case.
bool session_mode_same(std::string_view a, std::string_view b);
