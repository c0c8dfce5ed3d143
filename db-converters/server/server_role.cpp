// Server role probes. A privileged account writes on a read-only server as on
// any other, and what it writes on a replica never reaches the primary: the
// replica then differs, and its replication stops at the primary's next write
// to those rows. So the role is read from the server's settings and status,
// never left to the account's rights.
#include "server_role.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "connection.h"
#include "strlib.h"

namespace {

// SHOW rather than information_schema or @@ names: it answers on every
// server, and a variable a server does not have is just not listed.
const char READ_ONLY_SQL[] =
	"SHOW GLOBAL VARIABLES WHERE Variable_name IN ('read_only', 'super_read_only') AND Value <> 'OFF'";
const char REPLICATING_SQL[] =
	"SHOW GLOBAL STATUS WHERE Variable_name IN ('Slaves_running', 'Slave_running') AND Value NOT IN ('0', 'OFF')";

void print_refused(const char *what, const std::string &why)
{
	printf("can't %s on this server: %s" STR_NOTHING_CHANGED_SUFFIX "\n", what, why.c_str());
}

// A replica whose threads are stopped still shows its primary; the account
// may lack the right to see it, and that says nothing either way.
bool shows_a_primary(void)
{
	std::vector<connection_row> rows;
	bool numeric = false;
	return connection_read_rows("SHOW SLAVE STATUS", rows, &numeric) == 0 && !rows.empty();
}

} // namespace

int server_role_unwritable(std::string *why)
{
	std::vector<connection_row> rows;
	bool numeric = false;
	why->clear();
	if (connection_read_rows(READ_ONLY_SQL, rows, &numeric) != 0) {
		*why = connection_error();
		return 1;
	}
	if (!rows.empty()) {
		*why = rows[0].key + " is " + rows[0].value;
		return 0;
	}
	if (connection_read_rows(REPLICATING_SQL, rows, &numeric) != 0) {
		*why = connection_error();
		return 1;
	}
	if (!rows.empty() || shows_a_primary())
		*why = "it is a replica of another server; run against the primary";
	return 0;
}

int server_role_refuse_read_only(const char *what)
{
	std::string why;
	server_role_unwritable(&why);
	if (why.empty())
		return 0;
	print_refused(what, why);
	return 1;
}

server_instance server_role_instance(void)
{
	std::vector<connection_record> rows;
	server_instance in;
	// A DECIMAL of six places: less the string VARIABLE_VALUE as it is, it
	// would be a DOUBLE, printed to as many digits as each value needs.
	if (connection_read_records("SELECT UNIX_TIMESTAMP(NOW(6)) - CAST(VARIABLE_VALUE AS UNSIGNED), @@hostname,"
	                            " @@port, @@server_id FROM information_schema.GLOBAL_STATUS"
	                            " WHERE VARIABLE_NAME = 'UPTIME'", rows) != 0 || rows.empty() || rows[0].null[0])
		return in;
	const connection_record &r = rows[0];
	in.known = true;
	in.started = strtod(r.value[0].c_str(), nullptr);
	in.server = r.value[1] + ':' + r.value[2] + '/' + r.value[3];
	return in;
}

bool server_role_same_instance(const server_instance &a, const server_instance &b)
{
	if (!a.known || !b.known || a.server != b.server)
		return false;
	// Uptime counts whole seconds, so one instance's start reads within a
	// second of itself; a restart a second or more later reads apart.
	return fabs(a.started - b.started) < 1.0;
}

int server_role_session(unsigned long id, server_session *session)
{
	*session = server_session{};
	std::vector<connection_row> rows;
	bool numeric = false;
	if (connection_read_rows("SELECT USER, INFO FROM information_schema.PROCESSLIST WHERE ID = " +
	                         std::to_string(id), rows, &numeric) != 0)
		return 1;
	if (rows.empty())
		return 0;
	session->found = true;
	session->user = rows[0].key;
	session->idle = rows[0].value_null;
	session->statement = rows[0].value;
	return 0;
}
