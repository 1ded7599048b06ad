/* Records shared by both drivers and their callers: the event record, the
 * in-memory item tree, the drivers' initialisation records and the handler types. */
#ifndef TOLVA_RECORDS_H
#define TOLVA_RECORDS_H

#include <stdint.h>
#include <tolva/export.h>
#include <tolva/platform/window_handle.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Item formats as written with one length byte (format code << 2 | 1). */
typedef enum SECSII_DATA_TYPE {
    UNKNOWN_TYPE = 0,
    LIST_TYPE = 1,
    BINARY_TYPE = 33,
    BOOLEAN_TYPE = 37,
    ASCII_TYPE = 65,
    JIS_TYPE = 69,
    CHAR_2_TYPE = 73,
    INT_8_TYPE = 97, /* core only */
    INT_1_TYPE = 101,
    INT_2_TYPE = 105,
    INT_4_TYPE = 113,
    FT_8_TYPE = 129,
    FT_4_TYPE = 145,
    UINT_8_TYPE = 161, /* core only */
    UINT_1_TYPE = 165,
    UINT_2_TYPE = 169,
    UINT_4_TYPE = 177
} SECSII_DATA_TYPE;

/* In-memory item tree node. Elements are in host order. */
typedef struct ITEM_NODE {
    int32_t format;            /* a SECSII_DATA_TYPE value */
    uint32_t count;            /* elements, or members of a list */
    void* data;                /* count x element size bytes; null for a list or empty item */
    struct ITEM_NODE* members; /* a list's count members, one after the other */
} ITEM_NODE;

/* What both drivers report for every event of a link. */
typedef struct RECEIVE_DATA {
    uint32_t SystemBytes;
    uint16_t DeviceID;
    uint16_t EventCode;
    char Text[80];
    uint16_t Stream;
    uint16_t Function;
    int32_t WBit;
    ITEM_NODE* pItem;
    uint8_t Header[10];
    uint32_t DataLength;
    uint8_t* pData;
} RECEIVE_DATA;

/* Event codes of the HSMS-SS driver. */
enum HSMS_EVENT_CODE {
    HSMS_EVENT_T3_TIMEOUT = 1,
    HSMS_EVENT_T5_TIMEOUT = 2,
    HSMS_EVENT_T7_TIMEOUT = 4,
    HSMS_EVENT_T8_TIMEOUT = 5,
    HSMS_EVENT_SEND_MSG = 6,
    HSMS_EVENT_RECV_MSG = 7,
    HSMS_EVENT_RECV_LINKTEST_REQ = 8,
    HSMS_EVENT_RECV_LINKTEST_RSP = 9,
    HSMS_EVENT_CLIENT_CONNECTED = 10,
    HSMS_EVENT_CONNECTION_SUCCESSFUL = 11,
    HSMS_EVENT_SEND_LINKTEST_RSP = 12,
    HSMS_EVENT_SEND_LINKTEST_REQ = 13
};

#define HSMS_PASSIVE_MODE 0
#define HSMS_ACTIVE_MODE 1
#define SECS_EQUIP_MODE 0
#define SECS_HOST_MODE 1

/* Initialisation record of an HSMS-SS driver object. */
typedef struct HSMS_SETTINGS {
    int32_t T3; /* seconds; 0 disables the timer */
    int32_t T5;
    int32_t T6;
    int32_t T7;
    int32_t T8;
    int32_t nConnectMode; /* 0 passive, other values active (1 documented) */
    char szLocalIP[20];
    int32_t nLocalPort; /* low 16 bits used */
    char szRemoteIP[20];
    int32_t nRemotePort;
    uint32_t nEventMsg;      /* passed with every record; window message number */
    uint32_t nDisconnectMsg; /* passed with the lost-link notification */
    TolvaWnd hWnd;           /* receives records when no handler is installed */
} HSMS_SETTINGS;

/* Initialisation record of a SECS-I driver object. */
typedef struct SECSI_SETTINGS {
    int32_t nCOMPort;
    int32_t nDeviceID; /* 0..32767 */
    float T1;          /* seconds, 0.1..10 */
    float T2;          /* seconds, 0.2..25 */
    int32_t T3;        /* whole seconds, 1..120 */
    int32_t T4;
    int32_t RTY; /* 0..31 */
    int32_t nBaudRate;
    uint32_t nWndMsg;
    int32_t nReserved1;
    TolvaWnd hWnd;
    int32_t nReserved2;
    int32_t nRole; /* SECS_HOST_MODE or SECS_EQUIP_MODE */
    int16_t nReserved3;
    int32_t nReserved4;
} SECSI_SETTINGS;

/* Handlers. The record lives only for the call (HSMS-SS). */
typedef void (*HSMS_HANDLER)(long message, RECEIVE_DATA* record);
typedef long (*HSMS_HANDLER2)(long tolvaId, RECEIVE_DATA* record, unsigned long message);

#ifdef __cplusplus
}
#endif

#endif
