/* SECS-II encoder and decoder through handles (SECSII_ family).
 *
 * A handle is the address of an encoder or decoder made by a create function
 * and stays valid until its delete function. Every function checks the
 * handles it is given against the live ones without touching the memory they
 * point at, so a null, deleted or foreign handle, or one of the other class,
 * gets the code that its row gives for it. Formats are tag_ItemType values
 * (SECSII_DATA_TYPE - 1). No exception leaves these functions. A handle
 * belongs to one thread at a time. */
#ifndef TOLVA_SECSII_H
#define TOLVA_SECSII_H

#include <stdint.h>
#include <tolva/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Encoder. */

/* A new empty encoder; null when memory runs out. */
TOLVA_EXPORT void* TOLVA_STDCALL SECSII_CreateEncoder(void);

/* 0 destroyed; 1 null handle; 3 not an encoder; 4 exception. */
TOLVA_EXPORT long TOLVA_STDCALL SECSII_DeleteEncoder(void* encoder);

/* Appends one item of count elements from data, of which size bytes are
 * readable (for a list, count is the number of members appended next).
 * 0 appended; 1 I8 or U8; 3 format not one of the sixteen, null handle or
 * not an encoder; 6 above 16,777,215 data bytes; 7 size too small;
 * 4 exception. Nothing is appended on a refusal. */
TOLVA_EXPORT long TOLVA_STDCALL SECSII_AddItemToEncoder(void* encoder, int format,
                                                        unsigned int count, const void* data,
                                                        unsigned int size);

/* Appends the bytes of other. 0; 1 null handle; 2 null other; 3 handle not an
 * encoder; 4 other not an encoder; 5 exception. */
TOLVA_EXPORT long TOLVA_STDCALL SECSII_AddEncoderToEncoder(void* encoder, void* other);

/* 0 with *size the bytes encoded; 1 null handle; 2 null size; 3 not an
 * encoder; 4 exception (also a size beyond 32 bits). */
TOLVA_EXPORT long TOLVA_STDCALL SECSII_GetRawDataSize(void* encoder, uint32_t* size);

/* Copies the encoded bytes. 0; 1 null handle; 2 null buffer; 3 not an
 * encoder; 4 buffer smaller than the encoded bytes (nothing copied); 5 exception. */
TOLVA_EXPORT long TOLVA_STDCALL SECSII_GetRawData(void* encoder, unsigned char* buffer,
                                                  unsigned int bufferSize);

/* Creates or truncates the file and writes the bare encoded bytes. 0; 1 null
 * handle; 2 null path; 3 the file cannot be created; 4 nothing written (an
 * empty encoder) or the write failed; 5 not an encoder, or exception. */
TOLVA_EXPORT long TOLVA_STDCALL SECSII_WriteToFile(void* encoder, const char* path);

/* Decoder. Item addresses point into the decoder's own copy of the body and
 * always designate complete items (header and data inside the body). */

/* A decoder over a copy of the size bytes at data; null when memory runs out
 * or data is null while size is not 0. */
TOLVA_EXPORT void* TOLVA_STDCALL SECSII_CreateDecoder(const unsigned char* data, unsigned int size);

/* A decoder over the whole file; null for a null path, a file that cannot be
 * opened or read, or no memory. */
TOLVA_EXPORT void* TOLVA_STDCALL SECSII_CreateDecoderFromFile(const char* path);

/* 0 destroyed; 1 null handle; 2 not a decoder; 3 exception. */
TOLVA_EXPORT long TOLVA_STDCALL SECSII_DeleteDecoder(void* decoder);

/* 0 with *item the first item (null for an empty body or a first item that
 * runs past its end); 1 null handle; 2 null item address; 3 not a decoder or
 * exception. */
TOLVA_EXPORT long TOLVA_STDCALL SECSII_GetHeadItemAddress(void* decoder, unsigned char** item);

/* 0 with *next the item after item (null after the last complete item);
 * 1 null handle; 2 null item; 3 null next address, not a decoder, or exception. */
TOLVA_EXPORT long TOLVA_STDCALL SECSII_GetNextItemAddress(void* decoder, unsigned char* item,
                                                          unsigned char** next);

/* Puts the cursor on the first item. 0; 1 null handle; 2 not a decoder;
 * 3 exception; 6 the first item runs past the end of the body (no current item). */
TOLVA_EXPORT long TOLVA_STDCALL SECSII_GoToHeadItem(void* decoder);

/* 0 moved; 1 null handle; 2 not a decoder; 3 exception; 4 there was no current
 * item; 5 the walk passed the last item; 6 the next item runs past the end of
 * the body. */
TOLVA_EXPORT long TOLVA_STDCALL SECSII_GoToNextItem(void* decoder);

/* The current item's format, data bytes (0 for a list) and element count.
 * 0; 1 null handle; 2 null format; 3 null size; 4 null length; 5 not a
 * decoder; 6 exception; 11 no current item; 22 and 32 an item that no longer
 * fits the body. */
TOLVA_EXPORT long TOLVA_STDCALL SECSII_GetCurrentItemTypeSizeLength(void* decoder, int32_t* format,
                                                                    uint32_t* size,
                                                                    uint32_t* length);

/* Copies the current item's elements in host order. 0; 1 null handle; 2 null
 * buffer or exception; 3 not a decoder, or no current item; 4 an item that no
 * longer fits the body; 5 data larger than the buffer; 7 unknown format;
 * 8 the item is a list. */
TOLVA_EXPORT long TOLVA_STDCALL SECSII_GetCurrentItemData(void* decoder, unsigned char* buffer,
                                                          unsigned int bufferSize);
TOLVA_EXPORT long TOLVA_STDCALL SECSII_GetCurrentItemDataA(void* decoder, char* buffer,
                                                           unsigned int bufferSize);
TOLVA_EXPORT long TOLVA_STDCALL SECSII_GetCurrentItemDataI4(void* decoder, int32_t* buffer,
                                                            unsigned int bufferSize);

/* Functions on an item address. The item must be complete, as every address
 * a decoder hands out is; nothing checks which buffer it lies in. */

/* Copies the item's data bytes as they stand in the body (multi-byte
 * elements most significant byte first). 0; 1 null item; 2 null buffer;
 * 3 unknown format; 4 the item is a list; 5 data larger than the buffer. */
TOLVA_EXPORT long TOLVA_STDCALL SECSII_GetItemData(const unsigned char* item, unsigned char* buffer,
                                                   unsigned int bufferSize);

/* 0 with the format (252 for an unknown format code), the data bytes (0 for
 * a list and an unknown format) and the element count; 1 null item; 2 null
 * format; 3 null size; 4 null length. */
TOLVA_EXPORT long TOLVA_STDCALL SECSII_GetItemTypeSizeLength(const unsigned char* item,
                                                             int32_t* format, uint32_t* size,
                                                             uint32_t* length);

#ifdef __cplusplus
}
#endif

#endif
