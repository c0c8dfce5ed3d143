// Settings reader shared by the converters. Each program describes its keys in
// a table; the reader scans lines, applies keys in file order (a later line
// overrides an earlier one) and follows import lines depth first, so imported
// settings take effect at the position of the import line.
#include "settings.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "strlib.h"

namespace {

// One read of a settings file and all it imports: the program's keys, and the
// files being read, outermost first, by their resolved path (an import of one
// of them would never end).
struct config_reading {
	const config_key *keys;
	size_t nkeys;
	std::vector<std::string> open_files;
};

std::string resolved_path(const char *path)
{
	char buf[PATH_MAX];
	if (realpath(path, buf))
		return buf;
	return path;
}

const config_key *find_key(const config_reading &reading, const char *name)
{
	for (size_t i = 0; i < reading.nkeys; i++) {
		if (strcasecmp(reading.keys[i].name, name) == 0)
			return &reading.keys[i];
	}
	return nullptr;
}

int read_file(const char *path, config_reading &reading);

void follow_import(const char *path, int line_no, const char *target, config_reading &reading)
{
	if (reading.open_files.size() >= CONFIG_IMPORT_DEPTH) {
		printf("%s:%d: import of %s not followed: imports nest deeper than %d files\n", path,
		       line_no, target, CONFIG_IMPORT_DEPTH);
		return;
	}
	std::string resolved = resolved_path(target);
	for (const std::string &open : reading.open_files) {
		if (open == resolved) {
			printf("%s:%d: import of %s not followed: it would import itself\n", path, line_no,
			       target);
			return;
		}
	}
	read_file(target, reading);
}

void apply_key(const char *path, int line_no, const config_key &key, const char *value,
               config_reading &reading)
{
	switch (key.kind) {
	case CONFIG_IMPORT:
		follow_import(path, line_no, value, reading);
		return;
	case CONFIG_TEXT:
		if (strlen(value) >= key.width) {
			printf("%s:%d: %s is longer than %zu characters\n", path, line_no, key.name,
			       key.width - 1);
			exit(1);
		}
		strcpy(key.text, value);
		break;
	case CONFIG_NUMBER:
		*key.number = str_atoi(value);
		break;
	}
	if (key.echo)
		printf("set %s : %s\n", key.name, value);
}

int read_file(const char *path, config_reading &reading)
{
	FILE *fp = fopen(path, "r");
	if (!fp) {
		printf("file not found: %s\n", path);
		return 1;
	}
	reading.open_files.push_back(resolved_path(path));
	char line[CONFIG_FIELD_SIZE], key[CONFIG_FIELD_SIZE], value[CONFIG_FIELD_SIZE];
	line_reader reader{fp};
	while (line_reader_next(reader, line)) {
		if (!config_split_line(line, key, value))
			continue;
		const config_key *k = find_key(reading, key);
		if (k)
			apply_key(path, reader.line_no, *k, value, reading);
	}
	reading.open_files.pop_back();
	fclose(fp);
	return 0;
}

} // namespace

bool line_reader_next(struct line_reader &reader, char *buf)
{
	if (!fgets(buf, CONFIG_LINE_READ, reader.fp))
		return false;
	if (reader.at_line_start)
		reader.line_no++;
	reader.at_line_start = strchr(buf, '\n') != nullptr;
	return true;
}

bool config_split_line(const char *line, char *key, char *value)
{
	if (line[0] == '/' && line[1] == '/')
		return false;
	return sscanf(line, "%1023[^:]: %1023[^\r\n]", key, value) == 2;
}

int config_read(const char *path, const config_key *keys, size_t nkeys)
{
	config_reading reading{keys, nkeys, {}};
	return read_file(path, reading);
}
