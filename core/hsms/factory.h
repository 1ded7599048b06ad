// The registry behind the identifiers of the HSMS_SS_ functions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/hsms/hsms.h"

namespace Tolva {

class CHSMSX final : public CHSMS {
  public:
    explicit CHSMSX(uint32_t id) : id_(id) {}
    uint32_t Id() const { return id_; }

  private:
    uint32_t id_;  // 0: the invalid object
};

class CHSMSXFactoryException {};

// One per process, made when the library is loaded; a second one throws a
// pointer to a new CHSMSXFactoryException. Sockets and timers need no start-up
// here, so the factory is always ready.
class CHSMSXFactory {
  public:
    CHSMSXFactory();
    CHSMSXFactory(const CHSMSXFactory&) = delete;
    CHSMSXFactory& operator=(const CHSMSXFactory&) = delete;
    virtual ~CHSMSXFactory();

    static CHSMSXFactory& Instance();

    // 0 when no object could be made.
    uint32_t Create();
    // The object, or the invalid object (identifier 0) when there is none.
    CHSMSX& Lookup(long id);
    // True when an entry was removed (and its object destroyed).
    bool Delete(long id);

  private:
    uint32_t largest_ = 0;
    std::map<uint32_t, std::unique_ptr<CHSMSX>> registry_;
    CHSMSX invalid_{0};
    std::mutex lock_;
};

}  // namespace Tolva
