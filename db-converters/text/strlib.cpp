// Text helpers for the converters. Values are written into SQL as quoted
// string literals; escaping backslash and single quote is all MySQL needs for
// the literal to end where we mean, as long as the session does not run with
// NO_BACKSLASH_ESCAPES (the connection layer makes sure of that).
#include "strlib.h"

#include "oom.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static bool needs_escape(unsigned char c)
{
	return c == '\'' || c == '\\';
}

char *jstrescapecpy(char *pt, const char *spt)
{
	const unsigned char *src = (const unsigned char *)spt;
	unsigned char *dst = (unsigned char *)pt;
	for (; *src; src++) {
		if (needs_escape(*src))
			*dst++ = '\\';
		*dst++ = *src;
	}
	*dst = '\0';
	return pt;
}

char *jstrescape(char *pt)
{
	char *scratch = (char *)malloc(JSTRESCAPE_SCRATCH);
	if (!scratch)
		runtime_out_of_memory("jstrescape", nullptr);
	// Bounded copy: a longer text than the scratch holds is cut, not overrun.
	strncpy(scratch, pt, JSTRESCAPE_SCRATCH - 1);
	scratch[JSTRESCAPE_SCRATCH - 1] = '\0';
	jstrescapecpy(pt, scratch);
	free(scratch);
	return pt;
}

std::string sql_escape(std::string_view text)
{
	std::string out;
	out.reserve(text.size() + text.size() / 8 + 1);
	for (char c : text) {
		// A NUL byte would end the text for the C functions that see the
		// statement later; \0 is the server's own escape for it.
		if (c == '\0') {
			out += "\\0";
			continue;
		}
		if (needs_escape((unsigned char)c))
			out += '\\';
		out += c;
	}
	return out;
}

std::string sql_quote_literal(std::string_view text)
{
	return "'" + sql_escape(text) + "'";
}

std::string sql_quote_identifier(std::string_view name)
{
	std::string out = "`";
	for (char c : name) {
		if (c == '`')
			out += '`';
		out += c;
	}
	out += '`';
	return out;
}

const char *str_number_digits(const char *s, bool *negative)
{
	while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
		s++;
	if (negative)
		*negative = *s == '-';
	if (*s == '-' || *s == '+')
		s++;
	return s;
}

int str_atoi(const char *s)
{
	bool negative;
	s = str_number_digits(s, &negative);
	long long value = 0;
	for (; *s >= '0' && *s <= '9'; s++) {
		value = value * 10 + (*s - '0');
		if (value > (long long)INT_MAX + 1)
			value = (long long)INT_MAX + 1;
	}
	if (negative)
		return (int)-value;
	return value > INT_MAX ? INT_MAX : (int)value;
}

// Unicode's format characters (category Cf) and its line and paragraph
// separators (Zl, Zp): shown raw, a right-to-left override reorders the rest
// of the line, U+2028 may break it, and a zero-width one hides between letters.
struct code_range {
	unsigned first, last;
};
static const code_range UNSHOWN_RANGES[] = {
	{0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},
	{0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},   {0x200b, 0x200f},   {0x2028, 0x202e},
	{0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
	{0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
	{0xe0020, 0xe007f},
};

static bool is_unshown(unsigned cp)
{
	for (const code_range &r : UNSHOWN_RANGES) {
		if (cp >= r.first && cp <= r.last)
			return true;
	}
	return false;
}

// Length of the well-formed UTF-8 character at the start of s that a
// terminal prints as text (U+00A0 and above, format characters and
// separators aside), or 0.
static size_t printable_utf8_length(std::string_view s)
{
	unsigned char c = (unsigned char)s[0];
	size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
	if (c >= 0xf5 || n == 0 || s.size() < n)
		return 0;
	unsigned cp = c & (0x7f >> n);
	for (size_t i = 1; i < n; i++) {
		unsigned char t = (unsigned char)s[i];
		if ((t & 0xc0) != 0x80)
			return 0;
		cp = cp << 6 | (t & 0x3f);
	}
	static const unsigned least[5] = {0, 0, 0xa0, 0x800, 0x10000};
	if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || is_unshown(cp))
		return 0;
	return n;
}

std::string str_shown(std::string_view text)
{
	std::string out;
	out.reserve(text.size());
	for (size_t i = 0; i < text.size();) {
		unsigned char c = (unsigned char)text[i];
		if (c >= 0x20 && c < 0x7f) {
			out += (char)c;
			i++;
			continue;
		}
		if (size_t n = c >= 0x80 ? printable_utf8_length(text.substr(i)) : 0) {
			out.append(text.substr(i, n));
			i += n;
			continue;
		}
		char esc[5];
		if (c == '\n' || c == '\r' || c == '\t')
			snprintf(esc, sizeof esc, "\\%c", c == '\n' ? 'n' : c == '\r' ? 'r' : 't');
		else
			snprintf(esc, sizeof esc, "\\x%02x", c);
		out += esc;
		i++;
	}
	return out;
}

bool str_is_plain_number(std::string_view s)
{
	auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
	size_t i = 0;
	while (i < s.size() && blank(s[i]))
		i++;
	if (i < s.size() && (s[i] == '-' || s[i] == '+'))
		i++;
	size_t digits = i;
	while (i < s.size() && s[i] >= '0' && s[i] <= '9')
		i++;
	if (i == digits)
		return false;
	while (i < s.size() && blank(s[i]))
		i++;
	return i == s.size();
}

std::string str_place(std::string_view path, long long line_no)
{
	return std::string(path) + ":" + std::to_string(line_no);
}
