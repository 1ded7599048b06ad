// Results of the Tolva_ functions: initialisation codes, start, stop and
// destroy, handles that name no session, settings and the product texts.
#include <gtest/gtest.h>
#include <tolva/configuration.h>

#include "core/session/sessions.h"
#include "core/session/tolva_session.h"
#include "session_fixture.h"

using namespace tolva_test;

TEST(SessionApi, InitializeReportsItsCodeAndAlwaysReturnsTheSession) {
    struct Case {
        int32_t commMode;
        long result, error;
    } cases[] = {
        {HSMS_MODE, 1, 0},
        {SECS_MODE, 0, 3},  // SECS-I timers of 0 are refused by the driver
        {2, 0, 4},
        {-1, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commMode);
        SessionOptions o;
        o.commMode = c.commMode;
        TolvaSettings s = SessionSettings(FreePort(), o);
        long handle = 0, error = -1;
        EXPECT_EQ(Tolva_Initialize(&s, 0, &handle, &error), c.result);
        EXPECT_EQ(error, c.error);
        ASSERT_NE(handle, 0);
        const auto session = Tolva::Sessions::Find(handle);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session->GetConnectionID() != 0, c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(Tolva_Start(handle), 0);
            EXPECT_EQ(Tolva_Stop(handle), 0);  // never started
        }
        TolvaSettings back{};
        EXPECT_EQ(Tolva_GetSettings(handle, &back), 1);
        EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);
        EXPECT_EQ(Tolva_Destroy(handle), 1);
        EXPECT_EQ(Tolva_Destroy(handle), 0);  // the handle names nothing any more
    }
}

TEST(SessionApi, NullSettingsKeepZeroesAndNullHandleCreatesNothing) {
    long handle = 0, error = -1;
    // All zeros is an HSMS-SS session on no address.
    EXPECT_EQ(Tolva_Initialize(nullptr, 0, &handle, &error), 1);
    EXPECT_EQ(error, 0);
    TolvaSettings back;
    std::memset(&back, 0x55, sizeof back);
    EXPECT_EQ(Tolva_GetSettings(handle, &back), 1);
    EXPECT_EQ(back.lCOMM_Mode, 0);
    EXPECT_EQ(back.pfnEventProc, nullptr);
    EXPECT_EQ(Tolva_Destroy(handle), 1);

    TolvaSettings s = SessionSettings(FreePort());
    EXPECT_EQ(Tolva_Initialize(&s, 0, nullptr, &error), 0);
    handle = 0;
    EXPECT_EQ(Tolva_Initialize(&s, 0, &handle, nullptr), 1);
    EXPECT_EQ(Tolva_Destroy(handle), 1);
}

TEST(SessionApi, StartStopAndDestroyResults) {
    const uint16_t port = FreePort();
    Session session(port);
    EXPECT_EQ(Tolva_Stop(session.handle), 0);  // never started
    EXPECT_EQ(Tolva_Start(session.handle), 1);
    EXPECT_EQ(Tolva_Stop(session.handle), 1);
    EXPECT_EQ(Tolva_Stop(session.handle), 1);  // stops again
    EXPECT_EQ(Tolva_Start(session.handle), 1);

    // A port taken by another listener: the passive driver cannot start.
    Session second(port);
    EXPECT_EQ(Tolva_Start(second.handle), 0);
    EXPECT_EQ(Tolva_Stop(second.handle), 0);

    EXPECT_EQ(Tolva_Destroy(session.handle), 1);
    EXPECT_EQ(Tolva_Start(session.handle), 0);
    EXPECT_EQ(Tolva_Stop(session.handle), 0);
    session.handle = 0;
}

TEST(SessionApi, HandlesThatNameNoSessionAreRefusedEverywhere) {
    // 0, a destroyed session's handle, and an address that never was one.
    long destroyed = 0, error = 0;
    TolvaSettings s = SessionSettings(FreePort());
    Tolva_Initialize(&s, 0, &destroyed, &error);
    Tolva_Destroy(destroyed);
    int local = 0;
    for (const long handle : {0L, destroyed, reinterpret_cast<long>(&local)}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(Tolva_Destroy(handle), 0);
        EXPECT_EQ(Tolva_Start(handle), 0);
        EXPECT_EQ(Tolva_Stop(handle), 0);
        TolvaSettings out;
        std::memset(&out, 0x5A, sizeof out);
        EXPECT_EQ(Tolva_GetSettings(handle, &out), 0);
        EXPECT_EQ(out.T3, 0x5A5A5A5A);
        unsigned long sb = 0xABCD;
        EXPECT_EQ(Tolva_SendSECSIIMessage(handle, 1, 1, 1, &sb, nullptr, 0), 0);
        EXPECT_EQ(Tolva_SendSECSIIMessage(handle, 1, 2, 0, &sb, nullptr, 0), 0);
        EXPECT_EQ(sb, 0xABCDu);
        EXPECT_EQ(Tolva_InstallActiveXCallback(handle, 1, nullptr), 0);
        Tolva_SetSystemBtyes(handle, 5);
        Tolva_GetSystemBtyes(handle, &sb);
        EXPECT_EQ(sb, 0xABCDu);
        Tolva_SetLinkTestPeriod(handle, 5);
        Tolva_DisableWndMsg(handle);
    }
}

TEST(SessionApi, SystemBytesAndLinkTestPeriodReachTheDriverByMode) {
    Session session(FreePort());
    Tolva_SetSystemBtyes(session.handle, 0x1000);
    unsigned long sb = 0;
    Tolva_GetSystemBtyes(session.handle, &sb);
    EXPECT_EQ(sb, 0x1000u);
    // Not selected: the primary is dropped but reported as sent, with the
    // system bytes the driver reports for it.
    unsigned long used = 0;
    EXPECT_EQ(session.Send(1, 1, 1, {}, &used), 1);
    EXPECT_EQ(used, 0x0FFFu);
    // Null system bytes: a primary does not need them, a reply does.
    EXPECT_EQ(Tolva_SendSECSIIMessage(session.handle, 1, 1, 1, nullptr, nullptr, 0), 1);
    EXPECT_EQ(Tolva_SendSECSIIMessage(session.handle, 1, 2, 0, nullptr, nullptr, 0), 0);

    // The settings' own period stays as it was.
    Tolva_SetLinkTestPeriod(session.handle, 7);
    TolvaSettings back{};
    Tolva_GetSettings(session.handle, &back);
    EXPECT_EQ(back.lLinkTestPeriod, 0);

    // A session without a driver answers 0 and ignores the setters.
    SessionOptions o;
    o.commMode = 2;
    TolvaSettings s = SessionSettings(FreePort(), o);
    long other = 0, error = 0;
    Tolva_Initialize(&s, 0, &other, &error);
    Tolva_SetSystemBtyes(other, 0x1000);
    sb = 0xFFFF;
    Tolva_GetSystemBtyes(other, &sb);
    EXPECT_EQ(sb, 0u);
    Tolva_SetLinkTestPeriod(other, 7);
    EXPECT_EQ(Tolva_SendSECSIIMessage(other, 1, 1, 1, &used, nullptr, 0), 0);
    Tolva_Destroy(other);
}

TEST(SessionApi, FlowControlIsOnForAnyNonZeroValue) {
    for (const int32_t value : {0, 1, 5, -1}) {
        SCOPED_TRACE(value);
        SessionOptions o;
        o.flowControl = value;
        Session session(FreePort(), o);
        // A reply with no transaction open is refused only under flow control.
        unsigned long sb = 9;
        EXPECT_EQ(session.Send(1, 2, 0, {}, &sb), value != 0 ? 0 : 1);
    }
}

TEST(SessionApi, ProductTextsComeFromTheProjectVersion) {
    const CConfiguration& c = CConfiguration::Instance();
    EXPECT_EQ(&c, &CConfiguration::Instance());
    EXPECT_STREQ(c.VersionNumber(), "2.3.5A");
    EXPECT_STREQ(c.NameVersionNumber(), "Tolvalink 2.3.5A");
    EXPECT_STREQ(c.CompanyName(), "Orvik/Retail");
}
