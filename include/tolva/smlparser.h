/* SML files parsed into message scripts, their SECS-II item trees, IF rules and
 * action entries. Every record is allocated with malloc and released only through
 * the functions below. */
#ifndef TOLVA_SMLPARSER_H
#define TOLVA_SMLPARSER_H

#include <stdint.h>
#include <tolva/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of every name field, NUL included. */
#define SML_NAME_SIZE 32

/* MsgScript.direction */
#define SML_DIRECTION_NONE 0
#define SML_DIRECTION_E_TO_H 1   /* declared E->H */
#define SML_DIRECTION_E_FROM_H 2 /* declared E<-H */

/* SMLParser_AllocMsgScriptList results */
#define SML_PARSE_OK 1
#define SML_PARSE_CANNOT_OPEN (-1)
#define SML_PARSE_SYNTAX_ERROR (-2)

/* One item of a SECS-II data tree. */
typedef struct SecsDataNode {
    uint32_t type; /* SECSII_DATA_TYPE code; 0 only inside the parser */
    int32_t count; /* members of a list, characters of A/J, else elements */
    int32_t minLength;
    int32_t maxLength;
    uint32_t variable;           /* 1 when written with the size N */
    uint8_t* data;               /* elements, most significant byte first; null for lists */
    char tagName[SML_NAME_SIZE]; /* empty without a tag binding */
    int32_t level;               /* lists enclosing the item; 0 for the root */
    struct SecsDataNode* parent;
    /* A list's members. Null for an empty list, and for a list written with a
     * size but no members, whose count then holds that size. */
    struct SecsDataNode** children;
} SecsDataNode;

/* One IF rule of its trigger message. */
typedef struct MsgIfRule {
    char replyName[SML_NAME_SIZE];
    SecsDataNode* condition; /* null for an unconditional rule */
} MsgIfRule;

/* One message definition. */
typedef struct MsgScript {
    char name[SML_NAME_SIZE]; /* empty when the written name had 32 or more characters */
    uint32_t stream;
    uint32_t function;
    uint32_t wbit;      /* 0 or 1 */
    SecsDataNode* body; /* null for a message without items */
    uint32_t ifRuleCount;
    MsgIfRule* ifRules; /* ifRuleCount records one after the other, or null */
    uint32_t direction; /* SML_DIRECTION_* */
} MsgScript;

/* One ENABLE (period 0) or EVERY statement. */
typedef struct ScriptEntry {
    char name[SML_NAME_SIZE];
    uint32_t period;
} ScriptEntry;

/* Parses the SML file at path. Returns 1 when parsed; -1 when the file cannot be
 * opened for reading (outputs null and 0, errorText untouched); -2 on a syntax
 * error (no messages, the entries read before the error, and the error text, such
 * as "Line #7: Syntax Error.", in errorText). A number that does not fit its item
 * type or field ("Line #7: Value out of range.") and a token too long for the
 * scanner ("Line #7: Token buffer overflow.") fail the same way. Calls are
 * serialised: one parse runs at a time in the process, and it uses the scratch
 * file "parser_error.out" in the current directory. */
TOLVA_EXPORT int TOLVA_CDECL SMLParser_AllocMsgScriptList(const char* path, char* errorText,
                                                          int errorTextSize, MsgScript*** messages,
                                                          int* messageCount, ScriptEntry*** entries,
                                                          int* entryCount);

/* Frees the first count records with their trees and IF rules, then the array.
 * Returns 1; 0 for a null array. */
TOLVA_EXPORT int TOLVA_CDECL SMLParser_FreeMsgList(MsgScript** messages, int count);

/* Frees the first count entries and the array. Returns 1; 0 for a null array. */
TOLVA_EXPORT int TOLVA_CDECL SMLParser_FreeScriptList(ScriptEntry** entries, int count);

/* Frees a node: a list with all its descendants, any other item with its data.
 * Returns 1; -1 for a null node. */
TOLVA_EXPORT int TOLVA_CDECL SMLParser_DeleteSecsDataNode(SecsDataNode* node);

#ifdef __cplusplus
}
#endif

#endif
