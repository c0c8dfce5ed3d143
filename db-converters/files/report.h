// The run's report for --json: one record the run fills in as it prints its
// text lines (each count set where its line is printed, from the same
// number), written once at the end as one JSON document on standard output.
// Under --json the text lines go to standard error instead, unchanged.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "settings.h"

// Turns the report on: from here standard output's lines go to standard
// error and are kept for the document, which alone goes to standard output.
void report_begin_json(const char *program);

// Replaces standard output by a line-buffered stream whose bytes go to
// write_fn, so every module's lines pass through it unchanged in their
// code; false (standard output as it was) when it cannot be made.
bool report_wrap_stdout(cookie_write_function_t *write_fn);

// true once report_begin_json was called.
bool report_json(void);

// The document's text fields ("run", "settings_file", "table", "mode",
// "password_source"), in the order first set; a later call replaces the value.
void report_text(const char *field, const std::string &value);

// Sets count name to value; a later call replaces it. Counts keep the order
// of their first setting.
void report_count(const char *name, long long value);

// Adds value to count name (0 when not yet set).
void report_count_add(const char *name, long long value);

// One item or account a line is about: kind "skipped", "refused" or
// "note"; file empty and line 0 for an account (name then holds it).
void report_item(const std::string &file, long long line, const char *kind, const std::string &reason,
                 const std::string &name = "");

// A line saying what the run cannot know (a statement whose outcome is unknown).
void report_doubt(const std::string &text);

// The settings in force, the keys' current values: a secret key is left
// out, value and all.
void report_settings(const struct config_key *keys, size_t nkeys);

// The connection once logged in: where (server HOST:PORT, or socket PATH),
// and its TLS (empty version and cipher: not encrypted).
void report_connection(const std::string &where, const std::string &socket, const std::string &tls_version,
                       const std::string &cipher, bool certificate_verified);

// The run's error: the last text line printed so far (with first, the first
// one), unless one was set.
void report_error_here(bool first = false);

// A run whose status tells its verdict (--check) has no error line to give
// when it read what it checks: its faults are its items.
void report_no_error(void);

// Writes the document with status to standard output, once; later calls do
// nothing. Does nothing without report_begin_json.
void report_write(int status);

// Inside the signal hook: the interrupted line (already on standard error)
// as the document's error, with what the record held before the run began
// its work, by write() alone.
void report_write_interrupted(const char *line, size_t length);

// text as a JSON string, quotes included: quotes, backslashes and control
// characters escaped, each byte that is not part of valid UTF-8 replaced by
// U+FFFD.
std::string report_json_string(std::string_view text);
