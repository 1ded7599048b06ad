// Checks shared by the automation values and the dispatch layer.
#pragma once

#include <tolva/platform/automation.h>

#include <cstddef>

namespace Tolva::Platform::Automation {

// A VARTYPE these functions handle (scalars, arrays of them, references).
bool IsValidVarType(VARTYPE vt);

// Product of the dimensions' element counts; SIZE_MAX when it overflows.
size_t ElementCount(const SAFEARRAY& psa);

// The array can be read as elements of element_vt: dimensions present, element
// size and any recorded type agree, data present for a non-empty array.
bool ArrayIsSound(const SAFEARRAY& psa, VARTYPE element_vt);

}  // namespace Tolva::Platform::Automation
