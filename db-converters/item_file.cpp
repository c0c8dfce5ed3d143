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

// Says where a piece that ended before its line did was cut. piece is the
// piece's index within its line; every piece before the last is LINE_READ_MAX
// bytes long.
void print_cut(const char *path, const line_reader &reader, long long piece)
{
	printf("%s:%d: line longer than %d characters: cut after column %lld, the rest is read as a "
	       "line of its own\n",
	       path, reader.line_no, LINE_READ_MAX, (piece + 1) * LINE_READ_MAX);
}

// The end of a line cut more than ITEM_FILE_CUTS_TOLD times. pieces counts
// them all; quiet_skips those skipped without a line of their own.
void print_many_cuts(const char *path, const line_reader &reader, long long pieces, long long quiet_skips)
{
	printf("%s:%d: line longer than %d characters: cut into %lld pieces, each read as a line of its own; "
	       "the cuts after the first %d and %lld skipped pieces were not reported one by one\n",
	       path, reader.line_no, LINE_READ_MAX, pieces, ITEM_FILE_CUTS_TOLD, quiet_skips);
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
	if (const char *encoding = line_reader_foreign_encoding(reader)) {
		if (!may_print())
			return ITEM_FILE_STOPPED;
		line_reader_print_foreign(path, encoding);
		return ITEM_FILE_FOREIGN;
	}
	char line[LINE_BUFFER_SIZE];
	item_line item;
	line_read_status rs;
	long long piece = 0, quiet_skips = 0;
	while ((rs = line_reader_read(reader, line)) == LINE_READ_OK) {
		piece = reader.continued ? piece + 1 : 0;
		if (piece == 0)
			quiet_skips = 0;
		bool quiet = piece > ITEM_FILE_CUTS_TOLD;
		bool cut = line_reader_cut(reader);
		if (cut && piece < ITEM_FILE_CUTS_TOLD) {
			if (!may_print())
				return ITEM_FILE_STOPPED;
			print_cut(path, reader, piece);
			said.warned++;
		}
		switch (item_parse_line(line, item)) {
		case ITEM_LINE_SKIP:
			break;
		case ITEM_LINE_MALFORMED:
			said.skipped++;
			if (quiet) {
				quiet_skips++;
				break;
			}
			if (!may_print())
				return ITEM_FILE_STOPPED;
			printf("%s:%d: line skipped: %s\n", path, reader.line_no, item.reason.c_str());
			break;
		case ITEM_LINE_ITEM:
			if (item.id_not_plain) {
				if (!may_print())
					return ITEM_FILE_STOPPED;
				printf("%s:%d: %s\n", path, reader.line_no, item_id_warning(item).c_str());
				said.odd_ids++;
			}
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
		if (!cut && quiet) {
			if (!may_print())
				return ITEM_FILE_STOPPED;
			print_many_cuts(path, reader, piece + 1, quiet_skips);
			said.warned++;
		}
	}
	if (rs == LINE_READ_ERROR) {
		if (!may_print())
			return ITEM_FILE_STOPPED;
		line_reader_print_failure(reader, path);
		return ITEM_FILE_READ_FAILED;
	}
	return ITEM_FILE_DONE;
}

bool item_file_is_foreign(const char *path)
{
	FILE *fp = line_reader_open(path);
	if (!fp)
		return false;
	file_closer closer{fp};
	line_reader reader{fp};
	const char *encoding = line_reader_foreign_encoding(reader);
	if (encoding)
		line_reader_print_foreign(path, encoding);
	return encoding != nullptr;
}

void item_file_print_done(const char *path, int count, const item_file_tally &tally)
{
	printf("read %s done (count=%d)\n", path, count);
	if (tally.skipped > 0)
		printf("%s: lines skipped (count=%lld)\n", path, tally.skipped);
}

void item_file_print_unread(const char *path, item_file_status fs, bool required)
{
	if (fs != ITEM_FILE_MISSING && fs != ITEM_FILE_UNREADABLE)
		return;
	if (required)
		printf("can't read %s\n", path);
	else if (fs == ITEM_FILE_UNREADABLE)
		printf("can't read %s: %s\n", path, strerror(errno));
}
