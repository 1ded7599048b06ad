// The registry behind the identifiers of the HSMS_SS_ functions.
#pragma once

#include <atomic>
#include <condition_variable>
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
    uint32_t id_;
};

class CHSMSXFactoryException {};

// One per process, made when the library is loaded; a second one throws a
// pointer to a new CHSMSXFactoryException. Sockets and timers need no start-up
// here, so the factory is always ready.
//
// A call holds its object (a Hold on its stack) until it returns, as a handle
// table does: Delete takes the object out of the registry at once, waits until
// the other calls let go, and destroys it.
class CHSMSXFactory {
  public:
    class Hold {
      public:
        // Empty for an identifier that names no object (0, negative, beyond
        // 32 bits, never issued or deleted).
        explicit Hold(long id);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        explicit operator bool() const { return object_ != nullptr; }
        CHSMSX& operator*() const { return *object_; }
        CHSMSX* operator->() const { return object_.get(); }

      private:
        friend class CHSMSXFactory;
        std::shared_ptr<CHSMSX> object_;
        const Hold* below_ = nullptr;  // the hold this thread made before, if any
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
    std::shared_ptr<CHSMSX> Find(long id);
    void Released();

    uint32_t largest_ = 0;  // the largest identifier ever issued
    // Guarded by lock_; released_ tells a Delete that a hold went.
    std::map<uint32_t, std::shared_ptr<CHSMSX>> registry_;
    std::mutex lock_;
    std::condition_variable released_;
    std::atomic<int> deleting_{0};  // Deletes waiting for holds to go
};

}  // namespace Tolva
