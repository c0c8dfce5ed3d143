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
#include "item_line.h"
#include "line_reader.h"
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

// Imports one file; returns the number of items stored. A failed read ends
// the program: the items after it would be lost without a word.
static int import_file(FILE *fp, const char *path)
{
	char line[LINE_BUFFER_SIZE];
	item_line item;
	int ln = 0;
	line_reader reader{fp};
	line_read_status rs;
	while ((rs = line_reader_read(reader, line)) == LINE_READ_OK) {
		switch (item_parse_line(line, item)) {
		case ITEM_LINE_SKIP:
			break;
		case ITEM_LINE_MALFORMED:
			printf("%s:%d: line skipped: %s\n", path, reader.line_no, item.reason.c_str());
			break;
		case ITEM_LINE_ITEM:
			ln++;
			store_item(item);
			break;
		}
	}
	if (rs == LINE_READ_ERROR) {
		printf("%s:%d: read failed: %s\n", path, reader.line_no + (reader.at_line_start ? 1 : 0),
		       strerror(errno));
		exit(1);
	}
	return ln;
}

int itemdb_readdb(void)
{
	for (int i = 0; i < 2; i++) {
		FILE *fp = line_reader_open(filename[i]);
		if (!fp) {
			// A missing second file is normal; one that is there but cannot
			// be read (a directory, no permission) is worth a word.
			if (i > 0 && errno == ENOENT)
				return 0;
			if (i > 0) {
				printf("can't read %s: %s\n", filename[i], strerror(errno));
				return 0;
			}
			printf("can't read %s\n", filename[i]);
			exit(1);
		}
		int ln = import_file(fp, filename[i]);
		fclose(fp);
		printf("read %s done (count=%d)\n", filename[i], ln);
	}
	return 0;
}

int do_init(int argc, char **argv)
{
	const std::vector<config_key> &keys = map_config_keys();
	const converter_program program = {"wareloader", DEFAULT_SETTINGS, keys.data(), keys.size(),
	                                   map_config_read,
	                                   "Converting....This may take a few minutes...", itemdb_readdb};
	converter_run(argc, argv, program);
}
