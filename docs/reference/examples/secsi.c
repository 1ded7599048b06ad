/* A host and an equipment as two SECS-I driver objects on the two ends of a
 * serial cable. The host asks S1F1 W; the equipment answers S1F2 <A "ETCH01">
 * from inside its handler. */
#include <tolva/platform/serial.h>
#include <tolva/secsi.h>

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "example_support.h"
#include "serial_cable.h"

static atomic_int replies;

/* Runs on the driver's message thread (and its T4 thread). Every record is the
 * application's: give it back with SECSI_FreeReceivedData. */
static long Handler(long tolvaId, RECEIVE_DATA* record, unsigned long message) {
    (void)message;
    if (record == NULL)
        return 0;
    if (record->EventCode == SECSI_EVENT_RECV_MSG && record->Function == 1) {
        unsigned char body[16];
        long n = SECSI_EncodeItemData(body, 6, ASCII_TYPE, "ETCH01");
        SECSI_SendReplyRawMessage(tolvaId, 1, 2, record->SystemBytes, body, (unsigned long)n);
    } else if (record->EventCode == SECSI_EVENT_RECV_MSG && record->Function == 2) {
        printf("host: S1F2, %u body bytes (system bytes %u)\n", record->DataLength,
               record->SystemBytes);
        atomic_fetch_add(&replies, 1);
    } else if (record->EventCode == SECSI_EVENT_T3_TIMEOUT) {
        printf("no reply within T3\n");
    }
    SECSI_FreeReceivedData(tolvaId, record);
    return 0;
}

static long Create(long comPort, const char* device, int role) {
    TolvaPlatform_MapComPort(comPort, device); /* COM comPort opens this device */
    SECSI_SETTINGS s;
    memset(&s, 0, sizeof s);
    s.nCOMPort = (int32_t)comPort;
    s.nDeviceID = 1;
    s.T1 = 1.0f; /* seconds */
    s.T2 = 2.0f;
    s.T3 = 5; /* whole seconds */
    s.T4 = 5;
    s.RTY = 3;
    s.nBaudRate = 115200;
    s.nRole = role;
    long handle = SECSI_CreateObject();
    SECSI_SetTolvaID(handle, handle);
    SECSI_InstallHandler2(handle, Handler);
    SECSI_EnableLogFunc(handle, 0);
    long rc = SECSI_InitialObject(handle, &s);
    if (rc != 1) {
        fprintf(stderr, "SECSI_InitialObject: %ld\n", rc);
        return 0;
    }
    return SECSI_StartObject(handle) == 1 ? handle : 0;
}

int main(void) {
    SerialCable cable;
    if (!CableOpen(&cable))
        return 1;
    long host = Create(11, cable.path[0], SECS_HOST_MODE);
    long equipment = Create(12, cable.path[1], SECS_EQUIP_MODE);
    if (host == 0 || equipment == 0)
        return 1;

    unsigned long sent = SECSI_SendRequestRawMessage(host, 1, 1, 1, NULL, 0);
    printf("host: S1F1 W queued (system bytes %lu)\n", sent);
    int ok = sent != 0 && WaitFor(&replies, 1, NULL);

    SECSI_StopObject(host);
    SECSI_StopObject(equipment);
    SECSI_DeleteObject(host);
    SECSI_DeleteObject(equipment);
    CableClose(&cable);
    return ok ? 0 : 1;
}
