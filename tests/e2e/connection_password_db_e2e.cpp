// The password from a file or an environment variable instead of the
// settings file, end to end: the last of the three sources named wins, what
// it holds is never printed, and a file its group or others may read, or
// a source that holds no password, ends the run before it connects.
#include "creddigest_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

namespace {

// Each case writes a settings file, runs creddigest as a child process and judges it by its exit
// status and printed text. The one account starts with a plain password, so a run that logs in has
// something to digest and a run that does not leaves it as it was.
class password_source_test : public creddigest_fixture {
protected:
	void SetUp() override
	{
		creddigest_fixture::SetUp();
		load_schema("login.sql");
		exec("INSERT INTO login (userid, user_pass) VALUES ('alice', 'pw1')");
	}
	void write_secret(const std::string &name, const std::string &bytes, mode_t mode)
	{
		write(name, bytes);
		// chmod sets the bits exactly, whatever the umask took off when the file was made; the
		// refusals quote the mode, so it must be the one asked for.
		chmod((workdir + "/" + name).c_str(), mode);
	}
	process_result digest(const std::string &extra)
	{
		write("conf/login_zavine.conf", settings(extra));
		process_result r = run("creddigest");
		// Both the right and the wrong password are looked for after each run, so a leak shows
		// whichever source was used.
		for (const char *secret : {"plumtide", "hunter2"})
			EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
		return r;
	}
};

TEST_F(password_source_test, TheLastSourceNamedIsTheOneSent)
{
	// This file can log in only if its line feed is not taken as part of the password.
	write_secret("right.pw", "plumtide\n", 0600);
	write_secret("wrong.pw", "hunter2\r\n", 0400);
	setenv("ZAVINE_TEST_RIGHT_PW", "plumtide", 1);
	setenv("ZAVINE_TEST_WRONG_PW", "hunter2", 1);
	// The text stops before the password's origin, which each failing case adds to complete the
	// line.
	const std::string denied = "Access denied for user 'brindlex'@'127.0.0.1' (using password: YES) (server 127.0.0.1:" +
	                           std::to_string(port) + ", database " + database + ", user brindlex";
	const struct {
		std::string extra; // after settings()'s own db_server_pw line
		std::string failure; // the line's end when the login fails, or ""
	} cases[] = {
		{"db_server_pw_file: right.pw\n", ""},
		{"db_server_pw_env: ZAVINE_TEST_RIGHT_PW\n", ""},
		{"db_server_pw_file: wrong.pw\ndb_server_pw_env: ZAVINE_TEST_RIGHT_PW\n", ""},
		{"db_server_pw_file: right.pw\ndb_server_pw: hunter2\n", ", password from conf/login_zavine.conf:7)\n"},
		{"db_server_pw_file: wrong.pw\n", ", password from wrong.pw)\n"},
		{"db_server_pw_env: ZAVINE_TEST_WRONG_PW\n", ", password from $ZAVINE_TEST_WRONG_PW)\n"},
		{"db_server_pw: hunter2\ndb_server_pw_file: right.pw\n", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.extra);
		process_result r = digest(c.extra);
		if (c.failure.empty()) {
			EXPECT_EQ(r.exit_status, 0) << r.out;
			EXPECT_NE(r.out.find("connect success!\n"), std::string::npos) << r.out;
		} else {
			EXPECT_EQ(r.exit_status, 1);
			EXPECT_NE(r.out.find("Connect DB server....\n" + denied + c.failure), std::string::npos) << r.out;
		}
	}
	// Four of the cases log in, yet the value is the digest of pw1 taken once: the later runs find
	// 32 hexadecimal digits and leave them alone.
	EXPECT_EQ(query("SELECT user_pass FROM login"), (sql_rows{{md5_of("pw1")}}));
}

TEST_F(password_source_test, ASourceThatCannotBeTheSecretEndsTheRunBeforeItConnects)
{
	// Each mode adds a single read bit to 0600, the group's in 0640 and the others' in 0604, so
	// neither check can stand in for the other.
	write_secret("group.pw", "plumtide\n", 0640);
	write_secret("world.pw", "plumtide\n", 0604);
	write_secret("empty.pw", "\n", 0600);
	write_secret("two.pw", "plumtide\nhunter2\n", 0600);
	// Mode 0700 keeps the directory clear of the permission refusal, so what is reported is that
	// it is a directory.
	mkdir((workdir + "/dir.pw").c_str(), 0700);
	setenv("ZAVINE_TEST_EMPTY_PW", "", 1);
	// Unset and empty are told apart in the messages, so a value inherited from the caller's
	// environment must go.
	unsetenv("ZAVINE_TEST_UNSET_PW");
	const std::string conf = "conf/login_zavine.conf: ";
	const struct {
		std::string extra;
		std::string line;
	} cases[] = {
		{"db_server_pw_file: group.pw\n",
		 "db_server_pw_file group.pw can be read by its group or others (mode 0640); make it its owner's alone "
		 "(chmod 600)"},
		{"db_server_pw_file: world.pw\n",
		 "db_server_pw_file world.pw can be read by its group or others (mode 0604); make it its owner's alone "
		 "(chmod 600)"},
		{"db_server_pw_file: empty.pw\n", "db_server_pw_file empty.pw holds no password"},
		{"db_server_pw_file: two.pw\n", "db_server_pw_file two.pw holds more than one line; the password is its one line"},
		{"db_server_pw_file: dir.pw\n", "db_server_pw_file dir.pw: Is a directory"},
		{"db_server_pw_file: none.pw\n", "db_server_pw_file none.pw: No such file or directory"},
		{"db_server_pw_env: ZAVINE_TEST_EMPTY_PW\n", "db_server_pw_env ZAVINE_TEST_EMPTY_PW holds no password"},
		{"db_server_pw_env: ZAVINE_TEST_UNSET_PW\n", "db_server_pw_env ZAVINE_TEST_UNSET_PW is not set in the environment"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.extra);
		process_result r = digest(c.extra);
		EXPECT_EQ(r.exit_status, 1);
		// The refusal must be the last line printed, since the comparison runs to the end of the
		// output. If it is missing, npos + 1 wraps to 0 and the whole output is compared, which
		// fails and shows it.
		EXPECT_EQ(r.out.substr(r.out.find("\n" + conf) + 1), conf + c.line + "\n") << r.out;
		EXPECT_EQ(r.out.find("Connect DB server"), std::string::npos) << r.out;
	}
	// A source named with nothing after its colon is no source: the built-in
	// password would go instead.
	for (const char *key : {"db_server_pw_file", "db_server_pw_env"}) {
		process_result r = digest(std::string(key) + ":\n");
		EXPECT_EQ(r.exit_status, 1) << key;
		// Unlike the refusals above, this one names the line, 6, where the empty key stands.
		EXPECT_NE(r.out.find("conf/login_zavine.conf:6: " + std::string(key) +
		                     " has no value; give it one, or remove the line\n"),
		          std::string::npos)
			<< r.out;
		EXPECT_EQ(r.out.find("Connect DB server"), std::string::npos) << r.out;
	}
	// wareloader takes the same settings, and --check finds the same fault.
	write("conf/map_zavine.conf", settings("db_server_pw_file: group.pw\n"));
	process_result r = run("wareloader", {"--check"});
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_NE(r.out.find("conf/map_zavine.conf: db_server_pw_file group.pw can be read by its group or others"),
	          std::string::npos)
		<< r.out;
}

// Every refusal names the password's real source: the line that set it, the
// built-in one, or the file whose blank is said and kept.
TEST_F(password_source_test, ARefusalNamesWhereThePasswordCameFrom)
{
	// The blank before the line feed is sent with the password, so the server refuses it.
	write_secret("blank.pw", "plumtide \n", 0600);
	const std::string denied = "Access denied for user '%s'@'127.0.0.1' (using password: YES) (server 127.0.0.1:" +
	                           std::to_string(port) + ", database " + database + ", user %s, ";
	auto denied_for = [&](const std::string &user) {
		std::string line = denied;
		// Each pass replaces the first %s left, in the server's message and then in the program's
		// own part. The search restarts at the beginning, so a user name containing %s would never
		// let it end.
		for (size_t at; (at = line.find("%s")) != std::string::npos;)
			line.replace(at, 2, user);
		return line;
	};
	const struct {
		// This is the whole settings file, not lines added to settings(): the first case needs one
		// with no password line at all.
		std::string conf;
		std::string said; // before the failure line
		std::string user, origin;
	} cases[] = {
		{"db_server_ip: 127.0.0.1\ndb_server_port: " + std::to_string(port) +
		     "\ndb_server_id: nobody\ndb_server_logindb: " + database + "\n",
		 "",
		 "nobody", "the built-in password"},
		{settings("import: conf/other.conf\ndb_server_pw: hunter2\n"),
		 "conf/login_zavine.conf:6: creddigest reads no imports, so import 'conf/other.conf' sets nothing\n",
		 "brindlex", "password from conf/login_zavine.conf:7"},
		{settings("db_server_pw_file: blank.pw\n"),
		 "conf/login_zavine.conf: db_server_pw_file blank.pw: the password ends in 1 blank, which is part of it\n",
		 "brindlex", "password from blank.pw"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.conf);
		write("conf/login_zavine.conf", c.conf);
		process_result r = run("creddigest");
		EXPECT_EQ(r.exit_status, 1);
		// The notice, where there is one, must stand directly before the connection line, and the
		// refusal directly after it.
		EXPECT_NE(r.out.find(c.said + "Connect DB server....\n" + denied_for(c.user) + c.origin + ")\n"),
		          std::string::npos)
			<< r.out;
		EXPECT_EQ(r.out.find("plumtide"), std::string::npos);
	}
}

} // namespace
