// A strict reader of one JSON document, for tests that parse what a program
// printed: a value that is not well-formed JSON (trailing bytes included)
// fails the read, so a stray text line on standard output is caught.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A recursive descent reader turns a text into a tree of json_value nodes, which a test then walks
// by field name. parse() is the way in: value() reads one value and calls itself for members and
// items, and every step moves the shared position at_ forward. The first failure leaves its
// message in why_, and false passes up through the callers.
struct json_value {
	enum kind_t { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
	bool boolean = false;
	double number = 0;
	std::string text;
	std::vector<json_value> items;
	std::vector<std::pair<std::string, json_value>> fields; // in document order

	// Tells a field that is present with null from an absent one, which operator[] does not.
	bool has(const std::string &name) const
	{
		for (const auto &f : fields) {
			if (f.first == name)
				return true;
		}
		return false;
	}
	// The field's value; a null value when absent.
	const json_value &operator[](const std::string &name) const
	{
		// A static value keeps the returned reference valid, so a chained lookup through an absent
		// field ends in null. Of duplicate names the first is found, though fields keeps them all.
		static const json_value none;
		for (const auto &f : fields) {
			if (f.first == name)
				return f.second;
		}
		return none;
	}
	// Drops the fraction, so 2.9 gives 2; a value that is not a number gives 0.
	long long integer() const { return (long long)number; }
};

class json_reader {
public:
	// Parses text whole into *out; false (with *why) when it is not one JSON value.
	static bool parse(const std::string &text, json_value *out, std::string *why)
	{
		json_reader r(text);
		// Blanks after the value are skipped before the size check: "1 \n" passes, while "1 x"
		// stops at byte 2 of 3 and is refused. *out should come in fresh, since reading appends to
		// it, and may be partly filled on failure.
		if (!r.value(out) || (r.skip_blanks(), r.at_ != text.size())) {
			*why = r.why_.empty() ? "bytes after the document at " + std::to_string(r.at_) : r.why_;
			return false;
		}
		return true;
	}

private:
	explicit json_reader(const std::string &t) : t_(t) {}

	bool fail(const std::string &what)
	{
		if (why_.empty())
			why_ = what + " at byte " + std::to_string(at_);
		return false;
	}
	void skip_blanks()
	{
		while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\n' || t_[at_] == '\t' || t_[at_] == '\r'))
			at_++;
	}
	bool literal(const char *word)
	{
		size_t n = std::char_traits<char>::length(word);
		// Near the end of the text compare() sees fewer bytes, so "tru" fails without reading past
		// it.
		if (t_.compare(at_, n, word) != 0)
			return fail(std::string("expected ") + word);
		at_ += n;
		return true;
	}
	// Appends cp as UTF-8, six bits to each continuation byte: 0xE9 becomes C3 A9.
	static void put_utf8(std::string &out, uint32_t cp)
	{
		if (cp < 0x80) {
			out += (char)cp;
		} else if (cp < 0x800) {
			out += (char)(0xC0 | (cp >> 6));
			out += (char)(0x80 | (cp & 0x3F));
		} else if (cp < 0x10000) {
			out += (char)(0xE0 | (cp >> 12));
			out += (char)(0x80 | ((cp >> 6) & 0x3F));
			out += (char)(0x80 | (cp & 0x3F));
		} else {
			out += (char)(0xF0 | (cp >> 18));
			out += (char)(0x80 | ((cp >> 12) & 0x3F));
			out += (char)(0x80 | ((cp >> 6) & 0x3F));
			out += (char)(0x80 | (cp & 0x3F));
		}
	}
	bool string(std::string *out)
	{
		if (at_ >= t_.size() || t_[at_] != '"')
			return fail("expected a string");
		at_++;
		while (at_ < t_.size() && t_[at_] != '"') {
			// Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative control bytes.
			unsigned char c = (unsigned char)t_[at_];
			if (c < 0x20)
				return fail("a control byte inside a string");
			if (c != '\\') {
				*out += (char)c;
				at_++;
				continue;
			}
			// The escaped byte is consumed here, so the loop condition never takes \" for the
			// closing quote.
			if (++at_ >= t_.size())
				return fail("a string cut after a backslash");
			char e = t_[at_++];
			switch (e) {
			case '"': *out += '"'; break;
			case '\\': *out += '\\'; break;
			case '/': *out += '/'; break;
			case 'b': *out += '\b'; break;
			case 'f': *out += '\f'; break;
			case 'n': *out += '\n'; break;
			case 'r': *out += '\r'; break;
			case 't': *out += '\t'; break;
			case 'u': {
				if (at_ + 4 > t_.size())
					return fail("a cut \\u escape");
				uint32_t cp = (uint32_t)std::stoul(t_.substr(at_, 4), nullptr, 16);
				at_ += 4;
				put_utf8(*out, cp);
				break;
			}
			default: return fail("an unknown escape");
			}
		}
		if (at_ >= t_.size())
			return fail("an unterminated string");
		at_++;
		return true;
	}
	// Picks the kind by the first byte and, on success, leaves at_ just after the value.
	bool value(json_value *v)
	{
		skip_blanks();
		if (at_ >= t_.size())
			return fail("expected a value");
		char c = t_[at_];
		if (c == '{') {
			v->kind = json_value::OBJECT;
			at_++;
			skip_blanks();
			// Empty objects end here, so the loop can demand a member after each comma and refuse
			// {"a":1,}.
			if (at_ < t_.size() && t_[at_] == '}')
				return ++at_, true;
			for (;;) {
				skip_blanks();
				std::string name;
				if (!string(&name))
					return false;
				skip_blanks();
				if (at_ >= t_.size() || t_[at_++] != ':')
					return fail("expected a colon");
				json_value field;
				if (!value(&field))
					return false;
				v->fields.emplace_back(name, std::move(field));
				skip_blanks();
				if (at_ < t_.size() && t_[at_] == ',') {
					at_++;
					continue;
				}
				if (at_ < t_.size() && t_[at_] == '}')
					return ++at_, true;
				return fail("expected , or }");
			}
		}
		if (c == '[') {
			v->kind = json_value::ARRAY;
			at_++;
			skip_blanks();
			if (at_ < t_.size() && t_[at_] == ']')
				return ++at_, true;
			for (;;) {
				json_value item;
				if (!value(&item))
					return false;
				v->items.push_back(std::move(item));
				skip_blanks();
				if (at_ < t_.size() && t_[at_] == ',') {
					at_++;
					continue;
				}
				if (at_ < t_.size() && t_[at_] == ']')
					return ++at_, true;
				return fail("expected , or ]");
			}
		}
		if (c == '"') {
			v->kind = json_value::STRING;
			return string(&v->text);
		}
		if (c == 't' || c == 'f') {
			v->kind = json_value::BOOL;
			v->boolean = c == 't';
			return literal(c == 't' ? "true" : "false");
		}
		// The kind stays as it was: a fresh node is already NUL.
		if (c == 'n')
			return literal("null");
		// Takes the longest run of number characters: "-1.5e2," gives 150 and leaves at_ on the
		// comma.
		size_t end = at_;
		while (end < t_.size() && (isdigit((unsigned char)t_[end]) || strchr("+-.eE", t_[end])))
			end++;
		if (end == at_)
			return fail("expected a value");
		v->kind = json_value::NUMBER;
		v->number = std::stod(t_.substr(at_, end - at_));
		at_ = end;
		return true;
	}

	// A reference, not a copy: the text must outlive the reader, as it does within parse().
	const std::string &t_;
	size_t at_ = 0;
	std::string why_;
};
