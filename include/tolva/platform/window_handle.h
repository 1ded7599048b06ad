/* The window handle that C records carry (pointer-sized, opaque). Its value is
 * a key of the window registry, never an address: a stale handle is unknown. */
#ifndef TOLVA_PLATFORM_WINDOW_HANDLE_H
#define TOLVA_PLATFORM_WINDOW_HANDLE_H

typedef struct TolvaWindow_* TolvaWnd;

#endif
