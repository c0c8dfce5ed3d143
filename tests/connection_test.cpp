// The connection layer's reckonings that need no server.
#include "connection.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "settings.h"

namespace {

TEST(ConnectionPacketRoom, LeavesTheHeadroomBelowThePacket)
{
	const size_t h = CONNECTION_PACKET_HEADROOM;
	EXPECT_EQ(connection_packet_room(16 * 1024 * 1024), 16u * 1024 * 1024 - h);
	EXPECT_EQ(connection_packet_room(2 * h + 1), h + 1);
	EXPECT_EQ(connection_packet_room(2 * h), h);
	EXPECT_EQ(connection_packet_room(1024), 512u);
}

// Settings that name no server, user or password (a creddigest file whose
// import is not read) leave the built-in password going to the default
// address: that is said before any connection.
TEST(ConnectionDefaults, ARunOnTheDefaultsAloneIsSaid)
{
	char path[] = "/tmp/connection_defaults.XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	close(fd);
	auto read = [&](const std::string &text) {
		std::ofstream(path) << text;
		testing::internal::CaptureStdout();
		EXPECT_EQ(config_read(path, connection_config_keys, connection_config_key_count), CONFIG_OK);
		testing::internal::GetCapturedStdout();
	};
	read("db_batch_rows: 20\n");
	EXPECT_EQ(connection_defaults_said(), "no settings line names the server, the user or the password: connecting "
	                                      "to the defaults (server 127.0.0.1:3306, user brindlex, the built-in "
	                                      "password)");
	// Any one of them named is a configured run.
	read("db_server_pw: other\n");
	EXPECT_EQ(connection_defaults_said(), "");
	unlink(path);
}

} // namespace
