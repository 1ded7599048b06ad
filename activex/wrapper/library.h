// The static descriptions of the module: type library, property pages, about
// box, and what registration writes.
#pragma once

#include <tolva/platform/dispatch.h>
#include <tolva/platform/registry.h>
#include <tolva/platform/ui_model.h>

#include <string>
#include <vector>

namespace Tolva::Wrapper {

// TOLVAACTIVEXLib: enumerations, ITolvaWrapper, _ITolvaWrapperEvents and the
// three classes.
const Platform::TypeLibDesc& WrapperLibrary();

const Platform::PageDesc& HsmsSettingsPage();
const Platform::PageDesc& SecsSettingsPage();
const Platform::DialogModel& AboutDialog();

// The registry entries of the module at that path: the control, the two pages
// and the type library.
std::vector<Platform::RegistryEntry> RegistrationEntries(const std::string& module_path);

}  // namespace Tolva::Wrapper
