// Settings files of the converters: lines of a key, a colon and a value, read
// once at start-up by one reader driven by each program's table of keys.
#pragma once

#include <climits>
#include <cstddef>

// Size of the key and value buffers a line is scanned into.
#define CONFIG_FIELD_SIZE 1024
// Nesting limit for import lines; deeper imports are reported and not followed.
#define CONFIG_IMPORT_DEPTH 16

enum config_kind {
	CONFIG_TEXT,   // copied into a fixed-width character array
	CONFIG_NUMBER, // read with str_atoi into an int
	CONFIG_IMPORT, // names another settings file, read at once with the same keys
	CONFIG_IGNORED, // a key this program does not take: its line is said, and sets nothing
};

// One recognised key. Keys are compared without regard to letter case.
struct config_key {
	const char *name;
	enum config_kind kind;
	char *text = nullptr; // CONFIG_TEXT: destination array
	size_t width = 0;     // CONFIG_TEXT: size of that array; values may hold width - 1 characters
	int *number = nullptr; // CONFIG_NUMBER: destination
	bool echo = false;    // prints "set KEY : VALUE" when applied (never for a password)
	bool secret = false; // never shown, not even its default
	// CONFIG_NUMBER with checked set: the value must start with a number (as
	// str_atoi reads it, text after the digits allowed) from min to max.
	bool checked = false;
	int min = INT_MIN;
	int max = INT_MAX;
	// CONFIG_TEXT: when not null, the values allowed (in any letter case),
	// ending in a null; any other ends the reading with CONFIG_FATAL.
	const char *const *choices = nullptr;
	// When not null, called after each line that sets the key, with the
	// file and line, for keys whose order among others matters (of several
	// sources of one value, the last line wins) or whose source is said.
	void (*applied)(const char *path, int line_no) = nullptr;
	// A line with nothing after the colon ends the reading (CONFIG_FATAL)
	// instead of leaving the value in force: an empty source of a value is
	// no source.
	bool value_required = false;
	// CONFIG_IGNORED: why the program does not take the key, said with the
	// value ("creddigest reads no imports").
	const char *ignored_why = nullptr;
};

enum config_status {
	CONFIG_OK,        // read; every recognised key applied
	CONFIG_NOT_FOUND, // the file could not be opened or is not a regular file ("file not found: PATH")
	CONFIG_FATAL,     // a value the program must not run with, or a failed read; one line said why
};

// Splits one line as the pattern "%[^:]: %[^\r\n]" does. key and value must
// each hold CONFIG_FIELD_SIZE bytes. Returns false for comment lines ("//" in
// the first two columns) and for lines without both a key and a value.
bool config_split_line(const char *line, char *key, char *value);

// Reads the settings file at path and applies each recognised key in order.
// A file that cannot be opened prints "file not found: PATH"; an imported one
// is then skipped and reading goes on. A value wider than its key allows, a
// checked number out of its range, or a read that fails prints one line
// naming the file and line and stops the reading with CONFIG_FATAL. Nothing
// here ends the process: the program decides.
config_status config_read(const char *path, const struct config_key *keys, size_t nkeys);

// When set, config_read prints no "set KEY : VALUE" lines (a quiet run);
// every line about a fault stays.
extern bool config_quiet;

// Prints "  KEY (default: VALUE)" for each key, for a program's --help; the
// defaults are the values the keys hold when this is called.
void config_print_keys(const struct config_key *keys, size_t nkeys);
