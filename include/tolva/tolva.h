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
#include <tolva/records.h>

#ifdef __cplusplus
extern "C" {
#endif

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
