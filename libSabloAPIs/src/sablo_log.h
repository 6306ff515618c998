// Logging of the library: module 4, tag "SABLO", levels 0 (trace) to 4 (error). A build with
// SABLO_NO_LOG leaves every log call out: its texts are not even compiled into the library.
#ifndef SABLO_LOG_H
#define SABLO_LOG_H

#include "yotra_log.h"

#include <stddef.h>

#define SABLO_LOG_MODULE 4
#define SABLO_LOG_TAG "SABLO"

#define SABLO_TRACE 0
#define SABLO_INFO 1
#define SABLO_NOTICE 2
#define SABLO_WARN 3
#define SABLO_ERROR 4

#ifdef SABLO_NO_LOG
// Declared only: used inside sizeof, an unevaluated operand, so the arguments count as used
// while nothing (no format text) reaches the object code.
int SabloLogUnused(int level, ...);
#define SABLO_LOG(level, ...) ((void)sizeof(SabloLogUnused((level), __VA_ARGS__)))
#else
#define SABLO_LOG(level, ...) YOTRA_LOG_MSG(SABLO_LOG_MODULE, SABLO_LOG_TAG, (level), __VA_ARGS__)
#endif

// Digest-only logging of texts that carry secrets: "%s: %s" with the label and the Base64 of the
// SHA-256 of the bytes, at level 1.
void LogConfidential(const char* label, const char* text);
void LogConfidentialBytes(const char* label, const void* data, size_t len);

#endif
