// The password's source. A file or a variable keeps the password out of the
// settings file, which operators copy, share and check in; the file is
// opened once, checked on the descriptor it was read from (no other file can
// take its place between the check and the read), and its bytes are read
// whole, so what is sent is exactly its line.
#include "connection_password.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "connection.h"
#include "line_reader.h"
#include "strlib.h"

char db_server_pw_file[DB_SERVER_PW_FILE_SIZE];
char db_server_pw_env[DB_SERVER_PW_ENV_SIZE];

namespace {

enum password_source { PASSWORD_BUILT_IN, PASSWORD_FROM_SETTINGS, PASSWORD_FROM_FILE, PASSWORD_FROM_ENV };
password_source source = PASSWORD_BUILT_IN;
// The db_server_pw line that set the password, as "PATH:LINE".
std::string settings_line;

// What is said of blanks kept at one end of a password, or "".
std::string blanks_said(size_t blanks, const char *where)
{
	if (blanks == 0)
		return "";
	return std::string("the password ") + where + " " + std::to_string(blanks) + " blank" + (blanks == 1 ? "" : "s") +
	       ", which " + (blanks == 1 ? "is" : "are") + " part of it";
}

// Far more than any password line: a larger file is the wrong file, and is
// not read to its end.
const size_t PASSWORD_FILE_READ_MAX = 65536;

// Why the opened file cannot be the password's (" can be read by ..."), or "".
std::string refuse_mode(FILE *fp)
{
	struct stat st;
	if (fstat(fileno(fp), &st) != 0)
		return std::string(": ") + strerror(errno);
	if (st.st_mode & (S_IRGRP | S_IROTH)) {
		char why[128];
		snprintf(why, sizeof why,
		         " can be read by its group or others (mode %04o); make it its owner's alone (chmod 600)",
		         (unsigned)(st.st_mode & 07777));
		return why;
	}
	return "";
}

// The file's password, or why there is none, as the text after its path:
// ": REASON" for a file that cannot be read, " PHRASE" for one that is no
// password's.
std::string read_password_file(const char *path, std::string *password, std::string *note)
{
	std::string why;
	std::unique_ptr<FILE, int (*)(FILE *)> fp(line_reader_open(path, &why), fclose);
	if (!fp)
		return ": " + why;
	why = refuse_mode(fp.get());
	if (!why.empty())
		return why;
	std::string bytes(PASSWORD_FILE_READ_MAX + 1, '\0');
	bytes.resize(fread(&bytes[0], 1, bytes.size(), fp.get()));
	if (ferror(fp.get()))
		return std::string(": ") + strerror(errno);
	why = connection_password_parse(bytes, sizeof db_server_pw, password, note);
	return why.empty() ? "" : " " + why;
}

// The variable's password, or why there is none (" PHRASE").
std::string read_password_env(const char *name, std::string *password, std::string *note)
{
	const char *value = getenv(name);
	if (!value)
		return " is not set in the environment";
	std::string why = connection_password_parse(value, sizeof db_server_pw, password, note);
	return why.empty() ? "" : " " + why;
}

} // namespace

void connection_password_from_settings(const char *path, int line_no)
{
	source = PASSWORD_FROM_SETTINGS;
	settings_line = str_place(str_shown(path), line_no);
}

void connection_password_from_file(const char *, int)
{
	source = PASSWORD_FROM_FILE;
}

void connection_password_from_env(const char *, int)
{
	source = PASSWORD_FROM_ENV;
}

bool connection_password_built_in(void)
{
	return source == PASSWORD_BUILT_IN;
}

std::string connection_password_parse(const std::string &bytes, size_t width, std::string *password,
                                      std::string *note)
{
	size_t end = bytes.find('\n');
	std::string line = bytes.substr(0, end);
	if (!line.empty() && line.back() == '\r' && end != std::string::npos)
		line.pop_back();
	if (end != std::string::npos && bytes.find_first_not_of("\r\n", end) != std::string::npos)
		return "holds more than one line; the password is its one line";
	if (line.empty())
		return "holds no password";
	if (line.find('\0') != std::string::npos)
		return "holds a NUL byte, which no password can";
	if (line.size() >= width)
		return "holds a password longer than " + std::to_string(width - 1) + " bytes";
	// An editor's marks, never meant as a password's bytes, and invisible
	// where the password was typed.
	if (line.compare(0, 3, UTF8_BOM) == 0)
		return "starts with a UTF-8 byte-order mark; save it without one";
	size_t cr = line.find('\r');
	if (cr != std::string::npos)
		return "holds a carriage return in column " + std::to_string(cr + 1) +
		       " that ends no line; a password file ends its line with LF or CR LF";
	*password = line;
	if (note) {
		size_t lead = line.find_first_not_of(" \t"), trail = line.size() - 1 - line.find_last_not_of(" \t");
		std::string ends = blanks_said(trail, "ends in");
		std::string starts = blanks_said(lead == std::string::npos ? line.size() : lead, "starts with");
		*note = lead == std::string::npos ? starts : starts + (starts.empty() || ends.empty() ? "" : "; ") + ends;
	}
	return "";
}

int connection_password_load(const char *settings_path)
{
	if (source == PASSWORD_FROM_SETTINGS || source == PASSWORD_BUILT_IN)
		return 0;
	std::string password, note;
	bool from_file = source == PASSWORD_FROM_FILE;
	std::string why = from_file ? read_password_file(db_server_pw_file, &password, &note)
	                            : read_password_env(db_server_pw_env, &password, &note);
	std::string named = str_shown(settings_path) + ": " + (from_file ? "db_server_pw_file " : "db_server_pw_env ") +
	                    str_shown(from_file ? db_server_pw_file : db_server_pw_env);
	if (!why.empty()) {
		printf("%s%s\n", named.c_str(), why.c_str());
		return 1;
	}
	// Blanks the settings file would keep and say are kept and said here too.
	if (!note.empty())
		printf("%s: %s\n", named.c_str(), note.c_str());
	memcpy(db_server_pw, password.c_str(), password.size() + 1);
	return 0;
}

std::string connection_password_origin(void)
{
	switch (source) {
	case PASSWORD_FROM_FILE:
		return "password from " + str_shown(db_server_pw_file);
	case PASSWORD_FROM_ENV:
		return "password from $" + str_shown(db_server_pw_env);
	case PASSWORD_FROM_SETTINGS:
		return "password from " + settings_line;
	case PASSWORD_BUILT_IN:
		break;
	}
	return "the built-in password";
}
