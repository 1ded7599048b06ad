/* Two SF objects over one SML file, an equipment and a host on loopback. The
 * equipment sends Event_Report from its tags; the host's callback finds the
 * values already stored in its own tags and answers Event_Report_Ack. */
#include <tolva/sf.h>

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "example_support.h"

static long equipment, host;
static atomic_int connected, acknowledged;

/* Runs on this thread, inside its message loop (the session's default). */
static long Callback(long handle, long event, EventData* data, void* userParam) {
    (void)userParam;
    if (event == TOLVA_EVENT_CONNECTED)
        atomic_fetch_add(&connected, 1);
    if (event != TOLVA_EVENT_RECV_MSG) /* 7, 8, 9: messages no format describes */
        return 0;
    if (handle == host && data->Function == 11) {
        float temperature = 0;
        SF_GetItemValue(host, "TEMPERATURE", &temperature);
        printf("host: Event_Report, TEMPERATURE %.1f\n", temperature);
        unsigned char accepted = 0;
        unsigned long systemBytes = data->SystemBytes;
        SF_SetItemValue(host, "ACKC6", &accepted);
        SF_SendMessage(host, "Event_Report_Ack", &systemBytes);
    } else if (handle == equipment && data->Function == 12) {
        atomic_fetch_add(&acknowledged, 1);
    }
    return 0;
}

static long Create(int connectMode, unsigned short port, const char* sml) {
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
    long handle = 0;
    long rc = SF_CreateObject(&handle, &s, sml);
    if (rc != SF_OK)
        fprintf(stderr, "SF_CreateObject: %ld\n", rc);
    return rc == SF_OK ? handle : 0;
}

static void Pump(void) {
    TolvaPlatform_PumpMessages(10);
}

int main(int argc, char** argv) {
    const char* sml = argc > 1 ? argv[1] : "example.sml";
    unsigned short port = FreePort();
    equipment = Create(HSMS_PASSIVE_MODE, port, sml);
    host = Create(HSMS_ACTIVE_MODE, port, sml);
    /* The SF handle is the session's: the link starts and stops with Tolva_. */
    if (equipment == 0 || host == 0 || Tolva_Start(equipment) != 1 || Tolva_Start(host) != 1 ||
        !WaitFor(&connected, 2, Pump))
        return 1;

    uint32_t dataId = 1, eventId = 12;
    float temperature = 20.5f;
    SF_SetItemValue(equipment, "DATAID", &dataId);
    SF_SetItemValue(equipment, "CEID", &eventId);
    SF_SetItemValue(equipment, "TEMPERATURE", &temperature);
    unsigned long systemBytes = 0;
    long rc = SF_SendMessage(equipment, "Event_Report", &systemBytes);
    if (rc != 0 || !WaitFor(&acknowledged, 1, Pump))
        return 1;
    printf("equipment: Event_Report acknowledged\n");

    /* A connected object first reports event 4 to its callback. */
    return SF_DestoryObject(host) == SF_OK && SF_DestoryObject(equipment) == SF_OK ? 0 : 1;
}
