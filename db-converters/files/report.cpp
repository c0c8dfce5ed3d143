// The --json report. Standard output is wrapped (fopencookie), as the
// progress line does, so every module's lines reach the record without a
// change to any of them; the counts, items and doubts are set by the modules
// beside the text lines that print them.
#include "report.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct item_said {
	std::string file;
	long long line;
	const char *kind;
	std::string reason;
	std::string name;
};

// The fields that are known before the run's work begins, rendered again
// whenever one changes so the signal hook can write them as they stand.
struct head_fields {
	std::string program;
	std::vector<std::pair<std::string, std::string>> texts; // JSON already: "field": value
	std::string settings;                                    // a JSON object, or empty
	std::string connection;                                  // a JSON object, or empty
};

bool on;
bool written;
std::mutex lock; // threads of creddigest print and count at once
head_fields head;
std::vector<std::pair<std::string, long long>> counts;
std::vector<item_said> items;
std::vector<std::string> doubts, lines;
std::string partial; // a line not yet ended
std::string error;
bool error_set;
bool no_error; // report_no_error: a failed status alone gives no error line

// The head as the signal hook writes it, in two buffers: one is rewritten
// while the other stays whole, so the hook never sees half of one.
const size_t HEAD_ROOM = 64 * 1024;
char head_buffers[2][HEAD_ROOM];
size_t head_lengths[2];
volatile sig_atomic_t head_current = -1;

std::string render_head(void)
{
	std::string out = "{\"program\":" + report_json_string(head.program);
	for (const auto &[field, value] : head.texts)
		out += ",\"" + field + "\":" + value;
	out += ",\"settings\":" + (head.settings.empty() ? std::string("null") : head.settings);
	out += ",\"connection\":" + (head.connection.empty() ? std::string("null") : head.connection);
	return out;
}

void publish_head(void)
{
	std::string text = render_head();
	int next = head_current == 0 ? 1 : 0;
	if (text.size() > HEAD_ROOM)
		return;
	memcpy(head_buffers[next], text.data(), text.size());
	head_lengths[next] = text.size();
	head_current = next;
}

void write_all(int fd, const char *data, size_t size)
{
	while (size > 0) {
		ssize_t n = write(fd, data, size);
		if (n <= 0)
			return;
		data += n;
		size -= (size_t)n;
	}
}

// The text lines keep their way to the operator, on standard error.
ssize_t write_text_lines(void *, const char *buf, size_t size)
{
	write_all(STDERR_FILENO, buf, size);
	std::lock_guard<std::mutex> hold(lock);
	partial.append(buf, size);
	size_t at = 0;
	for (size_t end; (end = partial.find('\n', at)) != std::string::npos; at = end + 1)
		lines.push_back(partial.substr(at, end - at));
	partial.erase(0, at);
	return (ssize_t)size;
}

std::string json_list(const std::vector<std::string> &texts)
{
	std::string out = "[";
	for (size_t i = 0; i < texts.size(); i++)
		out += (i ? "," : "") + report_json_string(texts[i]);
	return out + "]";
}

std::string render_rest(int status)
{
	std::string out = ",\"status\":" + std::to_string(status) + ",\"interrupted\":false,\"error\":";
	out += error_set ? report_json_string(error) : "null";
	out += ",\"counts\":{";
	for (size_t i = 0; i < counts.size(); i++)
		out += (i ? "," : "") + report_json_string(counts[i].first) + ":" + std::to_string(counts[i].second);
	out += "},\"items\":[";
	for (size_t i = 0; i < items.size(); i++) {
		const item_said &it = items[i];
		out += i ? "," : "";
		out += "{\"kind\":" + report_json_string(it.kind);
		if (!it.file.empty())
			out += ",\"file\":" + report_json_string(it.file) + ",\"line\":" + std::to_string(it.line);
		if (!it.name.empty())
			out += ",\"account\":" + report_json_string(it.name);
		out += ",\"reason\":" + report_json_string(it.reason) + "}";
	}
	out += "],\"in_doubt\":" + json_list(doubts) + ",\"lines\":" + json_list(lines) + "}\n";
	return out;
}

// Escapes one byte into out (signal-safe: no allocation); returns its length.
size_t escape_control(unsigned char c, char *out)
{
	static const char hex[] = "0123456789abcdef";
	switch (c) {
	case '"': memcpy(out, "\\\"", 2); return 2;
	case '\\': memcpy(out, "\\\\", 2); return 2;
	case '\n': memcpy(out, "\\n", 2); return 2;
	case '\r': memcpy(out, "\\r", 2); return 2;
	case '\t': memcpy(out, "\\t", 2); return 2;
	default: break;
	}
	memcpy(out, "\\u00", 4);
	out[4] = hex[c >> 4];
	out[5] = hex[c & 15];
	return 6;
}

// Length of the valid UTF-8 sequence at text[i], or 0 when it is none
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t utf8_length(std::string_view text, size_t i)
{
	unsigned char c = (unsigned char)text[i];
	size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
	if (n == 0 || c > 0xF4 || i + n > text.size())
		return 0;
	unsigned char c1 = (unsigned char)text[i + 1];
	if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))
		return 0;
	for (size_t k = 1; k < n; k++) {
		if (((unsigned char)text[i + k] & 0xC0) != 0x80)
			return 0;
	}
	return n;
}

} // namespace

std::string report_json_string(std::string_view text)
{
	std::string out = "\"";
	for (size_t i = 0; i < text.size();) {
		unsigned char c = (unsigned char)text[i];
		if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) {
			char esc[8];
			out.append(esc, escape_control(c, esc));
			i++;
		} else if (c < 0x80) {
			out += (char)c;
			i++;
		} else if (size_t n = utf8_length(text, i)) {
			out.append(text.substr(i, n));
			i += n;
		} else {
			out += "\xEF\xBF\xBD";
			i++;
		}
	}
	return out + "\"";
}

bool report_wrap_stdout(cookie_write_function_t *write_fn)
{
	cookie_io_functions_t io = {nullptr, write_fn, nullptr, nullptr};
	FILE *wrapped = fopencookie(nullptr, "w", io);
	if (!wrapped)
		return false;
	fflush(stdout);
	setvbuf(wrapped, nullptr, _IOLBF, 0);
	stdout = wrapped;
	return true;
}

void report_begin_json(const char *program)
{
	if (!report_wrap_stdout(write_text_lines))
		return;
	on = true;
	std::lock_guard<std::mutex> hold(lock);
	head.program = program;
	publish_head();
}

bool report_json(void)
{
	return on;
}

void report_text(const char *field, const std::string &value)
{
	if (!on)
		return;
	std::lock_guard<std::mutex> hold(lock);
	std::string json = report_json_string(value);
	for (auto &[name, v] : head.texts) {
		if (name == field) {
			v = json;
			publish_head();
			return;
		}
	}
	head.texts.emplace_back(field, json);
	publish_head();
}

namespace {

void put_count(const char *name, long long value, bool add)
{
	if (!on)
		return;
	std::lock_guard<std::mutex> hold(lock);
	for (auto &[n, v] : counts) {
		if (n == name) {
			v = add ? v + value : value;
			return;
		}
	}
	counts.emplace_back(name, value);
}

} // namespace

void report_count(const char *name, long long value)
{
	put_count(name, value, false);
}

void report_count_add(const char *name, long long value)
{
	put_count(name, value, true);
}

void report_item(const std::string &file, long long line, const char *kind, const std::string &reason,
                 const std::string &name)
{
	if (!on)
		return;
	std::lock_guard<std::mutex> hold(lock);
	items.push_back({file, line, kind, reason, name});
}

void report_doubt(const std::string &text)
{
	if (!on)
		return;
	std::lock_guard<std::mutex> hold(lock);
	doubts.push_back(text);
}

void report_settings(const struct config_key *keys, size_t nkeys)
{
	if (!on)
		return;
	std::string out = "{";
	for (size_t i = 0; i < nkeys; i++) {
		const config_key &k = keys[i];
		if (k.secret || (k.kind != CONFIG_TEXT && k.kind != CONFIG_NUMBER))
			continue;
		out += (out.size() > 1 ? "," : "") + report_json_string(k.name) + ":";
		out += k.kind == CONFIG_TEXT ? report_json_string(k.text) : std::to_string(*k.number);
	}
	std::lock_guard<std::mutex> hold(lock);
	head.settings = out + "}";
	publish_head();
}

void report_connection(const std::string &where, const std::string &socket, const std::string &tls_version,
                       const std::string &cipher, bool certificate_verified)
{
	if (!on)
		return;
	bool tls = !cipher.empty();
	std::string out = "{\"where\":" + report_json_string(where) + ",\"socket\":" +
	                  (socket.empty() ? std::string("null") : report_json_string(socket)) +
	                  ",\"tls\":" + (tls ? "true" : "false");
	if (tls)
		out += ",\"tls_version\":" + report_json_string(tls_version) + ",\"cipher\":" + report_json_string(cipher) +
		       ",\"certificate_verified\":" + (certificate_verified ? "true" : "false");
	std::lock_guard<std::mutex> hold(lock);
	head.connection = out + "}";
	publish_head();
}

void report_error_here(bool first)
{
	if (!on)
		return;
	fflush(stdout);
	std::lock_guard<std::mutex> hold(lock);
	if (error_set || lines.empty())
		return;
	error = first ? lines.front() : lines.back();
	error_set = true;
}

void report_no_error(void)
{
	std::lock_guard<std::mutex> hold(lock);
	no_error = true;
}

void report_write(int status)
{
	if (!on || written)
		return;
	fflush(stdout);
	// A signal now would cut the document, and the hook's own could not
	// follow it: the process ends right after this anyway.
	sigset_t ending;
	sigemptyset(&ending);
	sigaddset(&ending, SIGINT);
	sigaddset(&ending, SIGTERM);
	sigprocmask(SIG_BLOCK, &ending, nullptr);
	std::string doc;
	{
		std::lock_guard<std::mutex> hold(lock);
		written = true;
		if (!partial.empty())
			lines.push_back(partial);
		if (status != 0 && !error_set && !no_error && !lines.empty()) {
			error = lines.back();
			error_set = true;
		}
		doc = render_head() + render_rest(status);
	}
	write_all(STDOUT_FILENO, doc.data(), doc.size());
}

void report_write_interrupted(const char *line, size_t length)
{
	if (!on || written)
		return;
	written = true;
	int at = head_current;
	if (at < 0)
		return;
	write_all(STDOUT_FILENO, head_buffers[at], head_lengths[at]);
	static const char middle[] = ",\"status\":1,\"interrupted\":true,\"error\":\"";
	write_all(STDOUT_FILENO, middle, sizeof middle - 1);
	// The line is the hook's own: labels, counts and notes, escaped byte by
	// byte (a table name in a note is shown escaped already).
	char esc[8];
	for (size_t i = 0; i < length; i++) {
		unsigned char c = (unsigned char)line[i];
		if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F)
			write_all(STDOUT_FILENO, esc, escape_control(c, esc));
		else
			write_all(STDOUT_FILENO, (const char *)&c, 1);
	}
	static const char tail[] = "\"}\n";
	write_all(STDOUT_FILENO, tail, sizeof tail - 1);
}
