// Memory, locks, tasks, clocks, random numbers and thread names.
#include "yotra_platform.h"

#include <pthread.h>
#include <sys/random.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>
#include <mutex>

// Wraps the lock so C callers hold only an opaque pointer.
struct yotra_mutex {
    std::mutex m;
};
struct yotra_rwlock {
    pthread_rwlock_t l;
};
struct yotra_task {
    pthread_t thread;
};

namespace {

struct TaskStart {
    yotra_task_fn fn;
    void* arg;
};

// A task's function is C code's entry point: nothing thrown inside may leave it.
void* taskMain(void* p) {
    // The heap record from yotra_platform_CreateTask belongs to the thread once it starts, so it
    // is copied and freed before the task runs.
    TaskStart start = *static_cast<TaskStart*>(p);
    delete static_cast<TaskStart*>(p);
    try {
        return start.fn(start.arg);
    } catch (...) {
        return nullptr;
    }
}

// Test control of time (see yotra_platform.h).
std::atomic<bool> g_controlled{false};
// The test clock in milliseconds, returned by both time functions while g_controlled is set.
std::atomic<uint64_t> g_testNow{0};
std::mutex g_sleepLock;
std::condition_variable g_sleepCv;
// Each bump ends every sleep that began under an earlier value.
uint64_t g_wakeGeneration = 0;  // guarded by g_sleepLock

uint64_t realMonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 5 s and 250000000 ns give 5250 ms.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

extern "C" {

// Zero sizes become 1, so a zero-byte request never depends on what malloc(0) returns.
void* yotra_platform_malloc(size_t size) { return std::malloc(size ? size : 1); }
void* yotra_platform_calloc(size_t count, size_t size) {
    return std::calloc(count ? count : 1, size ? size : 1);
}
void yotra_platform_free(void* ptr) { std::free(ptr); }
char* yotra_platform_strdup(const char* text) { return text ? strdup(text) : nullptr; }

// Returns null instead of throwing when allocation fails.
yotra_mutex* yotra_platform_mutex_create(void) { return new (std::nothrow) yotra_mutex; }
void yotra_platform_mutex_lock(yotra_mutex* m) { m->m.lock(); }
int yotra_platform_mutex_trylock(yotra_mutex* m) { return m->m.try_lock() ? 0 : YOTRA_ER_FAIL; }
void yotra_platform_mutex_unlock(yotra_mutex* m) { m->m.unlock(); }
void yotra_platform_mutex_destroy(yotra_mutex* m) { delete m; }

yotra_rwlock* yotra_platform_rwlock_create(void) {
    auto* l = new (std::nothrow) yotra_rwlock;
    // A lock whose init failed is freed, and the caller gets null.
    if (l && pthread_rwlock_init(&l->l, nullptr) != 0) {
        delete l;
        return nullptr;
    }
    return l;
}
void yotra_platform_rwlock_rdlock(yotra_rwlock* l) { pthread_rwlock_rdlock(&l->l); }
void yotra_platform_rwlock_wrlock(yotra_rwlock* l) { pthread_rwlock_wrlock(&l->l); }
void yotra_platform_rwlock_unlock(yotra_rwlock* l) { pthread_rwlock_unlock(&l->l); }
void yotra_platform_rwlock_destroy(yotra_rwlock* l) {
    if (!l) return;
    pthread_rwlock_destroy(&l->l);
    delete l;
}

// Joinable tasks need task to receive the handle; detached ones free their handle at once, and
// *task, if given, is set to null.
int yotra_platform_CreateTask(yotra_task** task, yotra_task_fn fn, void* arg, int detached) {
    if (!fn || (!detached && !task)) return YOTRA_ER_INVALID_ARG;
    auto* start = new (std::nothrow) TaskStart{fn, arg};
    auto* t = new (std::nothrow) yotra_task;
    if (!start || !t) {
        delete start;
        delete t;
        return YOTRA_ER_MEM_INSUFFICIENT;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&t->thread, &attr, taskMain, start);
    pthread_attr_destroy(&attr);
    // taskMain never ran, so the start record is still ours to free.
    if (rc != 0) {
        delete start;
        delete t;
        return YOTRA_ER_FAIL;
    }
    if (detached) {
        delete t;
        t = nullptr;
    }
    if (task) *task = t;
    return 0;
}

// The handle is deleted even when the join fails, so it must not be used again.
int yotra_platform_JoinTask(yotra_task* task) {
    if (!task) return YOTRA_ER_INVALID_ARG;
    int rc = pthread_join(task->thread, nullptr);
    delete task;
    return rc == 0 ? 0 : YOTRA_ER_FAIL;
}

int yotra_platform_SetThreadName(const char* name) {
    if (!name) return YOTRA_ER_INVALID_ARG;
    // Linux thread names hold 16 bytes with the NUL, so longer names are cut to 15 characters.
    char shortName[16];
    std::strncpy(shortName, name, sizeof shortName - 1);
    shortName[sizeof shortName - 1] = '\0';
    return pthread_setname_np(pthread_self(), shortName) == 0 ? 0 : YOTRA_ER_FAIL;
}

// Wall-clock milliseconds cut to 32 bits, so the value wraps about every 49.7 days; under test
// control it is the test clock's low 32 bits.
uint32_t yotra_platform_GetTimeMs(void) {
    if (g_controlled.load()) return static_cast<uint32_t>(g_testNow.load());
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u +
                                 static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

uint64_t yotra_platform_GetMonotonicMs(void) {
    if (g_controlled.load()) return g_testNow.load();
    return realMonotonicMs();
}

// Returns after ms of real time, or sooner when any test-time call bumps the generation. Test
// clock at 1000 and SleepMs(500): YOTRA_Test_Advance_Time(300) ends the sleep with the clock at
// 1300.
void yotra_platform_SleepMs(unsigned ms) {
    std::unique_lock<std::mutex> l(g_sleepLock);
    const uint64_t generation = g_wakeGeneration;
    const bool controlled = g_controlled.load();
    const uint64_t testEnd = g_testNow.load() + ms;
    g_sleepCv.wait_for(l, std::chrono::milliseconds(ms), [&] {
        return g_wakeGeneration != generation || (controlled && g_testNow.load() >= testEnd);
    });
}

// Changes clock and mode under g_sleepLock, so a sleeper checking its condition sees both or
// neither.
void YOTRA_Test_Time_Control(int on, uint32_t start_ms) {
    {
        std::lock_guard<std::mutex> g(g_sleepLock);
        g_testNow.store(start_ms);
        g_controlled.store(on != 0);
        ++g_wakeGeneration;
    }
    // Notified after the lock is released, so woken sleepers need not wait for it.
    g_sleepCv.notify_all();
}

void YOTRA_Test_Advance_Time(uint32_t ms) {
    {
        std::lock_guard<std::mutex> g(g_sleepLock);
        g_testNow.fetch_add(ms);
        ++g_wakeGeneration;
    }
    g_sleepCv.notify_all();
}

void YOTRA_Test_Wake_Sleepers(void) {
    {
        std::lock_guard<std::mutex> g(g_sleepLock);
        ++g_wakeGeneration;
    }
    g_sleepCv.notify_all();
}

int YOTRA_Test_Time_Controlled(void) { return g_controlled.load() ? 1 : 0; }

int yotra_platform_RandBytes(void* buf, size_t len) {
    if (!buf) return YOTRA_ER_INVALID_ARG;
    auto* p = static_cast<unsigned char*>(buf);
    // getrandom may return fewer bytes than asked, and an interrupted call is retried; a len of 0
    // returns 0 with no call.
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return YOTRA_ER_FAIL;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

uint32_t yotra_platform_Rand(void) {
    uint32_t v = 0;
    yotra_platform_RandBytes(&v, sizeof v);
    return v;
}

}  // extern "C"
