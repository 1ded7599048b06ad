/* What a C program writes: two sessions through tolva.h alone, events taken
 * either in its own message loop or on the drivers' threads. */
#include <tolva/tolva.h>

#include <stdatomic.h>
#include <string.h>
#include <time.h>

static long g_equipment;
static long g_host;
static atomic_int g_connected;
static atomic_int g_replies;
static atomic_int g_disconnected;
static atomic_int g_reply_ok;

static void Nap(void) {
    struct timespec t = {0, 1000000};
    nanosleep(&t, NULL);
}

static long Callback(long session, long event, EventData* data, void* user) {
    (void)user;
    if (event == TOLVA_EVENT_CONNECTED)
        atomic_fetch_add(&g_connected, 1);
    if (event == TOLVA_EVENT_DISCONNECTED && session == g_host)
        atomic_fetch_add(&g_disconnected, 1);
    if (event != TOLVA_EVENT_RECV_MSG || data == NULL)
        return 0;
    if (session == g_equipment && data->WBit == 1) {
        /* S1F2 <L[2] <A "EQ"> <A "1.0">> from inside the callback. */
        unsigned char body[16];
        long n = Tolva_DataItemOut(body, 2, LIST_TYPE, NULL);
        n += Tolva_DataItemOut(body + n, 2, ASCII_TYPE, "EQ");
        n += Tolva_DataItemOut(body + n, 3, ASCII_TYPE, "1.0");
        unsigned long sb = data->SystemBytes;
        Tolva_SendSECSIIMessage(session, data->Stream, data->Function + 1, 0, &sb, body,
                                (unsigned long)n);
    } else if (session == g_host) {
        unsigned long count = 0;
        unsigned char* first = Tolva_DataItemIn(data->Body, LIST_TYPE, &count, NULL);
        char text[4] = {0};
        unsigned long len = 0;
        if (first != NULL && count == 2 && Tolva_DataItemIn(first, ASCII_TYPE, &len, text) &&
            len == 2 && memcmp(text, "EQ", 2) == 0) {
            atomic_store(&g_reply_ok, 1);
        }
        atomic_fetch_add(&g_replies, 1);
    }
    return 0;
}

static long Create(int connectMode, unsigned short port) {
    TolvaSettings s;
    memset(&s, 0, sizeof s);
    s.T3 = 2;
    s.T5 = 1;
    s.T6 = 2;
    s.T7 = 2;
    s.T8 = 1;
    s.HSMS_Connect_Mode = connectMode;
    strcpy(s.szLocalIP, "127.0.0.1");
    strcpy(s.szRemoteIP, "127.0.0.1");
    s.nLocalPort = port;
    s.nRemotePort = port;
    s.lCOMM_Mode = HSMS_MODE;
    s.pfnEventProc = Callback;
    long handle = 0, error = -1;
    if (Tolva_Initialize(&s, 0, &handle, &error) != 1 || error != 0)
        return 0;
    return handle;
}

/* Waits up to 10 s for *counter to reach value: in window mode by running
 * this thread's loop (get, peek, dispatch or pump as `how` says), else by
 * polling while the drivers' threads call back. */
enum { kPump, kPeek, kNone };
static int WaitFor(atomic_int* counter, int value, int how) {
    for (int i = 0; i < 10000 && atomic_load(counter) < value; ++i) {
        if (how == kPump) {
            TolvaPlatform_PumpMessages(1);
        } else if (how == kPeek) {
            TolvaMessage m;
            while (TolvaPlatform_PeekMessage(&m))
                TolvaPlatform_DispatchMessage(&m);
            Nap();
        } else {
            Nap();
        }
    }
    return atomic_load(counter) >= value;
}

/* 0 when both sessions connect, one S1F1 W is answered from inside the
 * equipment's callback and the host sees the link drop; a negative step
 * number otherwise. */
int TolvaTest_CSessionExchange(unsigned short port, int windowMessages) {
    atomic_store(&g_connected, 0);
    atomic_store(&g_replies, 0);
    atomic_store(&g_disconnected, 0);
    atomic_store(&g_reply_ok, 0);
    g_equipment = Create(HSMS_PASSIVE_MODE, port);
    g_host = Create(HSMS_ACTIVE_MODE, port);
    if (g_equipment == 0 || g_host == 0)
        return -1;
    if (!windowMessages) {
        Tolva_DisableWndMsg(g_equipment);
        Tolva_DisableWndMsg(g_host);
    }
    const int loop = windowMessages ? kPump : kNone;
    if (Tolva_Start(g_equipment) != 1 || Tolva_Start(g_host) != 1)
        return -2;
    if (!WaitFor(&g_connected, 2, loop))
        return -3;
    unsigned long sb = 0;
    if (Tolva_SendSECSIIMessage(g_host, 1, 1, 1, &sb, NULL, 0) != 1)
        return -4;
    if (!WaitFor(&g_replies, 1, loop) || !atomic_load(&g_reply_ok))
        return -5;
    /* The lost link is posted: the loop takes it out and dispatches it. */
    if (Tolva_Stop(g_equipment) != 1)
        return -6;
    if (!WaitFor(&g_disconnected, 1, windowMessages ? kPeek : kNone))
        return -7;
    if (Tolva_Destroy(g_host) != 1 || Tolva_Destroy(g_equipment) != 1)
        return -8;
    return 0;
}

/* The loop functions on their own: 0, or a negative step number. */
int TolvaTest_CMessageLoop(void) {
    TolvaMessage m;
    if (TolvaPlatform_PeekMessage(&m) != 0 || TolvaPlatform_PumpMessages(0) != 0)
        return -1;
    TolvaPlatform_PostQuitMessage(7);
    if (TolvaPlatform_PeekMessage(&m) != 1 || m.window != NULL || m.wParam != 7)
        return -2;
    if (TolvaPlatform_DispatchMessage(&m) != 0) /* no window: nothing to call */
        return -3;
    TolvaPlatform_PostQuitMessage(8);
    if (TolvaPlatform_GetMessage(&m) != 0 || m.wParam != 8)
        return -4;
    TolvaPlatform_PostQuitMessage(9);
    if (TolvaPlatform_PumpMessages(1000) != -1)
        return -5;
    if (TolvaPlatform_GetMessage(NULL) != -1 || TolvaPlatform_PeekMessage(NULL) != 0 ||
        TolvaPlatform_DispatchMessage(NULL) != 0)
        return -6;
    return 0;
}
