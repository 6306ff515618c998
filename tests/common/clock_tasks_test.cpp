/*
 * Checks the time and task helpers: the fake clock in its auto-advancing and manual modes,
 * stopping sleeps on the fake and system clocks, the task runner's bounded queue and its handling
 * of a task that throws, and the log's timestamp and captured lines.
 */
#include "common/clock.h"
#include "common/log.h"
#include "common/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

using namespace std::chrono_literals;

TEST(FakeClock, AutoAdvanceRecordsSleepsAndMovesTime) {
    common::FakeClock clock(1000);
    EXPECT_EQ(clock.unixMillis(), 1000);
    clock.sleepFor(5s);
    clock.sleepFor(250ms);
    // Auto-advance adds each sleep to the time: 1000 + 5000 + 250 = 6250 ms.
    EXPECT_EQ(clock.unixMillis(), 6250);
    EXPECT_EQ(clock.sleeps(), (std::vector<common::Millis>{5000ms, 250ms}));
}

TEST(FakeClock, ManualModeBlocksUntilAdvancedOrStopped) {
    common::FakeClock clock(0, false);
    std::atomic<int> woke{0};
    std::jthread sleeper([&](std::stop_token st) {
        if (clock.sleepFor(2s, st)) woke = 1;
        else woke = 2;
    });
    // Waits until the thread is actually sleeping, so the advances below apply to a sleep that is
    // already under way.
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(1s);
    std::this_thread::sleep_for(20ms);
    // Half of the 2 s has passed; the real 20 ms pause gives the sleeper time to wake by mistake
    // before the check.
    EXPECT_EQ(woke.load(), 0);
    clock.advance(1s);
    sleeper.join();
    EXPECT_EQ(woke.load(), 1);

    // A stop request ends a one-hour sleep with false, distinguishing it from one ended by
    // advancing time.
    std::jthread stopped([&](std::stop_token st) { woke = clock.sleepFor(1h, st) ? 1 : 2; });
    ASSERT_TRUE(clock.waitForSleepers(1));
    stopped.request_stop();
    stopped.join();
    EXPECT_EQ(woke.load(), 2);
}

TEST(SystemClock, StopEndsASleepEarly) {
    // If the stop were ignored, the jthread's join in its destructor would hold the test for an
    // hour.
    std::jthread t([](std::stop_token st) { EXPECT_FALSE(common::systemClock().sleepFor(1h, st)); });
    std::this_thread::sleep_for(10ms);
    t.request_stop();
}

TEST(TaskRunner, RunsTasksAndRefusesWhenTheQueueIsFull) {
    common::LogCapture logs;
    common::TaskRunner runner("test", 1, 2);
    std::mutex gate;
    // Holding the gate blocks the first task inside the worker, so the following posts can only go
    // to the queue.
    std::unique_lock hold(gate);
    std::atomic<bool> started{false};
    std::atomic<int> done{0};
    ASSERT_TRUE(runner.post([&] {
        started = true;
        std::lock_guard l(gate);
        ++done;
    }));
    // Once the worker holds the first task, two more fit in the queue and a third is refused.
    for (int i = 0; i < 2000 && !started; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(started);
    EXPECT_TRUE(runner.post([&] { ++done; }));
    EXPECT_TRUE(runner.post([&] { ++done; }));
    // With arguments 1 and 2, a third waiting task is refused and logged rather than blocking the
    // caller.
    EXPECT_FALSE(runner.post([&] { ++done; }));
    EXPECT_TRUE(logs.contains("test: task queue full or stopped, task dropped"));
    hold.unlock();
    runner.drain();
    // The blocked task plus the two accepted ones make 3; the refused one never runs.
    EXPECT_EQ(done.load(), 3);
    runner.shutdown();
    EXPECT_FALSE(runner.post([] {}));
}

TEST(TaskRunner, AThrowingTaskDoesNotStopTheWorker) {
    common::LogCapture logs;
    common::TaskRunner runner("thrower", 1, 8);
    std::atomic<bool> ran{false};
    runner.post([] { throw std::runtime_error("boom"); });
    runner.post([&] { ran = true; });
    runner.drain();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(logs.contains("thrower: task failed: boom"));
}

TEST(Log, LinesCarryTheDateAndTimePrefix) {
    auto ts = common::logTimestamp(std::chrono::system_clock::now());
    // Expects the YYYY/MM/DD HH:MM:SS form.
    EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})"))) << ts;
    common::LogCapture logs;
    common::logf("value {}", 42);
    common::printf("Status Code: {}", 201);
    // Captured lines hold only the formatted text without the timestamp, and both logging calls
    // are captured.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"value 42", "Status Code: 201"}));
}
