// CTolvaX: the facade of the format layer. One per process; every public
// operation holds its recursive lock from start to end (sends through the
// core included), so the session's event threads and the application's
// threads are serialised. Results are ReturnValue codes (include/tolva/tolvax.h);
// nothing throws: running out of memory gives InternalError (5).
//
// Names: nick names pick a registered format collection (7 when unknown) or
// tag collection (8 when unknown); a null name is an unknown one.
#pragma once

#include <tolva/export.h>
#include <tolva/platform/automation.h>
#include <tolva/platform/sync.h>
#include <tolva/tolva.h>
#include <tolva/tolvax.h>

#include <memory>
#include <string>

namespace TolvaX {

namespace detail {
class ReceivedMessage;
}

class TOLVA_EXPORT CTolvaX {
  public:
    static CTolvaX& Instance();
    CTolvaX(const CTolvaX&) = delete;
    CTolvaX& operator=(const CTolvaX&) = delete;

    // ---- Collections ----
    long NewMsgFmtClt(const char* nickName, const char* fileName);
    long NewTagClt(const char* nickName, const char* fileName);
    long DeleteFmtClt(const char* nickName);
    long DeleteTagClt(const char* nickName);
    // Loads the file as formats and as tags under a new default nick name,
    // written to nickName (its value on entry is not used).
    long NewMsgFmtCltAndTagClt(std::string& nickName, std::string fileName);
    // VT_ARRAY|VT_VARIANT of VT_BSTR, lower bound 0: formats in file order
    // (1 when there are none), tags in definition order (65 when none).
    long GetMsgNames(const char* nickName, VARIANT* names);
    long GetTagNames(const char* nickName, VARIANT* names);
    // The parser's error text of the last load that failed, such as
    // "Line #7: Syntax Error."; empty after a load that worked.
    std::string GetLastLoadError();

    // ---- Received messages ----
    // The format that the message matches; its name goes to matchedName
    // (TOLVAX_NAME_SIZE characters). 29, 7, 9, 10, 11 (matchedName emptied), 0.
    long CompareMsgFmts(const char* fmtNickName, EventData* received, char* matchedName);
    // Compares with the one format msgName and stores the values on a match.
    // 29, 7, 8, 9, 10, 11, 51, 52, 53, 62, 0.
    long StorageTagItems(const char* tagNickName, EventData* received, const char* fmtNickName,
                         const char* msgName);
    // CompareMsgFmts, then storage. matchedName: the format's name on 0,
    // empty on 7, 8, 9, 10 and 11, unchanged on 29 and 62.
    long CompareFormatAndStorageItems(const char* fmtNickName, const char* tagNickName,
                                      EventData* received, std::string& matchedName);

    // ---- Messages built from formats and tags ----
    // Body as VT_ARRAY|VT_UI1. 7, 8, 3, 57 (an item cannot be filled), 12, 0.
    long EncodeMessage(const char* fmtNickName, const char* msgName, const char* tagNickName,
                       long* stream, long* function, long* wbit, VARIANT* body);
    // Sends the built message through a session as a primary. 7, 8, 3, 57;
    // 6 when the session refuses it; 0 sent or queued, its system bytes in
    // *systemBytes and recorded under msgName.
    long SendSECSIIMessage(long handle, const char* fmtNickName, const char* msgName,
                           const char* tagNickName, unsigned long* systemBytes);
    // The system bytes recorded by the last send of msgName. 7, 58, 0.
    long GetSystemBytes(const char* fmtNickName, const char* msgName, unsigned long* systemBytes);

    // ---- Tag values ----
    // 8; 63 no tags at all; 62 no such tag; 63 empty slot; 24 byteSize null
    // for a value that is not a list; 0.
    long GetItemInfo(const char* tagNickName, const char* tagName, int index, long* type,
                     long* length, unsigned int* byteSize);
    // Elements in host order. 4 no value; 24 buffer too small; 0. A list
    // value copies nothing (its count comes from GetItemInfo).
    long GetItemValue(const char* tagNickName, const char* tagName, int index, void* buffer,
                      unsigned int bufferSize);
    // The value as an automation value: 4, 12, 0.
    long GetItemValue(const char* tagNickName, const char* tagName, int index, VARIANT* value);
    // Sets the value at index; higher indices are dropped. 8, 17, 16, 24,
    // 13, 15, 62; 63 for a negative index; 0.
    long SetItemValueWithLock(const char* tagNickName, const char* tagName, int index, long type,
                              long length, void* data, unsigned int dataSize);
    // The value converted from an automation value: a string for A and J, a
    // one-dimensional array for the numeric types, nothing for L. 25, 26,
    // 27, 28, 24 (length beyond the array), and SetItemValueWithLock's codes.
    long SetItemValueByVal(const char* tagNickName, const char* tagName, int index, long type,
                           long length, const VARIANT& value);
    long SetItemValueByRef(const char* tagNickName, const char* tagName, int index, long type,
                           long length, VARIANT* value);
    // The declared type / default length; 8 or 62 on failure.
    long GetTagType(const char* tagNickName, const char* tagName);
    long GetTagDefaultLength(const char* tagNickName, const char* tagName);

  private:
    CTolvaX();
    ~CTolvaX();

    // Without taking the lock.
    long SetItemValue(const char* tagNickName, const char* tagName, int index, long type,
                      long length, const void* data, unsigned int dataSize);

    // Recursive; guards the registry, every collection and every tag value.
    Tolva::Platform::CriticalSection lock_;
    // The received message being recognised, kept between operations for
    // its memory; guarded by lock_.
    std::unique_ptr<detail::ReceivedMessage> received_;
};

}  // namespace TolvaX
