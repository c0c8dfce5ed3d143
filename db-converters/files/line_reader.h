// Reads the converters' text files (settings and item files) line by line,
// in pieces of at most LINE_READ_MAX bytes, the way both file formats expect.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// Bytes a read may take: a longer line comes in pieces of this size, each
// handled as a line of its own (the files were written for a 1024-byte
// buffer read 1019 characters at a time).
#define LINE_READ_MAX 1019
// Size of a buffer that holds one piece and its terminator.
#define LINE_BUFFER_SIZE 1024

// The UTF-8 byte-order mark some editors put at the start of a text file.
#define UTF8_BOM "\xef\xbb\xbf"
// Bytes read from the file at a time; pieces are cut from this block.
#define LINE_READER_BLOCK 65536

enum line_read_status {
	LINE_READ_OK,    // a piece was read
	LINE_READ_END,   // end of file
	LINE_READ_ERROR, // the read failed; errno tells why
};

// One open file being read. line_no is the number of the physical line the
// last piece belongs to (pieces of an over-long line share it), for messages;
// continued says that piece is not the start of its line.
struct line_reader {
	FILE *fp;
	int line_no = 0;
	bool at_line_start = true;
	bool continued = false;
	bool skipped_bom = false; // the file started with UTF8_BOM, which was not returned
	long long bytes_read = 0; // bytes consumed so far, for progress reports
	std::string block = {};   // bytes read from fp and not yet handed out, from block_pos on
	size_t block_pos = 0;
	bool started = false;     // the first block was read (and any byte-order mark skipped)
};

// Opens path for reading as a regular file, without waiting on a FIFO. Returns
// null when it cannot be opened or is not a regular file; *why (when not null)
// then gets the reason as a message shows it ("No such file or directory",
// "a symbolic link to 'x', which does not exist", "Is a directory", "a FIFO,
// not a regular file", ...) and *missing whether nothing at all is at path
// (a dangling symbolic link is something: it was meant to be read).
FILE *line_reader_open(const char *path, std::string *why = nullptr, bool *missing = nullptr);

// Reads the next piece (at most LINE_READ_MAX bytes, up to and including a
// line feed) into buf, which holds LINE_BUFFER_SIZE bytes, NUL-terminated.
// A NUL byte inside a line ends the text seen through buf as a string, but the
// line end after it still counts, so later line numbers stay right. A UTF-8
// byte-order mark at the very start of the file is skipped. *length gets the
// piece's length in bytes, NUL bytes included, when length is not null.
// REQUIRES: reader.fp is open for reading; buf holds LINE_BUFFER_SIZE bytes.
line_read_status line_reader_read(struct line_reader &reader, char *buf, size_t *length = nullptr);

// The encoding of a file that starts with bytes `start` when it is one this
// reader cannot read as text: "UTF-16LE", "UTF-16BE", "UTF-32LE" or
// "UTF-32BE", told by a byte-order mark or by NUL bytes making up at least
// half (UTF-32: three quarters) of the first line. Null for anything else
// (ASCII, UTF-8, any one-byte character set).
const char *line_reader_encoding_of(std::string_view start);

// Why the file cannot be read as lines of text, from its first block: "the
// file is in ENCODING; save it as UTF-8 or ASCII to use it" (also when the
// UTF-8 byte-order mark is followed by UTF-16 or UTF-32), or, when its lines
// end in a carriage return alone, a line saying so; read byte by byte such a
// file would be one long line or next to nothing. Empty when it can be read.
// REQUIRES: no piece has been read yet.
std::string line_reader_refusal(struct line_reader &reader);

// Prints "PATH: REFUSAL", the line that refuses the file at path.
void line_reader_print_refusal(const char *path, const std::string &refusal);

// Prints "PATH:LINE: read failed: REASON" for a read that returned
// LINE_READ_ERROR (errno still set), LINE being the line the failed read
// belongs to: the one after the last piece when that piece ended its line.
void line_reader_print_failure(const line_reader &reader, const char *path);

// Reads ahead, when the last piece did not end its line, to see whether the
// line goes on: true when it does, in the next piece (the last one was cut);
// false at the line's end or the file's.
bool line_reader_read_ahead_for_cut(struct line_reader &reader);

// Where the first carriage return in piece that does not end its line stands
// (one not followed by a line feed; the file's last byte ends its line), as
// an offset into piece, or std::string::npos for none. Editors show such a CR
// as a line break, where this reader sees one line: what follows it would be
// read as part of the line before.
// REQUIRES: piece is the one line_reader_read just returned.
size_t line_reader_lone_cr(struct line_reader &reader, std::string_view piece);

// What is said of a piece that ended before its line did, without file and
// line: "line longer than 1019 characters: cut after column N, the rest is
// read as a line of its own". piece is its index within the line; every
// piece before the last is LINE_READ_MAX bytes long.
std::string line_reader_cut_text(long long piece);
