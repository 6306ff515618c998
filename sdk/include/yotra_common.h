/* Common definitions of the global utility library (libYotraGlobalAPIs).
 *
 * Every function of the library is a plain C function. Results are integers: 0 (or a length /
 * status where a function says so) on success, a negative YOTRA_ER_* code on failure. Memory
 * that a function hands out is released with the release call named in its comment; texts
 * handed to callbacks are borrowed for the duration of the call. */
#ifndef YOTRA_COMMON_H
#define YOTRA_COMMON_H

#include <stddef.h>
#include <stdint.h>

#if defined(YOTRA_GLOBAL_BUILD)
#define YOTRA_API __attribute__((visibility("default")))
#else
#define YOTRA_API
#endif

#ifdef __cplusplus
#define YOTRA_EXTERN_C_BEGIN extern "C" {
#define YOTRA_EXTERN_C_END }
#else
#define YOTRA_EXTERN_C_BEGIN
#define YOTRA_EXTERN_C_END
#endif

/* Result codes shared by every part of the library. */
#define YOTRA_ER_NoERROR 0
#define YOTRA_ER_FAIL (-1)               /* a failure without a more precise code */
#define YOTRA_ER_FORCE_STOP (-3)         /* a stop flag read 1 (HTTPS) */
#define YOTRA_ER_TIMEOUT (-4)            /* time-out (HTTPS) */
#define YOTRA_ER_NOT_COMPRESSIBLE (-4)   /* compressed form does not fit (compression) */
#define YOTRA_ER_MEM_INSUFFICIENT (-1001)
#define YOTRA_ER_INVALID_ARG (-1002)
#define YOTRA_ER_BUFFER_TOO_SMALL (-1003)
#define YOTRA_ER_INTERNAL (-1004)        /* the underlying library reported a failure */
#define YOTRA_ER_NOT_FOUND (-1005)
#define YOTRA_ER_DUPLICATE (-1006)
#define YOTRA_ER_SOCKET (-1007)          /* a socket call failed (see errno in the log) */
#define YOTRA_ER_CLOSED (-1008)          /* the connection is closed or not set up */
#define YOTRA_ER_TOO_LARGE (-1009)       /* an answer longer than the limit set for it (HTTPS) */

#define YOTRA_ER_JSON_PARSE (-43001)     /* the text is not JSON */
#define YOTRA_ER_JSON_TYPE (-43002)      /* a member has another type than asked for */
#define YOTRA_ER_JSON_NO_KEY (-43003)    /* the member is absent */

#endif
