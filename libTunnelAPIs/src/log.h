// Logging of the tunnel library through the utility library's logger (module 5, "TUNNEL").
#pragma once

#include "yotra_log.h"

#define TUNNEL_LOG_MODULE 5
#define TLOG(level, ...) YOTRA_LOG_MSG(TUNNEL_LOG_MODULE, "TUNNEL", level, __VA_ARGS__)
#define TLOG_INFO(...) TLOG(YOTRA_LOG_INFO, __VA_ARGS__)
#define TLOG_WARN(...) TLOG(YOTRA_LOG_WARN, __VA_ARGS__)
#define TLOG_ERROR(...) TLOG(YOTRA_LOG_ERROR, __VA_ARGS__)
