#include "core/secs1/testing.h"

#include "core/secs1/objects.h"

namespace Tolva::Secs1::Testing {

std::optional<Snapshot> Inspect(long handle) {
    const Hold object(handle);
    if (!object)
        return std::nullopt;
    return Access::Take(*object);
}

// Access::Take is beside the driver, which knows its runs.

}  // namespace Tolva::Secs1::Testing
