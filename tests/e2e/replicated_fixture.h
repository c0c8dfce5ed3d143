// What the tests on replicated servers share: connections to the other
// servers of a primary with a replica or of a Galera cluster (started for the
// run by scripts/mariadb-cluster), their tables read back byte for byte, and
// sample data large enough for many statements of both programs.
#pragma once

#include "creddigest_fixture.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

// The client port of a server of the cluster in dir (DIR/primary/port...).
inline int cluster_port(const std::string &server_dir)
{
	std::ifstream f(server_dir + "/port");
	int port = 0;
	f >> port;
	return port;
}

// The test's database is made on the server in server_dir (the primary, a
// Galera node), with both programs' settings naming it.
class replicated_test : public creddigest_fixture {
protected:
	explicit replicated_test(std::string server_dir) : server_dir_(std::move(server_dir)) {}
	int first_server_port() override { return cluster_port(server_dir_); }
	void SetUp() override
	{
		creddigest_fixture::SetUp();
		if (!HasFatalFailure())
			write("conf/map_zavine.conf", settings());
	}

	// A connection to another server of the cluster, where this test's
	// database may not have arrived yet.
	static client_ptr peer(int peer_port)
	{
		client_ptr c(mysql_init(nullptr), mysql_close);
		mysql_options(c.get(), MYSQL_SET_CHARSET_NAME, "binary");
		EXPECT_NE(mysql_real_connect(c.get(), "127.0.0.1", "brindlex", "plumtide", nullptr, peer_port, nullptr, 0),
		          nullptr) << mysql_error(c.get());
		return c;
	}

	// Every row of the test's table, in key order.
	std::string table_sql(const std::string &table) const
	{
		return "SELECT * FROM `" + database + "`.`" + table + "` ORDER BY 1";
	}

	// Accounts with passwords of every kind: quotes, backslashes, NUL bytes,
	// blanks, empty, high bytes, and some already digests.
	void load_accounts(int n)
	{
		load_schema("login.sql");
		std::string sql = "INSERT INTO `login` (account_id, userid, user_pass) VALUES ";
		for (int i = 1; i <= n; i++) {
			std::string pass;
			switch (i % 6) {
			case 0: pass = "it's\\a \"pass\" " + std::to_string(i); break;
			case 1: pass = std::string("nul\0byte", 8) + std::to_string(i); break;
			case 2: pass = ""; break;
			case 3: pass = "0123456789abcdef0123456789ABCDEF"; break;
			case 4: pass = "\xe9t\xe9 " + std::to_string(i); break;
			default: pass = "plain" + std::to_string(i); break;
			}
			sql += std::string(i > 1 ? "," : "") + "(" + std::to_string(i) + ",'user" + std::to_string(i) +
			       "',UNHEX('" + sql_hex(pass) + "'))";
		}
		exec(sql);
	}

	// An item file of n items, ids 1 to n, with quotes and backslashes.
	void write_items(int n)
	{
		std::string text;
		for (int i = 1; i <= n; i++)
			text += std::to_string(i) + ",It'em\\" + std::to_string(i) + ",JN,3,10,5,1,0,0,0,0,0,2,0,0,0,0,"
			        "{bonus bStr," + std::to_string(i % 9) + "; say \"it's\";},{}\n";
		write("db/item_db.txt", text);
	}

	// Plans a sync (item_db_mode: sync in the settings), runs it, and runs it
	// again: the plan names the counts the run then prints, the second run
	// changes nothing, and other_servers_same checks the rest of the servers
	// after each run.
	void expect_sync_as_planned(long add, long change, long remove, long leave,
	                            const std::function<void()> &other_servers_same)
	{
		process_result plan = run("wareloader", {"--plan"});
		EXPECT_EQ(plan.exit_status, 0) << plan.out;
		const std::string planned = "sync mode: would add " + std::to_string(add) + ", change " +
		                            std::to_string(change) + ", remove " + std::to_string(remove) + " and leave " +
		                            std::to_string(leave) + " as they were\n";
		EXPECT_NE(plan.out.find(planned), std::string::npos) << plan.out;
		process_result r = run("wareloader");
		EXPECT_EQ(r.exit_status, 0) << r.out;
		const std::string done = "items added: " + std::to_string(add) + ", changed: " + std::to_string(change) +
		                         ", removed: " + std::to_string(remove) + ", left as they were: " +
		                         std::to_string(leave) + "\n";
		EXPECT_NE(r.out.find(done), std::string::npos) << r.out;
		other_servers_same();
		r = run("wareloader");
		EXPECT_EQ(r.exit_status, 0) << r.out;
		EXPECT_NE(r.out.find("`item_db` already held the files' items: nothing was changed\n"), std::string::npos)
			<< r.out;
		other_servers_same();
	}

private:
	std::string server_dir_;
};
