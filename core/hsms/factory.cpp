#include "core/hsms/factory.h"

#include <atomic>
#include <chrono>
#include <limits>

namespace Tolva {

namespace {

std::atomic<bool> g_created{false};

// The innermost hold of this thread; each hold links to the one below it, so
// a Delete from inside a call on the same object (a handler run on the
// caller's thread) sees that it must not wait for itself.
thread_local const CHSMSXFactory::Hold* t_top = nullptr;

bool Valid(long id) {
    return id > 0 && static_cast<unsigned long>(id) <= std::numeric_limits<uint32_t>::max();
}

}  // namespace

CHSMSXFactory::Hold::Hold(long id) : object_(Instance().Find(id)) {
    if (object_) {
        below_ = t_top;
        t_top = this;
    }
}

CHSMSXFactory::Hold::~Hold() {
    if (!object_)
        return;
    t_top = below_;
    object_.reset();  // the last hold of a deleted object destroys it here
    Instance().Released();
}

void CHSMSXFactory::Released() {
    // Only a waiting Delete needs to hear of it; one that looked just before
    // this hold went looks again a millisecond later.
    if (deleting_.load(std::memory_order_relaxed) > 0) {
        { std::lock_guard lock(lock_); }
        released_.notify_all();
    }
}

CHSMSXFactory::CHSMSXFactory() {
    if (g_created.exchange(true))
        throw new CHSMSXFactoryException;
}

CHSMSXFactory::~CHSMSXFactory() {
    std::map<uint32_t, std::shared_ptr<CHSMSX>> objects;
    {
        std::lock_guard lock(lock_);
        objects.swap(registry_);
    }
    objects.clear();  // stops every link still open
    g_created.store(false);
}

CHSMSXFactory& CHSMSXFactory::Instance() {
    static CHSMSXFactory factory;
    return factory;
}

uint32_t CHSMSXFactory::Create() {
    std::lock_guard lock(lock_);
    uint32_t id = 0;
    if (largest_ > registry_.size()) {
        // Some identifier was freed: reuse the smallest.
        for (uint32_t candidate = 1; candidate <= largest_; ++candidate) {
            if (registry_.find(candidate) == registry_.end()) {
                id = candidate;
                break;
            }
        }
    } else if (largest_ < std::numeric_limits<uint32_t>::max()) {
        id = ++largest_;
    } else {
        return 0;
    }
    try {
        // Its own allocation: the hold count changes on the callers' threads
        // and must not share a cache line with what the driver threads read.
        registry_.emplace(id, std::shared_ptr<CHSMSX>(std::make_unique<CHSMSX>(id)));
    } catch (...) {
        return 0;
    }
    return id;
}

std::shared_ptr<CHSMSX> CHSMSXFactory::Find(long id) {
    // Identifiers are 32-bit: a long beyond that names no object, not the
    // object of its low 32 bits.
    if (!Valid(id))
        return nullptr;
    std::lock_guard lock(lock_);
    const auto it = registry_.find(static_cast<uint32_t>(id));
    return it == registry_.end() ? nullptr : it->second;
}

bool CHSMSXFactory::Delete(long id) {
    if (!Valid(id))
        return false;
    std::shared_ptr<CHSMSX> object;
    {
        std::unique_lock lock(lock_);
        const auto it = registry_.find(static_cast<uint32_t>(id));
        if (it == registry_.end())
            return false;
        object = std::move(it->second);
        registry_.erase(it);
        bool held_here = false;
        for (const Hold* h = t_top; h != nullptr && !held_here; h = h->below_)
            held_here = h->object_ == object;
        // No new hold can be taken now; wait for the ones there are.
        if (!held_here) {
            deleting_.fetch_add(1);
            while (!released_.wait_for(lock, std::chrono::milliseconds(1),
                                       [&] { return object.use_count() == 1; })) {
            }
            deleting_.fetch_sub(1);
        }
    }
    // Destroyed outside the registry lock: stopping waits for driver threads
    // whose handlers may call back into the registry.
    object.reset();
    return true;
}

}  // namespace Tolva
