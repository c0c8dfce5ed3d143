// Replace mode's tables carry the random token of the run that made them:
// tests find them as the server lists them, and read what a run printed, or
// the tables it left, with each token shown as RUN.
#pragma once

#include "mariadb_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <string>

inline std::string mask_run_tokens(std::string text)
{
	const size_t digits = 8;
	for (const char *kind : {"__wareloader_new_", "__wareloader_old_"}) {
		const std::string mark = kind;
		for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
			size_t start = at + mark.size();
			std::string token = text.substr(start, digits);
			if (token.size() == digits && token.find_first_not_of("0123456789abcdef") == std::string::npos)
				text.replace(start, digits, "RUN");
		}
	}
	return text;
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

// Rows of the new table a replace run fills in c's database, 0 while there is none.
inline unsigned long long run_table_rows(MYSQL *c)
{
	std::string fresh = run_table(c);
	return fresh.empty() ? 0 : std::stoull(*query_on(c, "SELECT COUNT(*) FROM " + fresh)[0][0]);
}

// Pauses the run (SIGSTOP) once its new table holds at least rows rows, as
// the worst moment for another run to start; false when it never did.
inline bool pause_once_filled(const child_process &p, MYSQL *c, unsigned long long rows)
{
	return stop_once_reached(p, [c] { return run_table_rows(c); }, rows);
}

// The run's output, each token shown as RUN, ends with tail.
inline ::testing::AssertionResult output_ends_with(const process_result &r, const std::string &tail)
{
	std::string out = mask_run_tokens(r.out);
	if (out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << "the output:\n" << out << "\ndoes not end with:\n" << tail;
}

// The second run, started while the first was paused, must have been kept
// out; the first, let go, must end well. Returns the first's result.
inline process_result resume_after_kept_out(child_process &first, const process_result &second,
                                            const std::string &quoted_table)
{
	kill(first.pid, SIGCONT);
	process_result one = wait_process(first, 120000);
	EXPECT_EQ(second.exit_status, 1) << second.out;
	EXPECT_NE(second.out.find("can't replace " + quoted_table + ": another run is at work on it (server connection "),
	          std::string::npos) << second.out;
	EXPECT_EQ(one.exit_status, 0) << one.out;
	return one;
}
