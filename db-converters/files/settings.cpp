// Settings reader shared by the converters. Each program describes its keys in
// a table; the reader scans lines, applies keys in file order (a later line
// overrides an earlier one) and follows import lines depth first, so imported
// settings take effect at the position of the import line.
#include "settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "line_reader.h"
#include "strlib.h"

bool config_quiet;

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

// Letters from a known key within which an unknown one is taken as a slip
// of the keyboard (a dropped and a doubled letter, say); of two known keys
// as near, the first in the program's table is named.
const size_t KEY_SLIP_LETTERS = 2;

// Edits (a letter put in, left out, changed, or two swapped) between a and
// b, in any letter case; gives up at limit + 1.
size_t key_distance(const char *a, const char *b, size_t limit)
{
	size_t la = strlen(a), lb = strlen(b);
	if ((la > lb ? la - lb : lb - la) > limit)
		return limit + 1;
	std::vector<std::vector<size_t>> d(la + 1, std::vector<size_t>(lb + 1));
	for (size_t i = 0; i <= la; i++)
		d[i][0] = i;
	for (size_t j = 0; j <= lb; j++)
		d[0][j] = j;
	for (size_t i = 1; i <= la; i++) {
		for (size_t j = 1; j <= lb; j++) {
			size_t cost = tolower((unsigned char)a[i - 1]) == tolower((unsigned char)b[j - 1]) ? 0 : 1;
			d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
			if (i > 1 && j > 1 && tolower((unsigned char)a[i - 1]) == tolower((unsigned char)b[j - 2]) &&
			    tolower((unsigned char)a[i - 2]) == tolower((unsigned char)b[j - 1]))
				d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
		}
	}
	return d[la][lb];
}

// The known key nearest to an unknown one, when it is a slip away; null otherwise.
const config_key *near_key(const config_reading &reading, const char *name)
{
	const config_key *best = nullptr;
	size_t best_distance = KEY_SLIP_LETTERS + 1;
	for (size_t i = 0; i < reading.nkeys; i++) {
		size_t d = key_distance(name, reading.keys[i].name, KEY_SLIP_LETTERS);
		if (d < best_distance) {
			best = &reading.keys[i];
			best_distance = d;
		}
	}
	return best;
}

// Unknown keys are ignored, as they always were; one that looks like a
// misspelt known key is named, or the operator would only see what the
// default it left in force leads to ("Access denied").
void tell_near_key(const char *path, int line_no, const config_reading &reading, const char *name)
{
	if (const config_key *k = near_key(reading, name))
		printf("%s:%d: unknown key '%s' (did you mean %s?)\n", str_shown(path).c_str(), line_no,
		       str_shown(name).c_str(), k->name);
}

config_status read_file(const char *path, config_reading &reading);

config_status follow_import(const char *path, int line_no, const char *target,
                            config_reading &reading)
{
	if (reading.open_files.size() >= CONFIG_IMPORT_DEPTH) {
		printf("%s:%d: import of %s not followed: imports nest deeper than %d files\n", str_shown(path).c_str(),
		       line_no, str_shown(target).c_str(), CONFIG_IMPORT_DEPTH);
		return CONFIG_OK;
	}
	std::string resolved = resolved_path(target);
	for (const std::string &open : reading.open_files) {
		if (open == resolved) {
			printf("%s:%d: import of %s not followed: it would import itself\n", str_shown(path).c_str(),
			       line_no, str_shown(target).c_str());
			return CONFIG_OK;
		}
	}
	config_status st = read_file(target, reading);
	return st == CONFIG_NOT_FOUND ? CONFIG_OK : st;
}

// A checked number needs digits where str_atoi reads them: "7000xyz" is
// 7000, but "x7000" and "" are no number at all rather than 0.
bool has_leading_number(const char *value)
{
	const char *digits = str_number_digits(value);
	return *digits >= '0' && *digits <= '9';
}

config_status apply_number(const char *path, int line_no, const config_key &key, const char *value)
{
	int number = str_atoi(value);
	if (key.checked && (!has_leading_number(value) || number < key.min || number > key.max)) {
		printf("%s:%d: %s must be a number from %d to %d\n", str_shown(path).c_str(), line_no, key.name,
		       key.min, key.max);
		return CONFIG_FATAL;
	}
	// "1e3" would quietly be 1, "2.5" 2.
	if (!str_is_plain_number(value))
		printf("%s:%d: %s '%s' is not a plain whole number; its leading number %d is used\n",
		       str_shown(path).c_str(), line_no, key.name, str_shown(value).c_str(), number);
	*key.number = number;
	return CONFIG_OK;
}

bool is_choice(const config_key &key, const char *value)
{
	for (const char *const *c = key.choices; *c; c++) {
		if (strcasecmp(*c, value) == 0)
			return true;
	}
	return false;
}

// "PATH:LINE: KEY is 'VALUE'; it must be A or B".
void print_choices(const char *path, int line_no, const config_key &key, const char *value)
{
	std::string allowed;
	for (const char *const *c = key.choices; *c; c++)
		allowed += std::string(c == key.choices ? "" : c[1] ? ", " : " or ") + *c;
	printf("%s:%d: %s is '%s'; it must be %s\n", str_shown(path).c_str(), line_no, key.name,
	       str_shown(value).c_str(), allowed.c_str());
}

config_status apply_key(const char *path, int line_no, const config_key &key, const char *value,
                        config_reading &reading)
{
	switch (key.kind) {
	case CONFIG_IMPORT:
		return follow_import(path, line_no, value, reading);
	case CONFIG_IGNORED:
		printf("%s:%d: %s, so %s '%s' sets nothing\n", str_shown(path).c_str(), line_no, key.ignored_why, key.name,
		       str_shown(value).c_str());
		return CONFIG_OK;
	case CONFIG_TEXT:
		if (key.choices && !is_choice(key, value)) {
			print_choices(path, line_no, key, value);
			return CONFIG_FATAL;
		}
		if (strlen(value) >= key.width) {
			printf("%s:%d: %s is longer than %zu bytes\n", str_shown(path).c_str(), line_no, key.name,
			       key.width - 1);
			return CONFIG_FATAL;
		}
		strcpy(key.text, value);
		break;
	case CONFIG_NUMBER:
		if (apply_number(path, line_no, key, value) != CONFIG_OK)
			return CONFIG_FATAL;
		break;
	}
	if (key.applied)
		key.applied(path, line_no);
	if (key.echo)
		if (!config_quiet)
			printf("set %s : %s\n", key.name, str_shown(value).c_str());
	return CONFIG_OK;
}

// A known key on a line with nothing after its colon: "%[^:]: %[^\r\n]"
// yields no value, so the line sets nothing and the default stays.
bool blank_value_key(const char *line, char *key)
{
	int end = 0;
	if (sscanf(line, "%1023[^:]:%n", key, &end) != 1 || end == 0)
		return false;
	return line[end + strspn(line + end, " \t\r\n\v\f")] == '\0';
}

config_status tell_blank_value(const char *path, int line_no, const config_key &key)
{
	if (key.value_required) {
		printf("%s:%d: %s has no value; give it one, or remove the line\n", str_shown(path).c_str(), line_no,
		       key.name);
		return CONFIG_FATAL;
	}
	if (key.kind == CONFIG_IGNORED)
		printf("%s:%d: %s, so the line sets nothing\n", str_shown(path).c_str(), line_no, key.ignored_why);
	else if (key.kind == CONFIG_IMPORT)
		printf("%s:%d: import has no file name; nothing is imported\n", str_shown(path).c_str(), line_no);
	else if (key.secret)
		printf("%s:%d: %s has no value, so the line sets nothing: an empty one cannot be set, and the one in "
		       "force (the built-in one, unless a line before set it) is sent\n",
		       str_shown(path).c_str(), line_no, key.name);
	else if (!key.echo)
		printf("%s:%d: %s has no value, so the line sets nothing and the value in force stays\n",
		       str_shown(path).c_str(), line_no, key.name);
	else if (key.kind == CONFIG_TEXT)
		printf("%s:%d: %s has no value, so the line sets nothing and it stays '%s'\n", str_shown(path).c_str(),
		       line_no, key.name, str_shown(key.text).c_str());
	else
		printf("%s:%d: %s has no value, so the line sets nothing and it stays %d\n", str_shown(path).c_str(),
		       line_no, key.name, *key.number);
	return CONFIG_OK;
}

// Trailing blanks stay in a value, as they always have; an echo would not
// show them, so they are pointed out.
void tell_trailing_blanks(const char *path, int line_no, const config_key &key, const char *value)
{
	size_t len = strlen(value), blanks = 0;
	while (blanks < len && strchr(" \t\v\f", value[len - 1 - blanks]))
		blanks++;
	if (blanks > 0)
		printf("%s:%d: the value of %s ends in %zu blank%s, which %s part of it\n", str_shown(path).c_str(),
		       line_no, key.name, blanks, blanks == 1 ? "" : "s", blanks == 1 ? "is" : "are");
}

// A NUL byte would end the value where the line goes on: the file is
// refused rather than read half.
bool refuse_nul(const char *path, const line_reader &reader, long long piece, const char *line, size_t length)
{
	const char *nul = (const char *)memchr(line, '\0', length);
	if (!nul)
		return false;
	printf("%s:%d: the line holds a NUL byte in column %lld; a settings file is text\n", str_shown(path).c_str(),
	       reader.line_no, piece * LINE_READ_MAX + (nul - line) + 1);
	return true;
}

// A carriage return that ends no line is shown by editors as a line break,
// while the scan would end the value there and drop what follows: the file
// is refused rather than read otherwise than it looks.
bool refuse_lone_cr(const char *path, line_reader &reader, long long piece, const char *line, size_t length)
{
	size_t cr = line_reader_lone_cr(reader, std::string_view(line, length));
	if (cr == std::string::npos)
		return false;
	printf("%s:%d: a carriage return in column %lld does not end the line; save the file with line feeds (LF or "
	       "CR LF) to use it\n",
	       str_shown(path).c_str(), reader.line_no, piece * LINE_READ_MAX + (long long)cr + 1);
	return true;
}

// A line without a colon whose first word is a known key ("db_server_port=
// 25300", "item_db_mode = sync"): meant as a setting, and setting nothing.
void tell_missing_colon(const char *path, int line_no, const char *line, const config_reading &reading)
{
	if (strchr(line, ':'))
		return;
	const char *start = line + strspn(line, " \t");
	size_t length = 0;
	while (isalnum((unsigned char)start[length]) || start[length] == '_')
		length++;
	std::string word(start, length);
	if (const config_key *k = length > 0 ? find_key(reading, word.c_str()) : nullptr)
		printf("%s:%d: %s has no colon after it, so the line sets nothing (write '%s: VALUE')\n",
		       str_shown(path).c_str(), line_no, k->name, k->name);
}

config_status apply_line(const char *path, int line_no, const char *line, config_reading &reading)
{
	char key[CONFIG_FIELD_SIZE], value[CONFIG_FIELD_SIZE];
	if (!config_split_line(line, key, value)) {
		bool comment = line[0] == '/' && line[1] == '/';
		if (!comment)
			tell_missing_colon(path, line_no, line, reading);
		const config_key *k = !comment && blank_value_key(line, key) ? find_key(reading, key) : nullptr;
		return k ? tell_blank_value(path, line_no, *k) : CONFIG_OK;
	}
	const config_key *k = find_key(reading, key);
	if (!k) {
		tell_near_key(path, line_no, reading, key);
		return CONFIG_OK;
	}
	// An import's blanks are said before the file is looked for: a "file not
	// found" line would not show them.
	if (k->kind == CONFIG_IMPORT)
		tell_trailing_blanks(path, line_no, *k, value);
	config_status st = apply_key(path, line_no, *k, value, reading);
	if (st == CONFIG_OK && k->kind != CONFIG_IMPORT && k->kind != CONFIG_IGNORED)
		tell_trailing_blanks(path, line_no, *k, value);
	return st;
}

config_status read_lines(const char *path, line_reader &reader, config_reading &reading)
{
	char line[LINE_BUFFER_SIZE];
	size_t length;
	line_read_status rs;
	long long piece = 0;
	bool in_comment = false;
	while ((rs = line_reader_read(reader, line, &length)) == LINE_READ_OK) {
		piece = reader.continued ? piece + 1 : 0;
		if (refuse_nul(path, reader, piece, line, length) || refuse_lone_cr(path, reader, piece, line, length))
			return CONFIG_FATAL;
		// A comment runs to its line end, however long: its later pieces
		// are not settings.
		if (piece == 0)
			in_comment = line[0] == '/' && line[1] == '/';
		if (in_comment)
			continue;
		if (line_reader_read_ahead_for_cut(reader))
			printf("%s:%d: %s\n", str_shown(path).c_str(), reader.line_no, line_reader_cut_text(piece).c_str());
		config_status st = apply_line(path, reader.line_no, line, reading);
		if (st != CONFIG_OK)
			return st;
	}
	if (rs == LINE_READ_ERROR) {
		line_reader_print_failure(reader, path);
		return CONFIG_FATAL;
	}
	return CONFIG_OK;
}

config_status read_file(const char *path, config_reading &reading)
{
	std::string why;
	bool missing;
	FILE *fp = line_reader_open(path, &why, &missing);
	if (!fp) {
		if (missing)
			printf("file not found: %s\n", str_shown(path).c_str());
		else
			printf("can't read %s: %s\n", str_shown(path).c_str(), why.c_str());
		return CONFIG_NOT_FOUND;
	}
	line_reader reader{fp};
	std::string refusal = line_reader_refusal(reader);
	if (!refusal.empty()) {
		// Read byte by byte, such a file would set nothing, or one key from
		// its first line, and the program would run on its defaults.
		line_reader_print_refusal(path, refusal);
		fclose(fp);
		return CONFIG_FATAL;
	}
	reading.open_files.push_back(resolved_path(path));
	config_status st = read_lines(path, reader, reading);
	reading.open_files.pop_back();
	fclose(fp);
	return st;
}

} // namespace

bool config_split_line(const char *line, char *key, char *value)
{
	if (line[0] == '/' && line[1] == '/')
		return false;
	return sscanf(line, "%1023[^:]: %1023[^\r\n]", key, value) == 2;
}

config_status config_read(const char *path, const config_key *keys, size_t nkeys)
{
	config_reading reading{keys, nkeys, {}};
	return read_file(path, reading);
}

void config_print_keys(const config_key *keys, size_t nkeys)
{
	for (size_t i = 0; i < nkeys; i++) {
		const config_key &k = keys[i];
		switch (k.kind) {
		case CONFIG_TEXT:
			printf("  %-19s (default: %s)\n", k.name, k.secret ? "built in, not shown" : *k.text ? k.text : "none");
			break;
		case CONFIG_NUMBER:
			printf("  %-19s (default: %d)\n", k.name, *k.number);
			break;
		case CONFIG_IMPORT:
			printf("  %-19s reads another settings file at this point\n", k.name);
			break;
		case CONFIG_IGNORED:
			break;
		}
	}
}
