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

// true when a and b name the same set of modes, whatever their order or case.
bool session_mode_same(std::string_view a, std::string_view b);
