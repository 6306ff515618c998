// Per-module log files with levels, and an optional sink that receives every line.
#include "yotra_log.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace {

struct Module {
    bool set = false;
    std::string path;
    unsigned level = 0;
    unsigned maxSize = 0;
    FILE* file = nullptr;
};

std::mutex g_lock;
Module g_modules[YOTRA_LOG_MODULE_MAX];
YOTRA_Log_Sink g_sink = nullptr;
void* g_sinkArg = nullptr;

const unsigned kDefaultMaxSize = 1u << 20;

void closeModule(Module& m) {
    if (m.file) std::fclose(m.file);
    m = Module{};
}

// Opens the file for appending; private to the owner since log lines may name identifiers.
FILE* openLog(const std::string& path, const char* mode) {
    mode_t old = umask(077);
    FILE* f = std::fopen(path.c_str(), mode);
    umask(old);
    return f;
}

void rotateIfFull(Module& m) {
    long size = std::ftell(m.file);
    unsigned limit = m.maxSize ? m.maxSize : kDefaultMaxSize;
    if (size < 0 || static_cast<unsigned long>(size) < limit) return;
    std::fclose(m.file);
    m.file = openLog(m.path, "w");
}

std::string stamp() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long>(tv.tv_usec / 1000));
    return buf;
}

}  // namespace

extern "C" {

int YOTRA_Set_Module_Log_Attr(int module, const YOTRA_LOG_ATTR* attr) {
    if (module < 0 || module >= YOTRA_LOG_MODULE_MAX || !attr || !attr->path || !attr->path[0])
        return YOTRA_ER_INVALID_ARG;
    std::lock_guard<std::mutex> g(g_lock);
    Module& m = g_modules[module];
    closeModule(m);
    m.path = attr->path;
    m.file = openLog(m.path, "a");
    if (!m.file) {
        m = Module{};
        return YOTRA_ER_FAIL;
    }
    m.set = true;
    m.level = attr->level;
    m.maxSize = attr->file_max_size;
    return 0;
}

int YOTRA_Set_Log_Attr(const YOTRA_LOG_ATTR* attr) {
    return YOTRA_Set_Module_Log_Attr(YOTRA_LOG_MODULE_GLOBAL, attr);
}

void YOTRA_Log_Deinit_Module(int module) {
    if (module < 0 || module >= YOTRA_LOG_MODULE_MAX) return;
    std::lock_guard<std::mutex> g(g_lock);
    closeModule(g_modules[module]);
}

int YOTRA_Log_Enabled(int module, int level) {
    if (module < 0 || module >= YOTRA_LOG_MODULE_MAX) return 0;
    std::lock_guard<std::mutex> g(g_lock);
    const Module& m = g_modules[module];
    if (m.set && level < static_cast<int>(m.level)) return 0;
    return g_sink || m.file ? 1 : 0;
}

void YOTRA_Log_Set_Sink(YOTRA_Log_Sink sink, void* arg) {
    std::lock_guard<std::mutex> g(g_lock);
    g_sink = sink;
    g_sinkArg = arg;
}

void YOTRA_LOG_MSG(int module, const char* tag, int level, const char* fmt, ...) {
    if (module < 0 || module >= YOTRA_LOG_MODULE_MAX || !fmt) return;
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_lock);
    Module& m = g_modules[module];
    if (m.set && level < static_cast<int>(m.level)) return;
    if (g_sink) g_sink(module, tag ? tag : "", level, text, g_sinkArg);
    if (!m.file) return;
    rotateIfFull(m);
    if (!m.file) return;
    std::fprintf(m.file, "%s [%s][%d] %s\n", stamp().c_str(), tag ? tag : "", level, text);
    std::fflush(m.file);
}

}  // extern "C"
