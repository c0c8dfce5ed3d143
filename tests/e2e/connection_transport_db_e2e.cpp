// The connections a managed database needs, end to end: TLS in each of
// db_server_ssl's modes against a server that offers it (certificates made
// at its start) and one that does not, a client certificate, and the UNIX
// socket, for both converters. Whether a run was encrypted is read from the
// server's count of TLS handshakes, not taken from the program's word.
#include "creddigest_fixture.h"
#include "own_server.h"

#include <fstream>
#include <memory>
#include <stdlib.h>

namespace {

// The sixteen values from Name to View that stand between an item's ID and its two scripts, commas
// at both ends included, so a row is "501" + plain_fields + "{ heal 45; },{}".
const std::string plain_fields = ",Potion,Potion,0,10,5,1,0,0,0,0,0,2,0,0,0,0,";

// Gives each test a server of its own that offers TLS, with one account, alice, whose password is
// still plain. A run that digests it therefore reports a count of 1 once, and later runs in the
// same test find a digest.
class tls_server_test : public creddigest_fixture {
protected:
	void SetUp() override
	{
		creddigest_fixture::SetUp();
		server = std::make_unique<own_server>(std::vector<std::string>{"--tls"});
		ASSERT_TRUE(server->started());
		// An ASSERT inside a called function returns from that function alone. The wrapper makes a
		// failure there end SetUp too, and googletest then skips the test body.
		ASSERT_NO_FATAL_FAILURE(use_server(server->port()));
		load_schema("login.sql");
		exec("INSERT INTO login (userid, user_pass) VALUES ('alice', 'pw1')");
	}
	void TearDown() override
	{
		// The base class is torn down while the server still runs, so whatever it does over its
		// connection has a server to answer it. The server goes last.
		mariadb_test::TearDown();
		server.reset();
	}
	std::string tls(const std::string &file) const { return server->tls_dir() + "/" + file; }
	// Runs creddigest with extra settings; *handshakes is how many TLS
	// connections the server accepted meanwhile.
	process_result digest(const std::string &extra, unsigned long long *handshakes)
	{
		write("conf/login_zavine.conf", settings(extra));
		// The counter is for the whole server and grows from its start, so the difference across
		// the run is what counts. The test's own connection is already open and adds nothing to
		// it.
		unsigned long long before = global_status("Ssl_accepts");
		process_result r = run("creddigest");
		*handshakes = global_status("Ssl_accepts") - before;
		// This is the database password from the settings; every run made through here also checks
		// that it is not printed.
		EXPECT_EQ(r.out.find("plumtide"), std::string::npos) << r.out;
		return r;
	}
	std::unique_ptr<own_server> server;
};

// What follows "TLSv1." on the line varies, so tests look for its ending. Neither ending contains
// the other, so a search cannot mistake one for the other.
const std::string unverified = "; the server's certificate not verified\n";
const std::string verified = "; the server's certificate verified\n";

TEST_F(tls_server_test, EachSslModeConnectsAsItSays)
{
	const struct {
		std::string extra;
		int status;
		std::string said; // after "connect success!\n", or the failure line's start
		bool encrypted;
		bool checked = false; // the server's certificate
	} cases[] = {
		{"", 0, creddigest_default_on + "passwords digested", false},
		{"db_server_ssl: off\n", 0, creddigest_default_on + "passwords", false},
		{"db_server_ssl: preferred\n", 0, "connection encrypted with TLSv1.", true},
		{"db_server_ssl: REQUIRED\n", 0, "connection encrypted with TLSv1.", true},
		{"db_server_ssl: verify\ndb_server_ssl_ca: " + tls("ca.pem") + "\n", 0, "connection encrypted with TLSv1.",
		 true, true},
		// The system's CAs do not know the server's.
		{"db_server_ssl: verify\n", 1, "TLS/SSL error: self-signed certificate in certificate chain (server 127.0.0.1:",
		 false},
		{"db_server_ssl: verify\ndb_server_ssl_ca: " + tls("client-cert.pem") + "\n", 1, "TLS/SSL error: ", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.extra);
		unsigned long long handshakes = 0;
		process_result r = digest(c.extra, &handshakes);
		EXPECT_EQ(r.exit_status, c.status) << r.out;
		const std::string head = c.status == 0 ? creddigest_head : "Connect DB server....\n";
		size_t at = r.out.find(head);
		ASSERT_NE(at, std::string::npos) << r.out;
		EXPECT_EQ(r.out.substr(at + head.size(), c.said.size()), c.said) << r.out;
		if (c.status == 0) {
			EXPECT_EQ(handshakes > 0, c.encrypted) << r.out;
		}
		if (c.encrypted) {
			EXPECT_NE(r.out.find(c.checked ? verified : unverified), std::string::npos) << r.out;
		}
	}
	EXPECT_EQ(query("SELECT user_pass FROM login"), (sql_rows{{md5_of("pw1")}}));
}

// A server that takes only encrypted connections over TCP refuses one made
// with db_server_ssl off; the line then names the setting that would do.
TEST_F(tls_server_test, ARefusalForTheClearNamesDbServerSsl)
{
	exec("SET GLOBAL require_secure_transport = ON");
	unsigned long long handshakes = 0;
	process_result r = digest("db_server_ssl: off\n", &handshakes);
	exec("SET GLOBAL require_secure_transport = OFF");
	EXPECT_EQ(r.exit_status, 1) << r.out;
	EXPECT_NE(r.out.find("hint: the server takes only encrypted connections"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("db_server_ssl: required"), std::string::npos) << r.out;
	r = digest("db_server_ssl: required\n", &handshakes);
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_EQ(r.out.find("hint:"), std::string::npos) << r.out;
}

// A certificate the CA signed for another host is no certificate of this one.
TEST_F(tls_server_test, VerifyChecksTheNameTheCertificateIsFor)
{
	const std::string key = workdir + "/other-key.pem", csr = workdir + "/other.csr",
	                  cert = workdir + "/other-cert.pem", ext = workdir + "/other.ext";
	// The name goes into an extension file because signing a request with x509 -req does not by
	// itself carry over extensions asked for in the request.
	write("other.ext", "subjectAltName=DNS:otherhost\n");
	// With -nodes the key is written without a passphrase, so the server can load it unattended.
	ASSERT_EQ(run_process({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
	                       "-subj", "/CN=otherhost"},
	                      workdir)
	              .exit_status,
	          0);
	// Signed by the same CA the run is told to trust, so the chain holds and the host name is the
	// one thing left to fail.
	ASSERT_EQ(run_process({"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", tls("ca.pem"), "-CAkey",
	                       tls("ca-key.pem"), "-CAcreateserial", "-extfile", ext, "-out", cert, "-days", "1"},
	                      workdir)
	              .exit_status,
	          0);
	own_server other({"--ssl-ca=" + tls("ca.pem"), "--ssl-cert=" + cert, "--ssl-key=" + key});
	ASSERT_TRUE(other.started());
	// Written without settings(): no user or database is needed, as the run has to end at the
	// certificate, before any login.
	write("conf/login_zavine.conf", "db_server_port: " + std::to_string(other.port()) +
	                                    "\ndb_server_ssl: verify\ndb_server_ssl_ca: " + tls("ca.pem") + "\n");
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_NE(r.out.find("Connect DB server....\nTLS/SSL error: Validation of SSL server certificate failed (server "
	                     "127.0.0.1:" + std::to_string(other.port())),
	          std::string::npos)
		<< r.out;
}

TEST_F(tls_server_test, AClientCertificateLogsInTheAccountThatRequiresOne)
{
	// Placed after the usual settings, where the later db_server_id wins. The first run is
	// encrypted but shows no certificate, so its refusal proves that TLS alone does not satisfy
	// this account.
	const std::string account = "db_server_id: brindlex_x509\ndb_server_ssl: required\n";
	unsigned long long handshakes = 0;
	process_result r = digest(account, &handshakes);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_NE(r.out.find("Access denied for user 'brindlex_x509'@'127.0.0.1'"), std::string::npos) << r.out;
	r = digest(account + "db_server_ssl_cert: " + tls("client-cert.pem") + "\ndb_server_ssl_key: " +
	                   tls("client-key.pem") + "\n",
	           &handshakes);
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_NE(r.out.find("passwords digested: 1\n"), std::string::npos) << r.out;
}

// No address or port can be what reaches the server: only the socket does.
TEST_F(tls_server_test, BothConvertersWorkThroughTheSocketOverVerifiedTls)
{
	exec("CREATE TABLE item_db (ID int unsigned NOT NULL PRIMARY KEY, Name blob, JName blob, Type blob, Price blob,"
	     " Sell blob, Weight blob, ATK blob, DEF blob, `Range` blob, Slot blob, Job blob, Gender blob, Loc blob,"
	     " wLV blob, eLV blob, View blob, UseScript blob, EquipScript blob) ENGINE=InnoDB");
	write("db/item_db.txt", "501" + plain_fields + "{ heal 45; },{}\n502" + plain_fields + "{},{}\n");
	const std::string through_socket = "db_server_ip: 127.0.0.1\ndb_server_port: 1\ndb_server_socket: " +
	                                   server->socket() + "\ndb_server_ssl: verify\ndb_server_ssl_ca: " +
	                                   tls("ca.pem") + "\n";
	write("conf/map_zavine.conf", settings(through_socket));
	unsigned long long before = global_status("Ssl_accepts");
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_NE(r.out.find("connect success!\nconnection encrypted with TLSv1."), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(verified), std::string::npos) << r.out;
	EXPECT_GT(global_status("Ssl_accepts"), before);
	EXPECT_EQ(query("SELECT ID, UseScript FROM item_db ORDER BY ID"),
	          (sql_rows{{"501", "{ heal 45; }"}, {"502", "{}"}}));

	unsigned long long handshakes = 0;
	r = digest(through_socket, &handshakes);
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_NE(r.out.find("passwords digested: 1\n"), std::string::npos) << r.out;
	EXPECT_GT(handshakes, 0u);

	r = digest("db_server_socket: " + workdir + "/none.sock\n", &handshakes);
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_NE(r.out.find("(socket " + workdir + "/none.sock, database " + database + ", user brindlex, password from "),
	          std::string::npos)
		<< r.out;
}

// The shared server offers no TLS. Refused before the login: a wrong password
// would otherwise be what the line says.
TEST_F(mariadb_test, AServerWithoutTlsIsRefusedWhenTlsIsRequired)
{
	load_schema("login.sql");
	exec("INSERT INTO login (userid, user_pass) VALUES ('alice', 'pw1')");
	for (const std::string mode : {"required", "verify"}) {
		write("conf/login_zavine.conf", settings("db_server_pw: wrong\ndb_server_ssl: " + mode + "\n"));
		process_result r = run("creddigest");
		EXPECT_EQ(r.exit_status, 1);
		EXPECT_EQ(r.out, settings_echo() + "set db_server_ssl : " + mode +
		                     "\nConnect DB server....\nTLS/SSL error: SSL is required, but the server does not "
		                     "support it (server 127.0.0.1:" + std::to_string(port) + ", database " + database +
		                     ", user brindlex, password from conf/login_zavine.conf:6)\n");
	}
	write("conf/login_zavine.conf", settings("db_server_ssl: preferred\n"));
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_NE(r.out.find("connect success!\nthe server offers no TLS, so the connection is not encrypted "
	                     "(db_server_ssl is preferred)\n" + creddigest_default_on + "passwords digested: 1\n"),
	          std::string::npos)
		<< r.out;
}

// TLS settings that cannot work together, or name a file that is not there,
// are said before anything connects.
TEST_F(mariadb_test, TlsSettingsThatCannotWorkEndTheRunBeforeItConnects)
{
	// Its content is no certificate on purpose: the cases below must fail on how the settings
	// combine, before the file is parsed.
	write("ca.pem", "not read before the connection\n");
	const std::string conf = "conf/login_zavine.conf: ";
	const struct {
		std::string extra;
		std::string line;
	} cases[] = {
		{"db_server_ssl: required\ndb_server_ssl_ca: ca.pem\n",
		 conf + "db_server_ssl_ca is set, but db_server_ssl is required: the server's certificate is checked "
		        "against it only with verify"},
		{"db_server_ssl_ca: ca.pem\n",
		 conf + "db_server_ssl_ca is set, but db_server_ssl is off: the server's certificate is checked against it "
		        "only with verify"},
		{"db_server_ssl: required\ndb_server_ssl_cert: ca.pem\n",
		 conf + "db_server_ssl_cert is set without db_server_ssl_key, the certificate's key"},
		{"db_server_ssl: required\ndb_server_ssl_key: ca.pem\n",
		 conf + "db_server_ssl_key is set without db_server_ssl_cert, the certificate it is the key of"},
		{"db_server_ssl_cert: ca.pem\ndb_server_ssl_key: ca.pem\n",
		 conf + "db_server_ssl_cert is set, but db_server_ssl is off: a certificate is shown only over TLS"},
		{"db_server_ssl: verify\ndb_server_ssl_ca: none.pem\n",
		 conf + "db_server_ssl_ca none.pem: No such file or directory"},
		{"db_server_ssl: verify\ndb_server_ssl_ca: conf\n", conf + "db_server_ssl_ca conf: Is a directory"},
		{"db_server_ssl: on\n",
		 "conf/login_zavine.conf:6: db_server_ssl is 'on'; it must be off, preferred, required or verify"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.extra);
		write("conf/login_zavine.conf", settings(c.extra));
		process_result r = run("creddigest");
		EXPECT_EQ(r.exit_status, 1);
		// Takes the last line: searching back from size - 2 steps over the final newline. For
		// "a\nb\n" it starts at 2, finds the newline at 1 and yields "b\n". With a single line
		// rfind gives npos, and adding 1 makes that 0, the whole output.
		EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), c.line + "\n") << r.out;
		EXPECT_EQ(r.out.find("Connect DB server"), std::string::npos) << r.out;
	}
}

} // namespace

namespace {

// The client library takes db_server_ip localhost for its default socket,
// whatever the port: the run says which way it went, and that the port is
// not used, so a server found there (a system instance, say) is not taken
// for the one named. MYSQL_UNIX_PORT points the default at the private server.
TEST_F(creddigest_fixture, LocalhostSaysItGoesThroughTheDefaultSocket)
{
	load_schema("login.sql");
	exec("INSERT INTO login (userid, user_pass) VALUES ('alice', 'pw1')");
	std::ifstream f(std::string(TEST_DB_DIR) + "/socket");
	std::string socket;
	std::getline(f, socket);
	ASSERT_FALSE(socket.empty());
	const std::string conf = "db_server_ip: localhost\ndb_server_port: 1\ndb_server_pw: plumtide\ndb_server_logindb: " +
	                         database + "\n";
	write("conf/login_zavine.conf", conf);
	setenv("MYSQL_UNIX_PORT", socket.c_str(), 1);
	process_result r = run("creddigest");
	EXPECT_EQ(r.exit_status, 0) << r.out;
	EXPECT_NE(r.out.find("conf/login_zavine.conf: db_server_port 1 is not used: the connection goes through the "
	                     "socket " + socket + "\n"),
	          std::string::npos)
		<< r.out;
	EXPECT_NE(r.out.find("connect success!\nconnected through the socket " + socket +
	                     ", not TCP: the client library takes db_server_ip localhost for its default socket, and "
	                     "db_server_port is not used (db_server_ip: 127.0.0.1 is TCP)\n"),
	          std::string::npos)
		<< r.out;
	EXPECT_EQ(query("SELECT user_pass FROM login"), (sql_rows{{md5_of("pw1")}}));

	// A failure names the socket tried, never a port that was not.
	setenv("MYSQL_UNIX_PORT", (workdir + "/none.sock").c_str(), 1);
	r = run("creddigest");
	unsetenv("MYSQL_UNIX_PORT");
	EXPECT_EQ(r.exit_status, 1);
	EXPECT_NE(r.out.find("(socket " + workdir + "/none.sock (db_server_ip localhost), database " + database +
	                     ", user brindlex, password from conf/login_zavine.conf:3)\n"),
	          std::string::npos)
		<< r.out;
	EXPECT_EQ(r.out.find(":1,"), std::string::npos) << r.out;
}

} // namespace
