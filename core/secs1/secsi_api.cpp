// The SECSI_ functions: every call names its object by handle and holds it
// until it returns.
#include <tolva/secsi.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "core/link/guarded.h"
#include "core/link/records.h"
#include "core/secs1/objects.h"
#include "core/session/driver_send.h"

using Tolva::CSECS1X;
using Tolva::Secs1::Hold;

namespace Tolva::Secs1 {

// The registry is a function-local static, built on the first call, whether that comes from a
// static initializer below or an API function.
Objects& TheObjects() {
    static Objects objects;
    return objects;
}

// Only values from 1 to 4294967295 map to a key; 0, negatives and larger longs give none.
std::optional<uint32_t> HandleKey(long handle) {
    if (handle <= 0 || static_cast<unsigned long>(handle) > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    return static_cast<uint32_t>(handle);
}

}  // namespace Tolva::Secs1

namespace {

// Calling TheObjects during static initialization builds the registry before g_deferred below, so
// g_deferred is destroyed first.
[[maybe_unused]] Tolva::Secs1::Objects& g_objects = Tolva::Secs1::TheObjects();

// Deletions handed to their own thread (from a handler of the object): the
// library does not unload before they are done. Made after the registry, so
// it goes first.
class DeferredDeletes {
  public:
    // Waits at most ten seconds for detached deletions to finish, then returns either way.
    ~DeferredDeletes() {
        std::unique_lock lock(mutex_);
        done_.wait_for(lock, std::chrono::seconds(10), [this] { return pending_ == 0; });
    }
    // pending_ is raised before the thread starts, so a destructor running any time after Start
    // already counts this deletion.
    void Start(uint32_t key) {
        {
            std::lock_guard lock(mutex_);
            ++pending_;
        }
        std::thread([this, key] {
            Tolva::Secs1::TheObjects().Delete(key);
            std::lock_guard lock(mutex_);
            // Decrement and notify under the lock, so the destructor's predicate cannot miss the
            // last change.
            --pending_;
            done_.notify_all();
        }).detach();
    }

  private:
    std::mutex mutex_;  // guards pending_
    std::condition_variable done_;
    int pending_ = 0;
};
DeferredDeletes g_deferred;

// The handle issued last; under the registry's lock.
uint32_t g_lastHandle = 0;

using Tolva::Link::Guarded;

// Each API function below that names an object goes through this with its failure value, the body
// receiving the object as CSECS1X&.
template <typename Result, typename Body>
Result OnValid(long handle, Result failure, Body body) noexcept {
    return Tolva::Link::OnValid<Hold>(handle, failure, body);
}

// A null pointer gives an empty span whatever length says, so a null body with length 10 is passed
// on as empty.
std::span<const uint8_t> Bytes(const unsigned char* data, unsigned long length) {
    if (data == nullptr)
        return {};
    return {data, length};
}

}  // namespace

extern "C" {

long SECSI_CreateObject(void) {
    return Guarded(0L, [] {
        // choose runs with a test for keys in use and their count; it refuses once all nonzero
        // 32-bit keys could be taken, otherwise moves on from the last handle.
        const auto choose = [](auto taken, size_t count) -> std::optional<uint32_t> {
            if (count >= std::numeric_limits<uint32_t>::max())
                return std::nullopt;
            do {
                // Wraps past 0, which is never a handle: after 4294967295 the next try is 1, then
                // 2 if 1 is taken.
                if (++g_lastHandle == 0)
                    g_lastHandle = 1;
            } while (taken(g_lastHandle));
            return g_lastHandle;
        };
        const auto make = [](uint32_t) { return std::make_shared<CSECS1X>(); };
        // A refused key gives 0, the failure handle.
        return static_cast<long>(Tolva::Secs1::TheObjects().Add(choose, make).value_or(0));
    });
}

long SECSI_InitialObject(long handle, SECSI_SETTINGS* settings) {
    // A null settings pointer returns 0 without calling Initialize.
    return OnValid(handle, 0L,
                   [&](CSECS1X& o) { return settings == nullptr ? 0L : o.Initialize(*settings); });
}

// Ignores both arguments and reports success.
long SECSI_SetMsgType(long, long) {
    return 1;
}

void SECSI_LogToFile(long handle, const char* text) {
    OnValid(handle, 0, [&](CSECS1X& o) {
        if (text != nullptr)
            o.Log(text);
        return 0;
    });
}

long SECSI_StartObject(long handle) {
    return OnValid(handle, 0L, [](CSECS1X& o) { return o.Start(); });
}

unsigned long SECSI_SendRequestMessage(long handle, long stream, long function, long wbit,
                                       ITEM_NODE* tree) {
    return OnValid(handle, 0UL, [&](CSECS1X& o) -> unsigned long {
        // A primary with 0 as reply system bytes; the result is the message's system bytes, or 0
        // for a handle naming no object.
        return o.QueueTree(stream, function, wbit, tree, true, 0);
    });
}

unsigned long SECSI_SendRequestRawMessage(long handle, long stream, long function, long wbit,
                                          unsigned char* body, unsigned long length) {
    return OnValid(handle, 0UL, [&](CSECS1X& o) -> unsigned long {
        return o.QueueMessage(stream, function, wbit, Bytes(body, length), true, 0);
    });
}

unsigned long SECSI_SendReplyMessage(long handle, long stream, long function,
                                     unsigned long systemBytes, ITEM_NODE* tree) {
    return OnValid(handle, 0UL, [&](CSECS1X& o) -> unsigned long {
        // A reply always goes with wbit 0 and the system bytes of the primary it answers, narrowed
        // to 32 bits.
        return o.QueueTree(stream, function, 0, tree, false, static_cast<uint32_t>(systemBytes));
    });
}

void SECSI_SendReplyRawMessage(long handle, long stream, long function, unsigned long systemBytes,
                               unsigned char* body, unsigned long length) {
    OnValid(handle, 0UL, [&](CSECS1X& o) -> unsigned long {
        return o.QueueMessage(stream, function, 0, Bytes(body, length), false,
                              static_cast<uint32_t>(systemBytes));
    });
}

unsigned long SECSI_SendRawMessage(long handle, long stream, long function, long wbit,
                                   unsigned char* body, unsigned long length,
                                   unsigned long systemBytes) {
    // Odd functions go out as requests with wbit, even ones as replies reusing systemBytes:
    // function 1 is a request, function 2 a reply.
    if (function % 2 != 0)
        return SECSI_SendRequestRawMessage(handle, stream, function, wbit, body, length);
    if (handle == 0)
        return 0;
    SECSI_SendReplyRawMessage(handle, stream, function, systemBytes, body, length);
    // A reply returns systemBytes as given, not what QueueMessage reported; handle 0 got 0 above.
    return systemBytes;
}

void SECSI_StopObject(long handle) {
    OnValid(handle, 0, [](CSECS1X& o) {
        o.Stop();
        return 0;
    });
}

float SECSI_GetVersion(void) {
    return 3.4f;
}

void SECSI_DeleteObject(long handle) {
    // The Hold lives only in the inner block, so it has ended before Delete runs on this thread or
    // another.
    Guarded(0, [handle] {
        bool own = false;
        {
            const Hold object(handle);
            if (!object)
                return 0;
            own = object->OnOwnThread();
        }
        const uint32_t key = *Tolva::Secs1::HandleKey(handle);
        if (own) {
            // From its own handler the deletion would wait for the thread it
            // runs on: another thread deletes it once the handler has returned.
            g_deferred.Start(key);
            return 0;
        }
        // On any other thread the deletion runs here, and this call returns after it.
        Tolva::Secs1::TheObjects().Delete(key);
        return 0;
    });
}

void SECSI_ResetObject(long) {}

void SECSI_MakeNode(ITEM_NODE* node, unsigned long count, long format, void* pointer) {
    if (node == nullptr)
        return;
    // count and format are cut to the node's 32-bit fields.
    node->count = static_cast<uint32_t>(count);
    node->format = static_cast<int32_t>(format);
    // A list node points at its member array, any other at its element data; only the pointer is
    // stored.
    if (format == LIST_TYPE)
        node->members = static_cast<ITEM_NODE*>(pointer);
    else
        node->data = pointer;
}

void SECSI_EnableLogFunc(long handle, long flag) {
    OnValid(handle, 0, [&](CSECS1X& o) {
        o.EnableLog(static_cast<int32_t>(flag));
        return 0;
    });
}

void SECSI_InstallHandler(long handle, SECSI_HANDLER handler) {
    OnValid(handle, 0, [&](CSECS1X& o) {
        o.InstallHandler(handler);
        return 0;
    });
}

long SECSI_InstallHandler2(long handle, HSMS_HANDLER2 handler) {
    return OnValid(handle, 0L, [&](CSECS1X& o) {
        o.InstallHandler2(handler);
        return 1L;
    });
}

void SECSI_SetTolvaID(long handle, long tolvaId) {
    OnValid(handle, 0, [&](CSECS1X& o) {
        o.SetTolvaID(tolvaId);
        return 0;
    });
}

void SECSI_EnableFlowControlFunc(long handle, long flag) {
    OnValid(handle, 0, [&](CSECS1X& o) {
        o.EnableFlowControl(flag);
        return 0;
    });
}

void SECSI_SetSystemBytes(long handle, uint32_t systemBytes) {
    OnValid(handle, 0, [&](CSECS1X& o) {
        o.SetSystemBytes(systemBytes);
        return 0;
    });
}

void _SECSI_GetSystemBytes(long handle, uint32_t* systemBytes) {
    OnValid(handle, 0, [&](CSECS1X& o) {
        if (systemBytes != nullptr)
            *systemBytes = o.GetSystemBytes();
        return 0;
    });
}

void SECSI_SendBlock(long handle, long count, unsigned char* block) {
    OnValid(handle, 0, [&](CSECS1X& o) {
        // A null block or a count of 0 or less queues nothing.
        if (block != nullptr && count > 0)
            o.QueueBlock({block, static_cast<size_t>(count)});
        return 0;
    });
}

void SECSI_SendCharToComPort(long handle, long character) {
    OnValid(handle, 0, [&](CSECS1X& o) {
        // Only the low byte goes out: 0x141 is sent as 0x41.
        o.SendChar(static_cast<uint8_t>(character & 0xFF));
        return 0;
    });
}

long SECSI_ReadCharFromComPort(long handle, unsigned char* character, long timeoutMs) {
    return OnValid(handle, 0L, [&](CSECS1X& o) {
        if (character == nullptr)
            return 0L;
        // A negative timeout is passed on as 0.
        const uint32_t ms = timeoutMs < 0 ? 0 : static_cast<uint32_t>(timeoutMs);
        return o.ReadChar(character, ms) ? 1L : 0L;
    });
}

long SECSI_SetComPortParam(long handle, long dataBits, long stopBits, char parity) {
    return OnValid(handle, 0L, [&](CSECS1X& o) {
        return o.SetComPortParam(dataBits, stopBits, parity) ? 1L : 0L;
    });
}

long SECSI_FreeReceivedData(long, RECEIVE_DATA* record) {
    // The handle is ignored; only a null record returns 0.
    if (record == nullptr)
        return 0;
    Tolva::Link::FreeRecord(record);
    return 1;
}

long SECSI_GetReceivedData(RECEIVE_DATA* source, RECEIVE_DATA* destination) {
    if (source != nullptr && destination != nullptr)
        std::memcpy(destination, source, sizeof(RECEIVE_DATA));
    // The size comes back even when a pointer is null, so a caller can pass nulls to learn how
    // large RECEIVE_DATA is.
    return static_cast<long>(sizeof(RECEIVE_DATA));
}

}  // extern "C"

uint32_t Tolva::Session::Secs1Send(long driver, long stream, long function, long wbit,
                                   const unsigned char* data, unsigned long length,
                                   uint32_t systemBytes, bool& queued) noexcept {
    // queued is cleared first, so it stays false when the handle names no object and the body
    // never runs.
    queued = false;
    return OnValid(driver, 0u, [&](CSECS1X& o) {
        return o.QueueMessage(stream, function, wbit, Bytes(data, length), (function & 1) != 0,
                              systemBytes, &queued);
    });
}
