// Fuzzes the settings reader with nested imports. An input is up to four
// settings files f0 to f3, separated by a 0x1e byte, written to a scratch
// directory and read from f0 with both programs' keys. The reader must not
// crash, must return a sane status with the lines that go with it, and must
// never print the password: every db_server_pw value is replaced by a marker
// that appears nowhere else, and the marker must not reach the output.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "connection.h"
#include "line_reader.h"
#include "settings.h"

namespace {

const char FILE_SEPARATOR = '\x1e';
const int MAX_FILES = 4;
const std::string MARKER = "Pw7marker";

void check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "settings_fuzz: %s\n", what);
		abort();
	}
}

// Both programs' keys, plus import, in the shape the programs give them.
char item_db_db[256];
std::vector<config_key> keys()
{
	std::vector<config_key> k(connection_config_keys, connection_config_keys + connection_config_key_count);
	k.push_back({"item_db_db", CONFIG_TEXT, item_db_db, sizeof item_db_db, nullptr, false});
	k.push_back({"import", CONFIG_IMPORT, nullptr, 0, nullptr, false});
	return k;
}

void erase_all(std::string &s, const std::string &what)
{
	for (size_t at; (at = s.find(what)) != std::string::npos;)
		s.erase(at, what.size());
}

// The line with a password value replaced by the marker, repeated to about
// the value's length so that over-long passwords are tried too. A line the
// reader takes in pieces is left as it is.
std::string masked_line(const std::string &line)
{
	char key[CONFIG_FIELD_SIZE], value[CONFIG_FIELD_SIZE];
	if (line.size() >= LINE_READ_MAX || !config_split_line(line.c_str(), key, value) ||
	    strcasecmp(key, "db_server_pw") != 0)
		return line;
	std::string masked;
	for (size_t n = strlen(value); masked.size() < n || masked.empty();)
		masked += MARKER;
	size_t end = line.find_first_of("\r\n");
	return std::string(key) + ": " + masked + (end == std::string::npos ? "" : line.substr(end));
}

std::string masked_file(std::string text)
{
	erase_all(text, MARKER.substr(0, 6));
	std::string out;
	size_t start = 0;
	if (text.compare(0, 3, UTF8_BOM) == 0) {
		out = UTF8_BOM;
		start = 3;
	}
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		end = end == std::string::npos ? text.size() : end + 1;
		out += masked_line(text.substr(start, end - start));
		start = end;
	}
	return out;
}

// The files are named relative to the scratch directory, as imports name
// them; the fuzzer's own paths are relative to where it started, so each run
// goes into the directory and back out.
struct scratch {
	int dir_fd = -1;
	int home_fd = -1;
	FILE *out = nullptr; // standard output goes here
};

scratch &setup()
{
	static scratch s = [] {
		scratch made;
		char tmpl[] = "/tmp/settings_fuzz.XXXXXX";
		check(mkdtemp(tmpl) != nullptr, "scratch directory");
		made.dir_fd = open(tmpl, O_RDONLY | O_DIRECTORY);
		made.home_fd = open(".", O_RDONLY | O_DIRECTORY);
		check(made.dir_fd >= 0 && made.home_fd >= 0, "open the directories");
		made.out = tmpfile();
		check(made.out && dup2(fileno(made.out), STDOUT_FILENO) >= 0, "redirect standard output");
		return made;
	}();
	return s;
}

std::string take_output(FILE *out)
{
	fflush(stdout);
	std::string text;
	rewind(out);
	char buf[4096];
	for (size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;)
		text.append(buf, n);
	check(ftruncate(fileno(out), 0) == 0, "truncate output");
	rewind(out);
	return text;
}

void write_files(const std::string &input)
{
	for (int i = 0, start = 0; i < MAX_FILES; i++) {
		std::string name = "f" + std::to_string(i);
		unlink(name.c_str());
		if (start > (int)input.size())
			continue;
		size_t end = input.find(FILE_SEPARATOR, start);
		if (end == std::string::npos || i == MAX_FILES - 1)
			end = input.size();
		FILE *f = fopen(name.c_str(), "wb");
		check(f != nullptr, "write a settings file");
		std::string text = masked_file(input.substr(start, end - start));
		fwrite(text.data(), 1, text.size(), f);
		fclose(f);
		start = (int)end + 1;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	scratch &s = setup();
	check(fchdir(s.dir_fd) == 0, "enter the scratch directory");
	write_files(std::string(reinterpret_cast<const char *>(data), size));
	static const std::vector<config_key> table = keys();
	config_status st = config_read("f0", table.data(), table.size());
	std::string out = take_output(s.out);
	check(fchdir(s.home_fd) == 0, "leave the scratch directory");

	check(st == CONFIG_OK || st == CONFIG_FATAL, "f0 exists, so the status is read or fatal");
	check(out.empty() || out.back() == '\n', "output is whole lines");
	check(st != CONFIG_FATAL || !out.empty(), "a fatal status comes with its line");
	check(out.find(MARKER.substr(0, 6)) == std::string::npos, "the password is never printed");
	check(strnlen(db_server_pw, sizeof db_server_pw) < sizeof db_server_pw, "values stay terminated");
	check(strnlen(item_db_db, sizeof item_db_db) < sizeof item_db_db, "values stay terminated");
	if (st == CONFIG_OK) {
		check(db_server_port >= 1 && db_server_port <= 65535, "a port read is in range");
		check(db_batch_rows >= 1 && db_batch_rows <= DB_BATCH_ROWS_MAX, "a batch size read is in range");
	}
	return 0;
}
