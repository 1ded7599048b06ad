// The registry behind the handles of the SECSI_ functions.
#pragma once

#include <cstdint>
#include <optional>

#include "core/link/registry.h"
#include "core/secs1/secs1.h"

namespace Tolva::Secs1 {

using Objects = Link::HoldRegistry<uint32_t, CSECS1X>;

// Made when the library is loaded; handles count up from 1 and are not
// reused until the count wraps, so a stale handle names no newer object.
Objects& TheObjects();

// Handles are 32-bit: a long beyond that names no object.
std::optional<uint32_t> HandleKey(long handle);

// Holds the object of a handle for the length of a call.
class Hold : public Objects::Hold {
  public:
    explicit Hold(long handle) : Objects::Hold(TheObjects(), HandleKey(handle)) {}
};

}  // namespace Tolva::Secs1
