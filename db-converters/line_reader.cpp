// Line reading for the converters' text files. fgets cannot tell a NUL byte
// inside a line from the end of its text, which would make the next piece
// look like a continuation and shift every later line number; so pieces are
// read byte by byte and the line end is found by what was read, not by the
// string.
#include "line_reader.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

FILE *line_reader_open(const char *path)
{
	FILE *fp = fopen(path, "r");
	if (!fp)
		return nullptr;
	struct stat st;
	if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) {
		int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
		fclose(fp);
		errno = err;
		return nullptr;
	}
	return fp;
}

// Consumes a byte-order mark at the start of the file; anything else read
// while looking for it is pushed back.
static void skip_bom(struct line_reader &reader)
{
	static const unsigned char bom[] = {0xef, 0xbb, 0xbf};
	int c = getc(reader.fp);
	if (c != bom[0]) {
		if (c != EOF)
			ungetc(c, reader.fp);
		return;
	}
	// ungetc guarantees only one byte of push-back, so a partial mark is
	// rewound with fseek instead; item and settings files are seekable.
	for (int i = 1; i < 3; i++) {
		if (getc(reader.fp) != bom[i]) {
			fseek(reader.fp, 0, SEEK_SET);
			return;
		}
	}
	reader.skipped_bom = true;
	reader.bytes_read += 3;
}

line_read_status line_reader_read(struct line_reader &reader, char *buf, size_t *length)
{
	if (reader.line_no == 0 && reader.at_line_start && reader.bytes_read == 0)
		skip_bom(reader);
	size_t n = 0;
	bool line_end = false;
	while (n < LINE_READ_MAX) {
		int c = getc_unlocked(reader.fp);
		if (c == EOF)
			break;
		buf[n++] = (char)c;
		if (c == '\n') {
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
		*length = strlen(buf);
	return LINE_READ_OK;
}

bool line_reader_cut(const struct line_reader &reader)
{
	if (reader.at_line_start)
		return false;
	int c = getc_unlocked(reader.fp);
	if (c == EOF)
		return false;
	ungetc(c, reader.fp);
	return true;
}
