// Line reading for the converters' text files. fgets cannot tell a NUL byte
// inside a line from the end of its text, which would make the next piece
// look like a continuation and shift every later line number; so the file is
// read in blocks and each piece is cut at the line feed found in the bytes
// themselves (memchr), not at the end of a string.
#include "line_reader.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "strlib.h"

// What is at path that open could not read, in words.
static std::string open_failure(const char *path, int err, bool *missing)
{
	struct stat st;
	*missing = false;
	if (err == ENOENT && lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
		char target[PATH_MAX];
		ssize_t n = readlink(path, target, sizeof target - 1);
		target[n > 0 ? n : 0] = '\0';
		return "a symbolic link to '" + str_shown(target) + "', which does not exist";
	}
	*missing = err == ENOENT;
	return strerror(err);
}

// The kind of a file that is not regular, for the reason a refusal gives.
static const char *file_kind(mode_t mode)
{
	if (S_ISFIFO(mode))
		return "a FIFO, not a regular file";
	if (S_ISCHR(mode))
		return "a character device, not a regular file";
	if (S_ISBLK(mode))
		return "a block device, not a regular file";
	if (S_ISSOCK(mode))
		return "a socket, not a regular file";
	return "not a regular file";
}

FILE *line_reader_open(const char *path, std::string *why, bool *missing)
{
	std::string ignored_why;
	bool ignored_missing;
	why = why ? why : &ignored_why;
	missing = missing ? missing : &ignored_missing;
	*missing = false;
	// Non-blocking, so a FIFO is refused rather than waited on for a writer.
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0) {
		int err = errno;
		*why = open_failure(path, err, missing);
		errno = err;
		return nullptr;
	}
	struct stat st;
	int err = 0;
	if (fstat(fd, &st) != 0) {
		err = errno;
		*why = strerror(err);
	} else if (S_ISDIR(st.st_mode)) {
		err = EISDIR;
		*why = strerror(err);
	} else if (!S_ISREG(st.st_mode)) {
		err = EINVAL;
		*why = file_kind(st.st_mode);
	} else if (fcntl(fd, F_SETFL, 0) != 0) {
		err = errno;
		*why = strerror(err);
	}
	FILE *fp = err == 0 ? fdopen(fd, "r") : nullptr;
	if (fp)
		return fp;
	if (err == 0) {
		err = errno;
		*why = strerror(err);
	}
	close(fd);
	errno = err;
	return nullptr;
}

// Makes sure unread bytes are in the block, reading the next one when it is
// used up. false at the end of the file or on a failed read (ferror tells).
static bool fill_block(struct line_reader &reader)
{
	if (reader.block_pos < reader.block.size())
		return true;
	reader.block.resize(LINE_READER_BLOCK);
	size_t n = fread(reader.block.data(), 1, LINE_READER_BLOCK, reader.fp);
	reader.block.resize(n);
	reader.block_pos = 0;
	return n > 0;
}

// The first block holds the whole start of the file (fread fills it unless
// the file is shorter), so a byte-order mark is seen whole or not at all.
static void skip_bom(struct line_reader &reader)
{
	reader.started = true;
	if (!fill_block(reader) || reader.block.compare(0, 3, UTF8_BOM) != 0)
		return;
	reader.block_pos = 3;
	reader.skipped_bom = true;
	reader.bytes_read += 3;
}

line_read_status line_reader_read(struct line_reader &reader, char *buf, size_t *length)
{
	assert(reader.fp && buf);
	if (!reader.started)
		skip_bom(reader);
	size_t n = 0;
	bool line_end = false;
	while (n < LINE_READ_MAX && fill_block(reader)) {
		const char *start = reader.block.data() + reader.block_pos;
		size_t avail = reader.block.size() - reader.block_pos;
		if (avail > LINE_READ_MAX - n)
			avail = LINE_READ_MAX - n;
		const char *nl = (const char *)memchr(start, '\n', avail);
		size_t take = nl ? (size_t)(nl - start) + 1 : avail;
		memcpy(buf + n, start, take);
		n += take;
		reader.block_pos += take;
		if (nl) {
			line_end = true;
			break;
		}
	}
	buf[n] = '\0';
	if (ferror(reader.fp))
		return LINE_READ_ERROR;
	if (n == 0)
		return LINE_READ_END;
	reader.bytes_read += (long long)n;
	reader.continued = !reader.at_line_start;
	if (reader.at_line_start)
		reader.line_no++;
	reader.at_line_start = line_end;
	if (length)
		*length = n;
	return LINE_READ_OK;
}

// Bytes after the first line feed that still belong to its character in
// UTF-32BE, so the first line is judged with its whole line end.
#define LINE_END_TAIL 3
// How far a first line without a line feed is looked at.
#define FIRST_LINE_LOOK 1024

const char *line_reader_encoding_of(std::string_view start)
{
	auto starts = [&](std::string_view mark) { return start.substr(0, mark.size()) == mark; };
	if (starts(std::string_view("\xff\xfe\0\0", 4)))
		return "UTF-32LE";
	if (starts(std::string_view("\0\0\xfe\xff", 4)))
		return "UTF-32BE";
	if (starts("\xff\xfe"))
		return "UTF-16LE";
	if (starts("\xfe\xff"))
		return "UTF-16BE";
	size_t lf = start.find('\n');
	std::string_view line = start.substr(0, lf == std::string_view::npos ? FIRST_LINE_LOOK : lf + 1 + LINE_END_TAIL);
	size_t nuls = 0;
	for (char c : line)
		nuls += c == '\0';
	if (line.size() < 2 || nuls * 2 < line.size())
		return nullptr;
	// Text in these encodings is mostly ASCII: a little-endian unit starts
	// with its character, a big-endian one with its NUL bytes.
	bool big = line[0] == '\0';
	if (nuls * 4 >= line.size() * 3)
		return big ? "UTF-32BE" : "UTF-32LE";
	return big ? "UTF-16BE" : "UTF-16LE";
}

// Lines ended by a carriage return alone: a first block with no line feed
// that holds a carriage return with more text after it.
static bool cr_only_line_ends(std::string_view start)
{
	size_t cr = start.find('\r');
	return start.find('\n') == std::string_view::npos && cr != std::string_view::npos && cr + 1 < start.size();
}

std::string line_reader_refusal(struct line_reader &reader)
{
	assert(reader.line_no == 0 && reader.bytes_read <= 3);
	if (!reader.started)
		skip_bom(reader);
	std::string_view start = std::string_view(reader.block).substr(reader.block_pos);
	if (const char *encoding = line_reader_encoding_of(start))
		return std::string("the file is in ") + encoding + (reader.skipped_bom ? " after a UTF-8 byte-order mark" : "") +
		       "; save it as UTF-8 or ASCII to use it";
	if (cr_only_line_ends(start))
		return "its lines end in a carriage return alone; save it with line feeds (LF or CR LF) to use it";
	return "";
}

void line_reader_print_refusal(const char *path, const std::string &refusal)
{
	printf("%s: %s\n", str_shown(path).c_str(), refusal.c_str());
}

void line_reader_print_failure(const line_reader &reader, const char *path)
{
	const int err = errno; // the strings below may allocate
	const int line_no = reader.line_no + (reader.at_line_start ? 1 : 0);
	printf("%s: read failed: %s\n", str_place(str_shown(path), line_no).c_str(), strerror(err));
}

bool line_reader_read_ahead_for_cut(struct line_reader &reader)
{
	return !reader.at_line_start && fill_block(reader);
}

size_t line_reader_lone_cr(struct line_reader &reader, std::string_view piece)
{
	for (size_t cr = piece.find('\r'); cr != std::string_view::npos; cr = piece.find('\r', cr + 1)) {
		if (cr + 1 < piece.size()) {
			if (piece[cr + 1] != '\n')
				return cr;
			continue;
		}
		// The piece ends at the CR: its line feed, if any, is the next byte.
		if (fill_block(reader) && reader.block[reader.block_pos] != '\n')
			return cr;
	}
	return std::string::npos;
}

std::string line_reader_cut_text(long long piece)
{
	return "line longer than " + std::to_string(LINE_READ_MAX) + " characters: cut after column " +
	       std::to_string((piece + 1) * LINE_READ_MAX) + ", the rest is read as a line of its own";
}
