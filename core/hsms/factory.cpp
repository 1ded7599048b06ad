#include "core/hsms/factory.h"

#include <algorithm>
#include <atomic>
#include <limits>

namespace Tolva {

namespace {

std::atomic<bool> g_created{false};

}  // namespace

CHSMSXFactory::Hold::Hold(long id) : Registry::Hold(Instance().registry_, Key(id)) {}

// Identifiers are 32-bit: a long beyond that names no object, not the object
// of its low 32 bits.
std::optional<uint32_t> CHSMSXFactory::Key(long id) {
    if (id <= 0 || static_cast<unsigned long>(id) > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    return static_cast<uint32_t>(id);
}

CHSMSXFactory::CHSMSXFactory() {
    if (g_created.exchange(true))
        throw new CHSMSXFactoryException;
}

CHSMSXFactory::~CHSMSXFactory() {
    registry_.Clear();  // stops every link still open
    g_created.store(false);
}

CHSMSXFactory& CHSMSXFactory::Instance() {
    static CHSMSXFactory factory;
    return factory;
}

uint32_t CHSMSXFactory::Create() {
    const auto choose = [this](auto taken, size_t count) -> std::optional<uint32_t> {
        if (largest_ > count) {
            // Some identifier was freed: reuse the smallest.
            for (uint32_t candidate = 1; candidate <= largest_; ++candidate) {
                if (!taken(candidate))
                    return candidate;
            }
        }
        if (largest_ < std::numeric_limits<uint32_t>::max())
            return largest_ + 1;
        return std::nullopt;
    };
    // Each object its own allocation: the hold count changes on the callers'
    // threads and must not share a cache line with what the driver threads read.
    const std::optional<uint32_t> id = registry_.Add(choose, [this](uint32_t key) {
        std::shared_ptr<CHSMSX> object(std::make_unique<CHSMSX>(key));
        largest_ = std::max(largest_, key);
        return object;
    });
    return id.value_or(0);
}

bool CHSMSXFactory::Delete(long id) {
    const std::optional<uint32_t> key = Key(id);
    return key && registry_.Delete(*key);
}

}  // namespace Tolva
