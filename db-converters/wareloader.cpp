// wareloader: imports the item database text files into the SQL item table,
// one INSERT per item, stopping at the first row the server rejects. Every
// statement stands alone, so rows stored before a failure stay.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "connection.h"
#include "converter.h"
#include "core.h"
#include "item_check.h"
#include "item_file.h"
#include "item_line.h"
#include "settings.h"
#include "strlib.h"

// Width of the item table name setting, terminator included.
#define ITEM_DB_DB_SIZE 256

char item_db_db[ITEM_DB_DB_SIZE] = "item_db";

static const char DEFAULT_SETTINGS[] = "conf/map_zavine.conf";
static const char *const filename[] = {"db/item_db.txt", "db/item_db2.txt"};

// The connection's keys, then wareloader's own.
static const std::vector<config_key> &map_config_keys(void)
{
	static const std::vector<config_key> keys = [] {
		std::vector<config_key> k(connection_config_keys,
		                          connection_config_keys + connection_config_key_count);
		k.push_back({"item_db_db", CONFIG_TEXT, item_db_db, sizeof item_db_db, nullptr, false});
		k.push_back({"import", CONFIG_IMPORT, nullptr, 0, nullptr, false});
		return k;
	}();
	return keys;
}

int map_config_read(const char *cfgName)
{
	const std::vector<config_key> &keys = map_config_keys();
	return config_read(cfgName, keys.data(), keys.size()) == CONFIG_OK ? 0 : 1;
}

// Stores one item; the first rejected row ends the program.
static void store_item(const item_line &item)
{
	int rc = send_statement(item_insert_sql(item_db_db, item));
	if (rc == 0)
		return;
	printf("\nDB server Error (insert `%s`)- %s\n", sql_escape(item.field[1]).c_str(),
	       statement_error(rc));
	exit(1);
}

// Imports one file. A failed read ends the program: the items after it
// would be lost without a word.
static void import_file(int i)
{
	int ln = 0;
	auto store = [](const item_line &item, int, long long) {
		store_item(item);
		return true;
	};
	switch (item_file_read(filename[i], store, &ln)) {
	case ITEM_FILE_DONE:
		printf("read %s done (count=%d)\n", filename[i], ln);
		return;
	case ITEM_FILE_MISSING:
		// A missing second file is normal.
		if (i > 0)
			return;
		break;
	case ITEM_FILE_UNREADABLE:
		// A second file that is there but cannot be read (a directory, no
		// permission) is worth a word.
		if (i > 0) {
			printf("can't read %s: %s\n", filename[i], strerror(errno));
			return;
		}
		break;
	case ITEM_FILE_READ_FAILED:
	case ITEM_FILE_STOPPED:
		exit(1);
	}
	printf("can't read %s\n", filename[i]);
	exit(1);
}

int itemdb_readdb(void)
{
	for (int i = 0; i < 2; i++)
		import_file(i);
	return 0;
}

// --check: the settings and the item files read as an import reads them,
// nothing connected; the status says whether an import would store every item.
[[noreturn]] static void check_files(const char *settings_path)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	set_termfunc(item_check_interrupted);
	exit(map_config_read(settings_path) != 0 ? 1 : item_check_files(filename));
}

int do_init(int argc, char **argv)
{
	if (argc >= 2 && strcmp(argv[1], "--check") == 0)
		check_files(argc > 2 ? argv[2] : DEFAULT_SETTINGS);
	const std::vector<config_key> &keys = map_config_keys();
	const converter_program program = {"wareloader", DEFAULT_SETTINGS, keys.data(), keys.size(),
	                                   map_config_read,
	                                   "Converting....This may take a few minutes...", itemdb_readdb};
	converter_run(argc, argv, program);
}
