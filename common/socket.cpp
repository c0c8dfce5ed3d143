// Network sessions: the session table, its buffers, the select pass and the
// parse dispatch, and the making of listening, outgoing and accepted sessions.
//
// Sessions live in a fixed table indexed by descriptor, so lookups cost one
// index and there is no map to keep in step with the kernel's numbering. Each
// session reads into its own fixed buffer and queues output in a buffer that
// WFIFOSET doubles ahead of need, so the receive path never allocates and a
// writer always finds room for the next message.
#include "socket.h"
#include "oom.h"
#include "runtime_line.h"
#include "timer.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#if FD_TABLE_SIZE > 64
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#endif

struct socket_data *session[FD_TABLE_SIZE];
int fd_max;
session_fd_set readfds;
int rfifo_size = 65536;
int wfifo_size = 65536;
// A reading client never comes near either: 59 chat clients on loopback held
// 68 KB each at most, since the system's socket buffer takes output first.
int wfifo_limit = FD_TABLE_SIZE > 4096 ? 1024 * 1024 : 16 * 1024 * 1024;

// WFIFOSET doubles the write buffer when less room than this would be left
// after a commit, so a writer always has room for a large message.
static const int WFIFO_GROW_ROOM = 16384;
// A commit that would still leave this much room or less, the buffer doubled
// or not, is dropped (2048 bytes of room or fewer).
static const int WFIFO_DROP_ROOM = 2048;
// Bytes one pass writes to a session at most. A write of a large backlog
// copies as much as the socket takes (megabytes on loopback), which held the
// loop for about 3 ms a pass; at 256 KiB a pass takes a quarter of a
// millisecond, and another session's p99 round trip while one drains 512 MiB
// fell from 5.7 to 1.9 ms (bench/drain_bench), for a median of 0.2 ms
// instead of 0.04 during the drain.
static const int WRITE_PER_PASS = 256 * 1024;
// A read buffer of this size on descriptor 5 marks a client connection in the
// end-of-connection diagnostics.
static const int CLIENT_RFIFO_SIZE = 65536;
// Pending connections the kernel queues for a listening socket: enough for a
// burst that fills the table, so no connect of it waits for a SYN retry.
static const int LISTEN_BACKLOG = FD_TABLE_SIZE;
// Connections one pass of a listening session accepts at most, so a flood of
// connects cannot hold the loop away from the sessions it already has.
static const int ACCEPTS_PER_PASS = FD_TABLE_SIZE;
// A listener paused because the process ran out of descriptors is watched
// again once a session ends, or after this many ms at the latest.
static const int ACCEPT_RETRY_MS = 1000;

// Listening sessions not watched for input until descriptors are free again;
// paused_tick is when the latest pause began.
static session_fd_set paused_listeners;
// How many are paused, so that a pass or a delete with none (nearly always)
// costs no scan: a mass disconnect scanned the table once per session.
static int paused_count;
static unsigned int paused_tick;

// Sessions that session_close_after_send handed to the runtime, so a pass
// without any skips the scan for their deadlines.
static int closing_sessions;

static int null_parse(int fd);
static session_func default_func_parse = null_parse;
static session_func default_func_connect = nullptr;

// Where each outgoing session was sent, while its connection is not known
// to have completed: a failure to connect is told with this address. Only
// outgoing sessions have one.
static struct sockaddr_in connect_target[FD_TABLE_SIZE];
static bool connect_pending[FD_TABLE_SIZE];

// Session buffers come and go with connections, 128 KiB a session. glibc
// gives the top of the heap back to the kernel as soon as 128 KiB of it are
// free, so after clients leave, the next burst of connections faults every
// buffer page in afresh, which measured as most of a connection's set-up
// cost (a burst of 60 took 1.7 times as long as with the pages kept). Up to
// 16 MiB of free heap is kept: twice what a full table of 64 sessions' default
// buffers use (8 MiB), so such a table that empties and fills again finds its
// pages. Not scaled with a larger table: 4096 sessions would keep 1 GiB of
// free heap (and 16384 overflow the int mallopt takes).
// mallopt sets this for the whole process, and setting M_TRIM_THRESHOLD also
// turns off glibc's dynamic mmap threshold for the host program.
#define SESSION_HEAP_KEEP (2 * 64 * (65536 + 65536))

// Stops the wait watching fd, when the wait keeps a registration of its own.
static void forget_descriptor(int fd);
// Tells the epoll pass that fd's output or state changed, so it looks at fd
// again; the select pass looks at every session anyway.
static void note_changed(int fd);
// Tells the epoll pass that fd's parse handler is due (input or an end).
static void note_parse_due(int fd);
// Makes what the wait needs besides the table, when it needs anything.
static void make_wait_descriptor(void);

void do_socket(void)
{
	mallopt(M_TRIM_THRESHOLD, SESSION_HEAP_KEEP);
	memset(&readfds, 0, sizeof readfds);
	memset(&paused_listeners, 0, sizeof paused_listeners);
	paused_count = 0;
	make_wait_descriptor();
}

// Watches every paused listener again; one whose session is gone stays out.
static void resume_listeners(void)
{
	if (paused_count == 0)
		return;
	paused_count = 0;
	for (int i = 0; i < fd_max; i++) {
		if (!FD_ISSET(i, &paused_listeners))
			continue;
		FD_CLR(i, &paused_listeners);
		if (session[i])
			FD_SET(i, &readfds);
	}
}

int delete_session(int fd)
{
	// One unsigned comparison rejects both negative and too-large descriptors.
	if ((unsigned)fd >= FD_TABLE_SIZE)
		return -1;
	FD_CLR(fd, &readfds);
	if (FD_ISSET(fd, &paused_listeners)) {
		FD_CLR(fd, &paused_listeners);
		paused_count--;
	}
	forget_descriptor(fd);
	connect_pending[fd] = false;
	struct socket_data *s = session[fd];
	// Out of the table before the release hook runs: a hook that writes to
	// every session (telling the others "X left") must not reach this one,
	// whose buffers are about to go.
	session[fd] = nullptr;
	if (s) {
		closing_sessions -= s->closing != 0;
		if (s->session_data)
			(s->release_data ? s->release_data : free)(s->session_data);
		free(s->rdata);
		free(s->wdata - s->wdata_sent);
		free(s);
	}
	// A listener paused for want of descriptors may find one now.
	resume_listeners();
	return 0;
}

void stop_listeners(void)
{
	// fd_max is re-read on every turn: a release hook may make sessions.
	for (int fd = 0; fd < fd_max; fd++) {
		if (!session[fd] || session[fd]->rdata)
			continue;
		// Out of the table before the close, as epoll needs; with its
		// session gone, neither a delete nor the retry tick can watch it again.
		delete_session(fd);
		close(fd);
	}
}

// Failures that only mean "not now": the call is tried again on a later pass.
static bool io_retry_later(int err)
{
	return err == EINTR || err == EAGAIN || err == EWOULDBLOCK;
}

// Says "WHAT ADDRESS:PORT: REASON", as perror would say "WHAT: REASON", so
// the line names the address it is about.
static void perror_at(const char *what, const struct sockaddr_in *addr, int err)
{
	char ip[INET_ADDRSTRLEN];
	if (!inet_ntop(AF_INET, &addr->sin_addr, ip, sizeof ip))
		strcpy(ip, "?");
	runtime_line(RUNTIME_LINE_SYSTEM_ERROR, "%s %s:%d: %s", what, ip, ntohs(addr->sin_port),
	             strerror(err));
}

// perror_at for an IPv6 address, written in brackets: "bind [::1]:7000: ...".
static void perror_at6(const char *what, const struct sockaddr_in6 *addr, int err)
{
	char ip[INET6_ADDRSTRLEN];
	if (!inet_ntop(AF_INET6, &addr->sin6_addr, ip, sizeof ip))
		strcpy(ip, "?");
	runtime_line(RUNTIME_LINE_SYSTEM_ERROR, "%s [%s]:%d: %s", what, ip, ntohs(addr->sin6_port),
	             strerror(err));
}

// perror_at for either family.
static void perror_at_any(const char *what, const struct sockaddr_storage *addr, int err)
{
	if (addr->ss_family == AF_INET6)
		perror_at6(what, (const struct sockaddr_in6 *)addr, err);
	else
		perror_at(what, (const struct sockaddr_in *)addr, err);
}

// Says "WHAT: REASON", as perror does.
static void perror_line(const char *what, int err)
{
	runtime_line(RUNTIME_LINE_SYSTEM_ERROR, "%s: %s", what, strerror(err));
}

// Errors of a read or write that mean the connection was never made.
static bool connect_failed(int err)
{
	return err == ECONNREFUSED || err == ETIMEDOUT || err == EHOSTUNREACH ||
	       err == ENETUNREACH || err == EHOSTDOWN || err == ENETDOWN;
}

// A read or write moved bytes, so the outgoing connection is up; a failure
// from now on is the end of a connection, not a failure to connect.
static void mark_connected(int fd)
{
	connect_pending[fd] = false;
}

// Whether the end of an outgoing session is a failure to connect, which
// is told with the address before the end-of-connection line. Called once.
static bool take_connect_failure(int fd, ssize_t n, int err)
{
	bool failed = n < 0 && connect_pending[fd] && connect_failed(err);
	connect_pending[fd] = false;
	return failed;
}

// Whether rdata starts with letter, in either case, followed by a zero byte.
// Never looks past the buffer, which need not hold a zero byte at all.
static bool rdata_text_is(const struct socket_data *s, char letter)
{
	return s->max_rdata >= 2 && (s->rdata[0] | 0x20) == letter && s->rdata[1] == 0;
}

// The end-of-connection line of a read. The suite gave its servers fixed
// descriptors, and the line names the peer expected on each.
static const char *recv_eof_text(int fd, const struct socket_data *s)
{
	switch (fd) {
	case 3: return "Can't Connect to Char-Server. (recieve 4)";
	case 4: return "Login-Server Has Disconnected. (recieve 4)";
	case 5:
		return s->max_rdata == CLIENT_RFIFO_SIZE ? "A Client Has Disconnected. (recieve 5)"
		                                         : "Char-Server Has Disconnected. (recieve 5)";
	case 6:
		return rdata_text_is(s, 'd') ? "Client sent to Char-Server. (recieve 6)"
		                             : "Char-Server Can't connect to Login-Server. (recieve 6)";
	case 7: return "Map-Server Disconnected. (recieve 5)";
	case 8:
		if (rdata_text_is(s, 'e'))
			return "A client logged off char-server. (recieve 8)";
		if (rdata_text_is(s, 'f'))
			return "Client connected to map-server. (recieve 8)";
		break;
	}
	return nullptr;
}

static const char *send_eof_text(int fd)
{
	switch (fd) {
	case 6: return "Char-Server Can't Connect To Login-Server. (Send 6)";
	case 3: return "Map-Server Can't Connect Or Send Maps To Char-Server. (Send 3)";
	}
	return nullptr;
}

// Marks the session at its end. Its socket stays readable (end of stream or
// error) and often writable, and its handlers no longer touch it, so select
// watching it would return at once on every pass: it is watched no more.
static void end_session(int fd, struct socket_data *s)
{
	s->eof = 1;
	FD_CLR(fd, &readfds);
	note_changed(fd);
	note_parse_due(fd);
}

// Ends the session, then says so: the lines' texts are taken first, and
// the session is at its end before a hook hears of it, so a hook may write
// to it, close it or delete it.
static void end_and_report(int fd, struct socket_data *s, const char *text, bool connect_failure,
                           int err)
{
	end_session(fd, s);
	if (connect_failure)
		perror_at("connect", &connect_target[fd], err);
	if (text)
		runtime_line(RUNTIME_LINE_SESSION_END, "%s", text);
	else
		runtime_line(RUNTIME_LINE_SESSION_END, "set eof :%d", fd);
}

static int recv_to_fifo(int fd)
{
	struct socket_data *s = session[fd];
	if (s->eof)
		return -1;
	// A full buffer asks for 0 bytes, and the 0 that read returns ends the
	// session: a peer that outruns its parser is cut off.
	ssize_t n = read(fd, s->rdata + s->rdata_size, (size_t)(s->max_rdata - s->rdata_size));
	if (n > 0) {
		s->rdata_size += (int)n;
		mark_connected(fd);
		return 0;
	}
	int err = errno;
	if (n < 0 && io_retry_later(err))
		return 0;
	bool failed = take_connect_failure(fd, n, err);
	end_and_report(fd, s, recv_eof_text(fd, s), failed, err);
	return 0;
}

// Moves wdata back to the start of its block with the first keep bytes it
// holds, so the sent bytes before it become room again.
static void compact_wdata(struct socket_data *s, int keep)
{
	if (s->wdata_sent == 0)
		return;
	unsigned char *block = s->wdata - s->wdata_sent;
	memmove(block, s->wdata, (size_t)keep);
	s->wdata = block;
	s->max_wdata += s->wdata_sent;
	s->wdata_sent = 0;
}

// A partial write only moves wdata past the sent bytes. Moving the unsent
// rest to the front after every write made draining a large backlog cost
// the square of its size (512 MiB kept another session's round trip at 200
// ms); compacting once the sent bytes pass half the block moves each byte
// at most once on average, and a writer short of room compacts at once.
static void advance_wdata(struct socket_data *s, int sent)
{
	s->wdata += sent;
	s->wdata_size -= sent;
	s->max_wdata -= sent;
	s->wdata_sent += sent;
	if (s->wdata_size == 0 || s->wdata_sent > s->max_wdata)
		compact_wdata(s, s->wdata_size);
}

static int send_from_fifo(int fd)
{
	struct socket_data *s = session[fd];
	if (s->eof)
		return -1;
	ssize_t n = write(fd, s->wdata, (size_t)(s->wdata_size < WRITE_PER_PASS ? s->wdata_size : WRITE_PER_PASS));
	if (n > 0) {
		advance_wdata(s, (int)n);
		mark_connected(fd);
		return 0;
	}
	int err = errno;
	if (n < 0 && io_retry_later(err))
		return 0;
	bool failed = take_connect_failure(fd, n, err);
	end_and_report(fd, s, send_eof_text(fd), failed, err);
	return 0;
}

// Closes and deletes a closing session. Output still unsent is lost, and a
// reset instead of a plain end of stream tells the peer so.
static void finish_close(int fd)
{
	struct socket_data *s = session[fd];
	if (s->wdata_size > 0) {
		struct linger reset = {1, 0};
		setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
	}
	// Deleted first: epoll can only forget a descriptor that is still open,
	// and a copy held by a child would keep a closed one in its set, ready
	// for ever.
	delete_session(fd);
	close(fd);
}

// Once a closing session's output is all written, shuts its write side, so
// the peer reads the end of the stream after the last byte. Closing at once
// instead would send a reset when input is still unread, and a reset can
// make the peer's system drop the last words before they are read.
static void go_on_closing(int fd)
{
	struct socket_data *s = session[fd];
	if (s->eof) {
		finish_close(fd);
		return;
	}
	if (s->wdata_size > 0)
		return;
	// The peer's stream has ended too, and nothing is left unread or unsent:
	// the close is a plain end of stream.
	if (s->closing == CLOSING_PEER_ENDED) {
		finish_close(fd);
		return;
	}
	if (s->closing == CLOSING_SENDING) {
		shutdown(fd, SHUT_WR);
		s->closing = CLOSING_WRITE_SHUT;
	}
}

// Receive handler of a closing session: its input is read and dropped until
// the peer ends the stream. A peer that only shut its write side (sent
// "BYE", then its end) still reads: output still queued goes on going out,
// and the session closes once it is sent.
static int drain_closing(int fd)
{
	struct socket_data *s = session[fd];
	ssize_t n = read(fd, s->rdata, (size_t)s->max_rdata);
	if (n > 0 || (n < 0 && io_retry_later(errno)))
		return 0;
	if (n == 0 && s->wdata_size > 0) {
		s->closing = CLOSING_PEER_ENDED;
		FD_CLR(fd, &readfds);
		return 0;
	}
	finish_close(fd);
	return 0;
}

int session_close_after_send(int fd, int timeout_ms)
{
	assert(session_has_buffers(fd));
	assert(timeout_ms >= 0);
	struct socket_data *s = session[fd];
	if (s->closing)
		return 0;
	s->closing = CLOSING_SENDING;
	s->close_tick = gettick_nocache() + (unsigned int)timeout_ms;
	s->func_recv = drain_closing;
	s->rdata_size = 0;
	s->rdata_pos = 0;
	closing_sessions++;
	note_changed(fd);
	go_on_closing(fd);
	return 0;
}

// Closes the closing sessions whose time is up, and returns next shortened
// to the first deadline still ahead.
static int close_overdue_sessions(int next)
{
	if (closing_sessions == 0)
		return next;
	unsigned int now = gettick_nocache();
	for (int i = 0; i < fd_max; i++) {
		struct socket_data *s = session[i];
		if (!s || !s->closing)
			continue;
		int left = DIFF_TICK(s->close_tick, now);
		if (left <= 0)
			finish_close(i);
		else if (left < next)
			next = left;
	}
	return next;
}

// After a send handler: a closing session goes on closing; another whose
// output is all sent calls its drained hook.
static void after_send(int fd, int had_output)
{
	struct socket_data *s = session[fd];
	if (!s)
		return;
	if (s->closing)
		go_on_closing(fd);
	else if (had_output && s->wdata_size == 0 && s->func_drained)
		s->func_drained(fd);
}

static int null_parse(int fd)
{
	session[fd]->rdata_pos = session[fd]->rdata_size;
	runtime_line(RUNTIME_LINE_NOTICE, "null_parse : %d", fd);
	return 0;
}

void set_defaultparse(session_func defaultparse)
{
	default_func_parse = defaultparse;
}

void set_defaultconnect(session_func defaultconnect)
{
	default_func_connect = defaultconnect;
}

// Resizes one buffer under realloc_fifo's rule: only to a different size that
// exceeds the bytes held.
static void resize_fifo(unsigned char **data, int *max, int held, int size, const char *block)
{
	if (*max == size || held >= size)
		return;
	unsigned char *p = (unsigned char *)realloc(*data, (size_t)size);
	if (!p)
		runtime_out_of_memory("realloc_fifo", block);
	*data = p;
	*max = size;
}

int realloc_fifo(int fd, int rdata_max, int wdata_max)
{
	assert(session_has_buffers(fd));
	struct socket_data *s = session[fd];
	resize_fifo(&s->rdata, &s->max_rdata, s->rdata_size, rdata_max, "rdata");
	// The block is resized from its start; every byte from wdata on moves
	// with it, placed but uncommitted ones too, as a plain realloc keeps them.
	if (s->max_wdata != wdata_max && s->wdata_size < wdata_max)
		compact_wdata(s, s->max_wdata);
	resize_fifo(&s->wdata, &s->max_wdata, s->wdata_size, wdata_max, "wdata");
	return 0;
}

// Ends a session whose unsent output would pass its limit, saying so once;
// commits to a session already at its end are dropped without a word. The
// line goes out once the session is at its end, so a hook that commits to
// it again is dropped instead of ending it again inside itself.
static void end_over_limit(int fd, struct socket_data *s, long long used)
{
	if (s->eof)
		return;
	int limit = s->wdata_limit;
	end_session(fd, s);
	s->eof = EOF_OUTPUT_LIMIT;
	runtime_line(RUNTIME_LINE_SESSION_LIMIT,
	             "socket: %d ended: %lld bytes of output would wait, over its limit of %d", fd,
	             used, limit);
}

int WFIFOSET(int fd, int len)
{
	assert(session_has_buffers(fd));
	struct socket_data *s = session[fd];
	// Past the end of the stream the peer was told of: nothing can be sent.
	if (s->closing == CLOSING_WRITE_SHUT)
		return -1;
	// A negative length would move wdata_size below 0, and the next writer
	// would write before the buffer.
	if (len < 0) {
		runtime_line(RUNTIME_LINE_MISUSE, "WFIFOSET error : negative length %d on descriptor %d",
		             len, fd);
		return -1;
	}
	// Bytes past the room were never placed: committed, the buffer's growth
	// would send whatever the heap held there.
	int room = s->max_wdata - s->wdata_size;
	if (len > room) {
		runtime_line(RUNTIME_LINE_MISUSE,
		             "WFIFOSET error : length %d past the %d bytes of room on descriptor %d", len,
		             room, fd);
		return -1;
	}
	// Sums in 64 bits: a huge len must compare as huge, not wrap around.
	long long used = (long long)s->wdata_size + len;
	if (s->wdata_limit > 0 && used > s->wdata_limit) {
		end_over_limit(fd, s, used);
		return 0;
	}
	// Sent bytes kept before wdata are the first room to take back, with the
	// message just placed; the buffer is then judged whole, as if every
	// write had compacted it.
	if (used + WFIFO_GROW_ROOM > s->max_wdata)
		compact_wdata(s, (int)used);
	int expanded = 0;
	if (used + WFIFO_GROW_ROOM > s->max_wdata && s->max_wdata <= INT_MAX / 2) {
		realloc_fifo(fd, s->max_rdata, s->max_wdata * 2);
		expanded = s->max_wdata;
	}
	bool lost = used + WFIFO_DROP_ROOM >= s->max_wdata;
	if (!lost) {
		s->wdata_size = (int)used;
		note_changed(fd);
	}
	// The lines go out once the commit is whole: a hook that writes to this
	// session places its text after the message, not over it.
	if (expanded)
		runtime_line(RUNTIME_LINE_BUFFER, "socket: %d wdata expanded to %d bytes.", fd, expanded);
	if (lost)
		runtime_line(RUNTIME_LINE_BUFFER, "socket: %d wdata lost !!", fd);
	return 0;
}

int wfifo_write(int fd, const void *data, int len)
{
	assert(session_has_buffers(fd));
	struct socket_data *s = session[fd];
	if (len < 0) {
		runtime_line(RUNTIME_LINE_MISUSE, "wfifo_write error : negative length %d on descriptor %d",
		             len, fd);
		errno = EINVAL;
		return -1;
	}
	if (s->eof || s->closing == CLOSING_WRITE_SHUT) {
		errno = EPIPE;
		return -1;
	}
	long long used = (long long)s->wdata_size + len;
	if (s->wdata_limit > 0 && used > s->wdata_limit) {
		end_over_limit(fd, s, used);
		errno = ENOBUFS;
		return -1;
	}
	// The same room after the message as WFIFOSET keeps, so a writer through
	// wfifo_ptr finds it too.
	long long size = s->max_wdata + s->wdata_sent > 0 ? s->max_wdata + s->wdata_sent : 1;
	while (size < used + WFIFO_GROW_ROOM)
		size *= 2;
	if (size > INT_MAX) {
		runtime_line(RUNTIME_LINE_MISUSE,
		             "wfifo_write error : %d bytes do not fit the write buffer of descriptor %d", len, fd);
		errno = EMSGSIZE;
		return -1;
	}
	if (used + WFIFO_GROW_ROOM > s->max_wdata)
		compact_wdata(s, s->wdata_size);
	// Grown only when compacting left it short: size counts the sent bytes
	// kept before wdata, which a message that fits does not need.
	int expanded = 0;
	if (used + WFIFO_GROW_ROOM > s->max_wdata) {
		realloc_fifo(fd, s->max_rdata, (int)size);
		expanded = s->max_wdata;
	}
	memcpy(s->wdata + s->wdata_size, data, (size_t)len);
	s->wdata_size = (int)used;
	note_changed(fd);
	if (expanded)
		runtime_line(RUNTIME_LINE_BUFFER, "socket: %d wdata expanded to %d bytes.", fd, expanded);
	return 0;
}

int session_foreach(int (*func)(int fd, void *arg), void *arg)
{
	int visited = 0;
	// fd_max is re-read on every turn: func may make sessions.
	for (int fd = 0; fd < fd_max; fd++) {
		struct socket_data *s = session[fd];
		if (!s || !s->rdata || s->eof || s->closing)
			continue;
		visited++;
		if (func(fd, arg) != 0)
			break;
	}
	return visited;
}

// Whether a listener is paused and ACCEPT_RETRY_MS have passed since.
static bool paused_tick_elapsed(void)
{
	return paused_count > 0 && DIFF_TICK(gettick_nocache(), paused_tick) >= ACCEPT_RETRY_MS;
}

// Clears a descriptor left in readfds without a session, once.
static void clear_stale(int fd)
{
	if (FD_ISSET(fd, &readfds)) {
		FD_CLR(fd, &readfds);
		runtime_line(RUNTIME_LINE_NOTICE, "force clr fds %d", fd);
	}
}

// Whether the pass asks to write fd: a session holding output, not at its end.
static bool wants_write(const struct socket_data *s)
{
	return s->wdata_size && !s->eof;
}

// The descriptors the wait found readable and writable.
static session_fd_set read_ready, write_ready;

static const sigset_t *sendrecv_sigmask;

void set_sendrecv_sigmask(const sigset_t *mask)
{
	sendrecv_sigmask = mask;
}

// Whether the last wait slept until its timeout with nothing ready, and no
// handler has run since.
static bool slept_idle;

int sendrecv_slept_idle(void)
{
	return slept_idle ? 1 : 0;
}

// Runs the send handler of fd when the wait found it writable, then its
// receive handler when it found it readable.
static void dispatch_ready(int fd, bool writable, bool readable)
{
	if (!session[fd])
		return;
	if (writable && session[fd]->func_send) {
		int had_output = session[fd]->wdata_size > 0;
		session[fd]->func_send(fd);
		after_send(fd, had_output);
	}
	struct socket_data *s = session[fd];
	if (s && readable && s->func_recv)
		s->func_recv(fd);
}

// A handler that consumed more than it had, or moved back before the start,
// would make compaction read outside rdata and leave rdata_size out of range.
static void clamp_consumed(int fd, struct socket_data *s)
{
	if (s->rdata_pos >= 0 && s->rdata_pos <= s->rdata_size)
		return;
	int consumed = s->rdata_pos;
	s->rdata_pos = s->rdata_pos < 0 ? 0 : s->rdata_size;
	runtime_line(RUNTIME_LINE_MISUSE, "do_parsepacket error : descriptor %d consumed %d of %d bytes",
	             fd, consumed, s->rdata_size);
}

// Gives fd its parse handler's call when input or an end waits, and moves
// the unconsumed input to the front. Returns whether a call is due again on
// the next pass: input is left, or the session is at its end.
static bool parse_session(int fd)
{
	struct socket_data *s = session[fd];
	// A closing session is the runtime's: its input is dropped unparsed.
	if (!s || s->closing || (s->rdata_size == 0 && s->eof == 0))
		return false;
	if (s->func_parse) {
		// A signal the handler raises is the end of this pass's to take.
		slept_idle = false;
		s->func_parse(fd);
		s = session[fd];
		if (!s)
			return false;
		// Handed to the runtime during the call: what the handler
		// consumed of the input the close dropped is no misuse.
		if (s->closing) {
			s->rdata_size = s->rdata_pos = 0;
			return false;
		}
		clamp_consumed(fd, s);
		// The misuse line's hook may have deleted the session.
		s = session[fd];
		if (!s)
			return false;
	}
	int rest = s->rdata_size - s->rdata_pos;
	if (rest > 0 && s->rdata_pos > 0)
		memmove(s->rdata, s->rdata + s->rdata_pos, (size_t)rest);
	s->rdata_size = rest;
	s->rdata_pos = 0;
	return rest > 0 || s->eof;
}

#if FD_TABLE_SIZE <= 64
// select over the table: the read set is readfds as it stood before stale
// descriptors were cleared, the write set the sessions holding output. A
// table this small is scanned whole on every pass.
static int wait_ready(int next)
{
	read_ready = readfds;
	FD_ZERO(&write_ready);
	for (int i = 0; i < fd_max; i++) {
		if (!session[i])
			clear_stale(i);
		else if (wants_write(session[i]))
			FD_SET(i, &write_ready);
	}
	struct timespec timeout;
	timeout.tv_sec = next / 1000;
	timeout.tv_nsec = next % 1000 * 1000000L;
	return pselect(fd_max, &read_ready, &write_ready, nullptr, &timeout, sendrecv_sigmask);
}

static void forget_descriptor(int) {}

static void make_wait_descriptor(void) {}

static void note_changed(int) {}

static void note_parse_due(int) {}

// fd_max is re-read on every turn: a receive handler may accept a session.
static void dispatch_all_ready(void)
{
	for (int i = 0; i < fd_max; i++)
		dispatch_ready(i, FD_ISSET(i, &write_ready), FD_ISSET(i, &read_ready));
}

static void parse_all_due(void)
{
	for (int i = 0; i < fd_max; i++)
		parse_session(i);
}
#else
// epoll over a large table: select's cost grows with every descriptor it is
// given on every pass, epoll's with the ready ones. The interest of each
// descriptor is kept in step with readfds and the output it holds, and
// changed only when it changes. A pass looks only at the descriptors marked
// in word-wide sets (a word per 64 descriptors, a step per one marked): the
// ones with events, with output committed or sent, at an end, with input
// left for the parser, or whose readfds bit differs from what epoll
// watches, so that after a spike a few busy sessions cost what they cost
// before it, however high fd_max stays.
static int epoll_fd = -1;
static unsigned char registered[FD_TABLE_SIZE];
static struct epoll_event ready_events[FD_TABLE_SIZE];
// Bit fd: epoll watches fd for input (registered[fd] has EPOLLIN), so a
// change of readfds shows as a bit that differs.
static session_fd_set watched_in;
// The wait looks at these again before it waits: output committed, sent or
// refused by the system, an end, a close begun.
static session_fd_set changed;
// Their parse handler is due: an event came, input is left or they ended.
static session_fd_set parse_due;

static void note_changed(int fd)
{
	FD_SET(fd, &changed);
}

static void note_parse_due(int fd)
{
	FD_SET(fd, &parse_due);
}

// Visits, in descriptor order, each descriptor below fd_max whose bit
// bits(word) sets, reading the word again after each visit: one that a
// handler marks above the descriptor visited is visited in the same walk,
// one below it on the next, as in a walk over the whole table.
template <typename Bits, typename Visit>
static void walk_marked(Bits bits, Visit visit)
{
	for (int w = 0; w * SESSION_FD_BITS < fd_max; w++) {
		unsigned long above = ~0UL;
		for (;;) {
			unsigned long set = (unsigned long)bits(w) & above;
			if (set == 0)
				break;
			int bit = __builtin_ctzl(set);
			int fd = w * SESSION_FD_BITS + bit;
			if (fd >= fd_max)
				break;
			above = bit == SESSION_FD_BITS - 1 ? 0 : ~0UL << (bit + 1);
			visit(fd);
		}
	}
}

// Makes the epoll descriptor, once, at start: made at the first wait, it
// could find every descriptor taken. Moved to the highest number the limit
// allows, so it takes none of the numbers the sessions and their lines
// depend on, nor the first ones past the table.
static void make_wait_descriptor(void)
{
	if (epoll_fd >= 0)
		return;
	epoll_fd = epoll_create1(EPOLL_CLOEXEC);
	if (epoll_fd < 0) {
		perror_line("epoll_create1", errno);
		exit(1);
	}
	struct rlimit limit;
	if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= (rlim_t)FD_TABLE_SIZE ||
	    limit.rlim_cur == RLIM_INFINITY)
		return;
	int high = fcntl(epoll_fd, F_DUPFD_CLOEXEC, (int)std::min<rlim_t>(limit.rlim_cur - 1, INT_MAX));
	if (high >= 0) {
		close(epoll_fd);
		epoll_fd = high;
	}
}

// Asks epoll for exactly the events want on fd. A descriptor closed and
// made again under the same number is no longer known to epoll: a change
// then adds it afresh.
static void watch(int fd, unsigned char want)
{
	if (registered[fd] == want)
		return;
	struct epoll_event ev;
	memset(&ev, 0, sizeof ev);
	ev.events = want;
	ev.data.fd = fd;
	int op = want == 0 ? EPOLL_CTL_DEL : registered[fd] == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
	int rc = epoll_ctl(epoll_fd, op, fd, &ev);
	if (rc == -1 && op != EPOLL_CTL_DEL) {
		if (errno == ENOENT)
			rc = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
		else if (errno == EEXIST)
			rc = epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev);
	}
	// A registration the system refused (no memory, say) is asked again next
	// pass rather than taken as made, which would leave the session unwatched.
	// A descriptor already closed has left the epoll set with its close.
	if (rc != 0 && op != EPOLL_CTL_DEL) {
		note_changed(fd);
		return;
	}
	registered[fd] = want;
	if (want & EPOLLIN)
		FD_SET(fd, &watched_in);
	else
		FD_CLR(fd, &watched_in);
}

static void forget_descriptor(int fd)
{
	watch(fd, 0);
}

// Output committed since the last pass is written before the wait: most
// writes take all of it, and asking epoll for writability first cost two
// epoll_ctl calls per message (on and off again). Only a write that leaves
// output behind asks to be told when the socket takes more.
static void write_first(int fd)
{
	struct socket_data *s = session[fd];
	if (!s->func_send || (registered[fd] & EPOLLOUT))
		return;
	s->func_send(fd);
	after_send(fd, 1);
}

// Brings epoll's interest in fd in step with readfds and its output.
static void update_interest(int fd)
{
	FD_CLR(fd, &changed);
	struct socket_data *s = session[fd];
	if (!s)
		clear_stale(fd);
	else if (wants_write(s))
		write_first(fd);
	// The send or a hook after it may have deleted the session.
	s = session[fd];
	unsigned char want = 0;
	if (FD_ISSET(fd, &readfds))
		want |= EPOLLIN;
	if (s && wants_write(s))
		want |= EPOLLOUT;
	watch(fd, want);
}

static int wait_ready(int next)
{
	walk_marked([](int w) { return changed.fds_bits[w] | (readfds.fds_bits[w] ^ watched_in.fds_bits[w]); },
	            update_interest);
	int n = epoll_pwait(epoll_fd, ready_events, FD_TABLE_SIZE, next, sendrecv_sigmask);
	for (int e = 0; e < n; e++) {
		int fd = ready_events[e].data.fd;
		unsigned int events = ready_events[e].events;
		// As select reports them: a hang-up or an error is readable, and an
		// error writable only to a session that asked to write. Taken as
		// writable always, a reset told the send side's end line.
		if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
			FD_SET(fd, &read_ready);
		if ((events & EPOLLOUT) || ((events & EPOLLERR) && (registered[fd] & EPOLLOUT)))
			FD_SET(fd, &write_ready);
	}
	return n;
}

// Each descriptor with an event, in order; its interest and its parse are
// looked at again afterwards, whatever its handlers did.
static void dispatch_all_ready(void)
{
	walk_marked([](int w) { return read_ready.fds_bits[w] | write_ready.fds_bits[w]; }, [](int fd) {
		bool writable = FD_ISSET(fd, &write_ready), readable = FD_ISSET(fd, &read_ready);
		FD_CLR(fd, &write_ready);
		FD_CLR(fd, &read_ready);
		dispatch_ready(fd, writable, readable);
		note_changed(fd);
		note_parse_due(fd);
	});
}

static void parse_all_due(void)
{
	walk_marked([](int w) { return parse_due.fds_bits[w]; }, [](int fd) {
		FD_CLR(fd, &parse_due);
		if (parse_session(fd))
			note_parse_due(fd);
	});
}
#endif

int do_sendrecv(int next)
{
	assert(next >= 0);
	if (paused_tick_elapsed())
		resume_listeners();
	next = close_overdue_sessions(next);
	int ready = wait_ready(next);
	slept_idle = ready == 0 && next > 0;
	if (ready <= 0)
		return 0;
	dispatch_all_ready();
	return 0;
}

int do_parsepacket(void)
{
	parse_all_due();
	return 0;
}

// Raises fd_max to cover a descriptor that has a slot.
static void raise_fd_max(int fd)
{
	if (fd >= fd_max)
		fd_max = fd + 1;
}

// Reads of what a connection without a slot sent before its close: a login
// packet's worth and more, never an endless stream.
static const int FULL_DRAIN_READS = 16;

// What set_fullreply gave, written to each accepted connection without a slot.
static unsigned char full_reply[FULLREPLY_MAX];
static int full_reply_len;

int set_fullreply(const void *reply, int len)
{
	if (len < 0 || len > FULLREPLY_MAX) {
		runtime_line(RUNTIME_LINE_MISUSE, "set_fullreply error : length %d outside 0 to %d", len,
		             FULLREPLY_MAX);
		return -1;
	}
	full_reply_len = reply ? len : 0;
	if (full_reply_len)
		memcpy(full_reply, reply, (size_t)full_reply_len);
	return 0;
}

// Writes the full reply to a connection about to be closed for want of a
// slot, then ends the stream after it. Input that came with the connection
// is read first: closed unread, it would turn the end into a reset, which
// can make the peer drop the reply unread. One write that need not wait,
// since a new socket's send buffer takes a reply this short whole.
static void answer_full(int fd)
{
	if (full_reply_len == 0)
		return;
	ssize_t sent = send(fd, full_reply, (size_t)full_reply_len, MSG_DONTWAIT | MSG_NOSIGNAL);
	(void)sent;
	shutdown(fd, SHUT_WR);
	// Bounded: a client that keeps sending must not hold the loop here.
	char drop[4096];
	for (int i = 0; i < FULL_DRAIN_READS && recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0; i++)
		;
}

// A descriptor beyond the table cannot be served: it is closed with one line.
static bool has_slot(int fd, const char *who)
{
	if (fd < FD_TABLE_SIZE)
		return true;
	close(fd);
	runtime_line(RUNTIME_LINE_SESSION_LIMIT, "%s error : no session slot for descriptor %d", who, fd);
	return false;
}

static void set_nonblock(int fd)
{
	fcntl(fd, F_SETFL, O_NONBLOCK);
}

static void set_socket_options(int fd)
{
	int yes = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// Fills slot fd with a session that has zero-filled buffers of the current
// default sizes and the standard handlers. who names the caller in the
// out-of-memory lines.
static struct socket_data *make_buffered_session(int fd, const char *who)
{
	struct socket_data *s = (struct socket_data *)calloc(1, sizeof *s);
	if (!s)
		runtime_out_of_memory(who, nullptr);
	session[fd] = s;
	s->rdata = (unsigned char *)calloc((size_t)rfifo_size, 1);
	if (!s->rdata)
		runtime_out_of_memory(who, "rdata");
	s->wdata = (unsigned char *)calloc((size_t)wfifo_size, 1);
	if (!s->wdata)
		runtime_out_of_memory(who, "wdata");
	s->max_rdata = rfifo_size;
	s->max_wdata = wfifo_size;
	s->func_recv = recv_to_fifo;
	s->func_send = send_from_fifo;
	s->func_parse = default_func_parse;
	s->wdata_limit = wfifo_limit;
	return s;
}

// Failures of accept that mean the process (or the system) has no descriptor
// or memory to spare. The connection stays queued and the listening socket
// readable, so retrying at once would spin.
static bool accept_starved(int err)
{
	return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Stops watching listen_fd until a session ends or ACCEPT_RETRY_MS pass.
static void pause_listener(int listen_fd)
{
	FD_CLR(listen_fd, &readfds);
	if (!FD_ISSET(listen_fd, &paused_listeners)) {
		FD_SET(listen_fd, &paused_listeners);
		paused_count++;
	}
	paused_tick = gettick_nocache();
}

// An IPv4 peer's address goes to client_addr, also when it reached an IPv6
// listener as a mapped address (::ffff:a.b.c.d), so IPv4 code keeps working;
// any other IPv6 peer's goes to client_addr6.
static void set_client_address(struct socket_data *s, const struct sockaddr_storage *from)
{
	if (from->ss_family == AF_INET) {
		memcpy(&s->client_addr, from, sizeof s->client_addr);
		return;
	}
	if (from->ss_family != AF_INET6)
		return;
	const struct sockaddr_in6 *six = (const struct sockaddr_in6 *)from;
	memcpy(&s->client_addr6, six, sizeof s->client_addr6);
	if (IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
		s->client_addr.sin_family = AF_INET;
		s->client_addr.sin_port = six->sin6_port;
		memcpy(&s->client_addr.sin_addr, &six->sin6_addr.s6_addr[12], 4);
	}
}

// Accepts one connection into a new session. Returns its descriptor, or -1
// with *err set to the errno of a failed accept (0 when the descriptor had no
// slot and was closed).
static int accept_session(int listen_fd, int *err)
{
	struct sockaddr_storage client_address;
	socklen_t len = sizeof client_address;
	// Close-on-exec from the start: a child the server runs must not keep a
	// player's connection open after the server closed it.
	int fd = accept4(listen_fd, (struct sockaddr *)&client_address, &len, SOCK_CLOEXEC);
	*err = fd == -1 ? errno : 0;
	if (fd >= FD_TABLE_SIZE)
		answer_full(fd);
	if (fd == -1 || !has_slot(fd, "connect_client"))
		return -1;
	raise_fd_max(fd);
	set_nonblock(fd);
	set_socket_options(fd);
	FD_SET(fd, &readfds);
	struct socket_data *s = make_buffered_session(fd, "connect_client");
	set_client_address(s, &client_address);
	// The hook may delete the session; the pass only counts descriptors.
	if (default_func_connect)
		default_func_connect(fd);
	return fd;
}

// Accepts every pending connection, up to ACCEPTS_PER_PASS, so a burst does
// not wait one pass per connection. Returns the last descriptor accepted, or
// -1. An empty queue ends the loop quietly once something was taken; running
// out of descriptors pauses the listener with one "accept" line.
static int connect_client(int listen_fd)
{
	int last = -1;
	for (int taken = 0; taken < ACCEPTS_PER_PASS; taken++) {
		int err;
		int fd = accept_session(listen_fd, &err);
		if (fd >= 0) {
			last = fd;
			continue;
		}
		if (err == 0 || err == ECONNABORTED || err == EINTR)
			continue;
		if (io_retry_later(err) && taken > 0)
			break;
		if (accept_starved(err))
			pause_listener(listen_fd);
		perror_line("accept", err);
		break;
	}
	return last;
}

// An IPv4 socket address from an address in network byte order and a port
// in host byte order.
static struct sockaddr_in inet_address(long ip, int port)
{
	struct sockaddr_in addr;
	memset(&addr, 0, sizeof addr);
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = (in_addr_t)ip;
	addr.sin_port = htons((unsigned short)port);
	return addr;
}

// make_listen_bind and make_listen_addr; who names the caller in its error
// lines.
static int open_listener(const struct sockaddr_storage *addr, socklen_t addr_len, const char *who)
{
	// A failed socket is not tested here: bind then fails and ends the process.
	int fd = socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (!has_slot(fd, who))
		return -1;
	raise_fd_max(fd);
	set_nonblock(fd);
	set_socket_options(fd);
	if (bind(fd, (const struct sockaddr *)addr, addr_len) == -1) {
		perror_at_any("bind", addr, errno);
		exit(1);
	}
	if (listen(fd, LISTEN_BACKLOG) == -1) {
		perror_at_any("listen", addr, errno);
		exit(1);
	}
	FD_SET(fd, &readfds);
	struct socket_data *s = (struct socket_data *)calloc(1, sizeof *s);
	if (!s)
		runtime_out_of_memory(who, nullptr);
	session[fd] = s;
	s->func_recv = connect_client;
	return fd;
}

static int open_ipv4_listener(long ip, int port, const char *who)
{
	struct sockaddr_storage addr;
	memset(&addr, 0, sizeof addr);
	struct sockaddr_in v4 = inet_address(ip, port);
	memcpy(&addr, &v4, sizeof v4);
	return open_listener(&addr, sizeof v4, who);
}

int make_listen_bind(long ip, int port)
{
	return open_ipv4_listener(ip, port, "make_listen_bind");
}

int make_listen_port(int port)
{
	return open_ipv4_listener((long)htonl(INADDR_ANY), port, "make_listen_port");
}

int make_listen_addr(const char *address, int port)
{
	struct sockaddr_storage addr;
	memset(&addr, 0, sizeof addr);
	struct sockaddr_in *v4 = (struct sockaddr_in *)&addr;
	struct sockaddr_in6 *v6 = (struct sockaddr_in6 *)&addr;
	bool port_ok = port >= 0 && port <= 65535;
	if (port_ok && address && inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
		v4->sin_family = AF_INET;
		v4->sin_port = htons((unsigned short)port);
		return open_listener(&addr, sizeof *v4, "make_listen_addr");
	}
	if (port_ok && address && inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
		v6->sin6_family = AF_INET6;
		v6->sin6_port = htons((unsigned short)port);
		return open_listener(&addr, sizeof *v6, "make_listen_addr");
	}
	runtime_line(RUNTIME_LINE_MISUSE, "make_listen_addr error : bad address \"%s\" or port %d",
	             address ? address : "(null)", port);
	return -1;
}

int make_connection(long ip, int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd == -1) {
		perror_line("socket", errno);
		return -1;
	}
	if (!has_slot(fd, "make_connection"))
		return -1;
	raise_fd_max(fd);
	set_socket_options(fd);
	struct sockaddr_in addr = inet_address(ip, port);
	set_nonblock(fd);
	// The connection completes later, and a failure shows up as the end of
	// the session on a later pass; one that fails at once is told here.
	bool failed_at_once =
	    connect(fd, (struct sockaddr *)&addr, sizeof addr) == -1 && errno != EINPROGRESS;
	if (failed_at_once)
		perror_at("connect", &addr, errno);
	FD_SET(fd, &readfds);
	make_buffered_session(fd, "make_connection");
	connect_target[fd] = addr;
	connect_pending[fd] = !failed_at_once;
	return fd;
}
