/* Two HSMS-SS driver objects on loopback: the host asks S1F1 W, the
 * equipment answers S1F2 <L[2] <A "ETCH01"> <A "2.3">> from inside its handler. */
#include <tolva/hsms_ss.h>

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "example_support.h"

static atomic_int selected, replies;

/* Runs on the driver's threads (receive, T3, notification). tolvaId is what
 * HSMS_SS_SetTolvaID stored: here the object's own identifier. */
static long Handler(long tolvaId, RECEIVE_DATA* record, unsigned long message) {
    (void)message;
    if (record == NULL) /* the link was lost; the driver has stopped */
        return 0;
    if (record->EventCode == HSMS_EVENT_CLIENT_CONNECTED ||
        record->EventCode == HSMS_EVENT_CONNECTION_SUCCESSFUL)
        atomic_fetch_add(&selected, 1);
    if (record->EventCode != HSMS_EVENT_RECV_MSG)
        return 0;
    if (record->Stream == 1 && record->Function == 1) {
        /* The reply as an item tree; it carries the primary's system bytes. */
        ITEM_NODE members[2] = {{ASCII_TYPE, 6, "ETCH01", NULL}, {ASCII_TYPE, 3, "2.3", NULL}};
        ITEM_NODE body = {LIST_TYPE, 2, NULL, members};
        HSMS_SS_SendDataMessage(tolvaId, 1, 2, 0, &body, record->SystemBytes);
    } else if (record->Stream == 1 && record->Function == 2) {
        unsigned long count = 0;
        char model[21] = {0};
        unsigned char* item = HSMS_SS_DecodeItemData(record->pData, LIST_TYPE, &count, NULL);
        if (item != NULL && count == 2 && HSMS_SS_DecodeItemData(item, ASCII_TYPE, &count, model))
            printf("host: S1F2 from %s (system bytes %u)\n", model, record->SystemBytes);
        atomic_fetch_add(&replies, 1);
    }
    return 0;
}

static long Create(int mode, unsigned short port) {
    HSMS_SETTINGS s;
    memset(&s, 0, sizeof s);
    s.T3 = 2; /* seconds */
    s.T5 = 1;
    s.T6 = 2;
    s.T7 = 2;
    s.T8 = 1;
    s.nConnectMode = mode;
    strcpy(s.szLocalIP, "127.0.0.1");  /* passive: listens here */
    strcpy(s.szRemoteIP, "127.0.0.1"); /* active: connects here */
    s.nLocalPort = port;
    s.nRemotePort = port;
    long id = HSMS_SS_CreateObject();
    HSMS_SS_SetTolvaID(id, id);
    HSMS_SS_InstallHandler2(id, Handler);
    HSMS_SS_InitialObject(id, &s);
    HSMS_SS_EnableLogFunc(id, 0);
    return id;
}

int main(void) {
    unsigned short port = FreePort();
    long equipment = Create(HSMS_PASSIVE_MODE, port);
    long host = Create(HSMS_ACTIVE_MODE, port);
    if (equipment == 0 || host == 0 || HSMS_SS_StartObject(equipment) != 1 ||
        HSMS_SS_StartObject(host) != 1 || !WaitFor(&selected, 2, NULL))
        return 1;

    uint32_t sent = HSMS_SS_SendRawMessage2(host, 1, 1, 1, NULL, 0, 0);
    printf("host: S1F1 W queued (system bytes %u)\n", sent);
    if (!WaitFor(&replies, 1, NULL))
        return 1;

    HSMS_SS_DeleteObject(host); /* sends Separate.req */
    HSMS_SS_DeleteObject(equipment);
    return 0;
}
