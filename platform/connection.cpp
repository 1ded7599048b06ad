/*
 * Implements a COM-style connection point that keeps the sinks registered through Advise as
 * (cookie, interface) pairs under a mutex, and removes them through Unadvise or UnadviseAll. The
 * point has no reference count of its own: AddRef and Release go to the owning object, so a caller
 * holding the point keeps the owner alive. FireEvent, RequestEdit and Changed each take a copy of
 * the sink list through Sinks() and call the sinks without holding the lock, so a sink may advise
 * or unadvise from inside a call. FindConnectionPointAmong lets a container choose among its
 * points by outgoing interface id.
 */
#include <tolva/platform/connection.h>

#include <new>

namespace Tolva::Platform {

ConnectionPoint::ConnectionPoint(IUnknown* owner, IConnectionPointContainer* container,
                                 const IID& outgoing, bool events)
    : owner_(owner), container_(container), iid_(outgoing), events_(events) {}

ConnectionPoint::~ConnectionPoint() = default;

HRESULT ConnectionPoint::QueryInterface(const IID& riid, void** object) {
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (!(riid == IUnknown::iid) && !(riid == IConnectionPoint::iid))
        return E_NOINTERFACE;
    *object = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
}

// Forwarded to the owner: the point lives exactly as long as the object that embeds it.
uint32_t ConnectionPoint::AddRef() {
    return owner_->AddRef();
}

uint32_t ConnectionPoint::Release() {
    return owner_->Release();
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* riid) {
    if (riid == nullptr)
        return E_POINTER;
    *riid = iid_;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (container == nullptr)
        return E_POINTER;
    *container = container_;
    container_->AddRef();
    return S_OK;
}

// The cookie is zeroed before any check, so every failing path below leaves 0 in it.
HRESULT ConnectionPoint::Advise(IUnknown* sink, uint32_t* cookie) {
    if (cookie != nullptr)
        *cookie = 0;
    if (sink == nullptr || cookie == nullptr)
        return E_POINTER;
    ComPtr<IUnknown> outgoing;
    // The declared outgoing interface is tried first; an events point also accepts a sink that
    // offers only IDispatch, which FireEvent then calls by DISPID.
    if (FAILED(sink->QueryInterface(iid_, reinterpret_cast<void**>(outgoing.Receive()))) &&
        (!events_ || FAILED(sink->QueryInterface(IDispatch::iid,
                                                 reinterpret_cast<void**>(outgoing.Receive())))))
        return CONNECT_E_CANNOTCONNECT;
    if (!outgoing)
        return CONNECT_E_CANNOTCONNECT;
    try {
        std::lock_guard<std::mutex> hold(lock_);
        // Zero is what a failed Advise writes to the cookie, so once the counter wraps to zero it
        // can never name a sink.
        if (next_cookie_ == 0)
            return CONNECT_E_CANNOTCONNECT;  // every cookie handed out once
        sinks_.emplace_back(next_cookie_, std::move(outgoing));
        *cookie = next_cookie_++;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Cookies are unique, so the first match is the only one.
HRESULT ConnectionPoint::Unadvise(uint32_t cookie) {
    ComPtr<IUnknown> released;  // released outside the lock: the sink may call back
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
            if (it->first == cookie) {
                released = std::move(it->second);
                sinks_.erase(it);
                return S_OK;
            }
        }
    }
    return CONNECT_E_NOCONNECTION;
}

HRESULT ConnectionPoint::EnumConnections(IUnknown** enumerator) {
    if (enumerator != nullptr)
        *enumerator = nullptr;
    return E_NOTIMPL;
}

std::vector<ComPtr<IUnknown>> ConnectionPoint::Sinks() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<ComPtr<IUnknown>> out;
    out.reserve(sinks_.size());
    for (const auto& entry : sinks_)
        out.push_back(entry.second);
    return out;
}

size_t ConnectionPoint::Count() const {
    std::lock_guard<std::mutex> hold(lock_);
    return sinks_.size();
}

// released is declared before the lock guard, so it is destroyed after the lock is dropped, and
// the sinks' Release calls run unlocked.
void ConnectionPoint::UnadviseAll() {
    std::vector<std::pair<uint32_t, ComPtr<IUnknown>>> released;
    std::lock_guard<std::mutex> hold(lock_);
    released.swap(sinks_);
}

// Callers give arguments first to last; DISPPARAMS wants them last to first. For args {a, b},
// rgvarg is {b, a}. Invoke's result is ignored, and a sink that fails does not stop the others.
void ConnectionPoint::FireEvent(DISPID id, std::span<VARIANT> args) const {
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    for (const ComPtr<IUnknown>& sink : Sinks()) {
        // Each sink gets the arguments as they were, whatever the one before did.
        std::vector<VARIANT> call = reversed;
        DISPPARAMS params{call.data(), nullptr, static_cast<uint32_t>(call.size()), 0};
        static_cast<IDispatch*>(sink.get())
            ->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr,
                     nullptr);
    }
}

// The first sink that answers S_FALSE vetoes the edit, and the sinks after it are not asked. With
// no sinks the edit is allowed.
bool ConnectionPoint::RequestEdit(DISPID property) const {
    for (const ComPtr<IUnknown>& sink : Sinks()) {
        if (static_cast<IPropertyNotifySink*>(sink.get())->OnRequestEdit(property) == S_FALSE)
            return false;
    }
    return true;
}

void ConnectionPoint::Changed(DISPID property) const {
    for (const ComPtr<IUnknown>& sink : Sinks())
        static_cast<IPropertyNotifySink*>(sink.get())->OnChanged(property);
}

// The AddRef on a match goes to that point's owner; when nothing matches, *point stays null.
HRESULT FindConnectionPointAmong(std::initializer_list<ConnectionPoint*> points, const IID& riid,
                                 IConnectionPoint** point) {
    if (point == nullptr)
        return E_POINTER;
    *point = nullptr;
    for (ConnectionPoint* p : points) {
        IID iid{};
        p->GetConnectionInterface(&iid);
        if (iid == riid) {
            p->AddRef();
            *point = p;
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

}  // namespace Tolva::Platform
