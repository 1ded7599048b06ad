/* GEM equipment functions (TolvaGem_ family) over the C++ classes of
 * tolva/gem/equipment.h, for C callers and the Python package.
 *
 * Values travel as encoded SECS-II items (what Tolva_DataItemOut writes).
 * Every function returns a TOLVAGEM_ result code; none lets an exception
 * through. Notices and command callbacks run on the session's driver
 * threads, with the equipment's lock held (see equipment.h). */
#ifndef TOLVA_GEM_GEM_H
#define TOLVA_GEM_GEM_H

#include <tolva/export.h>
#include <tolva/tolva.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TOLVAGEM_OK 0
#define TOLVAGEM_ERR_ARGUMENT 1   /* a null or invalid argument */
#define TOLVAGEM_ERR_UNKNOWN_ID 2 /* no variable, event, alarm of that ID */
#define TOLVAGEM_ERR_FORMAT 3     /* an item that is no whole item, or of another format */
#define TOLVAGEM_ERR_MODEL 4      /* the model file cannot be read or is wrong */
#define TOLVAGEM_ERR_START 5      /* the session cannot be created or started */
#define TOLVAGEM_ERR_STATE 6      /* not possible in the present state */
#define TOLVAGEM_ERR_BUFFER 7     /* the buffer is too small; *needed says how large */
#define TOLVAGEM_ERR_INTERNAL 8   /* out of memory or another failure inside */

typedef struct TolvaGemEquipment TolvaGemEquipment;

/* What the equipment reports while it works (Notice of equipment.h). */
typedef struct TolvaGemNotice {
    int32_t kind; /* 0 link, 1 comm state, 2 control state, 3 received, 4 sent,
                     5 time-out, 6 terminal, 7 spool, 8 error */
    const char* text;
    int32_t commState;    /* 1 disabled, 2 wait CRA, 3 wait delay, 4 communicating */
    int32_t controlState; /* 1 equipment off-line ... 5 on-line remote */
    uint32_t stream, function, systemBytes;
    int32_t wbit;
    const uint8_t* body; /* valid for the call only */
    size_t bodyLength;
    uint8_t tid;
} TolvaGemNotice;

typedef void (*TolvaGemNoticeProc)(void* user, const TolvaGemNotice* notice);
/* A remote command: params is the encoded list <L <L CPNAME CPVAL> ...>.
 * Returns HCACK (0 done, 2 cannot perform now, 3 parameter invalid, ...). */
typedef int32_t (*TolvaGemCommandProc)(void* user, const char* name, const uint8_t* params,
                                       size_t length);

/* Creates an equipment from a model file. On TOLVAGEM_ERR_MODEL the problems
 * (one a line) go into error, cut to errorSize - 1 characters. */
TOLVA_EXPORT int32_t TolvaGem_CreateFromModel(const char* path, TolvaGemEquipment** out,
                                              char* error, size_t errorSize);
/* Stops and frees it; null is accepted. */
TOLVA_EXPORT int32_t TolvaGem_Destroy(TolvaGemEquipment* equipment);

/* Starts a session of the settings (the callback field is the equipment's). */
TOLVA_EXPORT int32_t TolvaGem_Start(TolvaGemEquipment* equipment, const TolvaSettings* link,
                                    char* error, size_t errorSize);
TOLVA_EXPORT int32_t TolvaGem_Stop(TolvaGemEquipment* equipment);

/* Operator switches. */
TOLVA_EXPORT int32_t TolvaGem_EnableCommunication(TolvaGemEquipment* equipment, int32_t enabled);
TOLVA_EXPORT int32_t TolvaGem_SwitchOnline(TolvaGemEquipment* equipment);
TOLVA_EXPORT int32_t TolvaGem_SwitchOffline(TolvaGemEquipment* equipment);
TOLVA_EXPORT int32_t TolvaGem_SwitchRemote(TolvaGemEquipment* equipment, int32_t remote);
TOLVA_EXPORT int32_t TolvaGem_GetStates(TolvaGemEquipment* equipment, int32_t* commState,
                                        int32_t* controlState);

/* Values as encoded items. GetValue writes *needed always (when not null). */
TOLVA_EXPORT int32_t TolvaGem_SetValue(TolvaGemEquipment* equipment, uint64_t vid,
                                       const uint8_t* item, size_t length);
TOLVA_EXPORT int32_t TolvaGem_GetValue(TolvaGemEquipment* equipment, uint64_t vid, uint8_t* buffer,
                                       size_t size, size_t* needed);

TOLVA_EXPORT int32_t TolvaGem_FireEvent(TolvaGemEquipment* equipment, uint64_t ceid);
TOLVA_EXPORT int32_t TolvaGem_SetAlarm(TolvaGemEquipment* equipment, uint64_t alid);
TOLVA_EXPORT int32_t TolvaGem_ClearAlarm(TolvaGemEquipment* equipment, uint64_t alid);
TOLVA_EXPORT int32_t TolvaGem_SendTerminal(TolvaGemEquipment* equipment, uint8_t tid,
                                           const char* text);
TOLVA_EXPORT int32_t TolvaGem_SpoolCount(TolvaGemEquipment* equipment, size_t* count);

/* Callbacks; null removes them. */
TOLVA_EXPORT int32_t TolvaGem_OnNotice(TolvaGemEquipment* equipment, TolvaGemNoticeProc proc,
                                       void* user);
TOLVA_EXPORT int32_t TolvaGem_OnRemoteCommand(TolvaGemEquipment* equipment, const char* name,
                                              TolvaGemCommandProc proc, void* user);

#ifdef __cplusplus
}
#endif

#endif
