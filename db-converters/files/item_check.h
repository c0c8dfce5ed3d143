// wareloader --check: the item files read exactly as an import reads them,
// with nothing connected, so an operator learns before an import whether it
// would store every item.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "item_line.h"

// Where an item was read.
struct item_place {
	const char *path = nullptr; // null: not seen yet
	int line_no = 0;
};

// The place each id was first seen at, indexed by id. Ids compare as the
// item table's numeric id column does: by item_line::id, so " 12" and "12x"
// are the same id, and so are "5e3" and "5000".
struct item_id_register {
	std::vector<item_place> first = std::vector<item_place>(ITEM_ID_MAX + 1);
};

// Reads the item files at paths[0] (required) and paths[1] (optional) as an
// import would and prints every line an import prints about them (malformed
// lines, warnings, "can't read", the count lines), plus
// "FILE:LINE: id N already at FILE:LINE" for each repeated id. Returns 0 when
// an import would store every item line, 1 when it would not (a repeated id,
// a skipped line, a first file missing or unreadable, a second file there but
// unreadable, a failed read). A first file that cannot be read ends the
// check there, as it ends an import; otherwise both files are checked.
// collect, when given, receives every item read, in file order, with its
// file and line; *read_whole (when not null) says whether both files were
// read to their end (a second file that is not there counts as read).
using item_check_collect = std::function<void(const item_line &item, const char *path, int line_no)>;
int item_check_files(const char *const paths[2], const item_check_collect &collect = nullptr,
                     bool *read_whole = nullptr);

// Room enough for the items of the files at paths (as item_check_files
// reads them) in most files: their bytes over the shortest item line, at
// most twice the ids there are. Reserved once, it spares the items' vector
// its copies as it grows, and memory reserved and never filled costs no page.
size_t item_check_items_room(const char *const paths[2]);
