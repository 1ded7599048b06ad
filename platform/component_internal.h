// Pieces shared by the component layer's sources.
#pragma once

#include <tolva/platform/component.h>

#include <string_view>

namespace Tolva::Platform {

// A member or type name compared without regard to ASCII case.
bool NameEquals(const OLECHAR* name, std::string_view ascii);

}  // namespace Tolva::Platform
