#include "core/hsms/factory.h"

#include <atomic>

namespace Tolva {

namespace {

std::atomic<bool> g_created{false};

}  // namespace

CHSMSXFactory::CHSMSXFactory() {
    if (g_created.exchange(true))
        throw new CHSMSXFactoryException;
}

CHSMSXFactory::~CHSMSXFactory() {
    std::map<uint32_t, std::unique_ptr<CHSMSX>> objects;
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
    } else {
        id = ++largest_;
    }
    try {
        registry_.emplace(id, std::make_unique<CHSMSX>(id));
    } catch (...) {
        return 0;
    }
    return id;
}

CHSMSX& CHSMSXFactory::Lookup(long id) {
    std::lock_guard lock(lock_);
    if (id <= 0)
        return invalid_;
    const auto it = registry_.find(static_cast<uint32_t>(id));
    return it == registry_.end() ? invalid_ : *it->second;
}

bool CHSMSXFactory::Delete(long id) {
    std::unique_ptr<CHSMSX> object;
    {
        std::lock_guard lock(lock_);
        if (id <= 0)
            return false;
        const auto it = registry_.find(static_cast<uint32_t>(id));
        if (it == registry_.end())
            return false;
        object = std::move(it->second);
        registry_.erase(it);
    }
    // Destroyed outside the registry lock: stopping waits for driver threads
    // whose handlers may call back into the registry.
    object.reset();
    return true;
}

}  // namespace Tolva
