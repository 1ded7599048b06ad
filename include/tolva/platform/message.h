/* Per-thread message queues and the window-message service.
 *
 * A window here is a procedure bound to the thread that created it. Sending to
 * it from another thread blocks until the owner thread processes the message
 * inside its message loop (GetMessage, PeekMessage or WaitMessage); sending on
 * the owner thread calls the procedure at once; posting queues and returns.
 * A thread that waits in SendMessage still processes messages sent to it, so
 * two owner threads sending to each other do not deadlock. After serving or
 * sending a message a thread looks for the next one for up to 50 us before it
 * sleeps: waking a sleeping thread costs more than the look.
 *
 * C programs see the message loop alone: the thread that loaded the core
 * library runs it so that session events reach their callbacks there. */
#ifndef TOLVA_PLATFORM_MESSAGE_H
#define TOLVA_PLATFORM_MESSAGE_H

#include <stdint.h>
#include <tolva/export.h>
#include <tolva/platform/window_handle.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A posted message as the loop hands it out; window is null for a message
 * posted to the thread itself. */
typedef struct TolvaMessage {
    TolvaWnd window;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
} TolvaMessage;

/* Serves the messages sent to the calling thread's windows while it waits
 * for the next posted one, and takes it out. Returns 1 for a message, 0 for
 * the quit message (its exit code in wParam), -1 for a null msg. */
TOLVA_EXPORT long TOLVA_STDCALL TolvaPlatform_GetMessage(TolvaMessage* msg);

/* Like TolvaPlatform_GetMessage without waiting: 1 when a posted message
 * (the quit message too) was taken out, 0 when none waits or msg is null. */
TOLVA_EXPORT long TOLVA_STDCALL TolvaPlatform_PeekMessage(TolvaMessage* msg);

/* Calls the procedure of the message's window and returns its result; 0 for
 * a thread message, an unknown window or a null msg. */
TOLVA_EXPORT intptr_t TOLVA_STDCALL TolvaPlatform_DispatchMessage(const TolvaMessage* msg);

/* Runs the calling thread's message loop for timeoutMs milliseconds (0: only
 * what waits now): serves sent messages and dispatches posted ones. Returns
 * the number of posted messages dispatched, or -1 as soon as it takes the
 * quit message. */
TOLVA_EXPORT long TOLVA_STDCALL TolvaPlatform_PumpMessages(uint32_t timeoutMs);

/* Posts the quit message to the calling thread's own queue. */
TOLVA_EXPORT void TOLVA_STDCALL TolvaPlatform_PostQuitMessage(int exitCode);

#ifdef __cplusplus
}

#include <tolva/platform/sync.h>
#include <tolva/platform/thread.h>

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

#endif /* __cplusplus */

#endif
