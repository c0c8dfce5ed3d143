// Network sessions: one record per socket descriptor, held in a fixed table
// indexed by the descriptor, with growable read and write buffers and three
// handler functions through which the layer receives, sends and parses.
#pragma once

#include <assert.h>
#include <netinet/in.h>
#include <sys/select.h>

#ifdef __cplusplus
extern "C" {
#endif

// The table holds descriptors 0 to FD_TABLE_SIZE - 1; a descriptor number is
// its own index, so finding a session costs one array access. The size is a
// build setting (ZAVINE_MAX_SESSIONS, 64 by default, written into
// socket_size.h; the runtime_large variant's is 16384); above 64 the pass
// waits with epoll instead of select.
#include "socket_size.h"

// The set readfds is: an fd_set while the table fits one, else a set of the
// table's size laid out as fd_set is, so FD_SET, FD_CLR and FD_ISSET work on
// it as they are (FD_ZERO does not: it clears FD_SETSIZE descriptors only).
#if FD_TABLE_SIZE <= FD_SETSIZE
typedef fd_set session_fd_set;
#else
#define SESSION_FD_BITS (8 * (int)sizeof(long))
typedef struct {
	long fds_bits[(FD_TABLE_SIZE + SESSION_FD_BITS - 1) / SESSION_FD_BITS];
} session_fd_set;
#endif

// Receive, send and parse handlers take the session's descriptor; the layer
// never reads what they return.
typedef int (*session_func)(int fd);

// The values of a closing session's closing field.
#define CLOSING_SENDING 1
#define CLOSING_WRITE_SHUT 2
#define CLOSING_PEER_ENDED 3

// The value of eof in a session that WFIFOSET ended for its output limit;
// the receive and send handlers set 1.
#define EOF_OUTPUT_LIMIT 2

struct socket_data {
	int eof;                  // set by the recv/send handlers when the peer is gone; never reset.
	                          // EOF_OUTPUT_LIMIT when its output passed wdata_limit.
	                          // A would-block (EAGAIN) or interrupted (EINTR) read or write
	                          // leaves the session open and is tried again on a later pass.
	unsigned char *rdata;     // read buffer of max_rdata bytes; null in a listening session
	unsigned char *wdata;     // unsent output, then max_wdata - wdata_size bytes of room; null in a
	                          // listening session. Points wdata_sent bytes into its block.
	int max_rdata;            // size of rdata
	int max_wdata;            // bytes from wdata to the end of its block
	int rdata_size;           // received bytes held in rdata from its start
	int wdata_size;           // committed bytes waiting in wdata from its start
	int rdata_pos;            // bytes at the front of rdata already consumed by the parser
	int wdata_sent;           // sent bytes before wdata in its block, kept until they pass half
	                          // the block or a writer needs their room; only the runtime moves
	                          // wdata, resizes it or frees the block (at wdata - wdata_sent)
	struct sockaddr_in client_addr; // accepted IPv4 peer's address as accept gave it (also one
	                          // that reached an IPv6 listener as ::ffff:a.b.c.d); zero otherwise
	struct sockaddr_in6 client_addr6; // accepted peer's address when the listener is IPv6;
	                          // zero otherwise
	session_func func_recv;   // called when select reports the descriptor readable
	session_func func_send;   // called when select reports the descriptor writable
	session_func func_parse;  // called when input or an end of connection is pending
	void *session_data;       // application state, released by delete_session with
	                          // release_data (free when null, so malloc'ed by default)
	int wdata_limit;          // committed output the session may hold unsent; a commit past it
	                          // ends the session (see WFIFOSET). 0 or less: no limit. Taken
	                          // from wfifo_limit when the session is made; the server may change it.
	session_func func_drained; // called after a write that sent all committed output, so a server
	                          // holding back output (backpressure) knows when to go on; null: none.
	                          // It may queue output or delete the session.
	void (*release_data)(void *session_data); // how delete_session releases session_data: a
	                          // server's own object (a C++ one, say) has its own; null: free
	int closing;              // the runtime's own: CLOSING_SENDING once session_close_after_send
	                          // was called and output is still going out, CLOSING_WRITE_SHUT once
	                          // the write side is shut, CLOSING_PEER_ENDED when the peer ended its
	                          // stream first and output is still going out; 0: not closing
	unsigned int close_tick;  // the runtime's own: when a closing session is closed at the latest
};

// Slot d holds the session of descriptor d, or null.
extern struct socket_data *session[FD_TABLE_SIZE];
// One more than the highest descriptor obtained; only grows. Scans and select
// run over 0 to fd_max - 1.
extern int fd_max;
// Descriptors watched for input: every session's descriptor, plus stale ones
// that the next do_sendrecv removes. A session at its end (eof set) is not
// watched, nor is a listening session paused because accept ran out of
// descriptors (see make_listen_port).
extern session_fd_set readfds;
// Buffer sizes given to new outgoing and accepted sessions; may be changed
// before sessions are made, and do not touch existing ones.
extern int rfifo_size;
extern int wfifo_size;
// wdata_limit given to new outgoing and accepted sessions: the output one
// session may hold unsent, so a peer that never reads cannot take the
// server's memory. 16 MiB by default, 1 MiB with a table above 4096 (16384
// sessions at 16 MiB could hold 256 GiB); 0 or less: no limit.
extern int wfifo_limit;

// Empties readfds. Called once by the process frame before any session exists.
// Also sets glibc's process-wide M_TRIM_THRESHOLD (mallopt) to 16 MiB, so the
// session buffers freed when clients leave stay in the heap for the next
// ones; setting it also turns off glibc's dynamic mmap threshold for the whole
// program, host code included.
void do_socket(void);

// Removes fd from readfds and frees its session record, buffers and
// session_data. The slot is empty before release_data runs, so a release
// hook that writes to every session cannot reach the dying one. Does not
// close fd or lower fd_max; with epoll, delete before the close, since only
// an open descriptor can be taken out of the wait's set. Returns 0, or -1 (changing
// nothing) when fd is outside the table. Safe on an empty slot and from inside
// the session's own receive or parse handler.
int delete_session(int fd);

// Parse handler given to each outgoing or accepted session made after this
// call; sessions that exist keep theirs. Null is stored too: later sessions
// then have no parse handler. The default is a handler that prints
// "null_parse : FD" and discards all pending input.
void set_defaultparse(session_func defaultparse);

// Connect hook: called once with the descriptor of each accepted session,
// right after the session exists (buffers, handlers and client_addr set) and
// before any of its input is read, so a server can greet the peer or attach
// session_data. It may queue output or delete the session. Null (the
// default) calls nothing. Outgoing sessions are not passed to it.
void set_defaultconnect(session_func defaultconnect);

// Answer written to a connection that the listener accepts but has no slot
// for (the table is full), before it is closed: "server full\n", say, so the
// client learns why. The len bytes are copied; null or 0 (the default) closes
// such a connection without a word, as the runtime always has. Returns 0, or
// -1 with an error line when len is negative or above FULLREPLY_MAX.
int set_fullreply(const void *reply, int len);

// A reply longer than this might not fit the new socket's send buffer in the
// one write it gets.
#define FULLREPLY_MAX 4096

// Ends fd once its queued output has been sent, so a last word ("BYE idle")
// reaches the peer: the runtime stops calling the session's parse handler
// and discards its input from now on, writes what is queued, then shuts the
// write side, so the peer reads every byte and then the end of the stream,
// and closes the descriptor and deletes the session when the peer closes
// its end (a peer that ended its stream first still gets all of the queued
// output, then the end of the stream). After timeout_ms it does so whatever is left: unsent output is
// then dropped and the peer gets a reset, so a peer that never reads cannot
// keep the session. The caller must not close or delete fd itself
// afterwards. Returns 0; a session at its end is closed and deleted at once.
// REQUIRES: session_has_buffers(fd), timeout_ms >= 0.
int session_close_after_send(int fd, int timeout_ms);

// Resizes fd's read buffer to rdata_max and its write buffer to wdata_max
// bytes (the globals rfifo_size and wfifo_size size a new session's), each
// only when the size differs and the new size exceeds the bytes
// the buffer holds; otherwise that buffer stays as it is. Bytes held survive,
// added bytes are not cleared. Returns 0; ends the process when memory runs
// out.
// REQUIRES: session_has_buffers(fd).
int realloc_fifo(int fd, int rdata_max, int wdata_max);

// Commits len bytes that the caller placed in wdata at index wdata_size (at
// most max_wdata - wdata_size). First doubles the write buffer, once, when
// less than 16384 bytes of room would be left; then drops the message, with a
// "wdata lost" line, when 2048 bytes of room or fewer would be left. Returns
// 0. A negative len, or one past wfifo_room (bytes that were never placed, so
// whatever the heap held there would be sent), is refused with a "WFIFOSET
// error" line and -1, changing nothing. A commit that would leave more than
// wdata_limit bytes unsent is not made and ends the session instead, with
// one line saying so: eof is set, the output already queued stays unsent in
// wdata, and the parse handler is called as at any end. A commit to a
// closing session whose write side is already shut is refused with -1 and
// no line. The lines go out once the commit is made (or refused), so a
// runtime line hook may write to any session, this one included.
// REQUIRES: session_has_buffers(fd).
int WFIFOSET(int fd, int len);

// Copies len bytes of data after the committed output of fd and commits
// them, growing the write buffer (doubling it, with one "wdata expanded"
// line) as far as the message needs, where WFIFOSET would drop a message
// larger than the room. Returns 0, or -1 with errno set and nothing queued:
// EPIPE, without a line, when the session is at its end or its write side
// is shut; ENOBUFS when the output would pass wdata_limit, which ends the
// session as WFIFOSET does, with its line; EINVAL (negative len) and
// EMSGSIZE (a buffer past 2 GiB) with a "wfifo_write error" line.
// REQUIRES: session_has_buffers(fd), data holds len bytes.
int wfifo_write(int fd, const void *data, int len);

// Calls func(fd, arg) for every live session in descriptor order: every
// outgoing or accepted one not at its end and not closing (not a
// listener). func may write to, close or delete any session, and returns 0
// to go on or anything else to stop the walk. Sessions made during the walk
// are visited when their descriptor is above the one visited. Returns the
// number of sessions visited.
int session_foreach(int (*func)(int fd, void *arg), void *arg);

// One select pass: waits at most next milliseconds (0 or more) for sessions
// to become readable, or writable while they hold output, then runs the send
// handler (which writes at most 256 KiB, so one large backlog cannot hold the
// others waiting) and after it the receive handler of each descriptor that
// select reported. With epoll, a session holding output it has not been told
// to wait for gets its send handler before the wait, and waits for room only
// when output is left. Sessions at their end are in neither set, so a kept
// ended session does not cut the wait short. Clears descriptors in readfds that have no
// session. With epoll a pass looks only at the sessions that had events,
// whose readfds bit changed, or whose output WFIFOSET, wfifo_write or
// session_close_after_send touched, so its cost follows the work, not
// fd_max; output placed by changing wdata_size directly is seen at the
// session's next event. Returns 0.
// REQUIRES: next >= 0.
int do_sendrecv(int next);

// The signal mask do_sendrecv waits under (null, the default: the process's
// own). The frame's main loop keeps SIGINT and SIGTERM blocked while timers
// and handlers run and lets them in only while do_sendrecv waits and at the
// end of each pass, so the shutdown handler never cuts into a handler that
// holds stdio's or malloc's lock (its exit would wait on that lock for ever).
// mask must outlive the loop.
void set_sendrecv_sigmask(const sigset_t *mask);

// Nonzero when the last do_sendrecv's wait slept until its timeout with
// nothing ready, and no handler has run since. Such a wait ran under the mask above:
// a signal it lets in that came before or during it interrupted it instead,
// but for one racing the timeout, which stays pending until the next wait.
int sendrecv_slept_idle(void);

// Gives each session with unparsed input or at its end one call of its parse
// handler, then moves unconsumed input to the front of rdata. A parse handler
// may delete its own session. One that leaves rdata_pos below 0 or above
// rdata_size gets a "do_parsepacket error" line, and its consumption is
// clamped to that range. Returns 0.
int do_parsepacket(void);

// Closes every listening socket and deletes its session, so no connection
// is accepted from now on: a client connecting later is refused, and one
// queued but not yet accepted is reset. A listener paused for want of
// descriptors goes too, so no delete or retry watches it again. Sessions
// made later are not touched. The shutdown of set_shutdownfunc calls it.
void stop_listeners(void);

// Opens a non-blocking TCP socket listening on port (host byte order) of
// the local IPv4 address ip (network byte order, as make_connection takes
// it: htonl(INADDR_LOOPBACK) for loopback only), with a backlog of
// FD_TABLE_SIZE, and makes a listening session for it. Each pass in which it
// is readable accepts every pending connection (FD_TABLE_SIZE at most). When
// accept fails for want of descriptors or memory, it prints the "accept"
// line once and stops watching the socket until a session is deleted, or a
// second has passed. Returns the descriptor, or -1 with an error line when
// it has no slot in the table. Ends the process with status 1 when bind or
// listen fails, after a line naming the address ("bind 127.0.0.1:7000:
// Address already in use").
int make_listen_bind(long ip, int port);

// make_listen_bind on every local IPv4 address (INADDR_ANY).
int make_listen_port(int port);

// make_listen_bind on the address given as text: IPv4 ("127.0.0.1",
// "0.0.0.0") or IPv6 ("::1"; "::" takes IPv4 clients as well, as the
// system's bindv6only setting allows). An IPv6 peer's address is in
// client_addr6, an IPv4 one's in client_addr. Returns the descriptor, or -1
// with an error line when the address or the port (0 to 65535) is bad or
// there is no slot; a failed bind ends the process as make_listen_bind's
// does ("bind [::1]:7000: Address already in use").
int make_listen_addr(const char *address, int port);

// Starts a non-blocking TCP connection to ip (network byte order) and port
// (host byte order) and makes an outgoing session for it at once; a failed
// connection shows up later as the end of the session, after a line on
// standard error naming the address ("connect 127.0.0.1:7000: Connection
// refused"). Returns the descriptor, or -1 when no socket could be made or
// it has no slot.
int make_connection(long ip, int port);

// Whether fd is a live session with buffers: an outgoing or accepted one, not
// a listening one.
static inline int session_has_buffers(int fd)
{
	return fd >= 0 && fd < FD_TABLE_SIZE && session[fd] && session[fd]->rdata;
}

// Accessors for the session buffers. Values are read and written
// little-endian whatever the host's byte order.
// REQUIRES (every accessor): session_has_buffers(fd), and every offset stays
// inside the bytes it names.

// Unparsed input bytes of fd.
static inline int rfifo_rest(int fd)
{
	assert(session_has_buffers(fd));
	return session[fd]->rdata_size - session[fd]->rdata_pos;
}

// Address of the unparsed input of fd, pos bytes on.
static inline unsigned char *rfifo_ptr(int fd, int pos)
{
	assert(session_has_buffers(fd));
	return session[fd]->rdata + session[fd]->rdata_pos + pos;
}

// Marks len more bytes of input consumed; len must not exceed rfifo_rest
// (do_parsepacket reports and clamps a parse handler that skips past it).
static inline void rfifo_skip(int fd, int len)
{
	session[fd]->rdata_pos += len;
}

// The 8, 16 and 32-bit values at pos of the unparsed input of fd.
static inline unsigned int rfifo_u8(int fd, int pos)
{
	return rfifo_ptr(fd, pos)[0];
}

static inline unsigned int rfifo_u16(int fd, int pos)
{
	const unsigned char *p = rfifo_ptr(fd, pos);
	return (unsigned int)p[0] | (unsigned int)p[1] << 8;
}

static inline unsigned int rfifo_u32(int fd, int pos)
{
	const unsigned char *p = rfifo_ptr(fd, pos);
	return (unsigned int)p[0] | (unsigned int)p[1] << 8 | (unsigned int)p[2] << 16 |
	       (unsigned int)p[3] << 24;
}

// Bytes that may be placed after the committed output of fd.
static inline int wfifo_room(int fd)
{
	assert(session_has_buffers(fd));
	return session[fd]->max_wdata - session[fd]->wdata_size;
}

// Address pos bytes after the committed output of fd, where the next message
// is placed before WFIFOSET commits it.
static inline unsigned char *wfifo_ptr(int fd, int pos)
{
	assert(session_has_buffers(fd));
	return session[fd]->wdata + session[fd]->wdata_size + pos;
}

// Stores the low 8, 16 or 32 bits of v at pos after the committed output.
static inline void wfifo_set_u8(int fd, int pos, unsigned int v)
{
	wfifo_ptr(fd, pos)[0] = (unsigned char)v;
}

static inline void wfifo_set_u16(int fd, int pos, unsigned int v)
{
	unsigned char *p = wfifo_ptr(fd, pos);
	p[0] = (unsigned char)v;
	p[1] = (unsigned char)(v >> 8);
}

static inline void wfifo_set_u32(int fd, int pos, unsigned int v)
{
	unsigned char *p = wfifo_ptr(fd, pos);
	p[0] = (unsigned char)v;
	p[1] = (unsigned char)(v >> 8);
	p[2] = (unsigned char)(v >> 16);
	p[3] = (unsigned char)(v >> 24);
}

#ifdef __cplusplus
}
#endif
