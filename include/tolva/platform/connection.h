// Connection points: the outgoing interfaces of an object (its events and the
// property-notification sinks).
#pragma once

#include <tolva/export.h>
#include <tolva/platform/component.h>

#include <initializer_list>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace Tolva::Platform {

// One connection point, a member of the object it belongs to: its references
// count on that object. Sinks are kept in connection order with increasing
// cookies; calls to them run outside the point's lock, on a snapshot, so a
// sink may advise or unadvise from inside a call.
class TOLVA_EXPORT ConnectionPoint final : public IConnectionPoint {
  public:
    // owner: the object's IUnknown; outgoing: its interface. A sink is
    // asked for it; for an event dispinterface (events true) a sink that
    // answers only IDispatch is taken as well.
    ConnectionPoint(IUnknown* owner, IConnectionPointContainer* container, const IID& outgoing,
                    bool events);
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;
    ~ConnectionPoint();

    HRESULT QueryInterface(const IID& riid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT GetConnectionInterface(IID* riid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
    HRESULT Advise(IUnknown* sink, uint32_t* cookie) override;
    HRESULT Unadvise(uint32_t cookie) override;
    HRESULT EnumConnections(IUnknown** enumerator) override;

    // The sinks (as the outgoing interface), in connection order.
    std::vector<ComPtr<IUnknown>> Sinks() const;
    size_t Count() const;
    // Releases every sink (the owner is going away).
    void UnadviseAll();

    // Events: Invoke(id, DISPATCH_METHOD) on each sink in connection order,
    // with args in declaration order (reversed for the call); results ignored.
    // Sinks receive the arguments borrowed and must not free them.
    void FireEvent(DISPID id, std::span<VARIANT> args) const;
    // Property notification: false when a sink refuses (S_FALSE).
    bool RequestEdit(DISPID property) const;
    void Changed(DISPID property) const;

  private:
    IUnknown* const owner_;
    IConnectionPointContainer* const container_;
    const IID iid_;
    const bool events_;
    mutable std::mutex lock_;
    std::vector<std::pair<uint32_t, ComPtr<IUnknown>>> sinks_;  // guarded by lock_
    uint32_t next_cookie_ = 1;                                  // guarded by lock_
};

// FindConnectionPoint over an object's points.
TOLVA_EXPORT HRESULT FindConnectionPointAmong(std::initializer_list<ConnectionPoint*> points,
                                              const IID& riid, IConnectionPoint** point);

}  // namespace Tolva::Platform
