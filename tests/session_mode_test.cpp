// The session's sql_mode: the server's strictness kept, every mode that
// changes what a value or a statement means dropped.
#include "session_mode.h"

#include <gtest/gtest.h>

namespace {

TEST(session_mode, KeepsStrictnessAndDropsWhatChangesValues)
{
	struct {
		const char *server;
		const char *known;
	} cases[] = {
		// The server's own default, unchanged.
		{"STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION",
		 "STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION"},
		{"", ""},
		// A lax server stays lax: values too long are still cut, as it always did.
		{"NO_ENGINE_SUBSTITUTION", "NO_ENGINE_SUBSTITUTION"},
		{"EMPTY_STRING_IS_NULL,STRICT_ALL_TABLES", "STRICT_ALL_TABLES"},
		{"NO_BACKSLASH_ESCAPES", ""},
		{"STRICT_TRANS_TABLES,PAD_CHAR_TO_FULL_LENGTH,NO_ZERO_DATE", "STRICT_TRANS_TABLES,NO_ZERO_DATE"},
		{"NO_AUTO_VALUE_ON_ZERO,SIMULTANEOUS_ASSIGNMENT,TIME_ROUND_FRACTIONAL,NO_UNSIGNED_SUBTRACTION", ""},
		// ORACLE as the server shows it: its parts, all dropped but one.
		{"PIPES_AS_CONCAT,ANSI_QUOTES,IGNORE_SPACE,ORACLE,NO_KEY_OPTIONS,NO_TABLE_OPTIONS,NO_FIELD_OPTIONS,"
		 "NO_AUTO_CREATE_USER,SIMULTANEOUS_ASSIGNMENT",
		 "NO_AUTO_CREATE_USER"},
		{"REAL_AS_FLOAT,PIPES_AS_CONCAT,ANSI_QUOTES,IGNORE_SPACE,ANSI", ""},
		{"HIGH_NOT_PRECEDENCE,MSSQL,DB2,POSTGRESQL,MAXDB,MYSQL323,MYSQL40", ""},
		// TRADITIONAL is strictness only, and kept with its parts.
		{"STRICT_TRANS_TABLES,STRICT_ALL_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,ERROR_FOR_DIVISION_BY_ZERO,TRADITIONAL,"
		 "NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION",
		 "STRICT_TRANS_TABLES,STRICT_ALL_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,ERROR_FOR_DIVISION_BY_ZERO,TRADITIONAL,"
		 "NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION"},
		{"ONLY_FULL_GROUP_BY", "ONLY_FULL_GROUP_BY"},
		// A mode of a later server is not known to leave values alone.
		{"STRICT_TRANS_TABLES,SOME_FUTURE_MODE", "STRICT_TRANS_TABLES"},
		{" strict_trans_tables , no_zero_date,,", "STRICT_TRANS_TABLES,NO_ZERO_DATE"},
		{"STRICT_ALL_TABLES,STRICT_ALL_TABLES", "STRICT_ALL_TABLES"},
		{"STRICT_TRANS_TABLESX,XSTRICT_ALL_TABLES", ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(session_mode_known(c.server), c.known) << c.server;
}

TEST(session_mode, ComparesModesAsSets)
{
	struct {
		const char *a;
		const char *b;
		bool same;
	} cases[] = {
		{"", "", true},
		{"STRICT_TRANS_TABLES,NO_ZERO_DATE", "no_zero_date,STRICT_TRANS_TABLES", true},
		{"STRICT_TRANS_TABLES", "STRICT_TRANS_TABLES,STRICT_ALL_TABLES", false},
		{"STRICT_TRANS_TABLES", "", false},
		{"STRICT_ALL_TABLES", "STRICT_TRANS_TABLES", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(session_mode_same(c.a, c.b), c.same) << c.a << " | " << c.b;
}

// STRICT_ALL_TABLES is added only where the strictness asks, once, and
// never to a lax server for the batches.
TEST(session_mode, AddsStrictAllTablesWhereAsked)
{
	struct {
		const char *mode;
		session_strictness strictness;
		const char *session;
	} cases[] = {
		{"STRICT_TRANS_TABLES,NO_ZERO_DATE", SESSION_STRICT_AS_SERVER, "STRICT_TRANS_TABLES,NO_ZERO_DATE"},
		{"STRICT_TRANS_TABLES,NO_ZERO_DATE", SESSION_STRICT_AS_ONE_ROW,
		 "STRICT_TRANS_TABLES,NO_ZERO_DATE,STRICT_ALL_TABLES"},
		{"NO_ENGINE_SUBSTITUTION", SESSION_STRICT_AS_ONE_ROW, "NO_ENGINE_SUBSTITUTION"},
		{"", SESSION_STRICT_AS_ONE_ROW, ""},
		{"STRICT_ALL_TABLES,STRICT_TRANS_TABLES", SESSION_STRICT_AS_ONE_ROW, "STRICT_ALL_TABLES,STRICT_TRANS_TABLES"},
		{"", SESSION_STRICT_ALWAYS, "STRICT_ALL_TABLES"},
		{"ANSI_QUOTES,NO_ZERO_DATE", SESSION_STRICT_ALWAYS, "NO_ZERO_DATE,STRICT_ALL_TABLES"},
		{"strict_all_tables", SESSION_STRICT_ALWAYS, "STRICT_ALL_TABLES"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(session_mode_for(c.mode, c.strictness), c.session) << c.mode << " / " << c.strictness;
}

// A value that does not fit is refused under either strict mode, whatever
// else the mode holds; the other strictness modes do not refuse it.
TEST(session_mode, RefusesUnfitUnderEitherStrictMode)
{
	EXPECT_TRUE(session_mode_refuses_unfit("STRICT_TRANS_TABLES,NO_ZERO_DATE"));
	EXPECT_TRUE(session_mode_refuses_unfit("NO_ZERO_DATE, strict_all_tables"));
	EXPECT_TRUE(session_mode_refuses_unfit("TRADITIONAL"));
	EXPECT_FALSE(session_mode_refuses_unfit("NO_ZERO_DATE,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION"));
	EXPECT_FALSE(session_mode_refuses_unfit(""));
}

} // namespace
