// Fuzzes the escaping functions and the number reader: jstrescape (in place)
// and jstrescapecpy must write the same text, sql_escape too, and reading the
// escaped text back (a backslash takes the next byte as it is) must give the
// original; str_atoi must agree with strtol clamped to the int range.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "strlib.h"

namespace {

void check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "strlib_fuzz: %s\n", what);
		abort();
	}
}

std::string unescaped(const std::string &escaped)
{
	std::string out;
	for (size_t i = 0; i < escaped.size(); i++) {
		if (escaped[i] == '\\') {
			check(i + 1 < escaped.size(), "no lone backslash at the end");
			out += escaped[++i];
		} else {
			check(escaped[i] != '\'', "no bare quote");
			out += escaped[i];
		}
	}
	return out;
}

int reference_atoi(const char *s)
{
	long v = strtol(s, nullptr, 10);
	return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	text = text.substr(0, text.find('\0'));
	if (text.size() > JSTRESCAPE_SCRATCH - 1)
		text.resize(JSTRESCAPE_SCRATCH - 1);

	std::vector<char> copied(text.size() * 2 + 1, 'x');
	jstrescapecpy(copied.data(), text.c_str());
	std::vector<char> in_place(text.size() * 2 + 1, 'x');
	memcpy(in_place.data(), text.c_str(), text.size() + 1);
	check(jstrescape(in_place.data()) == in_place.data(), "jstrescape returns its buffer");
	check(strcmp(copied.data(), in_place.data()) == 0, "both escapes write the same text");
	check(sql_escape(text) == copied.data(), "sql_escape agrees");
	check(unescaped(copied.data()) == text, "the escaped text reads back as the original");

	check(str_atoi(text.c_str()) == reference_atoi(text.c_str()), "str_atoi reads as strtol, clamped");
	return 0;
}
