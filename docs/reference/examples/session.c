/* An equipment and a host as two sessions on loopback. Their events reach the
 * callback on this thread, inside its message loop; the equipment answers
 * S1F1 W with S1F2 from there. */
#include <tolva/tolva.h>

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "example_support.h"

static long equipment, host;
static atomic_int connected, replies;

static long Callback(long session, long event, EventData* data, void* userData) {
    (void)userData;
    const char* who = session == host ? "host" : "equipment";
    if (event == TOLVA_EVENT_CONNECTED) {
        printf("%s: connected\n", who);
        atomic_fetch_add(&connected, 1);
    } else if (event == TOLVA_EVENT_RECV_MSG && session == equipment && data->Function == 1) {
        /* S1F2 <L[2] <A "ETCH01"> <A "2.3">>, with the primary's system bytes. */
        unsigned char body[32];
        long n = Tolva_DataItemOut(body, 2, LIST_TYPE, NULL);
        n += Tolva_DataItemOut(body + n, 6, ASCII_TYPE, "ETCH01");
        n += Tolva_DataItemOut(body + n, 3, ASCII_TYPE, "2.3");
        unsigned long systemBytes = data->SystemBytes;
        Tolva_SendSECSIIMessage(session, 1, 2, 0, &systemBytes, body, (unsigned long)n);
    } else if (event == TOLVA_EVENT_RECV_MSG && session == host) {
        printf("host: S%uF%u, %u body bytes\n", data->Stream, data->Function, data->BodyLength);
        atomic_fetch_add(&replies, 1);
    } else if (event == TOLVA_EVENT_REPLY_TIMEOUT) {
        printf("%s: no reply within T3\n", who);
    }
    return 0;
}

static long Create(int connectMode, unsigned short port) {
    TolvaSettings s;
    memset(&s, 0, sizeof s);
    s.T3 = 2;
    s.T5 = 1;
    s.T6 = 2;
    s.T7 = 2;
    s.T8 = 1;
    s.HSMS_Connect_Mode = connectMode;
    strcpy(s.szLocalIP, "127.0.0.1");
    strcpy(s.szRemoteIP, "127.0.0.1");
    s.nLocalPort = port;
    s.nRemotePort = port;
    s.lCOMM_Mode = HSMS_MODE;
    s.pfnEventProc = Callback;
    long handle = 0, error = -1;
    if (Tolva_Initialize(&s, 0, &handle, &error) != 1)
        fprintf(stderr, "Tolva_Initialize: error %ld\n", error);
    return handle;
}

/* This thread loaded the library: callbacks run here while it serves messages. */
static void Pump(void) {
    TolvaPlatform_PumpMessages(10);
}

int main(void) {
    unsigned short port = FreePort();
    equipment = Create(HSMS_PASSIVE_MODE, port);
    host = Create(HSMS_ACTIVE_MODE, port);
    if (equipment == 0 || host == 0 || Tolva_Start(equipment) != 1 || Tolva_Start(host) != 1 ||
        !WaitFor(&connected, 2, Pump))
        return 1;

    unsigned long systemBytes = 0;
    if (Tolva_SendSECSIIMessage(host, 1, 1, 1, &systemBytes, NULL, 0) != 1 ||
        !WaitFor(&replies, 1, Pump))
        return 1;
    printf("host: S1F1 W had system bytes %lu\n", systemBytes);

    Tolva_Stop(host);
    Tolva_Stop(equipment);
    return Tolva_Destroy(host) == 1 && Tolva_Destroy(equipment) == 1 ? 0 : 1;
}
