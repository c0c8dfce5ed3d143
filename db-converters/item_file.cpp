// Item file reading. The line reader hands over pieces of at most
// LINE_READ_MAX bytes; each piece is parsed as a line of its own, as the file
// format has always been read. What that reading does to a line without a
// word in the design (a long line cut, a script cut at a brace) is said here,
// in the FILE:LINE form of the malformed-line reports.
#include "item_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "line_reader.h"

namespace {

// Closes the file however the read ends.
struct file_closer {
	FILE *fp;
	~file_closer() { fclose(fp); }
};

// The line a failed read belongs to: the one after the last piece when that
// piece ended its line.
int failed_line_no(const line_reader &reader)
{
	return reader.line_no + (reader.at_line_start ? 1 : 0);
}

// Says where a piece that ended before its line did was cut. piece is the
// piece's index within its line; every piece before the last is LINE_READ_MAX
// bytes long.
void print_cut(const char *path, const line_reader &reader, int piece)
{
	printf("%s:%d: line longer than %d characters: cut after column %d, the rest is read as a "
	       "line of its own\n",
	       path, reader.line_no, LINE_READ_MAX, (piece + 1) * LINE_READ_MAX);
}

} // namespace

item_file_status item_file_read(const char *path, const item_file_callback &on_item, int *count,
                                const item_file_print_hook &before_print, item_file_tally *tally)
{
	auto may_print = [&] { return !before_print || before_print(); };
	item_file_tally ignored;
	item_file_tally &said = tally ? *tally : ignored;
	*count = 0;
	FILE *fp = line_reader_open(path);
	if (!fp)
		return errno == ENOENT ? ITEM_FILE_MISSING : ITEM_FILE_UNREADABLE;
	file_closer closer{fp};
	line_reader reader{fp};
	char line[LINE_BUFFER_SIZE];
	item_line item;
	line_read_status rs;
	int piece = 0;
	while ((rs = line_reader_read(reader, line)) == LINE_READ_OK) {
		piece = reader.continued ? piece + 1 : 0;
		if (line_reader_cut(reader)) {
			if (!may_print())
				return ITEM_FILE_STOPPED;
			print_cut(path, reader, piece);
			said.warned++;
		}
		switch (item_parse_line(line, item)) {
		case ITEM_LINE_SKIP:
			break;
		case ITEM_LINE_MALFORMED:
			if (!may_print())
				return ITEM_FILE_STOPPED;
			printf("%s:%d: line skipped: %s\n", path, reader.line_no, item.reason.c_str());
			said.skipped++;
			break;
		case ITEM_LINE_ITEM:
			if (item.cut_script) {
				if (!may_print())
					return ITEM_FILE_STOPPED;
				printf("%s:%d: %s\n", path, reader.line_no,
				       item_cut_warning(item, (size_t)piece * LINE_READ_MAX).c_str());
				said.warned++;
			}
			if (!on_item(item, reader.line_no, reader.bytes_read))
				return ITEM_FILE_STOPPED;
			++*count;
			break;
		}
	}
	if (rs == LINE_READ_ERROR) {
		if (!may_print())
			return ITEM_FILE_STOPPED;
		printf("%s:%d: read failed: %s\n", path, failed_line_no(reader), strerror(errno));
		return ITEM_FILE_READ_FAILED;
	}
	return ITEM_FILE_DONE;
}
