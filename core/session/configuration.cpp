#include <tolva/configuration.h>

#include "core/session/version.h"

CConfiguration& CConfiguration::Instance() {
    static CConfiguration instance;
    return instance;
}

const char* CConfiguration::VersionNumber() const {
    return TOLVA_VERSION_TEXT;
}

const char* CConfiguration::NameVersionNumber() const {
    return "Tolvalink " TOLVA_VERSION_TEXT;
}

const char* CConfiguration::CompanyName() const {
    return "Orvik/Retail";
}
