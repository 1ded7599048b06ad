/* SECS-I driver functions (SECSI_ family). */
#ifndef TOLVA_SECSI_H
#define TOLVA_SECSI_H

#include <tolva/export.h>
#include <tolva/records.h>

#ifdef __cplusplus
extern "C" {
#endif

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
