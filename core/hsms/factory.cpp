#include "core/hsms/factory.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

namespace Tolva {

namespace {

std::atomic<bool> g_created{false};

// The objects this thread's calls hold, so that a Delete from inside one of
// them (a handler called on the caller's thread) does not wait for itself.
thread_local std::vector<const CHSMSX*> t_held;

}  // namespace

CHSMSXFactory::Hold::Hold(CHSMSXFactory* factory, std::shared_ptr<CHSMSX> object)
    : factory_(factory), object_(std::move(object)) {
    t_held.push_back(object_.get());
}

CHSMSXFactory::Hold::Hold(Hold&& other) noexcept
    : factory_(other.factory_), object_(std::move(other.object_)) {
    other.factory_ = nullptr;
}

CHSMSXFactory::Hold& CHSMSXFactory::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        Release();
        factory_ = other.factory_;
        object_ = std::move(other.object_);
        other.factory_ = nullptr;
    }
    return *this;
}

void CHSMSXFactory::Hold::Release() {
    if (!object_)
        return;
    const auto it = std::find(t_held.begin(), t_held.end(), object_.get());
    if (it != t_held.end())
        t_held.erase(it);
    object_.reset();  // the last hold of a deleted object destroys it here
    { std::lock_guard lock(factory_->lock_); }
    factory_->released_.notify_all();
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
        registry_.emplace(id, std::make_shared<CHSMSX>(id));
    } catch (...) {
        return 0;
    }
    return id;
}

CHSMSXFactory::Hold CHSMSXFactory::Acquire(long id) {
    // Identifiers are 32-bit: a long beyond that names no object, not the
    // object of its low 32 bits.
    if (id <= 0 || static_cast<unsigned long>(id) > std::numeric_limits<uint32_t>::max())
        return Hold();
    std::lock_guard lock(lock_);
    const auto it = registry_.find(static_cast<uint32_t>(id));
    return it == registry_.end() ? Hold() : Hold(this, it->second);
}

bool CHSMSXFactory::Delete(long id) {
    if (id <= 0 || static_cast<unsigned long>(id) > std::numeric_limits<uint32_t>::max())
        return false;
    std::shared_ptr<CHSMSX> object;
    {
        std::unique_lock lock(lock_);
        const auto it = registry_.find(static_cast<uint32_t>(id));
        if (it == registry_.end())
            return false;
        object = std::move(it->second);
        registry_.erase(it);
        // No new hold can be taken now; wait for the ones there are.
        if (std::find(t_held.begin(), t_held.end(), object.get()) == t_held.end())
            released_.wait(lock, [&] { return object.use_count() == 1; });
    }
    // Destroyed outside the registry lock: stopping waits for driver threads
    // whose handlers may call back into the registry.
    object.reset();
    return true;
}

}  // namespace Tolva
