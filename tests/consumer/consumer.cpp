// The C++ side of the installed core library: a session created and destroyed
// through the C functions, and the version that the library reports, which
// must be the version of the package it was found in.
#include <tolva/configuration.h>
#include <tolva/tolva.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const char* expected = argc > 1 ? argv[1] : EXPECTED_VERSION;
    const char* version = CConfiguration::Instance().VersionNumber();
    if (std::strncmp(version, expected, std::strlen(expected)) != 0) {
        std::fprintf(stderr, "consumer: library version %s, package version %s\n", version,
                     expected);
        return 1;
    }
    TolvaSettings settings{};
    settings.T3 = 2;
    settings.T5 = 1;
    settings.T6 = 2;
    settings.T7 = 2;
    settings.T8 = 1;
    std::strcpy(settings.szLocalIP, "127.0.0.1");
    std::strcpy(settings.szRemoteIP, "127.0.0.1");
    settings.lCOMM_Mode = HSMS_MODE;
    long session = 0, error = -1;
    if (Tolva_Initialize(&settings, 0, &session, &error) != 1 || Tolva_Destroy(session) != 1) {
        std::fprintf(stderr, "consumer: session failed (error %ld)\n", error);
        return 1;
    }
    std::printf("consumer: ok, Tolva %s\n", version);
    return 0;
}
