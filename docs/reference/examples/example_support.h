/* What the reference examples share and the pages leave out: a free TCP port
 * on loopback, and a wait for a counter with a deadline. */
#ifndef TOLVA_EXAMPLE_SUPPORT_H
#define TOLVA_EXAMPLE_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* A port that nobody listens on right now. */
static inline unsigned short FreePort(void) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {0};
    socklen_t size = sizeof a;
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned short port = 0;
    if (fd >= 0 && bind(fd, (struct sockaddr*)&a, sizeof a) == 0 &&
        getsockname(fd, (struct sockaddr*)&a, &size) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

/* Waits up to ten seconds for *counter to reach value, calling pump (when not
 * null) between looks; 1 when it did. */
static inline int WaitFor(atomic_int* counter, int value, void (*pump)(void)) {
    struct timespec nap = {0, 1000000};
    for (int i = 0; i < 10000 && atomic_load(counter) < value; ++i) {
        if (pump)
            pump();
        else
            nanosleep(&nap, NULL);
    }
    return atomic_load(counter) >= value;
}

#endif
