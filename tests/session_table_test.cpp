// The session table: its start state and delete_session's edge cases.
#include "socket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Drives delete_session against the global table, filling slots of session and bits of readfds by
// hand so that no real connection is needed. The tests share those globals with fd_max, so
// do_socket has to run first in each to bring back the empty state checked here.
TEST(SessionTable, StartsEmpty)
{
	do_socket();
	EXPECT_EQ(fd_max, 0);
	for (int fd = 0; fd < FD_TABLE_SIZE; fd++) {
		EXPECT_EQ(session[fd], nullptr);
		EXPECT_FALSE(FD_ISSET(fd, &readfds));
	}
	EXPECT_EQ(rfifo_size, 65536);
	EXPECT_EQ(wfifo_size, 65536);
}

TEST(SessionTable, DeleteOutsideTheTableChangesNothing)
{
	do_socket();
	const int last = FD_TABLE_SIZE - 1;
	// Bits at both ends of the set would show a refused call that cleared a bit it should have
	// left.
	FD_SET(0, &readfds);
	FD_SET(last, &readfds);
	EXPECT_EQ(delete_session(-1), -1);
	EXPECT_EQ(delete_session(FD_TABLE_SIZE), -1);
	EXPECT_EQ(delete_session(1 << 30), -1);
	EXPECT_TRUE(FD_ISSET(0, &readfds));
	EXPECT_TRUE(FD_ISSET(last, &readfds));
}

TEST(SessionTable, DeleteOnAnEmptySlotOnlyClearsTheReadSet)
{
	do_socket();
	const int last = FD_TABLE_SIZE - 1;
	FD_SET(last, &readfds);
	// An index inside the table gives 0 even with no session there; -1 is kept for indexes outside
	// it.
	EXPECT_EQ(delete_session(last), 0);
	EXPECT_FALSE(FD_ISSET(last, &readfds));
	EXPECT_EQ(session[last], nullptr);
}

// The sanitizer build proves the record, both buffers and session_data are
// released; the descriptor itself stays open and fd_max stays.
TEST(SessionTable, DeleteReleasesEverythingButTheDescriptor)
{
	do_socket();
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	ASSERT_LT(fds[0], FD_TABLE_SIZE);
	// Record and buffers come from the malloc family because delete_session takes them over and
	// frees them.
	auto *s = (socket_data *)calloc(1, sizeof(socket_data));
	s->rdata = (unsigned char *)calloc(1, 16);
	s->wdata = (unsigned char *)calloc(1, 16);
	s->max_rdata = s->max_wdata = 16;
	s->session_data = malloc(32);
	session[fds[0]] = s;
	FD_SET(fds[0], &readfds);
	int saved_max = fd_max = fds[1] + 1;

	EXPECT_EQ(delete_session(fds[0]), 0);
	EXPECT_EQ(session[fds[0]], nullptr);
	EXPECT_FALSE(FD_ISSET(fds[0], &readfds));
	EXPECT_EQ(fd_max, saved_max);
	// F_GETFD fails on a closed descriptor, so success proves it open, and the test must close
	// both ends itself.
	EXPECT_NE(fcntl(fds[0], F_GETFD), -1) << "the descriptor must stay open";
	close(fds[0]);
	close(fds[1]);
}

// A server's own object in session_data is released its own way.
int released_with;
void release_counted(void *data)
{
	released_with = *(int *)data;
	delete (int *)data;
}

TEST(SessionTable, SessionDataIsReleasedByItsOwnFunctionWhenOneIsSet)
{
	do_socket();
	released_with = 0;
	auto *s = (socket_data *)calloc(1, sizeof(socket_data));
	// Made with new, so release_counted must delete it.
	s->session_data = new int(42);
	s->release_data = release_counted;
	session[5] = s;
	EXPECT_EQ(delete_session(5), 0);
	EXPECT_EQ(released_with, 42);
	EXPECT_EQ(session[5], nullptr);
}

} // namespace
