// An independent reader of the quoted values after VALUES in an INSERT, the
// way the server reads them (MySQL's backslash sequences, a doubled quote),
// so that a value that could end its literal early or change its bytes shows
// up as a mismatch. Shared by the item line tests and fuzzers.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The values of the single row of sql, or nullopt when the text after VALUES
// is not a parenthesised list of quoted values ending in ")\n".
inline std::optional<std::vector<std::string>> sql_row_values(const std::string &sql)
{
	static const std::string escapes = "0bnrtZ";
	static const std::string escaped = std::string("\0\b\n\r\t\x1a", 6);
	std::vector<std::string> values;
	size_t i = sql.find(" VALUES (");
	if (i == std::string::npos)
		return std::nullopt;
	i += 9;
	while (i < sql.size() && sql[i] == '\'') {
		std::string v;
		bool closed = false;
		for (i++; i < sql.size(); i++) {
			char c = sql[i];
			if (c == '\\' && i + 1 < sql.size()) {
				char e = sql[++i];
				size_t k = escapes.find(e);
				if (k != std::string::npos)
					v += escaped[k];
				else if (e == '%' || e == '_')
					v += std::string("\\") + e;
				else
					v += e;
			} else if (c == '\'' && i + 1 < sql.size() && sql[i + 1] == '\'') {
				v += '\'';
				i++;
			} else if (c == '\'') {
				closed = true;
				break;
			} else {
				v += c;
			}
		}
		if (!closed)
			return std::nullopt;
		values.push_back(v);
		i++;
		if (i < sql.size() && sql[i] == ',')
			i++;
		else
			break;
	}
	if (sql.compare(i, std::string::npos, ")\n") != 0)
		return std::nullopt;
	return values;
}
