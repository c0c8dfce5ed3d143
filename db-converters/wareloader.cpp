// wareloader: imports the item database text files into the SQL item table,
// stopping at the first row the server rejects; the rows before it stay. In
// replace mode the import fills a new table that is swapped in whole at the
// end, so the item table is never seen half-filled.
#include <csignal>
#include <strings.h>
#include <cstdio>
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
#include "item_replace.h"
#include "item_store.h"
#include "progress.h"
#include "run_lock.h"
#include "server_role.h"
#include "settings.h"

// Width of the item table name setting, terminator included.
#define ITEM_DB_DB_SIZE 256

char item_db_db[ITEM_DB_DB_SIZE] = "item_db";
// "insert" adds the items to the table; "replace" replaces the table whole.
char item_db_mode[16] = "insert";

static const char DEFAULT_SETTINGS[] = "conf/map_zavine.conf";
static const char *const filename[] = {"db/item_db.txt", "db/item_db2.txt"};

// The connection's keys, then wareloader's own.
static const std::vector<config_key> &map_config_keys(void)
{
	static const std::vector<config_key> keys = [] {
		std::vector<config_key> k(connection_config_keys,
		                          connection_config_keys + connection_config_key_count);
		k.push_back({"item_db_db", CONFIG_TEXT, item_db_db, sizeof item_db_db, nullptr, false});
		k.push_back({"item_db_mode", CONFIG_TEXT, item_db_mode, sizeof item_db_mode, nullptr, true});
		k.push_back({"import", CONFIG_IMPORT, nullptr, 0, nullptr, false});
		return k;
	}();
	return keys;
}

static bool replace_mode(void)
{
	return strcasecmp(item_db_mode, "replace") == 0;
}

int map_config_read(const char *cfgName)
{
	const std::vector<config_key> &keys = map_config_keys();
	if (config_read(cfgName, keys.data(), keys.size()) != CONFIG_OK)
		return 1;
	if (strcasecmp(item_db_mode, "insert") != 0 && !replace_mode()) {
		printf("%s: item_db_mode is '%s'; it must be insert or replace\n", cfgName, item_db_mode);
		return 1;
	}
	return 0;
}

// What one file's import came to. IMPORT_STOPPED: it failed part-way, after
// items may have been stored; IMPORT_FAILED: before any of the file was.
enum import_result { IMPORT_NEXT, IMPORT_LAST, IMPORT_FAILED, IMPORT_STOPPED };

static import_result file_result(int i, item_file_status fs, int ln, const item_file_tally &said)
{
	if (fs != ITEM_FILE_DONE) {
		item_file_print_unread(filename[i], fs, i == 0);
		// A second file that is missing or cannot be opened ends the import
		// well: the first one was the import.
		bool second_absent = i > 0 && (fs == ITEM_FILE_MISSING || fs == ITEM_FILE_UNREADABLE);
		return second_absent ? IMPORT_LAST : IMPORT_FAILED;
	}
	item_file_print_done(filename[i], ln, said);
	if (item_store_warned_items() > 0)
		printf("%s: items stored with server warnings (count=%d)\n", filename[i], item_store_warned_items());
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
	item_store_status status = ITEM_STORE_OK;
	auto went_well = [&](item_store_status s) {
		status = s;
		return s == ITEM_STORE_OK;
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
	if (status == ITEM_STORE_FAILED || fs == ITEM_FILE_READ_FAILED)
		return IMPORT_STOPPED;
	return file_result(i, fs, ln, said);
}

static import_result import_files(void)
{
	for (int i = 0; i < 2; i++) {
		import_result r = import_file(i);
		if (r != IMPORT_NEXT)
			return r == IMPORT_LAST ? IMPORT_NEXT : r;
	}
	return IMPORT_NEXT;
}

// Opens the store on table and imports both files into it; true when every
// item was stored, *stored of them.
static bool import_into(const std::string &table, long long *stored)
{
	item_store_open(table, db_batch_rows);
	bool done = import_files() == IMPORT_NEXT;
	*stored = item_store_stored_items();
	return done;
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

// A failure ends the run at once, without the closing line, as it always has.
int itemdb_readdb(void)
{
	if (server_role_refuse_read_only("write items") != 0)
		return 1;
	if (replace_mode())
		return item_replace_run(item_db_db, import_into, converter_note_on_interrupt);
	// The rows stay whatever ends the run, so it says how many there are.
	converter_count_on_interrupt("items stored", item_store_stored_count(), "sent may or may not be stored",
	                             item_store_unsettled_count());
	if (run_lock_take(item_db_db, "import into", RUN_LOCK_WAIT_SECONDS) != 0)
		return 1;
	item_store_open(item_db_db, db_batch_rows);
	import_result r = import_files();
	if (r == IMPORT_STOPPED)
		item_store_print_stored();
	return r == IMPORT_NEXT ? 0 : 1;
}

// --check: the settings and the item files read as an import reads them,
// nothing connected; the status says whether an import would store every item.
static int check_files(const char *settings_path)
{
	converter_begin("check", false);
	return map_config_read(settings_path) != 0 ? 1 : item_check_files(filename);
}

int do_init(int argc, char **argv)
{
	const std::vector<config_key> &keys = map_config_keys();
	converter_program program = {"wareloader", DEFAULT_SETTINGS, keys.data(), keys.size(),
	                             map_config_read,
	                             "Converting....This may take a few minutes...", itemdb_readdb,
	                             "       wareloader --check [settings-file]   (reads the files, connects to nothing)\n",
	                             refuse_foreign_files};
	program.failure_ends_at_once = true;
	if (argc >= 2 && strcmp(argv[1], "--check") == 0) {
		if (argc > 2 && converter_is_option(argv[2]))
			converter_exit(converter_refuse_option(argv[2], program));
		converter_exit(check_files(argc > 2 ? argv[2] : DEFAULT_SETTINGS));
	}
	// The store sends a batch and reads the next one while the server runs it.
	connection_nonblocking = true;
	converter_exit(converter_main(argc, argv, program));
}
