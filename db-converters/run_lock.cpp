// The run lock. GET_LOCK rather than a table of its own: the server frees it
// when the session ends however it ends (killed, lost, the program gone), so
// no run ever finds a lock left by a dead one. Its name is the MD5 of the
// database and table names, since lock names are limited to 64 characters
// and a table name may be 255.
#include "run_lock.h"

#include <cstdio>
#include <mysqld_error.h>

#include "connection.h"
#include "strlib.h"

std::string run_lock_name_sql(const std::string &table)
{
	return "CONCAT('wareloader:', MD5(CONCAT(DATABASE(), '.', " + sql_quote_literal(table) + ")))";
}

namespace {

// Says who holds the lock, as far as the server still knows.
void print_held(const std::string &table, const char *what)
{
	std::string holder;
	bool is_null = true;
	std::string quoted = sql_quote_identifier(table);
	if (connection_read_value("SELECT IS_USED_LOCK(" + run_lock_name_sql(table) + ")", &holder, &is_null) == 0 &&
	    !is_null)
		printf("can't %s %s: another run is at work on it (server connection %s); nothing was changed\n", what,
		       quoted.c_str(), holder.c_str());
	else
		printf("can't %s %s: another run is at work on it; nothing was changed\n", what, quoted.c_str());
}

enum lock_result { LOCK_TAKEN, LOCK_HELD, LOCK_UNSUPPORTED, LOCK_FAILED };

lock_result try_lock(const std::string &table, int wait_seconds)
{
	std::string got;
	bool is_null = true;
	std::string sql = "SELECT GET_LOCK(" + run_lock_name_sql(table) + ", " + std::to_string(wait_seconds) + ")";
	if (connection_read_value(sql, &got, &is_null) != 0)
		return connection_errno() == ER_NOT_SUPPORTED_YET ? LOCK_UNSUPPORTED : LOCK_FAILED;
	return !is_null && got == "1" ? LOCK_TAKEN : LOCK_HELD;
}

} // namespace

int run_lock_take(const std::string &table, const char *what, int wait_seconds)
{
	switch (try_lock(table, wait_seconds)) {
	case LOCK_TAKEN:
		return 0;
	case LOCK_UNSUPPORTED:
		printf("the server gives no GET_LOCK (%s): runs on %s are not kept apart\n", connection_error(),
		       sql_quote_identifier(table).c_str());
		return 0;
	case LOCK_FAILED:
		printf("can't %s %s: %s; nothing was changed\n", what, sql_quote_identifier(table).c_str(),
		       connection_error());
		return 1;
	case LOCK_HELD:
		break;
	}
	print_held(table, what);
	return 1;
}

bool run_lock_retake(const std::string &table, int wait_seconds)
{
	lock_result r = try_lock(table, wait_seconds);
	return r == LOCK_TAKEN || r == LOCK_UNSUPPORTED;
}
