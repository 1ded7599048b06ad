// Product identity of the core library, shown in log banners and by the controls.
#pragma once

#include <tolva/export.h>

class TOLVA_EXPORT CConfiguration {
  public:
    static CConfiguration& Instance();

    const char* VersionNumber() const;
    const char* NameVersionNumber() const;
    const char* CompanyName() const;

    CConfiguration(const CConfiguration&) = delete;
    CConfiguration& operator=(const CConfiguration&) = delete;

  private:
    CConfiguration() = default;
};
