/*
 * Implements the clock interface twice. SystemClock reads the real system and steady clocks.
 * FakeClock keeps a start time and an elapsed offset under one mutex, so now() and monotonic()
 * move together whenever a sleep, waitFor or advance() adds to that offset. Manual-mode sleepers
 * block on one condition variable that every state change notifies, and the same notifications
 * wake test threads in waitForSleepers and waitForSleeps.
 */
#include "common/clock.h"

#include <thread>

namespace common {

int64_t Clock::unixMillis() const {
    // Goes through the virtual now(), so on a FakeClock this is the start value plus elapsed fake
    // time.
    return std::chrono::duration_cast<Millis>(now().time_since_epoch()).count();
}

bool Clock::waitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Millis d,
                    const std::function<bool()>& ready) {
    // Real-time wait that returns the predicate's last value, so a timeout with ready() already
    // true still counts as success.
    return cv.wait_for(lock, d, ready);
}

std::chrono::system_clock::time_point SystemClock::now() const {
    return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point SystemClock::monotonic() const {
    return std::chrono::steady_clock::now();
}

bool SystemClock::sleepFor(Millis d, std::stop_token stop) {
    if (d <= Millis::zero()) return !stop.stop_requested();
    if (!stop.stop_possible()) {
        std::this_thread::sleep_for(d);
        return true;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate never holds, so the wait ends only on stop or timeout and returns false either
    // way; the stop check tells them apart, e.g. a stop 30 ms into a 100 ms sleep yields false.
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

FakeClock::FakeClock(int64_t startUnixMillis, bool autoAdvance)
    : mStart(startUnixMillis), mAuto(autoAdvance) {}

std::chrono::system_clock::time_point FakeClock::now() const {
    std::lock_guard l(mMu);
    return std::chrono::system_clock::time_point(Millis(mStart) + mElapsed);
}

std::chrono::steady_clock::time_point FakeClock::monotonic() const {
    std::lock_guard l(mMu);
    return std::chrono::steady_clock::time_point(std::chrono::hours(1) + mElapsed);
}

bool FakeClock::sleepFor(Millis d, std::stop_token stop) {
    std::unique_lock l(mMu);
    // Every call is recorded, zero-length and already-stopped ones included, and the notify wakes
    // waitForSleeps.
    mSleeps.push_back(d);
    mCv.notify_all();
    if (stop.stop_requested()) return false;
    if (d <= Millis::zero()) return true;
    if (mAuto) {
        mElapsed += d;
        mCv.notify_all();
        return true;
    }
    Millis end = mElapsed + d;
    ++mSleepers;
    mCv.notify_all();
    // Returns false only when stop ends the wait before advance() reaches the end or auto mode is
    // switched on.
    bool done = mCv.wait(l, stop, [&] { return mAuto || mElapsed >= end; });
    --mSleepers;
    // If auto mode ended the wait, time jumps to this sleep's end: elapsed 0, a 500 ms sleep,
    // advance(200), then setAutoAdvance(true) leaves elapsed at 500.
    if (done && mAuto && mElapsed < end) mElapsed = end;
    return done;
}

bool FakeClock::waitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                        Millis d, const std::function<bool()>& ready) {
    Millis end;
    {
        std::lock_guard l(mMu);
        mSleeps.push_back(d);
        if (mAuto) {
            mElapsed += d;
            mCv.notify_all();
            // No real wait happens here: the caller's lock stays held and the result is whatever
            // ready() says after the jump.
            return ready();
        }
        end = mElapsed + d;
        ++mSleepers;
        mCv.notify_all();
    }
    // The caller's condition is signalled on its own variable; fake time is checked in short
    // real-time slices.
    bool result = false;
    for (;;) {
        if (ready()) {
            result = true;
            break;
        }
        {
            std::lock_guard l(mMu);
            if (mAuto || mElapsed >= end) break;
        }
        cv.wait_for(lock, std::chrono::milliseconds(2));
    }
    std::lock_guard l(mMu);
    --mSleepers;
    mCv.notify_all();
    return result;
}

void FakeClock::setAutoAdvance(bool on) {
    std::lock_guard l(mMu);
    mAuto = on;
    mCv.notify_all();
}

void FakeClock::advance(Millis d) {
    std::lock_guard l(mMu);
    mElapsed += d;
    mCv.notify_all();
}

std::vector<Millis> FakeClock::sleeps() const {
    std::lock_guard l(mMu);
    return mSleeps;
}

void FakeClock::clearSleeps() {
    std::lock_guard l(mMu);
    mSleeps.clear();
}

size_t FakeClock::sleepers() const {
    std::lock_guard l(mMu);
    return mSleepers;
}

bool FakeClock::waitForSleepers(size_t n, Millis limit) const {
    std::unique_lock l(mMu);
    return mCv.wait_for(l, limit, [&] { return mSleepers >= n; });
}

bool FakeClock::waitForSleeps(size_t n, Millis limit) const {
    std::unique_lock l(mMu);
    return mCv.wait_for(l, limit, [&] { return mSleeps.size() >= n; });
}

} // namespace common
