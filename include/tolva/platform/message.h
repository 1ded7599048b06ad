// Per-thread message queues and the window-message service.
//
// A window here is a procedure bound to the thread that created it. Sending to
// it from another thread blocks until the owner thread processes the message
// inside its message loop (GetMessage, PeekMessage or WaitMessage); sending on
// the owner thread calls the procedure at once; posting queues and returns.
// A thread that waits in SendMessage still processes messages sent to it, so
// two owner threads sending to each other do not deadlock.
#pragma once

#include <tolva/export.h>
#include <tolva/platform/sync.h>
#include <tolva/platform/thread.h>
#include <tolva/platform/window_handle.h>

#include <cstdint>

namespace Tolva::Platform {

inline constexpr uint32_t kQuitMessage = 0x0012;
inline constexpr uint32_t kUserMessage = 0x0400;

struct Message {
    TolvaWnd window;  // null for a thread message
    uint32_t message;
    uintptr_t wparam;
    intptr_t lparam;
};

using WindowProc = intptr_t (*)(TolvaWnd window, uint32_t message, uintptr_t wparam,
                                intptr_t lparam);

// Creates the calling thread's queue if it has none. Queues are also created by
// the first CreateMessageWindow, GetMessage, PeekMessage or WaitMessage of a thread.
TOLVA_EXPORT void CreateMessageQueue();

// A hidden window owned by the calling thread. Never null.
TOLVA_EXPORT TolvaWnd CreateMessageWindow(WindowProc proc);
// False for an unknown window. Messages still queued for it are dropped
// (a pending send then returns 0).
TOLVA_EXPORT bool DestroyMessageWindow(TolvaWnd window);
TOLVA_EXPORT bool IsMessageWindow(TolvaWnd window);

// Returns the procedure's result; 0 for an unknown window or when the owner
// thread ends or destroys the window before processing the message.
TOLVA_EXPORT intptr_t SendMessage(TolvaWnd window, uint32_t message, uintptr_t wparam,
                                  intptr_t lparam);
// False for an unknown window.
TOLVA_EXPORT bool PostMessage(TolvaWnd window, uint32_t message, uintptr_t wparam, intptr_t lparam);
// False when the thread has no message queue.
TOLVA_EXPORT bool PostThreadMessage(ThreadId thread, uint32_t message, uintptr_t wparam,
                                    intptr_t lparam);
// Queues kQuitMessage for the calling thread; its GetMessage then reports Quit.
TOLVA_EXPORT void PostQuitMessage(int exit_code);

enum class GetResult { Message, Quit, Timeout };

// Processes messages sent to this thread's windows and returns the next posted
// message (window or thread message), waiting at most timeout_ms.
TOLVA_EXPORT GetResult GetMessage(Message* out, uint32_t timeout_ms = kInfinite);
// Like GetMessage without waiting; false when nothing was posted.
TOLVA_EXPORT bool PeekMessage(Message* out);
// Processes sent messages until a posted one is waiting or timeout_ms passes.
// True when a posted message is waiting.
TOLVA_EXPORT bool WaitMessage(uint32_t timeout_ms);
// Serves the messages sent to the calling thread's windows, without waiting.
TOLVA_EXPORT void DispatchSentMessages();
// Thread::Join that keeps serving messages sent to the calling thread's
// windows meanwhile: a thread that waits for a worker which is sending to it
// would otherwise wait forever.
TOLVA_EXPORT bool JoinServingMessages(Thread& thread, uint32_t timeout_ms = kInfinite);
// Calls the procedure of the message's window; 0 for thread messages and unknown windows.
TOLVA_EXPORT intptr_t DispatchMessage(const Message& message);
// The procedure's answer to messages it does not handle.
TOLVA_EXPORT intptr_t DefWindowProc(TolvaWnd window, uint32_t message, uintptr_t wparam,
                                    intptr_t lparam);

}  // namespace Tolva::Platform
