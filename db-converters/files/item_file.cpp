// Item file reading. The line reader hands over pieces of at most
// LINE_READ_MAX bytes; each piece is parsed as a line of its own, as the file
// format has always been read. What that reading does to a line without a
// word in the design (a long line cut, a NUL byte, script text that is not
// stored) is said here, in the FILE:LINE form of the malformed-line reports.
#include "item_file.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "line_reader.h"
#include "report.h"
#include "strlib.h"

namespace {

// Closes the file however the read ends.
struct file_closer {
	FILE *fp;
	~file_closer() { fclose(fp); }
};

// One file being read: its reader, where a line is within its pieces, and
// what has been said of it.
struct file_reading {
	std::string shown_path;
	const item_file_print_hook &before_print;
	item_file_tally &said;
	line_reader reader;
	long long piece = 0;       // index of the piece within its physical line
	long long quiet_skips = 0; // pieces of this line skipped without a line of their own
	long long told = 0;        // FILE:LINE lines printed

	// Whether a line may be printed now (the caller's hook clears its own line first).
	bool may_print() const { return !before_print || before_print(); }

	// Ends the read with status after print's line, or with ITEM_FILE_STOPPED
	// when the print hook stops the read first.
	template <typename Print> item_file_status end_with(item_file_status status, Print print) const
	{
		if (!may_print())
			return ITEM_FILE_STOPPED;
		print();
		return status;
	}

	// Prints "FILE:LINE: TEXT", or past ITEM_FILE_LINES_TOLD only counts it.
	// false when the print hook stopped the read.
	bool tell(const std::string &text)
	{
		// The report holds every line, where the text stops at a bound.
		static const char SKIPPED[] = "line skipped: ";
		bool skipped = text.compare(0, sizeof SKIPPED - 1, SKIPPED) == 0;
		report_item(shown_path, reader.line_no, skipped ? "skipped" : "note",
		            skipped ? text.substr(sizeof SKIPPED - 1) : text);
		if (told >= ITEM_FILE_LINES_TOLD) {
			said.untold++;
			return true;
		}
		if (!may_print())
			return false;
		printf("%s: %s\n", str_place(shown_path, reader.line_no).c_str(), text.c_str());
		told++;
		return true;
	}
};

// The end of a line cut more than ITEM_FILE_CUTS_TOLD times.
std::string many_cuts_text(long long pieces, long long quiet_skips)
{
	return "line longer than " + std::to_string(LINE_READ_MAX) + " characters: cut into " + std::to_string(pieces) +
	       " pieces, each read as a line of its own; the cuts after the first " + std::to_string(ITEM_FILE_CUTS_TOLD) +
	       " and " + std::to_string(quiet_skips) + " skipped pieces were not reported one by one";
}

// A line the import does not store, said unless the line is cut so often
// that its pieces are only counted.
bool skip(file_reading &fr, const std::string &reason)
{
	fr.said.skipped++;
	if (fr.piece > ITEM_FILE_CUTS_TOLD) {
		fr.quiet_skips++;
		return true;
	}
	return fr.tell("line skipped: " + reason);
}

// An item: what of its text is not stored as written is said first.
bool take_item(file_reading &fr, const item_line &item, bool cut, const item_file_callback &on_item, int *count)
{
	if (item.id_not_plain) {
		fr.said.odd_ids++;
		if (!fr.tell(item_id_warning(item)))
			return false;
	}
	if (item.blank_number_field) {
		fr.said.blank_numbers++;
		if (!fr.tell(item_blank_number_warning(item)))
			return false;
	}
	// A cut piece has no closing brace of its own; the cut was said.
	bool lost = item.lost != item_line::LOST_NONE && !(item.lost == item_line::LOST_UNCLOSED && cut);
	if (item.cut_script || lost) {
		fr.said.warned++;
		std::string text = item.cut_script ? item_cut_warning(item, (size_t)fr.piece * LINE_READ_MAX)
		                                   : item_lost_warning(item);
		if (!fr.tell(text))
			return false;
	}
	if (item.cut_script || lost || cut)
		fr.said.cut_items++;
	if (!on_item(item, fr.reader.line_no, fr.reader.bytes_read))
		return false;
	++*count;
	return true;
}

// One piece as a line of its own. false when reading stops.
bool read_piece(file_reading &fr, std::string_view line, item_line &item, const item_file_callback &on_item,
                int *count)
{
	fr.piece = fr.reader.continued ? fr.piece + 1 : 0;
	if (fr.piece == 0)
		fr.quiet_skips = 0;
	bool cut = line_reader_read_ahead_for_cut(fr.reader);
	if (cut && fr.piece < ITEM_FILE_CUTS_TOLD) {
		fr.said.warned++;
		if (!fr.tell(line_reader_cut_text(fr.piece)))
			return false;
	}
	bool comment = line.substr(0, 2) == "//";
	size_t nul = comment ? std::string_view::npos : line.find('\0');
	// Looked for only when no NUL skips the line: it may read ahead.
	size_t cr = nul == std::string_view::npos ? line_reader_lone_cr(fr.reader, line) : std::string::npos;
	bool go_on = true;
	if (nul != std::string_view::npos) {
		// Read as a string, the line would end there and its rest be lost.
		go_on = skip(fr, "a NUL byte in column " + std::to_string(fr.piece * LINE_READ_MAX + (long long)nul + 1));
	} else if (cr != std::string::npos) {
		// An editor shows the text after it as a line of its own (an item,
		// perhaps), where this line would hold it: neither is stored on a guess.
		go_on = skip(fr, "a carriage return in column " + std::to_string(fr.piece * LINE_READ_MAX + (long long)cr + 1) +
		                     " does not end the line (lines end in LF or CR LF)");
	} else {
		switch (item_parse_line(line, item)) {
		case ITEM_LINE_SKIP:
			break;
		case ITEM_LINE_MALFORMED:
			go_on = skip(fr, item.reason);
			break;
		case ITEM_LINE_ITEM:
			go_on = take_item(fr, item, cut, on_item, count);
			break;
		}
	}
	if (!go_on)
		return false;
	if (!cut && fr.piece > ITEM_FILE_CUTS_TOLD) {
		fr.said.warned++;
		return fr.tell(many_cuts_text(fr.piece + 1, fr.quiet_skips));
	}
	return true;
}

bool changed(const struct stat &a, const struct stat &b)
{
	return a.st_size != b.st_size || a.st_mtim.tv_sec != b.st_mtim.tv_sec || a.st_mtim.tv_nsec != b.st_mtim.tv_nsec;
}

} // namespace

item_file_status item_file_read(const char *path, const item_file_callback &on_item, int *count,
                                const item_file_print_hook &before_print, item_file_tally *tally)
{
	item_file_tally ignored;
	item_file_tally &said = tally ? *tally : ignored;
	*count = 0;
	bool missing;
	FILE *fp = line_reader_open(path, &said.why_unread, &missing);
	if (!fp)
		return missing ? ITEM_FILE_MISSING : ITEM_FILE_UNREADABLE;
	file_closer closer{fp};
	// A file written while it is read (truncated, appended to, replaced
	// in place) hands on items that never stood in it together: its size
	// and modification time at the end are checked against these.
	struct stat at_start;
	if (fstat(fileno(fp), &at_start) != 0)
		memset(&at_start, 0, sizeof at_start);
	file_reading fr{str_shown(path), before_print, said, line_reader{fp}};
	std::string refusal = line_reader_refusal(fr.reader);
	if (!refusal.empty())
		return fr.end_with(ITEM_FILE_FOREIGN, [&] { line_reader_print_refusal(path, refusal); });
	char line[LINE_BUFFER_SIZE];
	size_t length;
	item_line item;
	line_read_status rs;
	while ((rs = line_reader_read(fr.reader, line, &length)) == LINE_READ_OK) {
		if (!read_piece(fr, std::string_view(line, length), item, on_item, count))
			return ITEM_FILE_STOPPED;
	}
	if (rs == LINE_READ_ERROR)
		return fr.end_with(ITEM_FILE_READ_FAILED, [&] { line_reader_print_failure(fr.reader, path); });
	struct stat at_end;
	if (fstat(fileno(fp), &at_end) != 0 || changed(at_start, at_end) || fr.reader.bytes_read != (long long)at_end.st_size)
		return fr.end_with(ITEM_FILE_CHANGED, [&] {
			printf("%s: the file changed while it was read (%lld bytes when opened, %lld at its end, %lld read); "
			       "its items may not be the file's: run again once nothing writes to it\n",
			       fr.shown_path.c_str(), (long long)at_start.st_size, (long long)at_end.st_size,
			       fr.reader.bytes_read);
		});
	return ITEM_FILE_DONE;
}

bool item_file_is_foreign(const char *path)
{
	FILE *fp = line_reader_open(path);
	if (!fp)
		return false;
	file_closer closer{fp};
	line_reader reader{fp};
	std::string refusal = line_reader_refusal(reader);
	if (!refusal.empty())
		line_reader_print_refusal(path, refusal);
	return !refusal.empty();
}

void item_file_print_done(const char *path, int count, const item_file_tally &tally)
{
	std::string shown = str_shown(path);
	if (tally.untold > 0)
		printf("%s: %lld more lines about the file not shown (the first %d are)\n", shown.c_str(), tally.untold,
		       ITEM_FILE_LINES_TOLD);
	printf("read %s done (count=%d)\n", shown.c_str(), count);
	report_count_add("items_read", count);
	if (tally.skipped > 0)
		printf("%s: lines skipped (count=%lld)\n", shown.c_str(), tally.skipped);
}

void item_file_print_unread(const char *path, item_file_status fs, bool required, const item_file_tally &tally)
{
	if (fs != ITEM_FILE_MISSING && fs != ITEM_FILE_UNREADABLE)
		return;
	if (required || fs == ITEM_FILE_UNREADABLE)
		printf("can't read %s: %s\n", str_shown(path).c_str(), tally.why_unread.c_str());
}

// The closing counts, in the report whether or not their line is printed.
static void report_counts(long long stored, long long skipped, long long cut)
{
	report_count("items_stored", stored);
	report_count("lines_skipped", skipped);
	report_count("items_stored_not_as_written", cut);
}

bool item_file_print_summary(long long stored, long long skipped, long long cut)
{
	report_counts(stored, skipped, cut);
	if (skipped == 0 && cut == 0 && stored > 0)
		return false;
	item_file_print_counts(stored, skipped, cut);
	return true;
}

void item_file_print_counts(long long stored, long long skipped, long long cut)
{
	report_counts(stored, skipped, cut);
	printf("items stored: %lld; lines skipped: %lld; items stored not as written: %lld\n", stored, skipped, cut);
}
