// What creddigest's end-to-end tests share: the program's settings in place,
// a second client that changes or locks rows while the program runs, and a
// way to wait until the program's update is running on the server.
#pragma once

#include "mariadb_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

// The lines around the conversion's own in every run that connects.
inline const std::string creddigest_head = "Connect DB server....\nconnect success!\n";
inline const std::string creddigest_tail = "close DB connect....\n";
// The line a run prints once its n digesting connections are open.
inline std::string creddigest_on(int n)
{
	return "digesting on " + std::to_string(n) + (n == 1 ? " connection\n" : " connections\n");
}
// The connections a run digests on when the settings leave it the choice.
inline const std::string creddigest_default_on = creddigest_on(2);

// The end of an interrupted line, after the count of accounts in flight.
inline const std::string creddigest_in_flight =
	" more in statements in flight whose outcome is unknown; run creddigest --plan to see)\n";

class creddigest_fixture : public mariadb_test {
protected:
	void SetUp() override
	{
		mariadb_test::SetUp();
		write("conf/login_zavine.conf", settings());
	}

	// The server's digest of the given bytes, to compare with what was stored.
	std::string md5_of(const std::string &bytes)
	{
		return *query("SELECT MD5(UNHEX('" + sql_hex(bytes) + "'))")[0][0];
	}

	// A second client, as another program changing the table during a run;
	// closed (its locks released) however the test ends.

	// Waits until the program's update whose range holds the account is
	// running (with the account's row locked by another client, it then
	// waits on that lock), or with running false until it has ended.
	bool wait_for_update_of(const std::string &account_id, bool running = true)
	{
		// A digest UPDATE names its accounts by a range (after one id, or
		// from the start, up to another) or one account by equality.
		const std::string id = "CAST(" + account_id + " AS DECIMAL(20))";
		return wait_for_update(
			" AND CAST(SUBSTRING_INDEX(REGEXP_SUBSTR(INFO, 'account_id <?= [0-9]+'), ' ', -1) AS DECIMAL(20)) >= " + id +
				" AND COALESCE(CAST(SUBSTRING_INDEX(NULLIF(REGEXP_SUBSTR(INFO, 'account_id > [0-9]+'), ''), ' ', -1)"
				" AS DECIMAL(20)), -1) < " + id,
			running);
	}

	// Waits until no update of the program runs any more: one whose
	// connection was cut may still be finishing on the server.
	bool wait_for_no_update() { return wait_for_update("", false); }

private:
	bool wait_for_update(const std::string &condition, bool running)
	{
		const std::string sql = run_sessions("INFO LIKE 'UPDATE `login`%'" + condition);
		return wait_until([&] { return query(sql).empty() != running; });
	}
};
