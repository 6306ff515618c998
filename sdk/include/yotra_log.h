/* The logger of the global utility library.
 *
 * Each module (a small number: 0 the utility library itself, 4 the device connectivity library,
 * ...) has its own log file and minimum level, set with the log attribute call. A line reads
 * "YYYY-MM-DD HH:MM:SS.mmm [TAG][L] text". Lines below the module's level, and every line of a
 * module without a log file, go nowhere (unless a log sink is installed). */
#ifndef YOTRA_LOG_H
#define YOTRA_LOG_H

#include "yotra_common.h"

YOTRA_EXTERN_C_BEGIN

#define YOTRA_LOG_MODULE_GLOBAL 0
#define YOTRA_LOG_MODULE_MAX 16

#define YOTRA_LOG_TRACE 0
#define YOTRA_LOG_INFO 1
#define YOTRA_LOG_NOTICE 2
#define YOTRA_LOG_WARN 3
#define YOTRA_LOG_ERROR 4

/* Log attribute record: the log file path, the lowest level written, and the size in bytes at
 * which the file is started anew (0 = 1 MiB). The path is copied. */
typedef struct {
    const char* path;
    unsigned level;
    unsigned file_max_size;
} YOTRA_LOG_ATTR;

/* Sets the attributes of the utility library's own module (0). 0, or YOTRA_ER_INVALID_ARG
 * (-1002) for a missing record or an empty path, or YOTRA_ER_FAIL when the file cannot be
 * opened. */
YOTRA_API int YOTRA_Set_Log_Attr(const YOTRA_LOG_ATTR* attr);
/* The same for any module. */
YOTRA_API int YOTRA_Set_Module_Log_Attr(int module, const YOTRA_LOG_ATTR* attr);
/* Ends a module: closes its file and forgets its attributes. */
YOTRA_API void YOTRA_Log_Deinit_Module(int module);

/* Writes one line (printf format). Safe from any thread. */
YOTRA_API void YOTRA_LOG_MSG(int module, const char* tag, int level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* 1 when a line of `level` for `module` would be written anywhere (file or sink), else 0; lets
 * callers skip costly preparation of lines that go nowhere. */
YOTRA_API int YOTRA_Log_Enabled(int module, int level);

/* A sink receives every formatted line of every module (after the level check of a module
 * with attributes; all levels of a module without). Used by hosts and tests to capture lines.
 * NULL removes it. The text is borrowed for the call. */
typedef void (*YOTRA_Log_Sink)(int module, const char* tag, int level, const char* text, void* arg);
YOTRA_API void YOTRA_Log_Set_Sink(YOTRA_Log_Sink sink, void* arg);

YOTRA_EXTERN_C_END

#endif
