// wareloader: imports the item database text files into the SQL item table,
// stopping at the first row the server rejects; the rows before it stay. In
// replace mode the import fills a new table that is swapped in whole at the
// end, so the item table is never seen half-filled.
#include <csignal>
#include <cstdio>
#include <strings.h>
#include <cstring>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "connection.h"
#include "converter.h"
#include "core.h"
#include "item_check.h"
#include "item_file.h"
#include "item_line.h"
#include "item_plan.h"
#include "item_rows.h"
#include "item_replace.h"
#include "item_store.h"
#include "item_sync.h"
#include "progress.h"
#include "report.h"
#include "run_lock.h"
#include "server_role.h"
#include "settings.h"
#include "strlib.h"
#include "table_probe.h"

// Width of the item table name setting, terminator included.
#define ITEM_DB_DB_SIZE 256

char item_db_db[ITEM_DB_DB_SIZE] = "item_db";
// "insert" adds the items to the table; "replace" replaces the table whole;
// "sync" changes it in place to hold them.
char item_db_mode[16] = "insert";
// Whether sync mode deletes the rows no item has ("on", or "off").
char item_db_sync_delete[4] = "on";
// Whether sync mode may change rows of other tables through their foreign
// keys that refer to the item table ("off", or "on").
char item_db_cascade[4] = "off";

static const char DEFAULT_SETTINGS[] = "conf/map_zavine.conf";
static const char *const filename[] = {"db/item_db.txt", "db/item_db2.txt"};

// The connection's keys, then wareloader's own.
static const std::vector<config_key> &map_config_keys(void)
{
	static const std::vector<config_key> keys = [] {
		std::vector<config_key> k(connection_config_keys,
		                          connection_config_keys + connection_config_key_count);
		k.push_back({.name = "item_db_db", .kind = CONFIG_TEXT, .text = item_db_db, .width = sizeof item_db_db,
		             .echo = false});
		k.push_back({.name = "item_db_mode", .kind = CONFIG_TEXT, .text = item_db_mode, .width = sizeof item_db_mode,
		             .echo = true, .choices = item_mode_names});
		static const char *const on_off[] = {"on", "off", nullptr};
		k.push_back({.name = "item_db_sync_delete", .kind = CONFIG_TEXT, .text = item_db_sync_delete,
		             .width = sizeof item_db_sync_delete, .echo = true, .choices = on_off});
		k.push_back({.name = "item_db_cascade", .kind = CONFIG_TEXT, .text = item_db_cascade,
		             .width = sizeof item_db_cascade, .echo = true, .choices = on_off});
		k.push_back({.name = "import", .kind = CONFIG_IMPORT, .echo = false});
		return k;
	}();
	return keys;
}

static bool sync_deletes(void)
{
	return strcasecmp(item_db_sync_delete, "off") != 0;
}

static bool sync_cascades(void)
{
	return strcasecmp(item_db_cascade, "on") == 0;
}

int map_config_read(const char *cfgName)
{
	const std::vector<config_key> &keys = map_config_keys();
	if (config_read(cfgName, keys.data(), keys.size()) != CONFIG_OK || connection_settings_check(cfgName) != 0)
		return 1;
	// Every line about the table names it as written; a control byte in it
	// could forge or hide such a line, and is no name an operator means.
	if (str_shown(item_db_db) != item_db_db) {
		printf("%s: item_db_db '%s' holds a control byte or one that is not UTF-8; a table name cannot\n", str_shown(cfgName).c_str(),
		       str_shown(item_db_db).c_str());
		return 1;
	}
	report_text("table", item_db_db);
	report_text("mode", item_db_mode);
	return 0;
}

// What one file's import came to. IMPORT_STOPPED: it failed part-way, after
// items may have been stored; IMPORT_FAILED: before any of the file was.
enum import_result { IMPORT_NEXT, IMPORT_LAST, IMPORT_FAILED, IMPORT_STOPPED };

// What the files came to, for the closing summary.
static long long skipped_total, cut_total;
// Whether the counts were said already (something was skipped or cut).
static bool counts_said;

static import_result file_result(int i, item_file_status fs, int ln, const item_file_tally &said)
{
	if (fs != ITEM_FILE_DONE) {
		item_file_print_unread(filename[i], fs, i == 0, said);
		// A second file that is missing ends the import well: the first one
		// was the import. One that is there (a dangling link, a directory,
		// unreadable) holds items that would be lost.
		if (i > 0 && fs == ITEM_FILE_MISSING)
			return IMPORT_LAST;
		return i > 0 ? IMPORT_STOPPED : IMPORT_FAILED;
	}
	item_file_print_done(filename[i], ln, said);
	skipped_total += said.skipped;
	cut_total += said.cut_items;
	if (item_store_warned_items() > 0) {
		printf("%s: items stored with server warnings (count=%d)\n", filename[i], item_store_warned_items());
		report_count_add("items_stored_with_warnings", item_store_warned_items());
	}
	return IMPORT_NEXT;
}

// The size the progress line measures reading against; 0 when unknown.
static long long file_size(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 ? (long long)st.st_size : 0;
}

// Imports one file. Items wait in batches; the reader settles them before
// it prints a line of its own, and the file's last batch goes before its
// count line, so every line comes out as if each item went alone.
static import_result import_file(int i)
{
	int ln = 0;
	int status = 0;
	auto went_well = [&](int s) {
		status = s;
		return s == 0;
	};
	long long size = file_size(filename[i]);
	auto store = [&](const item_line &item, int line_no, long long bytes_read) {
		progress_items(filename[i], bytes_read, size, item_store_stored_items());
		return went_well(item_store_add(item, line_no));
	};
	auto settle = [&] { return went_well(item_store_flush()); };
	item_store_begin_file(filename[i]);
	item_file_tally said;
	item_file_status fs = item_file_read(filename[i], store, &ln, settle, &said);
	if (fs == ITEM_FILE_DONE)
		went_well(item_store_flush());
	if (status != 0 || fs == ITEM_FILE_READ_FAILED || fs == ITEM_FILE_CHANGED)
		return IMPORT_STOPPED;
	return file_result(i, fs, ln, said);
}

static import_result import_files(void)
{
	skipped_total = cut_total = 0;
	counts_said = false;
	for (int i = 0; i < 2; i++) {
		import_result r = import_file(i);
		if (r == IMPORT_LAST)
			break;
		if (r != IMPORT_NEXT)
			return r;
	}
	// The store's own count of rows the server took, not the lines handed to it.
	counts_said = item_file_print_summary(item_store_stored_items(), skipped_total, cut_total);
	return IMPORT_NEXT;
}

// Opens the store on table and imports both files into it; 0 when every
// item was stored, *stored of them.
static int import_into(const std::string &table, long long *stored)
{
	item_store_open(table, db_batch_rows, connection_packet_room(db_max_allowed_packet));
	int rc = import_files() == IMPORT_NEXT ? 0 : 1;
	*stored = item_store_stored_items();
	return rc;
}

// An item file the reader would see as next to nothing is refused before
// the connection opens, so not one item of either file is sent.
static int refuse_foreign_files(void)
{
	for (const char *path : filename) {
		if (item_file_is_foreign(path))
			return 1;
	}
	return 0;
}

// The items are sent as the bytes of the files: a table whose columns
// would read them as other characters is refused before anything is written.
static int refuse_wide_table(void)
{
	std::string why;
	if (item_rows_wide_refusal(item_db_db, &why) != 0 || why.empty())
		return 0;
	printf("%s; nothing was written\n", why.c_str());
	return 1;
}

// A run that ended well closes with its counts, unless it said them already;
// only once the items are where the run puts them (after replace's swap).
static int say_counts(int status)
{
	if (status == 0 && !counts_said)
		item_file_print_counts(item_store_stored_items(), skipped_total, cut_total);
	return status;
}

// A failure ends the run at once, without the closing line, as it always has.
int itemdb_readdb(void)
{
	if (server_role_refuse_read_only("write items") != 0 || refuse_wide_table() != 0)
		return 1;
	item_mode mode = item_mode_named(item_db_mode);
	if (mode == ITEM_MODE_REPLACE)
		return say_counts(item_replace_run(item_db_db, import_into, converter_note_on_interrupt));
	if (mode == ITEM_MODE_SYNC)
		return item_sync_run(filename, item_db_db, sync_deletes(), sync_cascades());
	// The rows stay whatever ends the run, so it says how many there are.
	converter_count_on_interrupt("items stored", item_store_stored_count(), "sent may or may not be stored",
	                             item_store_unsettled_count());
	if (run_lock_take(item_db_db, "import into", RUN_LOCK_WAIT_SECONDS) != 0)
		return 1;
	item_store_open(item_db_db, db_batch_rows, connection_packet_room(db_max_allowed_packet));
	import_result r = import_files();
	if (r == IMPORT_STOPPED)
		item_store_print_stored();
	return say_counts(r == IMPORT_NEXT ? 0 : 1);
}

// --check: the settings and the item files read as an import reads them,
// nothing connected; the status says whether an import would store every item.
static int check_files(const char *settings_path)
{
	if (map_config_read(settings_path) != 0) {
		report_error_here();
		return 1;
	}
	return item_check_files(filename);
}

// --plan: what a run with these settings would do, on a read-only session.
static int plan_run(bool *changes)
{
	return item_plan_print(filename, item_db_db, item_mode_named(item_db_mode), sync_deletes(), sync_cascades(),
	                       changes);
}

int do_init(int argc, char **argv)
{
	const std::vector<config_key> &keys = map_config_keys();
	converter_program program = {"wareloader", DEFAULT_SETTINGS, keys.data(), keys.size(),
	                             map_config_read,
	                             "Converting....This may take a few minutes...", itemdb_readdb,
	                             "       wareloader --check [settings-file]   (reads the files, connects to nothing)\n"
	                             "       wareloader --plan [settings-file]    (what a run would do; writes nothing)\n"
	                             "       wareloader --plan --detailed-exitcode [settings-file]   (status 2 when it would change something)\n",
	                             refuse_foreign_files};
	program.failure_skips_closing_line = true;
	program.check = check_files;
	program.plan = plan_run;
	// The store sends a batch and reads the next one while the server runs it.
	connection_nonblocking = true;
	converter_exit(converter_main(argc, argv, program));
}
