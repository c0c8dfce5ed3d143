// creddigest: replaces every stored password of the login table by its MD5
// digest, computed by the server. A password that already is a digest is left
// alone, so running it again, or after an interrupted run, never digests a
// digest. Accounts the server refuses to update are reported, and the rest go on.
#include <cstdio>
#include <vector>

#include "connection.h"
#include "core.h"
#include "converter.h"
#include "login_plan.h"
#include "login_store.h"
#include "login_table.h"
#include "progress.h"
#include "report.h"
#include "server_role.h"
#include "settings.h"

static const char DEFAULT_SETTINGS[] = "conf/login_zavine.conf";
// db_connections: a bound well inside any server's max_connections; beyond
// a few the server's own threads are the limit. Unset, the run chooses
// (LOGIN_STORE_DEFAULT_CONNECTIONS, or 1 under statement logging).
#define DB_CONNECTIONS_MAX 16

// Connections that digest the slices the first one reads (db_connections);
// 0 until set.
static int db_connections = 0;

// The connection's keys, then creddigest's own.
static const std::vector<config_key> &login_config_keys(void)
{
	static const std::vector<config_key> keys = [] {
		std::vector<config_key> k(connection_config_keys,
		                          connection_config_keys + connection_config_key_count);
		k.push_back({.name = "db_connections", .kind = CONFIG_NUMBER, .number = &db_connections, .echo = true,
		             .checked = true, .min = 1, .max = DB_CONNECTIONS_MAX});
		// Said, since the settings it would have read (the server, the
		// user, the password) are otherwise silently the defaults.
		k.push_back({.name = "import", .kind = CONFIG_IGNORED, .ignored_why = "creddigest reads no imports"});
		return k;
	}();
	return keys;
}

int login_config_read(const char *cfgName)
{
	const std::vector<config_key> &keys = login_config_keys();
	if (config_read(cfgName, keys.data(), keys.size()) != CONFIG_OK || connection_settings_check(cfgName) != 0)
		return 1;
	report_text("table", "login");
	return 0;
}

int md5_passwords(void)
{
	login_store_options options;
	// No cut value is ever stored: checked before, and refused by the server.
	if (server_role_refuse_read_only("digest passwords") != 0 || login_table_check(&options.form) != 0 ||
	    login_table_strict_session() != 0)
		return 1;
	options.slice_rows = (size_t)db_batch_rows;
	options.connections = db_connections;
	// The total only feeds the progress line: counting a large table costs
	// a scan, so it is asked for only where the line is shown.
	unsigned long long total = 0;
	if (progress_enabled() && login_store_count_accounts(&total) == 0)
		options.on_slice = [total](long long done) { progress_accounts(done, (long long)total); };
	login_store_totals run = login_store_digest_all(options);
	if (run.already > 0)
		printf("passwords already digested and left alone: %llu\n", run.already);
	printf("passwords digested: %llu\n", run.digested);
	report_count("accounts_digested", (long long)run.digested);
	report_count("accounts_left_alone", (long long)run.already);
	report_count("accounts_refused", (long long)run.failed);
	return run.stopped || run.failed > 0 ? 1 : 0;
}

int do_init(int argc, char **argv)
{
	static const converter_program program = [] {
		converter_program p = {"creddigest", DEFAULT_SETTINGS, login_config_keys().data(), login_config_keys().size(),
		                       login_config_read, nullptr, md5_passwords,
		                       "       creddigest --plan [settings-file]    (what a run would do; writes nothing)\n"
		                       "       creddigest --plan --detailed-exitcode [settings-file]   (status 2 when it would change something)\n"};
		p.plan = login_plan_print;
		return p;
	}();
	// Only answered statements are counted: those in flight may have
	// committed, and their accounts are said apart.
	converter_count_on_interrupt("passwords digested", login_store_digested_count(),
	                             "more in statements in flight whose outcome is unknown; run creddigest --plan to see",
	                             login_store_in_flight_count(), "up to ");
	converter_exit(converter_main(argc, argv, program));
}
