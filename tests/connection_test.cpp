// The connection layer's reckonings that need no server.
#include "connection.h"

#include <gtest/gtest.h>

namespace {

TEST(ConnectionPacketRoom, LeavesTheHeadroomBelowThePacket)
{
	const size_t h = CONNECTION_PACKET_HEADROOM;
	EXPECT_EQ(connection_packet_room(16 * 1024 * 1024), 16u * 1024 * 1024 - h);
	EXPECT_EQ(connection_packet_room(2 * h + 1), h + 1);
	EXPECT_EQ(connection_packet_room(2 * h), h);
	EXPECT_EQ(connection_packet_room(1024), 512u);
}

} // namespace
