// Per-module log files with levels, and an optional sink that receives every line.
#include "yotra_log.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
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

// Lock-free copies for the check every log call makes first, so that a line that goes nowhere
// costs neither the lock nor the formatting: per module the lowest level written (-1 when the
// module has no file), and whether a sink is installed. Written under g_lock.
std::atomic<int> g_fileLevel[YOTRA_LOG_MODULE_MAX] = {};
std::atomic<int> g_sinkLevel[YOTRA_LOG_MODULE_MAX] = {};  // 0 unless the module has attributes
std::atomic<bool> g_hasSink{false};

struct LevelInit {
    LevelInit() {
        for (auto& l : g_fileLevel) l.store(-1);
    }
} g_levelInit;

void publish(int module) {
    const Module& m = g_modules[module];
    g_fileLevel[module].store(m.file ? static_cast<int>(m.level) : -1);
    g_sinkLevel[module].store(m.set ? static_cast<int>(m.level) : 0);
}

bool wanted(int module, int level) {
    if (g_hasSink.load(std::memory_order_relaxed) &&
        level >= g_sinkLevel[module].load(std::memory_order_relaxed))
        return true;
    const int fileLevel = g_fileLevel[module].load(std::memory_order_relaxed);
    return fileLevel >= 0 && level >= fileLevel;
}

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

// The time stamp of a line into buf (no allocation, so that logging never throws).
void stamp(char (&buf)[96]) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long>(tv.tv_usec / 1000));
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
    publish(module);
    return 0;
}

int YOTRA_Set_Log_Attr(const YOTRA_LOG_ATTR* attr) {
    return YOTRA_Set_Module_Log_Attr(YOTRA_LOG_MODULE_GLOBAL, attr);
}

void YOTRA_Log_Deinit_Module(int module) {
    if (module < 0 || module >= YOTRA_LOG_MODULE_MAX) return;
    std::lock_guard<std::mutex> g(g_lock);
    closeModule(g_modules[module]);
    publish(module);
}

int YOTRA_Log_Enabled(int module, int level) {
    if (module < 0 || module >= YOTRA_LOG_MODULE_MAX) return 0;
    return wanted(module, level) ? 1 : 0;
}

void YOTRA_Log_Set_Sink(YOTRA_Log_Sink sink, void* arg) {
    std::lock_guard<std::mutex> g(g_lock);
    g_sink = sink;
    g_sinkArg = arg;
    g_hasSink.store(sink != nullptr);
}

void YOTRA_LOG_MSG(int module, const char* tag, int level, const char* fmt, ...) {
    if (module < 0 || module >= YOTRA_LOG_MODULE_MAX || !fmt || !wanted(module, level)) return;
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
    if (!m.file) return publish(module);
    char when[96];
    stamp(when);
    std::fprintf(m.file, "%s [%s][%d] %s\n", when, tag ? tag : "", level, text);
    std::fflush(m.file);
}

}  // extern "C"
