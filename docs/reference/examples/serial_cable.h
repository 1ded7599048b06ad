/* What the SECS-I example stands on and its page leaves out: a null-modem
 * cable made of two pseudo-terminal pairs. Each driver opens one slave device
 * (a COM port mapped to its path); a relay thread copies every byte between
 * the two masters. Needs the pseudo-terminal functions of XSI and cfmakeraw
 * (_XOPEN_SOURCE=700 and _DEFAULT_SOURCE, set by the build). */
#ifndef TOLVA_EXAMPLE_SERIAL_CABLE_H
#define TOLVA_EXAMPLE_SERIAL_CABLE_H

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

typedef struct SerialCable {
    int master[2];
    int held[2]; /* a slave descriptor each, so a master never reads as hung up */
    char path[2][64];
    pthread_t relay;
    atomic_int stop;
} SerialCable;

static void* CableRelay(void* arg) {
    SerialCable* cable = arg;
    unsigned char buffer[512];
    while (!atomic_load(&cable->stop)) {
        struct pollfd fds[2] = {{cable->master[0], POLLIN, 0}, {cable->master[1], POLLIN, 0}};
        if (poll(fds, 2, 20) <= 0)
            continue;
        for (int side = 0; side < 2; ++side) {
            if (!(fds[side].revents & POLLIN))
                continue;
            ssize_t n = read(cable->master[side], buffer, sizeof buffer);
            for (ssize_t done = 0; n > 0 && done < n;) {
                ssize_t w = write(cable->master[1 - side], buffer + done, (size_t)(n - done));
                if (w > 0)
                    done += w;
            }
        }
    }
    return NULL;
}

/* 1 when both pairs are open and the relay runs. */
static int CableOpen(SerialCable* cable) {
    memset(cable, 0, sizeof *cable);
    for (int side = 0; side < 2; ++side) {
        cable->master[side] = posix_openpt(O_RDWR | O_NOCTTY);
        if (cable->master[side] < 0 || grantpt(cable->master[side]) != 0 ||
            unlockpt(cable->master[side]) != 0)
            return 0;
        snprintf(cable->path[side], sizeof cable->path[side], "%s", ptsname(cable->master[side]));
        cable->held[side] = open(cable->path[side], O_RDWR | O_NOCTTY);
        struct termios raw;
        if (cable->held[side] < 0 || tcgetattr(cable->held[side], &raw) != 0)
            return 0;
        cfmakeraw(&raw);
        tcsetattr(cable->held[side], TCSANOW, &raw);
    }
    return pthread_create(&cable->relay, NULL, CableRelay, cable) == 0;
}

static void CableClose(SerialCable* cable) {
    atomic_store(&cable->stop, 1);
    pthread_join(cable->relay, NULL);
    for (int side = 0; side < 2; ++side) {
        close(cable->held[side]);
        close(cable->master[side]);
    }
}

#endif
