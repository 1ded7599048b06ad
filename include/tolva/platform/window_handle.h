/* The window handle that C records carry (pointer-sized, opaque). */
#ifndef TOLVA_PLATFORM_WINDOW_HANDLE_H
#define TOLVA_PLATFORM_WINDOW_HANDLE_H

typedef struct TolvaWindow_* TolvaWnd;

#endif
