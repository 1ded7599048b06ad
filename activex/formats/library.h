// The static descriptions of the module: type library, property page, about
// box, and what registration writes.
#pragma once

#include <tolva/platform/dispatch.h>
#include <tolva/platform/registry.h>
#include <tolva/platform/ui_model.h>

#include <string>
#include <vector>

namespace Tolva::FormatsControl {

// TOLVAXACTIVEXLib: ReturnValue, _DTolvaXActiveX, _DTolvaXActiveXEvents and
// the class TolvaXActiveX.
const Platform::TypeLibDesc& ControlLibrary();

const Platform::PageDesc& GeneralPage();
const Platform::DialogModel& AboutDialog();

// The registry entries of the module at that path: the control, its page and
// the type library.
std::vector<Platform::RegistryEntry> RegistrationEntries(const std::string& module_path);

}  // namespace Tolva::FormatsControl
