// A loopback proxy that hides MariaDB's bulk execution from its clients, so
// the converter benchmarks can measure the form used without it, side by
// side with LOAD DATA through the same proxy. Prints the port it listens on
// and forwards until it is killed. Usage: bulkless-proxy SERVER_PORT
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "tcp_proxy.h"

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: bulkless-proxy SERVER_PORT\n");
		return 2;
	}
	tcp_proxy proxy(atoi(argv[1]), 0, true);
	if (proxy.port() <= 0)
		return 1;
	printf("%d\n", proxy.port());
	fflush(stdout);
	for (;;)
		pause();
}
