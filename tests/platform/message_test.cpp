#include <gtest/gtest.h>
#include <tolva/platform/message.h>
#include <tolva/platform/sync.h>
#include <tolva/platform/thread.h>

#include <atomic>

#include "support/wait.h"

using namespace Tolva::Platform;

namespace {

std::atomic<ThreadId> g_called_on{0};
std::atomic<int> g_calls{0};
std::atomic<bool> g_sender_returned{false};
std::atomic<bool> g_sender_waiting_during_call{false};

intptr_t RecordingProc(TolvaWnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    g_called_on = CurrentThreadId();
    ++g_calls;
    g_sender_waiting_during_call = !g_sender_returned;
    return static_cast<intptr_t>(message + wparam) + lparam;
}

class WindowMessages : public ::testing::Test {
  protected:
    void SetUp() override {
        g_called_on = 0;
        g_calls = 0;
        g_sender_returned = false;
        window_ = CreateMessageWindow(RecordingProc);
    }
    void TearDown() override { DestroyMessageWindow(window_); }

    // Runs the message loop of this (the owner) thread until the condition holds.
    template <typename Condition>
    bool PumpUntil(Condition condition) {
        return tolva_test::WaitUntil([&] {
            Message m;
            while (PeekMessage(&m))
                DispatchMessage(m);
            WaitMessage(5);
            return condition();
        });
    }

    TolvaWnd window_ = nullptr;
};

}  // namespace

TEST_F(WindowMessages, SendFromWorkerRunsOnOwnerInsideItsLoopAndWaitsForTheResult) {
    std::atomic<intptr_t> result{0};
    Thread sender;
    sender.Start([&] {
        result = SendMessage(window_, kUserMessage, 1, 2);
        g_sender_returned = true;
    });
    // Not processed until the owner runs its loop.
    EXPECT_FALSE(sender.Join(100));
    EXPECT_EQ(g_calls, 0);
    ASSERT_TRUE(PumpUntil([] { return g_sender_returned.load(); }));
    EXPECT_EQ(g_called_on, CurrentThreadId());
    EXPECT_TRUE(g_sender_waiting_during_call);
    EXPECT_EQ(result, static_cast<intptr_t>(kUserMessage + 3));
    sender.Join();
}

TEST_F(WindowMessages, SendOnOwnerThreadCallsTheProcedureAtOnce) {
    EXPECT_EQ(SendMessage(window_, 7, 1, 1), 9);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_called_on, CurrentThreadId());
}

TEST_F(WindowMessages, PostQueuesAndReturnsThenDispatchCallsTheProcedure) {
    Thread poster;
    std::atomic<bool> posted{false};
    poster.Start([&] { posted = PostMessage(window_, 0x500, 4, 5); });
    poster.Join();
    EXPECT_TRUE(posted);
    EXPECT_EQ(g_calls, 0);
    Message m{};
    ASSERT_EQ(GetMessage(&m, 5000), GetResult::Message);
    EXPECT_EQ(m.window, window_);
    EXPECT_EQ(m.message, 0x500u);
    EXPECT_EQ(DispatchMessage(m), 0x500 + 9);
    EXPECT_EQ(GetMessage(&m, 20), GetResult::Timeout);
}

TEST_F(WindowMessages, UnknownOrDestroyedWindowsAnswerZero) {
    TolvaWnd gone = CreateMessageWindow(RecordingProc);
    ASSERT_TRUE(DestroyMessageWindow(gone));
    EXPECT_FALSE(DestroyMessageWindow(gone));
    EXPECT_FALSE(IsMessageWindow(gone));
    EXPECT_EQ(SendMessage(gone, 1, 1, 1), 0);
    EXPECT_FALSE(PostMessage(gone, 1, 1, 1));
    EXPECT_EQ(g_calls, 0);
}

TEST_F(WindowMessages, SenderIsReleasedWhenTheWindowGoesAwayUnprocessed) {
    std::atomic<intptr_t> result{-1};
    Thread sender;
    sender.Start([&] { result = SendMessage(window_, 1, 1, 1); });
    EXPECT_FALSE(sender.Join(100));
    DestroyMessageWindow(window_);
    EXPECT_TRUE(sender.Join(5000));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(g_calls, 0);
}

TEST(ThreadMessages, PostGetAndQuit) {
    Event ready(Event::Mode::Manual);
    std::atomic<int> received{0};
    std::atomic<int> quit_code{0};
    Thread consumer;
    consumer.Start([&] {
        CreateMessageQueue();
        ready.Set();
        Message m;
        for (;;) {
            const GetResult r = GetMessage(&m);
            if (r == GetResult::Quit) {
                quit_code = static_cast<int>(m.wparam);
                return;
            }
            if (m.window == nullptr && m.message == 0x4001)
                received += static_cast<int>(m.wparam);
            if (m.message == 0x4002)
                PostQuitMessage(7);
        }
    });
    ASSERT_TRUE(ready.Wait(5000));
    EXPECT_TRUE(PostThreadMessage(consumer.Id(), 0x4001, 5, 0));
    EXPECT_TRUE(PostThreadMessage(consumer.Id(), 0x4001, 6, 0));
    EXPECT_TRUE(PostThreadMessage(consumer.Id(), 0x4002, 0, 0));
    EXPECT_TRUE(consumer.Join(5000));
    EXPECT_EQ(received, 11);
    EXPECT_EQ(quit_code, 7);
    // The queue ended with its thread.
    EXPECT_FALSE(PostThreadMessage(consumer.Id(), 0x4001, 1, 0));
}

namespace {
std::atomic<TolvaWnd> g_peer_window{nullptr};
intptr_t ForwardingProc(TolvaWnd, uint32_t message, uintptr_t, intptr_t) {
    // The first send bounces back to the other owner before answering.
    if (message == 1)
        return 10 + SendMessage(g_peer_window, 2, 0, 0);
    return 5;
}
}  // namespace

TEST(WindowMessagesBetweenOwners, TwoOwnersSendingToEachOtherDoNotDeadlock) {
    Event ready(Event::Mode::Manual), done(Event::Mode::Manual);
    std::atomic<intptr_t> result{0};
    TolvaWnd mine = CreateMessageWindow(ForwardingProc);
    g_peer_window = mine;
    std::atomic<TolvaWnd> theirs{nullptr};
    Thread other;
    other.Start([&] {
        theirs = CreateMessageWindow(ForwardingProc);
        ready.Set();
        while (!done.IsSet())
            WaitMessage(5);
        DestroyMessageWindow(theirs);
    });
    ASSERT_TRUE(ready.Wait(5000));
    // This owner sends to the other, whose procedure sends back here while we wait.
    result = SendMessage(theirs, 1, 0, 0);
    done.Set();
    other.Join();
    EXPECT_EQ(result, 15);
    DestroyMessageWindow(mine);
}

TEST_F(WindowMessages, JoinServesMessagesSentByTheThreadItWaitsFor) {
    std::atomic<intptr_t> result{0};
    Thread worker;
    worker.Start([&] { result = SendMessage(window_, 1, 2, 3); });
    // A plain join would wait forever: the worker waits for this thread.
    EXPECT_TRUE(JoinServingMessages(worker, 5000));
    EXPECT_EQ(result, 6);
    EXPECT_EQ(g_called_on, CurrentThreadId());
}
