// The check of item files. It shares item_file with the import, so every line
// it prints about a file is the line an import prints; what it adds is the
// repeated ids, which only the server would otherwise find (and the first of
// which ends an import).
#include "item_check.h"

#include <algorithm>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "item_file.h"
#include "report.h"
#include "strlib.h"

// Records that id (ITEM_ID_MIN to ITEM_ID_MAX, as every item's is) was read
// at place. Returns null the first time; after that the place of its first
// appearance, which is not changed.
static const item_place *item_id_record(item_id_register &reg, int id, item_place place)
{
	item_place &first = reg.first[(size_t)id];
	if (first.path)
		return &first;
	first = place;
	return nullptr;
}

namespace {

enum file_verdict {
	FILE_CLEAN,    // every item line would be stored
	FILE_FAULTY,   // read whole, but some item line would not be stored
	FILE_UNREAD,   // could not be read (an import would stop here when it is the first file)
};

// What the files read whole came to, for the summary an import ends with.
struct check_totals {
	long long stored = 0, skipped = 0, cut = 0;
};

// Checks one file. The count line is printed, as an import prints it, once
// the file is read whole.
file_verdict check_file(const char *path, bool required, item_id_register &reg, check_totals &totals,
                        const item_check_collect &collect)
{
	int repeated = 0;
	auto record = [&](const item_line &item, int line_no, long long) {
		if (collect)
			collect(item, path, line_no);
		int id = item.id;
		if (const item_place *first = item_id_record(reg, id, {path, line_no})) {
			const std::string earlier = str_place(first->path, first->line_no);
			printf("%s: id %d already at %s\n", str_place(path, line_no).c_str(), id, earlier.c_str());
			report_item(path, line_no, "refused",
			            "id " + std::to_string(id) + " already at " + earlier);
			repeated++;
		}
		return true;
	};
	int count = 0;
	item_file_tally said;
	item_file_status fs = item_file_read(path, record, &count, nullptr, &said);
	if (fs != ITEM_FILE_DONE) {
		item_file_print_unread(path, fs, required, said);
		return !required && fs == ITEM_FILE_MISSING ? FILE_CLEAN : FILE_UNREAD;
	}
	item_file_print_done(path, count, said);
	totals.stored += count;
	totals.skipped += said.skipped;
	totals.cut += said.cut_items;
	// An import of a required file without a single item would store nothing
	// and still end well.
	if (required && count == 0)
		printf("%s: no item in the file\n", path);
	// Text an import would not store as written (a cut line, script text
	// lost) fails the check as a skipped line does. So does an id that is no
	// plain number: which id the table makes of it, and whether it repeats
	// another, only the server knows; and so does a number followed by
	// blanks, which a numeric column refuses.
	bool clean = repeated == 0 && said.skipped == 0 && said.warned == 0 && said.odd_ids == 0 &&
	             said.blank_numbers == 0 && !(required && count == 0);
	return clean ? FILE_CLEAN : FILE_FAULTY;
}

} // namespace

int item_check_files(const char *const paths[2], const item_check_collect &collect, bool *read_whole)
{
	item_id_register reg;
	// A first file read whole is checked against the second even when it has
	// faults, so one run names them all; one that could not be read ends the
	// check where it ends an import.
	check_totals totals;
	if (read_whole)
		*read_whole = false;
	file_verdict first = check_file(paths[0], true, reg, totals, collect);
	if (first == FILE_UNREAD)
		return 1;
	file_verdict second = check_file(paths[1], false, reg, totals, collect);
	if (read_whole)
		*read_whole = second != FILE_UNREAD;
	// An import prints its summary only when both files were read.
	if (second != FILE_UNREAD)
		item_file_print_summary(totals.stored, totals.skipped, totals.cut);
	return first == FILE_CLEAN && second == FILE_CLEAN ? 0 : 1;
}

size_t item_check_items_room(const char *const paths[2])
{
	// An id, 16 empty fields and two empty scripts: "1,,,,,,,,,,,,,,,,,{},{}\n".
	const size_t shortest_line = 1 + ITEM_PLAIN_FIELDS + 5 + 1;
	size_t bytes = 0;
	for (int f = 0; f < 2; f++) {
		struct stat st;
		if (paths[f] && stat(paths[f], &st) == 0 && st.st_size > 0)
			bytes += (size_t)st.st_size;
	}
	return std::min(bytes / shortest_line, (size_t)2 * ITEM_ID_MAX);
}
