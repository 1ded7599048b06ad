/* The public headers of the format layer compile as C. */
#include <tolva/sf.h>
#include <tolva/tolvax.h>

int tolvax_header_check_codes(void) {
    return Success + MatchedFormatExit + NickNameArgumentError + SF_EVENT_UNKNOWN_MESSAGE;
}

long tolvax_header_check_settings(void) {
    SFObjectSettings settings = {0};
    settings.recordedNumber = 300;
    return (long)sizeof settings.settings + (long)settings.recordedNumber;
}
