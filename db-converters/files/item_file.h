// One item database file read from start to end: the line reader's pieces cut
// into items, the file's own complaints (malformed lines, long lines cut,
// scripts cut at a brace, a failed read) printed as FILE:LINE lines, and
// every item handed on in file order. Both an import and a check read files
// through this, so they print the same lines.
#pragma once

#include <functional>
#include <string>

#include "item_line.h"

enum item_file_status {
	ITEM_FILE_DONE,        // read to the end; every item was handed on
	ITEM_FILE_MISSING,     // nothing is at the path (a dangling symbolic link is something); nothing printed
	ITEM_FILE_UNREADABLE,  // something is there but cannot be opened as a regular file; nothing printed
	ITEM_FILE_READ_FAILED, // a read failed part-way; "FILE:LINE: read failed: REASON" was printed
	ITEM_FILE_STOPPED,     // the callback returned false; reading stopped there
	ITEM_FILE_FOREIGN,     // UTF-16 or UTF-32; "FILE: the file is in ENCODING; ..." was printed, nothing handed on
	// Read to its end, but its size or modification time at the end is not
	// what it was when opened (written, truncated or replaced meanwhile):
	// "FILE: the file changed while it was read ..." was printed.
	ITEM_FILE_CHANGED,
};

// Receives one item with the number of its physical line and the bytes of the
// file consumed so far; returns false to stop reading.
using item_file_callback = std::function<bool(const item_line &item, int line_no, long long bytes_read)>;

// Called before the reader prints a line of its own, so that a caller who
// holds items back (a batch not yet sent) can settle them first and keep the
// output in file order; returns false to stop reading (ITEM_FILE_STOPPED).
using item_file_print_hook = std::function<bool()>;

// What the reader said about a file besides its items.
struct item_file_tally {
	long long skipped = 0; // lines that looked like items and were not ("line skipped: ...")
	long long warned = 0;  // lines whose text is not stored as written: cut at 1019 characters, script text lost
	long long cut_items = 0; // items among them stored with script text not as written
	long long odd_ids = 0; // items stored whose id is not a plain whole number
	long long blank_numbers = 0; // items with a number followed by blanks, which a numeric column refuses
	long long untold = 0;  // FILE:LINE lines past ITEM_FILE_LINES_TOLD, counted and not printed
	std::string why_unread; // when the file was not read: the reason, as "can't read" gives it
};

// FILE:LINE lines printed for one file; past them the rest are only counted,
// and one line at the file's end says how many: 40 million skipped lines are
// not gigabytes of output.
#define ITEM_FILE_LINES_TOLD 100

// Cuts of one line reported one by one. A line cut more often is reported
// once more at its end, with its number of pieces, and its later cuts and
// skipped pieces are only counted: a line of gigabytes is not a million
// messages.
#define ITEM_FILE_CUTS_TOLD 3

// Reads the item file at path and calls on_item for each item, in order.
// *count gets the number of items the callback accepted (a stopping item is
// not counted). The caller prints the count line and decides what a status
// other than ITEM_FILE_DONE means. before_print, when given, runs before each
// line the reader prints about the file. tally, when given, counts those lines.
item_file_status item_file_read(const char *path, const item_file_callback &on_item, int *count,
                                const item_file_print_hook &before_print = nullptr,
                                item_file_tally *tally = nullptr);

// true, after the line that refuses it, when the file at path is there and
// cannot be read as lines (UTF-16 or UTF-32, line ends of a carriage return
// alone); an import asks before it sends anything.
bool item_file_is_foreign(const char *path);

// The lines that end a file read whole, the same in an import and a check:
// "PATH: N more lines ... not shown one by one" when some were only counted,
// "read PATH done (count=N)", then "PATH: lines skipped (count=N)" when some were.
void item_file_print_done(const char *path, int count, const item_file_tally &tally);

// Prints what is said of a file that item_file_read did not read whole (fs is
// not ITEM_FILE_DONE): "can't read FILE: REASON" when it is required and
// not read, or optional, there and unreadable; nothing for a missing optional
// file, nor where the reader has already printed its line.
void item_file_print_unread(const char *path, item_file_status fs, bool required, const item_file_tally &tally);

// The closing line of an import or check that skipped lines, stored text not
// as written or stored nothing: "items stored: N; lines skipped: M; items
// stored not as written: K", so status 0 is not read as "all of it, as
// written". Nothing when every line was stored as written. Returns whether
// it printed the line.
bool item_file_print_summary(long long stored, long long skipped, long long cut);

// The same line whatever the counts: the last word of an import that ended well.
void item_file_print_counts(long long stored, long long skipped, long long cut);
