// `tolva gem`: GEM equipment (and later host) runs from a model file.
#pragma once

#include "cli/commands.h"

namespace TolvaCli {

int Gem(const Args& args);

}  // namespace TolvaCli
