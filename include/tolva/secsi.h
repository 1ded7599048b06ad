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
