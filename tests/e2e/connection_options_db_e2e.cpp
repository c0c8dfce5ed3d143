// The client library's own option files, end to end: a file and a group
// named in the settings give what no settings line names, a settings line
// wins over the file, and a file that cannot be read ends the run before it
// connects.
#include "creddigest_fixture.h"

#include <sys/stat.h>

namespace {

class option_file_test : public creddigest_fixture {
protected:
	void SetUp() override
	{
		creddigest_fixture::SetUp();
		load_schema("login.sql");
		exec("INSERT INTO login (userid, user_pass) VALUES ('alice', 'pw1')");
	}
	process_result digest(const std::string &options, const std::string &settings_lines)
	{
		write("client.cnf", options);
		write("conf/login_zavine.conf", "db_server_logindb: " + database +
		                                    "\ndb_server_defaults_file: client.cnf\n" + settings_lines);
		process_result r = run("creddigest");
		for (const char *secret : {"plumtide", "hunter2"})
			EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
		return r;
	}
	std::string client_group(const std::string &port_line, const std::string &password) const
	{
		return "[client]\nhost=127.0.0.1\n" + port_line + "\nuser=brindlex\npassword=" + password + "\n";
	}
};

// A port no server listens on: the file's, when a settings line must win.
const char dead_port[] = "port=1\n";

TEST_F(option_file_test, TheFileGivesWhatNoSettingsLineNamesAndASettingsLineWins)
{
	const std::string port_line = "port=" + std::to_string(port);
	const std::string read_line = "client options read from the option file client.cnf, groups [client]";
	const struct {
		std::string options;
		std::string settings_lines;
		std::string said; // a line the run prints
		int status;
	} cases[] = {
		{client_group(port_line, "plumtide"), "", "connected to 127.0.0.1 via TCP/IP, as the option file names\n", 0},
		{client_group(port_line, "hunter2"), "db_server_pw: plumtide\n", read_line, 0},
		{client_group(dead_port, "plumtide"), "db_server_port: " + std::to_string(port) + "\n", read_line, 0},
		{client_group(port_line, "plumtide") + "[zavine]\npassword=hunter2\n", "db_server_defaults_group: zavine\n",
		 "(the option file's server, database " + database +
		     ", the option file's user, the option file's password)\n",
		 1},
		{client_group(port_line, "hunter2") + "[zavine]\npassword=plumtide\n", "db_server_defaults_group: zavine\n",
		 "groups [client] and [zavine]; the settings lines override them\n", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.options + c.settings_lines);
		process_result r = digest(c.options, c.settings_lines);
		EXPECT_EQ(r.exit_status, c.status) << r.out;
		EXPECT_NE(r.out.find(read_line), std::string::npos) << r.out;
		EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
		if (c.status == 0) {
			EXPECT_NE(r.out.find("connect success!\n"), std::string::npos) << r.out;
		}
	}
}

TEST_F(option_file_test, AFileThatCannotBeReadEndsTheRunBeforeItConnects)
{
	write("conf/login_zavine.conf", settings("db_server_defaults_file: missing.cnf\n"));
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 1) << r.out;
	EXPECT_NE(r.out.find("conf/login_zavine.conf: db_server_defaults_file missing.cnf: "), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("Connect DB server"), std::string::npos) << r.out;
}

} // namespace
