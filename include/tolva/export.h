/* Symbol visibility and calling-convention words shared by every Tolva library. */
#ifndef TOLVA_EXPORT_H
#define TOLVA_EXPORT_H

/* Every library is built with hidden symbols; what belongs to the interface says so. */
#define TOLVA_EXPORT __attribute__((visibility("default")))

/* The calling-convention words of the interface mean nothing on x86-64 Linux. */
#define TOLVA_STDCALL
#define TOLVA_CDECL

#ifdef __cplusplus
#define TOLVA_EXTERN_C extern "C"
#else
#define TOLVA_EXTERN_C
#endif

#endif
