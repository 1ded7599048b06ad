#include <tolva/configuration.h>

CConfiguration& CConfiguration::Instance() {
    static CConfiguration instance;
    return instance;
}

const char* CConfiguration::VersionNumber() const {
    return "2.3.5A";
}

const char* CConfiguration::NameVersionNumber() const {
    return "Tolvalink 2.3.5A";
}

const char* CConfiguration::CompanyName() const {
    return "Orvik/Retail";
}
