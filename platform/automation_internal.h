// Checks shared by the automation values and the dispatch layer.
#pragma once

#include <tolva/platform/automation.h>

#include <cstddef>
#include <cstdint>

namespace Tolva::Platform::Automation {

// A VARTYPE these functions handle (scalars, arrays of them, references).
bool IsValidVarType(VARTYPE vt);

// Product of the dimensions' element counts; SIZE_MAX when it overflows.
size_t ElementCount(const SAFEARRAY& psa);

// The array can be read as elements of element_vt: dimensions present, element
// size and any recorded type agree, data present for a non-empty array.
bool ArrayIsSound(const SAFEARRAY& psa, VARTYPE element_vt);

// A number as read from a value: exact integers, or a float.
struct Number {
    bool is_float = false;
    int64_t integer = 0;
    double real = 0;
};

// Reads the element of type vt at cell (a scalar number or BOOL, which reads
// as -1 or 0). False for any other type.
bool ReadElement(VARTYPE vt, const void* cell, Number* n);

}  // namespace Tolva::Platform::Automation
