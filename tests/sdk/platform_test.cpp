/*
 * Exercises the platform layer: the linked list, the integer-keyed map with a value free function,
 * joinable and detached tasks, the millisecond clock, random numbers, mutexes, per-module logging
 * to a file, and a test clock that moves only when told. g_freed counts the map's value frees and
 * is reset by the test that reads it. TimeControl switches the test clock on for one test and off
 * again however the test ends. The sleep tests start threads that block in yotra_platform_SleepMs
 * and end their sleeps by advancing the clock or waking all sleepers.
 */
#include "pki.h"
#include "yotra_log.h"
#include "yotra_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

namespace {

TEST(YotraList, KeepsOrderAndErasesWhileWalking) {
    tlist* l = tlist_create();
    int v[5] = {0, 1, 2, 3, 4};
    for (int& x : v) ASSERT_EQ(0, tlist_push_back(l, &x));
    int front = -2;
    ASSERT_EQ(0, tlist_push_front(l, &front));
    for (tlist_node* n = tlist_first(l); n;)
        n = *static_cast<int*>(tlist_data(n)) % 2 ? tlist_erase(l, n) : tlist_next(n);
    std::vector<int> seen;
    for (tlist_node* n = tlist_last(l); n; n = tlist_prev(n)) seen.push_back(*static_cast<int*>(tlist_data(n)));
    EXPECT_EQ((std::vector<int>{4, 2, 0, -2}), seen);
    EXPECT_EQ(&front, tlist_pop_front(l));
    EXPECT_EQ(&v[4], tlist_pop_back(l));
    // After both pops, 0 and 2 remain.
    EXPECT_EQ(2u, tlist_size(l));
    tlist_destroy(l);
}

int g_freed = 0;
void countFree(void* p) {
    ++g_freed;
    yotra_platform_free(p);
}

TEST(YotraMap, IntegerKeysFindEraseAndFreeValues) {
    g_freed = 0;
    tlistmap* m = tlistmap_init(nullptr, nullptr, countFree);
    ASSERT_EQ(0, tlistmap_insert(m, 7, yotra_platform_strdup("seven")));
    ASSERT_EQ(0, tlistmap_insert(m, 8, yotra_platform_strdup("eight")));
    void* dup = yotra_platform_strdup("again");
    // A duplicate key is refused and the map does not take the value, so the test frees dup
    // itself, outside countFree.
    EXPECT_EQ(YOTRA_ER_DUPLICATE, tlistmap_insert(m, 7, dup));
    yotra_platform_free(dup);
    EXPECT_STREQ("seven", static_cast<char*>(tlistmap_find(m, 7)));
    EXPECT_EQ(nullptr, tlistmap_find(m, 9));
    EXPECT_EQ(0, tlistmap_erase(m, 7));
    EXPECT_EQ(YOTRA_ER_NOT_FOUND, tlistmap_erase(m, 7));
    // One count for erasing key 7. Destroying the map frees "eight", which makes 2.
    EXPECT_EQ(1, g_freed);
    tlistmap_destroy(m);
    EXPECT_EQ(2, g_freed);
}

void* bump(void* arg) {
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
    return nullptr;
}

TEST(YotraPlatform, JoinableAndDetachedTasksRun) {
    std::atomic<int> n{0};
    yotra_task* t = nullptr;
    ASSERT_EQ(0, yotra_platform_CreateTask(&t, bump, &n, YOTRA_TASK_JOINABLE));
    ASSERT_EQ(0, yotra_platform_JoinTask(t));
    EXPECT_EQ(1, n.load());
    yotra_task* d = reinterpret_cast<yotra_task*>(1);
    ASSERT_EQ(0, yotra_platform_CreateTask(&d, bump, &n, YOTRA_TASK_DETACHED));
    EXPECT_EQ(nullptr, d);
    // Polls for up to about 1 s, in 2 ms steps, for the detached task to run.
    for (int i = 0; i < 500 && n.load() < 2; ++i) yotra_platform_SleepMs(2);
    EXPECT_EQ(2, n.load());
}

TEST(YotraPlatform, ClockAndRandomAndLocks) {
    uint32_t a = yotra_platform_GetTimeMs();
    yotra_platform_SleepMs(20);
    uint32_t b = yotra_platform_GetTimeMs();
    // The margin allows a 20 ms sleep to read as 15 ms or more. Unsigned subtraction still gives
    // the elapsed time if the counter wraps.
    EXPECT_GE(b - a, 15u);
    EXPECT_LT(b - a, 5000u);
    EXPECT_NE(yotra_platform_Rand() ^ yotra_platform_Rand(), 0u);  // 2^-32 chance of a false alarm
    yotra_mutex* m = yotra_platform_mutex_create();
    yotra_platform_mutex_lock(m);
    // trylock returns nonzero while the same thread holds the lock.
    EXPECT_NE(0, yotra_platform_mutex_trylock(m));
    yotra_platform_mutex_unlock(m);
    EXPECT_EQ(0, yotra_platform_mutex_trylock(m));
    yotra_platform_mutex_unlock(m);
    yotra_platform_mutex_destroy(m);
}

TEST(YotraLog, WritesLinesAtOrAboveTheModuleLevelToItsFile) {
    testsupport::TempDir dir;
    std::string path = dir.file("log.txt");
    YOTRA_LOG_ATTR attr{path.c_str(), YOTRA_LOG_NOTICE, 0};
    EXPECT_EQ(YOTRA_ER_INVALID_ARG, YOTRA_Set_Module_Log_Attr(5, nullptr));
    YOTRA_LOG_ATTR empty{"", 0, 0};
    // An empty path is refused with -1002.
    EXPECT_EQ(-1002, YOTRA_Set_Log_Attr(&empty));
    // Module 5 has no settings yet, so even ERROR is off.
    EXPECT_EQ(0, YOTRA_Log_Enabled(5, YOTRA_LOG_ERROR));
    ASSERT_EQ(0, YOTRA_Set_Module_Log_Attr(5, &attr));
    // INFO is below the NOTICE level set for the module, so it is off, and ERROR is on.
    EXPECT_EQ(0, YOTRA_Log_Enabled(5, YOTRA_LOG_INFO));
    EXPECT_EQ(1, YOTRA_Log_Enabled(5, YOTRA_LOG_ERROR));
    YOTRA_LOG_MSG(5, "TAG", YOTRA_LOG_INFO, "hidden %d", 1);
    YOTRA_LOG_MSG(5, "TAG", YOTRA_LOG_ERROR, "shown %d @%d", 2, 3);
    // After the module is shut down, its messages are no longer written, so "after end" must not
    // reach the file.
    YOTRA_Log_Deinit_Module(5);
    YOTRA_LOG_MSG(5, "TAG", YOTRA_LOG_ERROR, "after end");
    std::string text = testsupport::readFile(path);
    EXPECT_EQ(std::string::npos, text.find("hidden"));
    EXPECT_NE(std::string::npos, text.find("[TAG][4] shown 2 @3"));
    EXPECT_EQ(std::string::npos, text.find("after end"));
}

}  // namespace

namespace {

// Stops the test clock when a test ends, whatever happened.
struct TimeControl {
    explicit TimeControl(uint32_t start) { YOTRA_Test_Time_Control(1, start); }
    ~TimeControl() { YOTRA_Test_Time_Control(0, 0); }
};

TEST(YotraTime, TheTestClockMovesOnlyWhenAdvanced) {
    // Starts just below the 32-bit limit: 0xFFFFFF00 + 0x200 = 0x100000100. The 32-bit clock shows
    // 0x100, while the monotonic clock keeps the full value.
    TimeControl control(0xFFFFFF00u);
    EXPECT_EQ(1, YOTRA_Test_Time_Controlled());
    EXPECT_EQ(0xFFFFFF00u, yotra_platform_GetTimeMs());
    YOTRA_Test_Advance_Time(0x200);
    EXPECT_EQ(0x100u, yotra_platform_GetTimeMs());  // the 32-bit clock wraps
    EXPECT_EQ(0x100000100ull, yotra_platform_GetMonotonicMs());
}

TEST(YotraTime, AdvancingPastTheEndOfALongSleepWakesTheSleeper) {
    TimeControl control(1000);
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        // Sleeps 300000 ms on the controlled clock, so only advancing the clock can end the sleep.
        yotra_platform_SleepMs(300000);
        woke = true;
    });
    // Up to 20 rounds, 50 ms apart.
    for (int i = 0; i < 20 && !woke; ++i) {
        YOTRA_Test_Advance_Time(300000);  // the sleeper may not have started the first time
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    sleeper.join();
    EXPECT_TRUE(woke);
}

TEST(YotraTime, WakingEndsEverySleepEarly) {
    // No TimeControl here, so the sleeps run on the normal clock and only waking ends them early.
    std::atomic<int> woke{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < 3; ++i) sleepers.emplace_back([&] {
        yotra_platform_SleepMs(60000);
        ++woke;
    });
    // Repeats the wake because a thread may not be asleep yet when an earlier wake is sent. Up to
    // 100 rounds, 20 ms apart.
    for (int i = 0; i < 100 && woke < 3; ++i) {
        YOTRA_Test_Wake_Sleepers();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& t : sleepers) t.join();
    EXPECT_EQ(3, woke.load());
}

}  // namespace
