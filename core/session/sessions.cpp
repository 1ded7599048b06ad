#include "core/session/sessions.h"

#include <mutex>
#include <unordered_map>

#include "core/session/tolva_session.h"

namespace Tolva::Sessions {

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<long, std::shared_ptr<CTolva>> live;  // under mutex
};

Registry& Instance() {
    // Never destroyed: driver threads that end during unload still look here.
    static Registry* registry = new Registry;
    return *registry;
}

}  // namespace

long Register(std::shared_ptr<CTolva> session) {
    const long handle = reinterpret_cast<long>(session.get());
    Registry& r = Instance();
    std::lock_guard lock(r.mutex);
    r.live[handle] = std::move(session);
    return handle;
}

std::shared_ptr<CTolva> Find(long handle) {
    if (handle == 0)
        return nullptr;
    Registry& r = Instance();
    std::lock_guard lock(r.mutex);
    const auto it = r.live.find(handle);
    return it == r.live.end() ? nullptr : it->second;
}

std::shared_ptr<CTolva> Unregister(long handle) {
    Registry& r = Instance();
    std::lock_guard lock(r.mutex);
    const auto it = r.live.find(handle);
    if (it == r.live.end())
        return nullptr;
    std::shared_ptr<CTolva> session = std::move(it->second);
    r.live.erase(it);
    return session;
}

}  // namespace Tolva::Sessions
