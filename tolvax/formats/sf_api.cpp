// SF objects: a session of the core library bound to one SML file, with
// every received message recognised and stored before the application sees
// it.
#include <tolva/sf.h>
#include <tolva/tolva.h>
#include <tolva/tolvax.h>
#include <tolva/tolvax/item_value.h>
#include <tolva/tolvax/tolvax.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

namespace {

using TolvaX::CTolvaX;

struct SFObject {
    // Set before the object is registered, then only read.
    std::string fmtNickName;
    std::string tagNickName;
    long session = 0;
    TolvaEventProc callback = nullptr;
    bool recorded = false;
    uint32_t recordedNumber = 300;
    void* userParam = nullptr;
    int number = 0;

    // Changed by the event threads and by destroy.
    std::atomic<bool> connected{false};
    std::atomic<bool> destroying{false};

    // One destroy at a time; destroyed is guarded by it. destroyer is the
    // thread inside a destroy (the callback it calls may try again).
    std::mutex destroyMutex;
    bool destroyed = false;
    std::atomic<std::thread::id> destroyer{};
};

// The objects by session handle. Its lock is held only for a lookup, an
// insertion or a removal: never while a session, the facade or the
// application is called.
class SFRegistry {
  public:
    std::shared_ptr<SFObject> Find(long handle) {
        std::lock_guard guard(mutex_);
        auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : it->second;
    }

    // The number for a new object's nick names: the count of registered
    // objects, or the next one up that no live or starting object uses.
    int ReserveNumber() {
        std::lock_guard guard(mutex_);
        int n = static_cast<int>(objects_.size());
        while (numbers_.count(n) != 0)
            ++n;
        numbers_.insert(n);
        return n;
    }
    void ReleaseNumber(int n) {
        std::lock_guard guard(mutex_);
        numbers_.erase(n);
    }

    void Insert(long handle, std::shared_ptr<SFObject> object) {
        std::lock_guard guard(mutex_);
        objects_[handle] = std::move(object);
    }
    void Erase(long handle, int number) {
        std::lock_guard guard(mutex_);
        objects_.erase(handle);
        numbers_.erase(number);
    }

  private:
    std::mutex mutex_;
    std::unordered_map<long, std::shared_ptr<SFObject>> objects_;  // guarded by mutex_
    std::set<int> numbers_;                                        // guarded by mutex_
};

// Lives until the process ends: event threads may still look objects up
// while the library unloads, and objects still registered are not destroyed.
SFRegistry& Registry() {
    static SFRegistry* registry = new SFRegistry;
    return *registry;
}

std::string NickName(const char* pattern, int number) {
    char text[81];
    std::snprintf(text, sizeof text, pattern, number);
    return text;
}

// The event passed on for a received message: 1 once recognised and stored,
// 7, 8 or 9 when no format recognises it.
long Recognise(const SFObject& object, EventData* data) {
    std::string matched;
    // One step: the values stored are those of the format that matched,
    // also when another format of the file has the same name.
    const long rc = CTolvaX::Instance().CompareFormatAndStorageItems(
        object.fmtNickName.c_str(), object.tagNickName.c_str(), data, matched);
    switch (rc) {
        case TolvaX::NoSuchStreamNumber:
            return SF_EVENT_UNKNOWN_STREAM;
        case TolvaX::NoSuchFunctionNumber:
            return SF_EVENT_UNKNOWN_FUNCTION;
        case TolvaX::NoSuchMessageFormat:
            return SF_EVENT_UNKNOWN_MESSAGE;
        default:
            return TOLVA_EVENT_RECV_MSG;
    }
}

// Installed as the callback of every SF session; runs on whatever thread
// the session delivers its events on.
long SFEventBridge(long session, long event, EventData* data, void* /*userData*/) {
    const std::shared_ptr<SFObject> object = Registry().Find(session);
    if (!object)
        return 1;
    long passOn = event;
    switch (event) {
        case TOLVA_EVENT_RECV_MSG:
            passOn = Recognise(*object, data);
            break;
        case TOLVA_EVENT_CONNECTED:
            object->connected = true;
            break;
        case TOLVA_EVENT_DISCONNECTED:
            // Destroy has reported the lost link already.
            if (!object->connected.exchange(false) && object->destroying)
                return 0;
            break;
        default:
            break;
    }
    return object->callback(session, passOn, data, object->userParam);
}

CTolvaX& Facade() {
    return CTolvaX::Instance();
}

// Bytes of a tag's default length of elements of its declared type.
unsigned int DefaultSize(const SFObject& object, const char* tagName, long* type, long* length) {
    *type = Facade().GetTagType(object.tagNickName.c_str(), tagName);
    *length = Facade().GetTagDefaultLength(object.tagNickName.c_str(), tagName);
    if (*type == LIST_TYPE || !TolvaX::IsItemType(*type) || *length <= 0)
        return 0;
    const unsigned long long bytes =
        static_cast<unsigned long long>(*length) * TolvaX::ElementSize(*type);
    return static_cast<unsigned int>(std::min<unsigned long long>(bytes, UINT_MAX));
}

}  // namespace

extern "C" {

long SF_CreateObject(long* handle, TolvaSettings* settings, const char* smlFile) {
    if (settings == nullptr)
        return SF_NO_SETTINGS;
    SFObjectSettings ex{};
    ex.settings = *settings;
    ex.smlFile = smlFile;
    return SF_CreateObjectEx(handle, &ex);
}

long SF_CreateObjectEx(long* handle, SFObjectSettings* settings) {
    if (handle == nullptr)
        return SF_NO_HANDLE_OUTPUT;
    if (settings == nullptr)
        return SF_NO_SETTINGS;
    if (settings->smlFile == nullptr)
        return SF_NO_SML_FILE;
    if (settings->settings.pfnEventProc == nullptr)
        return SF_NO_CALLBACK;

    std::shared_ptr<SFObject> object;
    int number = 0;
    try {
        object = std::make_shared<SFObject>();
        number = Registry().ReserveNumber();
    } catch (...) {
        return SF_NO_MEMORY;
    }
    try {
        object->number = number;
        object->fmtNickName = NickName("FMTS_ID_%03d", number);
        object->tagNickName = NickName("TAGS_ID_%03d", number);
    } catch (...) {
        Registry().ReleaseNumber(number);
        return SF_NO_MEMORY;
    }

    if (Facade().NewMsgFmtClt(object->fmtNickName.c_str(), settings->smlFile) != TolvaX::Success) {
        Registry().ReleaseNumber(number);
        return SF_FORMATS_FAILED;
    }
    if (Facade().NewTagClt(object->tagNickName.c_str(), settings->smlFile) != TolvaX::Success) {
        Facade().DeleteFmtClt(object->fmtNickName.c_str());
        Registry().ReleaseNumber(number);
        return SF_TAGS_FAILED;
    }

    TolvaSettings copy = settings->settings;
    copy.pfnEventProc = SFEventBridge;
    long session = 0;
    long errorCode = 0;
    if (Tolva_Initialize(&copy, 0, &session, &errorCode) == 0) {
        if (session != 0)
            Tolva_Destroy(session);
        Facade().DeleteFmtClt(object->fmtNickName.c_str());
        Facade().DeleteTagClt(object->tagNickName.c_str());
        Registry().ReleaseNumber(number);
        return SF_SESSION_FAILED;
    }

    object->session = session;
    object->callback = settings->settings.pfnEventProc;
    object->recorded = settings->recorded != 0;
    object->recordedNumber = std::max<uint32_t>(settings->recordedNumber, 300);
    object->userParam = settings->userParam;
    *handle = session;
    try {
        Registry().Insert(session, object);
    } catch (...) {
        Tolva_Destroy(session);
        Facade().DeleteFmtClt(object->fmtNickName.c_str());
        Facade().DeleteTagClt(object->tagNickName.c_str());
        Registry().ReleaseNumber(number);
        *handle = 0;
        return SF_NO_MEMORY;
    }
    return SF_OK;
}

long SF_DestoryObject(long handle) {
    const std::shared_ptr<SFObject> object = Registry().Find(handle);
    if (!object || object->destroyer == std::this_thread::get_id())
        return SF_NO_OBJECT;
    std::lock_guard guard(object->destroyMutex);
    if (object->destroyed)
        return SF_NO_OBJECT;
    object->destroyer = std::this_thread::get_id();
    object->destroying = true;
    if (object->connected.exchange(false))
        object->callback(handle, TOLVA_EVENT_DISCONNECTED, nullptr, object->userParam);
    long result = SF_OK;
    if (Tolva_Destroy(handle) == 0) {
        object->destroying = false;
        result = SF_DESTROY_FAILED;
    } else {
        Facade().DeleteFmtClt(object->fmtNickName.c_str());
        Facade().DeleteTagClt(object->tagNickName.c_str());
        Registry().Erase(handle, object->number);
        object->destroyed = true;
    }
    object->destroyer = std::thread::id();
    return result;
}

long SF_DestoryObjectEx(long handle) {
    return SF_DestoryObject(handle);
}

long SF_GetItemTypeLength(long handle, const char* tagName, long* type, long* length) {
    const std::shared_ptr<SFObject> object = Registry().Find(handle);
    if (!object)
        return SF_NO_OBJECT;
    unsigned int byteSize = 0;
    return Facade().GetItemInfo(object->tagNickName.c_str(), tagName, 0, type, length, &byteSize);
}

long SF_GetItemValue(long handle, const char* tagName, void* buffer) {
    const std::shared_ptr<SFObject> object = Registry().Find(handle);
    if (!object)
        return SF_NO_OBJECT;
    long type = 0;
    long length = 0;
    const unsigned int size = DefaultSize(*object, tagName, &type, &length);
    Facade().GetItemValue(object->tagNickName.c_str(), tagName, 0, buffer, size);
    return SF_OK;
}

long SF_SetItemValue(long handle, const char* tagName, const void* data) {
    const std::shared_ptr<SFObject> object = Registry().Find(handle);
    if (!object)
        return SF_NO_OBJECT;
    long type = 0;
    long length = 0;
    const unsigned int size = DefaultSize(*object, tagName, &type, &length);
    // The value is only read.
    Facade().SetItemValueWithLock(object->tagNickName.c_str(), tagName, 0, type, length,
                                  const_cast<void*>(data), size);
    return SF_OK;
}

long SF_SendMessage(long handle, const char* msgName, unsigned long* systemBytes) {
    const std::shared_ptr<SFObject> object = Registry().Find(handle);
    if (!object)
        return SF_NO_OBJECT;
    return Facade().SendSECSIIMessage(handle, object->fmtNickName.c_str(), msgName,
                                      object->tagNickName.c_str(), systemBytes);
}

}  // extern "C"
