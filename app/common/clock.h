// The injectable clock: every sleep, time-out, back-off and timestamp of the agent goes through
// it, so tests drive time by hand and a 91-second back-off takes microseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace common {

using Millis = std::chrono::milliseconds;

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time.
    virtual std::chrono::system_clock::time_point now() const = 0;
    // Monotonic time, for intervals and throttles.
    virtual std::chrono::steady_clock::time_point monotonic() const = 0;
    // Sleeps for `d`. Returns false when `stop` was requested before the time was up.
    virtual bool sleepFor(Millis d, std::stop_token stop = {}) = 0;

    // Waits on `cv` (with `lock` held) until `ready()` holds or `d` has passed on this clock.
    // Returns ready().
    virtual bool waitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         Millis d, const std::function<bool()>& ready);

    // Unix time in milliseconds.
    int64_t unixMillis() const;
};

// The real clock. Stateless; one instance serves the whole process.
class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point monotonic() const override;
    bool sleepFor(Millis d, std::stop_token stop = {}) override;
};

Clock& systemClock();

// A clock for tests. In auto-advance mode (the default) a sleep moves time forward by its own
// length and returns at once. In manual mode a sleep blocks until advance() moves time past its
// end. Every sleep is recorded.
class FakeClock final : public Clock {
public:
    explicit FakeClock(int64_t startUnixMillis = 1700000000000, bool autoAdvance = true);

    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point monotonic() const override;
    bool sleepFor(Millis d, std::stop_token stop = {}) override;
    // In manual mode the wait ends when the test advances time past its end; waiting threads
    // count as sleepers. In auto-advance mode time jumps to the end at once.
    bool waitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Millis d,
                 const std::function<bool()>& ready) override;

    void setAutoAdvance(bool on);
    void advance(Millis d);
    std::vector<Millis> sleeps() const;
    void clearSleeps();
    // Threads blocked in a manual-mode sleep right now.
    size_t sleepers() const;
    // Waits, at most `limit` of real time, until at least `n` threads sleep.
    bool waitForSleepers(size_t n, Millis limit = std::chrono::seconds(10)) const;
    // Waits, at most `limit` of real time, until at least `n` sleeps were recorded.
    bool waitForSleeps(size_t n, Millis limit = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mMu;
    mutable std::condition_variable_any mCv;
    Millis mElapsed{0};
    int64_t mStart;
    bool mAuto;
    size_t mSleepers = 0;
    std::vector<Millis> mSleeps;
};

} // namespace common
