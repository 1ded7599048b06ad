/* Format-layer functions (TolvaX_ family) and their result codes.
 *
 * SML files are loaded as message-format collections and tag collections under
 * nick names; received messages are recognised against the formats and their
 * values stored into tags; messages are built by name from formats and tag
 * values. Every function calls the operation of the same name of
 * TolvaX::CTolvaX (include/tolva/tolvax/tolvax.h) and returns its ReturnValue.
 * Item types are SECSII_DATA_TYPE codes; element bytes are in host order. */
#ifndef TOLVA_TOLVAX_H
#define TOLVA_TOLVAX_H

#include <tolva/export.h>
#include <tolva/platform/automation.h>
#include <tolva/tolva.h>

#ifdef __cplusplus
namespace TolvaX {
#endif

/* Result codes of every format-layer operation. Codes 30 to 48 and 66 belong
 * to the format-layer control's own checks. */
typedef enum ReturnValue {
    Success = 0,
    MatchedFormatExit = 0,
    SourceDataError = 1,
    StringSizeTooSmall = 2,
    NoSuchMessageID = 3,
    NoSuchTagName = 4,
    InternalError = 5,
    NoSupportThisFunction = 6,
    NoSuchHandleIDforFmts = 7,
    NoSuchHandleIDforTags = 8,
    NoSuchStreamNumber = 9,
    NoSuchFunctionNumber = 10,
    NoSuchMessageFormat = 11,
    VariantCopyError = 12,
    SourceDataIllegal = 13,
    ListItemNotSupport = 14,
    InternalDataError = 15,
    LengthSettingValueIllegal = 16,
    TypeSettingValueIllegal = 17,
    LevelSettingValueIllegal = 18,
    NotSupportThisFunc = 19,
    NotAddElement = 20,
    LengthTypeSettingValueIllegal = 21,
    DataTypeSettingValueIllegal = 22,
    NoSuportThisLengthType = 23,
    MemSizeArgumentError = 24,
    TgtSrcArgumentError = 25,
    UnsupporttedVariantType = 26,
    UnsupporttedItemType = 27,
    ItemTypeError = 28,
    EventDataArgumentError = 29,
    LoadedAlready = 30,
    FileNotFound = 31,
    PathNotFound = 32,
    AccessDenied = 33,
    UnkownError = 34,
    DirectoryIsArchiveFile = 35,
    DirectoryIsCompressed = 36,
    DirectoryIsEncrypted = 37,
    DirectoryIsHidden = 38,
    DirectoryIsReadOnly = 39,
    DirectoryHasAnAssociatedReparsePoint = 40,
    DirectoryIsPartOrUsedExclusivelyByTheOperatingSystem = 41,
    FileIsArchiveFile = 42,
    FileIsCompressed = 43,
    FileIsEncrypted = 44,
    FileIsHidden = 45,
    FileWillNotBeIndexed = 46,
    DataOfFileIsNotImmediatelyAvailable = 47,
    FileAlreadyLoaded = 48,
    StrNumSetValIllegal = 49,
    FuncNumSetValIllegal = 50,
    Stream_Function_WBit_NotMatch = 51,
    MsgFmtNotMatch = 52,
    ItemTypeNotMatch = 53,
    ItemLengthNotMatch = 54,
    ItemDataNotMatch = 55,
    AddItemActionError = 56,
    NoSupplySendMessageFunction = 57,
    NoSuchMsgName = 58,
    ParsingError = 59,
    NoSuchTargetExit = 60,
    ThisNickNameExit = 61,
    ThisTagNotExit = 62,
    TheItemNotExit = 63,
    ThereIsNoItem = 64,
    ThereIsNoTagName = 65,
    NickNameArgumentError = 66
} ReturnValue;

#ifdef __cplusplus
}  // namespace TolvaX
extern "C" {
#endif

/* Size of the matched-name buffers (format names are shorter). */
#define TOLVAX_NAME_SIZE 32

/* Collections. A file that cannot be opened or holds a syntax error gives 59;
 * a stream number above 127 gives 49, a function number above 255 gives 50
 * (no message header carries them). */
TOLVA_EXPORT long TOLVA_CDECL TolvaX_NewMsgFmtClt(const char* nickName, const char* fileName);
TOLVA_EXPORT long TOLVA_CDECL TolvaX_NewTagClt(const char* nickName, const char* fileName);
TOLVA_EXPORT long TOLVA_CDECL TolvaX_DeleteFmtClt(const char* nickName);
TOLVA_EXPORT long TOLVA_CDECL TolvaX_DeleteTagClt(const char* nickName);

/* Recognising and storing received messages. matchedName receives the name of
 * the matching format (at least TOLVAX_NAME_SIZE characters). */
TOLVA_EXPORT long TOLVA_CDECL TolvaX_CompareMsgFmts(const char* fmtNickName, EventData* received,
                                                    char* matchedName);
TOLVA_EXPORT long TOLVA_CDECL TolvaX_StorageTagItems(const char* tagNickName, EventData* received,
                                                     const char* fmtNickName, const char* msgName);
TOLVA_EXPORT long TOLVA_CDECL TolvaX_CompareFormatAndStorageItems(const char* fmtNickName,
                                                                  const char* tagNickName,
                                                                  EventData* received,
                                                                  char* matchedName);
/* The same from loose values (system bytes 0, no header, no text). A negative
 * body length gives 29. */
TOLVA_EXPORT long TOLVA_CDECL TolvaX_CompareFormatAndStorageItems2(
    const char* fmtNickName, const char* tagNickName, long stream, long function, long wbit,
    long bodyLength, unsigned char* body, char* matchedName);

/* Tag values, index 0 for the first occurrence of a tag in a message. */
TOLVA_EXPORT long TOLVA_CDECL TolvaX_GetItemInfo(const char* tagNickName, const char* tagName,
                                                 int index, long* type, long* length,
                                                 unsigned int* byteSize);
TOLVA_EXPORT long TOLVA_CDECL TolvaX_GetItemValue(const char* tagNickName, const char* tagName,
                                                  int index, void* buffer, unsigned int bufferSize);
TOLVA_EXPORT long TOLVA_CDECL TolvaX_GetItemValue2(const char* tagNickName, const char* tagName,
                                                   int index, VARIANT* value);
TOLVA_EXPORT long TOLVA_CDECL TolvaX_SetItemValue(const char* tagNickName, const char* tagName,
                                                  int index, long type, long length, void* data,
                                                  unsigned int dataSize);
TOLVA_EXPORT long TOLVA_CDECL TolvaX_SetItemValue2(const char* tagNickName, const char* tagName,
                                                   int index, long type, long length,
                                                   VARIANT* value);
/* The declared type or default length of a tag; 8 or 62 when it cannot be found. */
TOLVA_EXPORT long TOLVA_CDECL TolvaX_GetTagType(const char* tagNickName, const char* tagName);
TOLVA_EXPORT long TOLVA_CDECL TolvaX_GetTagDefaultLength(const char* tagNickName,
                                                         const char* tagName);

/* Building messages. SendSECSIIMessage sends through a session of the core
 * library (Tolva_SendSECSIIMessage); a message the session refuses gives 6. */
TOLVA_EXPORT long TOLVA_CDECL TolvaX_SendSECSIIMessage(long handle, const char* fmtNickName,
                                                       const char* msgName, const char* tagNickName,
                                                       unsigned long* systemBytes);
TOLVA_EXPORT long TOLVA_CDECL TolvaX_EncodeMessage(const char* fmtNickName, const char* msgName,
                                                   const char* tagNickName, long* stream,
                                                   long* function, long* wbit, VARIANT* body);

/* Names as VT_ARRAY|VT_VARIANT of VT_BSTR, lower bound 0. */
TOLVA_EXPORT long TOLVA_CDECL TolvaX_GetMsgNames(const char* fmtNickName, VARIANT* names);
TOLVA_EXPORT long TOLVA_CDECL TolvaX_GetTagNames(const char* tagNickName, VARIANT* names);

#ifdef __cplusplus
}
#endif

#endif
