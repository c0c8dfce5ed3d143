// A private MariaDB server of a test's own, for tests that must kill the
// server, restart it or run it with odd settings, which the shared server of
// the other tests must never see. Started by scripts/mariadb-private on
// 127.0.0.1 and a free port, with the test account the programs use.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class own_server {
public:
	// Starts a server with the given extra mariadbd options (for example
	// "--character-set-server=gbk"); "--tls" first makes it offer TLS with
	// certificates of its own in tls_dir(). Check started() before use.
	explicit own_server(const std::vector<std::string> &options = {});
	~own_server(); // stops the server and removes its data

	bool started() const { return port_ > 0; }
	int port() const { return port_; }
	pid_t pid() const;
	// The UNIX socket it listens on as well.
	std::string socket() const;
	// With --tls: ca.pem, server-cert.pem, client-cert.pem and client-key.pem
	// (the certificate the account brindlex_x509 must show).
	std::string tls_dir() const { return dir_ + "/tls"; }
	// Ends the server at once (SIGKILL), as a crash would; true once its
	// process is seen gone, false when it could not be killed or lingers.
	[[nodiscard]] bool kill_now();
	// Starts it again on the same data directory and port after kill_now.
	bool restart();

private:
	std::string dir_;
	std::vector<std::string> options_;
	int port_ = 0;
};
