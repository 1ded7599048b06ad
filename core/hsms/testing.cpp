#include "core/hsms/testing.h"

#include "core/hsms/factory.h"

namespace Tolva::Hsms::Testing {

std::optional<Snapshot> Inspect(long id) {
    const CHSMSXFactory::Hold object(id);
    if (!object)
        return std::nullopt;
    return Access::Take(*object);
}

}  // namespace Tolva::Hsms::Testing
