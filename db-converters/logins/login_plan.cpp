// The plan of a creddigest run. Its counts come from one read of the table
// with the run's own rule for a digest (login_digest_is_digest_sql), so an
// account counted as to be digested is one the run's UPDATE would take,
// unless another client changes it in between.
#include "login_plan.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "connection.h"
#include "converter_hooks.h"
#include "login_digest.h"
#include "login_table.h"
#include "report.h"
#include "server_role.h"
#include "strlib.h"
#include "table_probe.h"

namespace {

// Accounts named one by one in a list; the rest are counted.
const unsigned PLAN_ACCOUNTS_SHOWN = 5;

// The first accounts whose row meets condition, in account order, as "3, 5, 7".
std::string first_accounts(const login_digest_form &form, const std::string &condition)
{
	std::vector<connection_record> rows;
	if (connection_read_records("SELECT " + login_digest_key_sql(form) + " FROM `login` WHERE account_id IS NOT NULL AND " + condition +
	                           " ORDER BY account_id LIMIT " + std::to_string(PLAN_ACCOUNTS_SHOWN), rows) != 0)
		return "(" + std::string(connection_error()) + ")";
	std::string list;
	for (const connection_record &r : rows)
		list += (list.empty() ? "" : ", ") + str_shown(r.value[0]);
	return list;
}

struct login_counts {
	unsigned long long accounts = 0, to_digest = 0, digests = 0, upper = 0, null_pass = 0, null_id = 0;
};

// The digest rule as one condition to combine with others.
std::string digest_sql(const login_digest_form &form)
{
	return "(" + login_digest_is_digest_sql(form) + ")";
}

// A digest the server's MD5() writes has lower-case digits only.
std::string upper_case_sql(const login_digest_form &form)
{
	return digest_sql(form) + " AND CAST(`user_pass` AS BINARY) REGEXP BINARY '[A-F]'";
}

int read_counts(const login_digest_form &form, login_counts *c)
{
	const std::string digest = digest_sql(form);
	// The rows of an account with a password that meet condition.
	auto with_password = [](const std::string &condition) {
		return "IFNULL(SUM(account_id IS NOT NULL AND user_pass IS NOT NULL AND " + condition + "), 0), ";
	};
	std::vector<connection_record> rows;
	if (connection_read_records("SELECT COUNT(*), " + with_password("NOT " + digest) + with_password(digest) +
	                           with_password(upper_case_sql(form)) +
	                           "IFNULL(SUM(account_id IS NOT NULL AND user_pass IS NULL), 0),"
	                           " IFNULL(SUM(account_id IS NULL), 0) FROM `login`",
	                           rows) != 0 ||
	    rows.size() != 1)
		return 1;
	unsigned long long *out[] = {&c->accounts, &c->to_digest, &c->digests, &c->upper, &c->null_pass, &c->null_id};
	for (size_t i = 0; i < std::size(out); i++)
		*out[i] = strtoull(rows[0].value[i].c_str(), nullptr, 10);
	return 0;
}

void print_counts(const login_digest_form &form, const login_counts &c)
{
	printf("accounts: %llu: %llu would be digested, %llu already hold %d hexadecimal digits and are left alone, %llu "
	       "with a NULL password and %llu with a NULL account_id are left alone\n",
	       c.accounts, c.to_digest, c.digests, LOGIN_DIGEST_HEX_DIGITS, c.null_pass, c.null_id);
	report_count("accounts", (long long)c.accounts);
	report_count("accounts_to_digest", (long long)c.to_digest);
	report_count("accounts_digests_already", (long long)c.digests);
	report_count("accounts_upper_case_digests", (long long)c.upper);
	report_count("accounts_null_password", (long long)c.null_pass);
	report_count("accounts_null_id", (long long)c.null_id);
	if (c.digests > 0)
		printf("taken as digests and left alone (a plaintext password of %d hexadecimal digits would be too): "
		       "%llu, the first accounts %s\n",
		       LOGIN_DIGEST_HEX_DIGITS, c.digests, first_accounts(form, "user_pass IS NOT NULL AND " + digest_sql(form)).c_str());
	if (c.upper > 0)
		printf("of them with upper-case digits, which the server's MD5() never writes: %llu, the first accounts %s\n",
		       c.upper, first_accounts(form, "user_pass IS NOT NULL AND " + upper_case_sql(form)).c_str());
	if (c.null_pass > 0)
		printf("with a NULL password: the first accounts %s\n", first_accounts(form, "user_pass IS NULL").c_str());
}

// The rights the run needs, and the server's role; *may_write false when
// either stops the run, or cannot be read (said). Rights or a role that
// cannot be read stop the run, not the plan: its counts still follow.
void print_rights_and_server(bool *may_write)
{
	*may_write = false;
	std::vector<std::string> held;
	if (table_probe_rights("login", &held) != 0) {
		converter_plan_failed("reading the account's rights");
		return;
	}
	std::string missing = table_rights_missing(held, {"SELECT", "UPDATE"});
	printf("rights: %s\n", missing.empty() ? "SELECT and UPDATE held" : ("missing " + missing).c_str());
	std::string why;
	if (server_role_unwritable(&why) != 0) {
		converter_plan_failed("reading the server's role", why.c_str());
		return;
	}
	printf("server: %s\n", why.empty() ? "writable" : why.c_str());
	*may_write = missing.empty() && why.empty();
}

// What the server applies to the run's UPDATEs that the plan cannot judge:
// triggers on them, CHECK constraints. *unknown names them for the plan's
// last line (empty when there are none). Returns 1 when they were unread.
int print_server_rules(std::string *unknown)
{
	table_row_rules r;
	if (table_probe_row_rules("login", &r) != 0)
		return converter_plan_failed("reading the table's triggers and constraints");
	std::string fired;
	for (size_t i = 0; i < r.triggers.size(); i++) {
		if (r.trigger_events[i] == "UPDATE")
			fired += (fired.empty() ? "" : ", ") + str_shown(r.triggers[i]);
	}
	if (!fired.empty()) {
		printf("table `login`: its triggers %s fire on the run's UPDATEs: whether they refuse or rewrite an account "
		       "only the server knows\n", fired.c_str());
		*unknown = "what its triggers do";
	}
	if (!r.checks.empty()) {
		puts("table `login`: it has CHECK constraints: whether every digest meets them only the server knows");
		*unknown += (unknown->empty() ? "" : " and ") + std::string("whether its CHECK constraints hold");
	}
	return 0;
}

} // namespace

int login_plan_print(bool *changes)
{
	*changes = false;
	std::string kind;
	if (table_probe_kind("login", &kind) != 0)
		return converter_plan_failed("reading the table's definition");
	if (kind.empty()) {
		puts("table `login`: not there; a run would digest nothing");
		return 1;
	}
	// The run's own checks, with the run's own lines when one stops it.
	login_digest_form form;
	bool table_ok = login_table_check(&form) == 0 && login_table_strict_session() == 0;
	if (table_ok)
		puts("table `login`: user_pass holds a digest, account_id names one account each, the session is strict");
	bool may_write = false;
	print_rights_and_server(&may_write);
	login_counts c;
	if (read_counts(form, &c) != 0)
		return converter_plan_failed("reading the accounts");
	print_counts(form, c);
	bool ok = table_ok && may_write;
	std::string unknown;
	if (ok && c.to_digest > 0 && print_server_rules(&unknown) != 0)
		return 1;
	if (ok && !unknown.empty()) {
		printf("plan: whether a run would digest %llu passwords is unknown: only the server knows %s\n", c.to_digest,
		       unknown.c_str());
		report_doubt("whether a run would digest every password: only the server knows " + unknown);
		return 1;
	}
	*changes = c.to_digest > 0;
	if (ok)
		printf("plan: a run would digest %llu passwords\n", c.to_digest);
	else
		puts("plan: a run would change nothing");
	return ok ? 0 : 1;
}
