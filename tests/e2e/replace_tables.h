// Replace mode's tables carry the random token of the run that made them:
// tests find them as the server lists them, and read what a run printed, or
// the tables it left, with each token shown as RUN.
#pragma once

#include "mariadb_fixture.h"

#include <regex>
#include <string>

inline std::string mask_run_tokens(const std::string &text)
{
	static const std::regex token("(__wareloader_(new|old))_[0-9a-f]{8}");
	return std::regex_replace(text, token, "$1_RUN");
}

inline sql_rows mask_run_tokens(sql_rows rows)
{
	for (auto &row : rows) {
		for (auto &v : row) {
			if (v)
				v = mask_run_tokens(*v);
		}
	}
	return rows;
}

// The name of a table replace mode made for table in c's database ("new" or
// "old"), or empty while there is none.
inline std::string run_table(MYSQL *c, const std::string &table = "item_db", const std::string &kind = "new")
{
	sql_rows r = query_on(c, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"
	                         " AND TABLE_NAME LIKE '" + table + "\\_\\_wareloader\\_" + kind + "\\_%' LIMIT 1");
	return r.empty() || !r[0][0] ? "" : *r[0][0];
}
