/* SECS-I driver functions (SECSI_ family). */
#ifndef TOLVA_SECSI_H
#define TOLVA_SECSI_H

#include <tolva/export.h>
#include <tolva/records.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Event codes of the SECS-I driver's records (RECEIVE_DATA.EventCode).
 * 14, 15, 20 and 23 are not used. */
enum SECSI_EVENT_CODE {
    SECSI_EVENT_SEND_ENQ = 1,
    SECSI_EVENT_SEND_EOT = 2,
    SECSI_EVENT_SEND_ACK = 3,
    SECSI_EVENT_SEND_NAK = 4,
    SECSI_EVENT_RECV_ENQ = 5,
    SECSI_EVENT_RECV_EOT = 6,
    SECSI_EVENT_RECV_ACK = 7,
    SECSI_EVENT_RECV_NAK = 8,
    SECSI_EVENT_T1_TIMEOUT = 9,  /* inside a block */
    SECSI_EVENT_T2_TIMEOUT = 10, /* sender: no EOT or ACK; receiver: no length byte */
    SECSI_EVENT_T3_TIMEOUT = 11,
    SECSI_EVENT_T4_TIMEOUT = 12,
    SECSI_EVENT_RETRY_LIMIT = 13,
    SECSI_EVENT_SEND_BLOCK = 16,
    SECSI_EVENT_RECV_BLOCK = 17,
    SECSI_EVENT_LENGTH_ERROR = 18,
    SECSI_EVENT_CHECKSUM_ERROR = 19,
    SECSI_EVENT_RECV_MSG = 21,
    SECSI_EVENT_SEND_MSG = 22,
    SECSI_EVENT_BAD_CHAR = 24
};

/* Handler of SECSI_InstallHandler: the record belongs to the application,
 * which gives it back with SECSI_FreeReceivedData. */
typedef void (*SECSI_HANDLER)(RECEIVE_DATA* record);

/* Handles name driver objects; 0 names none. A handle that names no object
 * (0, never issued, deleted) makes a call do nothing and return 0. */
TOLVA_EXPORT long TOLVA_STDCALL SECSI_CreateObject(void);
/* 1, or the first failing check: 10 started, 3 device ID, 4 T1, 5 T2, 6 T3,
 * 7 T4, 8 RTY (fields that passed before it are taken over). */
TOLVA_EXPORT long TOLVA_STDCALL SECSI_InitialObject(long handle, SECSI_SETTINGS* settings);
TOLVA_EXPORT long TOLVA_STDCALL SECSI_SetMsgType(long handle, long type);
TOLVA_EXPORT void TOLVA_STDCALL SECSI_LogToFile(long handle, const char* text);
/* 1 started, 2 already started, 0 the port could not be opened and configured. */
TOLVA_EXPORT long TOLVA_STDCALL SECSI_StartObject(long handle);
/* The system bytes of the message queued; 0 when not started. */
TOLVA_EXPORT unsigned long TOLVA_STDCALL SECSI_SendRequestMessage(long handle, long stream,
                                                                  long function, long wbit,
                                                                  ITEM_NODE* tree);
TOLVA_EXPORT unsigned long TOLVA_STDCALL SECSI_SendRequestRawMessage(long handle, long stream,
                                                                     long function, long wbit,
                                                                     unsigned char* body,
                                                                     unsigned long length);
TOLVA_EXPORT unsigned long TOLVA_STDCALL SECSI_SendReplyMessage(long handle, long stream,
                                                                long function,
                                                                unsigned long systemBytes,
                                                                ITEM_NODE* tree);
TOLVA_EXPORT void TOLVA_STDCALL SECSI_SendReplyRawMessage(long handle, long stream, long function,
                                                          unsigned long systemBytes,
                                                          unsigned char* body,
                                                          unsigned long length);
/* Odd function: a primary (systemBytes ignored), result its system bytes;
 * otherwise a reply with systemBytes, result systemBytes. */
TOLVA_EXPORT unsigned long TOLVA_STDCALL SECSI_SendRawMessage(long handle, long stream,
                                                              long function, long wbit,
                                                              unsigned char* body,
                                                              unsigned long length,
                                                              unsigned long systemBytes);
TOLVA_EXPORT void TOLVA_STDCALL SECSI_StopObject(long handle);
TOLVA_EXPORT float TOLVA_STDCALL SECSI_GetVersion(void);
/* From the object's own handler the object goes once the handler has returned. */
TOLVA_EXPORT void TOLVA_STDCALL SECSI_DeleteObject(long handle);
TOLVA_EXPORT void TOLVA_STDCALL SECSI_ResetObject(long handle);
TOLVA_EXPORT void TOLVA_STDCALL SECSI_MakeNode(ITEM_NODE* node, unsigned long count, long format,
                                               void* pointer);
TOLVA_EXPORT void TOLVA_STDCALL SECSI_EnableLogFunc(long handle, long flag);
TOLVA_EXPORT void TOLVA_STDCALL SECSI_InstallHandler(long handle, SECSI_HANDLER handler);
TOLVA_EXPORT long TOLVA_STDCALL SECSI_InstallHandler2(long handle, HSMS_HANDLER2 handler);
TOLVA_EXPORT void TOLVA_STDCALL SECSI_SetTolvaID(long handle, long tolvaId);
TOLVA_EXPORT void TOLVA_STDCALL SECSI_EnableFlowControlFunc(long handle, long flag);
TOLVA_EXPORT void TOLVA_STDCALL SECSI_SetSystemBytes(long handle, uint32_t systemBytes);
TOLVA_EXPORT void TOLVA_STDCALL _SECSI_GetSystemBytes(long handle, uint32_t* systemBytes);
/* Queues a caller-made block (length byte to checksum, 13 to 257 bytes) as is. */
TOLVA_EXPORT void TOLVA_STDCALL SECSI_SendBlock(long handle, long count, unsigned char* block);
TOLVA_EXPORT void TOLVA_STDCALL SECSI_SendCharToComPort(long handle, long character);
/* 1 when a character came within timeoutMs, else 0. */
TOLVA_EXPORT long TOLVA_STDCALL SECSI_ReadCharFromComPort(long handle, unsigned char* character,
                                                          long timeoutMs);
/* 1 for data bits 7 or 8, stop bits 1 or 2, parity 'O', 'E' or 'N' (applied
 * at the next start); otherwise 0 and nothing changes. */
TOLVA_EXPORT long TOLVA_STDCALL SECSI_SetComPortParam(long handle, long dataBits, long stopBits,
                                                      char parity);
/* Gives a delivered record back; 1, or 0 for a null record. */
TOLVA_EXPORT long TOLVA_STDCALL SECSI_FreeReceivedData(long handle, RECEIVE_DATA* record);
/* Copies the record's fields (not what its pointers point to); the size of a record. */
TOLVA_EXPORT long TOLVA_STDCALL SECSI_GetReceivedData(RECEIVE_DATA* source,
                                                      RECEIVE_DATA* destination);

/* The raw item functions of tolva.h under their SECS-I names. */
TOLVA_EXPORT unsigned char* TOLVA_STDCALL SECSI_DecodeItemData(unsigned char* item, long format,
                                                               unsigned long* count, void* data);
TOLVA_EXPORT long TOLVA_STDCALL SECSI_EncodeItemData(unsigned char* out, unsigned long count,
                                                     long format, void* data);
TOLVA_EXPORT long TOLVA_STDCALL SECSI_GetItemType(unsigned char* item);
TOLVA_EXPORT long TOLVA_STDCALL SECSI_GetItemByteSize(unsigned char* item);
TOLVA_EXPORT unsigned char* TOLVA_STDCALL SECSI_SkipItems(unsigned char* item, long n);

/* Number of items of the flat walk (list headers and members alike) that
 * begin within the byteCount bytes at item; 0 for a null item or byteCount 0.
 * Reads nothing outside those bytes. */
TOLVA_EXPORT long TOLVA_STDCALL SECSI_SumItems(unsigned char* item, unsigned long byteCount);

#ifdef __cplusplus
}
#endif

#endif
