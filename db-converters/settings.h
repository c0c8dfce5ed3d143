// Settings files of the converters: lines of a key, a colon and a value, read
// once at start-up by one reader driven by each program's table of keys.
#pragma once

#include <cstddef>
#include <cstdio>

// Bytes fgets may take per read: a longer line is read in pieces, each piece
// handled as a line of its own.
#define CONFIG_LINE_READ 1020
// Size of the key and value buffers a line is scanned into.
#define CONFIG_FIELD_SIZE 1024
// Nesting limit for import lines; deeper imports are reported and not followed.
#define CONFIG_IMPORT_DEPTH 16

// Reads a text file the way both the settings and the item files are read:
// CONFIG_LINE_READ - 1 characters at most a read, so an over-long line comes
// in pieces that are handled as lines of their own, while line_no stays the
// number of the physical line, for messages.
struct line_reader {
	FILE *fp;
	int line_no = 0;
	bool at_line_start = true;
};

// Reads the next piece into buf (CONFIG_LINE_READ bytes); false at the end.
bool line_reader_next(struct line_reader &reader, char *buf);

enum config_kind {
	CONFIG_TEXT,   // copied into a fixed-width character array
	CONFIG_NUMBER, // read with str_atoi into an int
	CONFIG_IMPORT, // names another settings file, read at once with the same keys
};

// One recognised key. Keys are compared without regard to letter case.
struct config_key {
	const char *name;
	enum config_kind kind;
	char *text;         // CONFIG_TEXT: destination array
	size_t width;       // CONFIG_TEXT: size of that array; values may hold width - 1 characters
	int *number;        // CONFIG_NUMBER: destination
	bool echo;          // prints "set KEY : VALUE" when applied (never for a password)
};

// Splits one line as the pattern "%[^:]: %[^\r\n]" does. key and value must
// each hold CONFIG_FIELD_SIZE bytes. Returns false for comment lines ("//" in
// the first two columns) and for lines without both a key and a value.
bool config_split_line(const char *line, char *key, char *value);

// Reads the settings file at path and applies each recognised key in order.
// Returns 0 when the file was read, 1 (after printing "file not found: PATH")
// when it could not be opened. A value wider than its key allows ends the
// process with status 1 after one line naming the key and its limit.
int config_read(const char *path, const struct config_key *keys, size_t nkeys);
