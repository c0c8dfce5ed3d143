// The benchmark's peer: an echo server on libevent bufferevents, written the
// way libevent's own documentation teaches, so the comparison is with the
// library's ordinary use. Listens on the port given (0 for a free one) and
// prints the port as the runtime's echo server does; a second argument runs
// an empty timer every that many milliseconds, as the runtime's does.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static void echo_read(struct bufferevent *bev, void *)
{
	evbuffer_add_buffer(bufferevent_get_output(bev), bufferevent_get_input(bev));
}

static void echo_event(struct bufferevent *bev, short events, void *)
{
	if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR))
		bufferevent_free(bev);
}

static void accept_conn(struct evconnlistener *listener, evutil_socket_t fd, struct sockaddr *, int,
                        void *)
{
	// The runtime sets this on every session; the peer gets the same.
	int yes = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
	struct event_base *base = evconnlistener_get_base(listener);
	struct bufferevent *bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
	bufferevent_setcb(bev, echo_read, nullptr, echo_event, nullptr);
	bufferevent_enable(bev, EV_READ | EV_WRITE);
}

static void empty_tick(evutil_socket_t, short, void *) {}

int main(int argc, char **argv)
{
	int port = argc > 1 ? atoi(argv[1]) : 7000;
	struct event_base *base = event_base_new();
	struct sockaddr_in addr;
	memset(&addr, 0, sizeof addr);
	addr.sin_family = AF_INET;
	addr.sin_port = htons((unsigned short)port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	struct evconnlistener *listener =
	    evconnlistener_new_bind(base, accept_conn, nullptr, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE,
	                            -1, (struct sockaddr *)&addr, sizeof addr);
	if (!listener) {
		perror("echo-libevent: listen");
		return 1;
	}
	socklen_t len = sizeof addr;
	getsockname(evconnlistener_get_fd(listener), (struct sockaddr *)&addr, &len);
	printf("echo-libevent listening on port %d\n", ntohs(addr.sin_port));
	fflush(stdout);
	if (argc > 2) {
		int ms = atoi(argv[2]);
		struct timeval every = {ms / 1000, ms % 1000 * 1000};
		event_add(event_new(base, -1, EV_PERSIST, empty_tick, nullptr), &every);
	}
	event_base_dispatch(base);
	return 0;
}
