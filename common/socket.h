// Network sessions: one record per socket descriptor, held in a fixed table
// indexed by the descriptor, with growable read and write buffers and three
// handler functions through which the layer receives, sends and parses.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>

// The table holds descriptors 0 to FD_TABLE_SIZE - 1; a descriptor number is
// its own index, so finding a session costs one array access.
#define FD_TABLE_SIZE 64

// Receive, send and parse handlers take the session's descriptor; the layer
// never reads what they return.
typedef int (*session_func)(int fd);

struct socket_data {
	int eof;                  // set by the recv/send handlers when the peer is gone; never reset
	unsigned char *rdata;     // read buffer of max_rdata bytes; null in a listening session
	unsigned char *wdata;     // write buffer of max_wdata bytes; null in a listening session
	int max_rdata;            // size of rdata
	int max_wdata;            // size of wdata
	int rdata_size;           // received bytes held in rdata from its start
	int wdata_size;           // committed bytes waiting in wdata from its start
	int rdata_pos;            // bytes at the front of rdata already consumed by the parser
	struct sockaddr_in client_addr; // accepted peer's address as accept gave it; zero otherwise
	session_func func_recv;   // called when select reports the descriptor readable
	session_func func_send;   // called when select reports the descriptor writable
	session_func func_parse;  // called when input or an end of connection is pending
	void *session_data;       // application state; malloc'ed, freed by delete_session
};

// Slot d holds the session of descriptor d, or null.
extern struct socket_data *session[FD_TABLE_SIZE];
// One more than the highest descriptor obtained; only grows. Scans and select
// run over 0 to fd_max - 1.
extern int fd_max;
// Descriptors watched for input: every session's descriptor, plus stale ones
// that the next do_sendrecv removes.
extern fd_set readfds;
// Buffer sizes given to new outgoing and accepted sessions; may be changed
// before sessions are made, and do not touch existing ones.
extern int rfifo_size;
extern int wfifo_size;

// Empties readfds. Called once by the process frame before any session exists.
void do_socket(void);

// Removes fd from readfds and frees its session record, buffers and
// session_data. Does not close fd or lower fd_max. Returns 0, or -1 (changing
// nothing) when fd is outside the table. Safe on an empty slot and from inside
// the session's own receive or parse handler.
int delete_session(int fd);
