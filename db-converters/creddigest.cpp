// creddigest: replaces every stored password of the login table by its MD5
// digest, computed by the server. Failed rows are reported and the rest go on.
// A password that already is a digest is left alone, so running it again, or
// after an interrupted run, never digests a digest.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connection.h"
#include "converter.h"
#include "settings.h"
#include "strlib.h"

// Length of an MD5 digest written in hexadecimal, as the server's MD5() returns it.
#define MD5_HEX_DIGITS 32

static const char DEFAULT_SETTINGS[] = "conf/login_zavine.conf";

MYSQL_RES *sql_cres;
MYSQL_ROW sql_crow;

int login_config_read(const char *cfgName)
{
	return config_read(cfgName, connection_config_keys, connection_config_key_count) == CONFIG_OK ? 0 : 1;
}

static bool is_md5_digest(const char *text)
{
	size_t n = 0;
	for (; text[n]; n++) {
		if (!isxdigit((unsigned char)text[n]))
			return false;
	}
	return n == MD5_HEX_DIGITS;
}

static std::string digest_statement(const char *account_id, const char *password)
{
	return "UPDATE `login` SET `user_pass`=MD5('" + sql_escape(password) +
	       "') WHERE account_id='" + sql_escape(account_id) + "'";
}

// Digests one row's password; returns true when the row was already digested.
static bool digest_row(const char *account_id, const char *password)
{
	if (!account_id) {
		puts("a row with a NULL account_id is left unchanged");
		return false;
	}
	if (!password) {
		printf("account %s has a NULL password and is left unchanged\n", account_id);
		return false;
	}
	if (is_md5_digest(password))
		return true;
	int rc = send_statement(digest_statement(account_id, password));
	if (rc != 0)
		printf("DB server Error (MD5 Password)- %s\n", statement_error(rc));
	return false;
}

int md5_passwords(void)
{
	strcpy(tmp_sql, "SELECT account_id, user_pass FROM `login`");
	if (mysql_query(&mmysql_handle, tmp_sql) != 0)
		printf("DB server Error (select login_db to Memory)- %s\n", mysql_error(&mmysql_handle));
	sql_cres = mysql_store_result(&mmysql_handle);
	if (!sql_cres)
		return 0;
	int already = 0;
	while ((sql_crow = mysql_fetch_row(sql_cres))) {
		if (digest_row(sql_crow[0], sql_crow[1]))
			already++;
	}
	if (already > 0)
		printf("passwords already digested and left alone: %d\n", already);
	return 0;
}

int do_init(int argc, char **argv)
{
	static const converter_program program = {"creddigest", DEFAULT_SETTINGS, connection_config_keys,
	                                           connection_config_key_count, login_config_read,
	                                           nullptr, md5_passwords};
	converter_run(argc, argv, program);
}
