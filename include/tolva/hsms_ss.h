/* HSMS-SS driver functions (HSMS_SS_ family). */
#ifndef TOLVA_HSMS_SS_H
#define TOLVA_HSMS_SS_H

#include <stdint.h>
#include <tolva/export.h>
#include <tolva/records.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Driver objects, named by identifiers (0 is never an object). A call on an
 * identifier that names no object changes nothing and returns 0 (the
 * functions without a result do nothing; HSMS_SS_SetDeviceID returns its
 * argument all the same). Every call holds its object until it returns:
 * HSMS_SS_DeleteObject waits for the calls that other threads are making. */
TOLVA_EXPORT long TOLVA_STDCALL HSMS_SS_CreateObject(void);
TOLVA_EXPORT void TOLVA_STDCALL HSMS_SS_InitialObject(long id, HSMS_SETTINGS* settings);
TOLVA_EXPORT long TOLVA_STDCALL HSMS_SS_StartObject(long id);
TOLVA_EXPORT long TOLVA_STDCALL HSMS_SS_StopObject(long id);
TOLVA_EXPORT long TOLVA_STDCALL HSMS_SS_DeleteObject(long id);
TOLVA_EXPORT long TOLVA_STDCALL HSMS_SS_SetDeviceID(long id, long deviceId);
TOLVA_EXPORT void TOLVA_STDCALL HSMS_SS_SetTolvaID(long id, long tolvaId);
TOLVA_EXPORT long TOLVA_STDCALL HSMS_SS_InstallHandler(long id, HSMS_HANDLER handler);
TOLVA_EXPORT long TOLVA_STDCALL HSMS_SS_InstallHandler2(long id, HSMS_HANDLER2 handler);
TOLVA_EXPORT void TOLVA_STDCALL HSMS_SS_EnableLogFunc(long id, long flag);
TOLVA_EXPORT void TOLVA_STDCALL HSMS_SS_EnableFlowControlFunc(long id, long flag);
TOLVA_EXPORT long TOLVA_STDCALL HSMS_SS_SetLinkTestPeriod(long id, long seconds);
TOLVA_EXPORT long TOLVA_STDCALL HSMS_SS_SendLinkTestRequest(long id);
TOLVA_EXPORT void TOLVA_STDCALL HSMS_SS_SetSystemBytes(long id, uint32_t systemBytes);
TOLVA_EXPORT void TOLVA_STDCALL HSMS_SS_GetSystemBytes(long id, uint32_t* systemBytes);

/* Data messages, queued while the link is selected. A primary (odd function)
 * takes the next system bytes of the connection; a reply carries the given ones. */
TOLVA_EXPORT long TOLVA_STDCALL HSMS_SS_SendDataMessage(long id, long stream, long function,
                                                        long wbit, ITEM_NODE* tree,
                                                        uint32_t systemBytes);
TOLVA_EXPORT long TOLVA_STDCALL HSMS_SS_SendRawMessage(long id, long stream, long function,
                                                       long wbit, unsigned char* body,
                                                       unsigned long length, uint32_t systemBytes);
TOLVA_EXPORT uint32_t TOLVA_STDCALL HSMS_SS_SendRawMessage2(long id, long stream, long function,
                                                            long wbit, unsigned char* body,
                                                            unsigned long length,
                                                            uint32_t systemBytes);
/* The largest message length (the frame's 4-byte length field: header and
 * body) that the peer may announce; a frame announcing more drops the link,
 * with a line in the log, before any of its body is held. 0 restores the
 * default, 67,108,864 (64 MiB). Applies from the next frame on. Returns 1,
 * or 0 for an identifier that names no object. */
TOLVA_EXPORT long TOLVA_STDCALL HSMS_SS_SetMaxMessageLength(long id, unsigned long length);

/* Records belong to the driver: nothing to give back. Returns 1. */
TOLVA_EXPORT long TOLVA_STDCALL HSMS_SS_FreeReceivedData(long id, RECEIVE_DATA* record);

/* The raw item functions Tolva_DataItemIn and Tolva_DataItemOut (tolva.h). */
TOLVA_EXPORT unsigned char* TOLVA_STDCALL HSMS_SS_DecodeItemData(unsigned char* item, long format,
                                                                 unsigned long* count, void* data);
TOLVA_EXPORT long TOLVA_STDCALL HSMS_SS_EncodeItemData(unsigned char* out, unsigned long count,
                                                       long format, void* data);

/* Item trees of received records. */

/* The record's item tree (null for a null record). */
TOLVA_EXPORT ITEM_NODE* TOLVA_STDCALL HSMS_SS_InitialReceivedMessageData(RECEIVE_DATA* record);

/* Stores the node's count in *count and returns its member array. */
TOLVA_EXPORT ITEM_NODE* TOLVA_STDCALL HSMS_SS_GetListItemData(ITEM_NODE* node, uint32_t* count);

/* The node's count (elements, or members of a list). */
TOLVA_EXPORT unsigned long TOLVA_STDCALL HSMS_SS_GetItemLength(ITEM_NODE* node);

/* Walks the members of a list: when 0 <= index < total, copies count
 * elements of the given format from the node's data to data (nothing for a
 * list) and returns the next node of the array, or the node itself when it
 * is the last (index + 1 == total). Otherwise copies nothing and returns the
 * node. The copy never reads beyond the node's own count elements. */
TOLVA_EXPORT ITEM_NODE* TOLVA_STDCALL HSMS_SS_GetItemData(ITEM_NODE* node, long total, long index,
                                                          unsigned long count, long format,
                                                          void* data);

#ifdef __cplusplus
}
#endif

#endif
