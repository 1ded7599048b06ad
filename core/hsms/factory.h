// The registry behind the identifiers of the HSMS_SS_ functions.
#pragma once

#include <cstdint>
#include <optional>

#include "core/hsms/hsms.h"
#include "core/link/registry.h"

namespace Tolva {

class CHSMSX final : public CHSMS {
  public:
    explicit CHSMSX(uint32_t id) : id_(id) {}
    uint32_t Id() const { return id_; }

  private:
    uint32_t id_;
};

class CHSMSXFactoryException {};

// One per process, made when the library is loaded; a second one throws a
// pointer to a new CHSMSXFactoryException. Sockets and timers need no start-up
// here, so the factory is always ready. Calls hold their object as
// Link::HoldRegistry describes.
class CHSMSXFactory {
    using Registry = Link::HoldRegistry<uint32_t, CHSMSX>;

  public:
    class Hold : public Registry::Hold {
      public:
        // Empty for an identifier that names no object (0, negative, beyond
        // 32 bits, never issued or deleted).
        explicit Hold(long id);
    };

    CHSMSXFactory();
    CHSMSXFactory(const CHSMSXFactory&) = delete;
    CHSMSXFactory& operator=(const CHSMSXFactory&) = delete;
    virtual ~CHSMSXFactory();

    static CHSMSXFactory& Instance();

    // 0 when no object could be made.
    uint32_t Create();
    // True when an entry was removed; its object is destroyed once no other
    // call holds it (at once when none does). A call that deletes the object
    // it is itself inside leaves the destruction to the end of that call.
    bool Delete(long id);

  private:
    static std::optional<uint32_t> Key(long id);

    uint32_t largest_ = 0;  // the largest identifier ever issued; under the registry's lock
    Registry registry_;
};

}  // namespace Tolva
