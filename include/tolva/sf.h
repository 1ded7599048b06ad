/* SF objects (SF_ family): one session of the core library bound to one SML
 * file, loaded as a format collection ("FMTS_ID_%03d") and a tag collection
 * ("TAGS_ID_%03d"). Every received message is recognised and its values
 * stored into the tags before the application's callback sees it; messages
 * that no format recognises arrive as events 7, 8 or 9 instead of 1.
 *
 * The object's handle is its session handle: start and stop the link with
 * Tolva_Start and Tolva_Stop. Events arrive on whatever thread the session
 * delivers them on; the callback may call every SF_, TolvaX_ and Tolva_
 * function, and send from inside the event. On the driver's threads (after
 * Tolva_DisableWndMsg) it must not stop or destroy its own object. */
#ifndef TOLVA_SF_H
#define TOLVA_SF_H

#include <tolva/export.h>
#include <tolva/tolva.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Events of this layer, in place of TOLVA_EVENT_RECV_MSG. */
#define SF_EVENT_UNKNOWN_STREAM 7   /* no format has the message's stream */
#define SF_EVENT_UNKNOWN_FUNCTION 8 /* no format has its function */
#define SF_EVENT_UNKNOWN_MESSAGE 9  /* no format matches it */

/* Results (a numbering of their own). */
#define SF_OK 0
#define SF_NO_OBJECT 1        /* every function but create: no SF object for the handle */
#define SF_DESTROY_FAILED 2   /* destroy: the session could not be destroyed; object kept */
#define SF_NO_HANDLE_OUTPUT 1 /* create */
#define SF_NO_SETTINGS 2      /* create */
#define SF_NO_SML_FILE 3      /* create */
#define SF_NO_CALLBACK 4      /* create */
#define SF_NO_MEMORY 5        /* create */
#define SF_FORMATS_FAILED 6   /* create: loading the format collection failed */
#define SF_TAGS_FAILED 7      /* create: loading the tag collection failed */
#define SF_SESSION_FAILED 8   /* create: Tolva_Initialize failed */

typedef struct SFObjectSettings {
    TolvaSettings settings; /* pfnEventProc is the application's callback */
    const char* smlFile;
    int32_t recorded;        /* kept with the object (as 0 or 1) */
    uint32_t recordedNumber; /* kept with the object, at least 300 */
    void* userParam;         /* handed to every call of the callback */
} SFObjectSettings;

TOLVA_EXPORT long TOLVA_CDECL SF_CreateObject(long* handle, TolvaSettings* settings,
                                              const char* smlFile);
TOLVA_EXPORT long TOLVA_CDECL SF_CreateObjectEx(long* handle, SFObjectSettings* settings);
/* A connected object first reports event 4 (with no EventData) to its
 * callback. The two names are one function. */
TOLVA_EXPORT long TOLVA_CDECL SF_DestoryObject(long handle);
TOLVA_EXPORT long TOLVA_CDECL SF_DestoryObjectEx(long handle);

/* Value index 0 of a tag of the object's tag collection. GetItemTypeLength
 * returns the ReturnValue of TolvaX_GetItemInfo. GetItemValue and SetItemValue
 * move the tag's default length of elements of its declared type and return 0
 * whatever happened (use TolvaX_ functions to learn more). */
TOLVA_EXPORT long TOLVA_CDECL SF_GetItemTypeLength(long handle, const char* tagName, long* type,
                                                   long* length);
TOLVA_EXPORT long TOLVA_CDECL SF_GetItemValue(long handle, const char* tagName, void* buffer);
TOLVA_EXPORT long TOLVA_CDECL SF_SetItemValue(long handle, const char* tagName, const void* data);
/* The ReturnValue of TolvaX_SendSECSIIMessage. */
TOLVA_EXPORT long TOLVA_CDECL SF_SendMessage(long handle, const char* msgName,
                                             unsigned long* systemBytes);

#ifdef __cplusplus
}
#endif

#endif
