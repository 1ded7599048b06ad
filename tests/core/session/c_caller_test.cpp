// The C callers of c_session_caller.c, run from the loading thread.
#include <gtest/gtest.h>

#include "session_fixture.h"

// Returns 0 when both sessions connect and exchange, else the negative number of the step that
// failed.
extern "C" int TolvaTest_CSessionExchange(unsigned short port, int windowMessages);
extern "C" int TolvaTest_CMessageLoop(void);

// Passing 1 keeps event delivery in this thread's loop, which the C caller pumps itself.
TEST(SessionFromC, ExchangeInTheProgramsOwnMessageLoop) {
    EXPECT_EQ(TolvaTest_CSessionExchange(tolva_test::FreePort(), 1), 0);
}

// Passing 0 disables window messages, so callbacks run on the drivers' threads.
TEST(SessionFromC, ExchangeOnTheDriversThreads) {
    EXPECT_EQ(TolvaTest_CSessionExchange(tolva_test::FreePort(), 0), 0);
}

TEST(SessionFromC, MessageLoopFunctions) {
    EXPECT_EQ(TolvaTest_CMessageLoop(), 0);
}
