/* Session functions of the core library (Tolva_ family).
 *
 * Raw item functions: read and write one SECS-II item straight on the encoded
 * bytes of a message body. Formats are SECSII_DATA_TYPE values; elements are
 * in host order in the caller's buffers and most significant byte first in
 * the body. The functions do not know where a body ends: callers stay inside
 * it by counting the bytes consumed and the members that list headers announce. */
#ifndef TOLVA_TOLVA_H
#define TOLVA_TOLVA_H

#include <tolva/export.h>
/* The message loop that takes session events to the loading thread. */
#include <tolva/platform/message.h>
#include <tolva/records.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Communication modes of a session (lCOMM_Mode). */
#define HSMS_MODE 0
#define SECS_MODE 1

/* Session events. */
typedef enum EVENT_ID {
    TOLVA_EVENT_RECV_MSG = 1,     /* a data message was received */
    TOLVA_EVENT_SEND_MSG = 2,     /* a data message was written to the link */
    TOLVA_EVENT_CONNECTED = 3,    /* the HSMS-SS link was selected */
    TOLVA_EVENT_DISCONNECTED = 4, /* the link was lost */
    TOLVA_EVENT_REPLY_TIMEOUT = 5 /* no reply within T3 */
} EVENT_ID;

/* What a session event carries. It belongs to the session for the duration of
 * the callback: whoever keeps something copies it. */
typedef struct EventData {
    uint32_t Stream;
    uint32_t Function;
    int32_t WBit;
    uint32_t SystemBytes;
    uint32_t BodyLength;
    uint8_t* Body;   /* null when BodyLength is 0 */
    uint8_t* Header; /* the 10 header bytes */
    char* Text;      /* null when the record's text is empty */
} EventData;

/* Session handles are pointer-sized longs; 0 is no session. */
typedef long (*TolvaEventProc)(long session, long event, EventData* data, void* userData);
typedef long (*ActiveXEventProc)(long identifier, long session, unsigned long event,
                                 EventData* data, void* userData);

/* The settings of one session, in this order. */
typedef struct TolvaSettings {
    int32_t T3; /* HSMS-SS timers, seconds; 0 disables */
    int32_t T5;
    int32_t T6;
    int32_t T7;
    int32_t T8;
    int32_t HSMS_Connect_Mode; /* HSMS_PASSIVE_MODE or HSMS_ACTIVE_MODE */
    char szLocalIP[20];
    int32_t nLocalPort;
    char szRemoteIP[20];
    int32_t nRemotePort;
    int32_t lDeviceID;
    int32_t lLinkTestPeriod; /* seconds; 0 disables */
    int32_t lCOMPort;
    int32_t lDeviceID_SECS;
    float T1; /* SECS-I, seconds */
    float T2;
    int32_t T3_SECS; /* SECS-I, whole seconds */
    int32_t T4;
    int32_t RTY;
    int32_t lBaudRate;
    int32_t SECS_Connect_Mode; /* SECS_EQUIP_MODE or SECS_HOST_MODE */
    int32_t lCOMM_Mode;        /* HSMS_MODE or SECS_MODE */
    int32_t lLogEnable;
    int32_t lFlowControlEnable;
    TolvaEventProc pfnEventProc; /* may be null */
} TolvaSettings;

/* Session functions. Every function that takes a handle treats 0 as no session. */
TOLVA_EXPORT long TOLVA_STDCALL Tolva_Initialize(TolvaSettings* settings, long reserved,
                                                 long* handle, long* errorCode);
TOLVA_EXPORT long TOLVA_STDCALL Tolva_Destroy(long handle);
TOLVA_EXPORT long TOLVA_STDCALL Tolva_Start(long handle);
TOLVA_EXPORT long TOLVA_STDCALL Tolva_Stop(long handle);
TOLVA_EXPORT long TOLVA_STDCALL Tolva_GetSettings(long handle, TolvaSettings* settings);
TOLVA_EXPORT long TOLVA_STDCALL Tolva_SendSECSIIMessage(long handle, long stream, long function,
                                                        long wbit, unsigned long* systemBytes,
                                                        unsigned char* data, unsigned long length);
TOLVA_EXPORT long TOLVA_STDCALL Tolva_InstallActiveXCallback(long handle, long identifier,
                                                             ActiveXEventProc callback);
TOLVA_EXPORT void TOLVA_STDCALL Tolva_SetSystemBtyes(long handle, unsigned long value);
TOLVA_EXPORT void TOLVA_STDCALL Tolva_GetSystemBtyes(long handle, unsigned long* value);
TOLVA_EXPORT void TOLVA_STDCALL Tolva_SetLinkTestPeriod(long handle, long seconds);
/* Events reach the callbacks on the thread that loaded the library, inside
 * its message loop (TolvaPlatform_GetMessage and TolvaPlatform_DispatchMessage,
 * or TolvaPlatform_PumpMessages); the driver threads wait meanwhile. After
 * this call they arrive on the driver's threads instead, possibly on two or
 * three at once, and no loop is needed. */
TOLVA_EXPORT void TOLVA_STDCALL Tolva_DisableWndMsg(long handle);

/* Reads the item at item, which must have the given format: stores its
 * element count (members for a list) in *count and, when data is not null,
 * its elements in host order (data holds Tolva_GetDataItemBytes(item) bytes).
 * Returns the position of the next item (for a list: its first member), or 0
 * with *count 0 for a null item or another format. */
TOLVA_EXPORT unsigned char* TOLVA_STDCALL Tolva_DataItemIn(unsigned char* item, long format,
                                                           unsigned long* count, void* data);

/* Writes one item of count elements of the given format from data (a list
 * header for format 1; its members follow with further calls). Returns the
 * bytes written: header plus data; 2 for a format outside the tables (format
 * byte and a zero length); 0, with nothing written, when out is null, when
 * data is null for elements, or when the data would exceed 16,777,215 bytes. */
TOLVA_EXPORT long TOLVA_STDCALL Tolva_DataItemOut(unsigned char* out, unsigned long count,
                                                  long format, void* data);

/* The item's format ((format byte AND 0xFC) + 1), or -1 for a null item. */
TOLVA_EXPORT long TOLVA_STDCALL Tolva_GetDataItemType(unsigned char* item);

/* The item's length field in bytes (0 for a list), or -1 for a null item. */
TOLVA_EXPORT long TOLVA_STDCALL Tolva_GetDataItemBytes(unsigned char* item);

/* The position after n items of the flat walk (a list header is one item;
 * its members follow it); item itself when n < 1; 0 for a null item. */
TOLVA_EXPORT unsigned char* TOLVA_STDCALL Tolva_DataItemInSkip(unsigned char* item, long n);

#ifdef __cplusplus
}
#endif

#endif
