// Service-manager notifications: readiness, stopping and watchdog pings, sent as one datagram
// each to the unix socket named by NOTIFY_SOCKET (a path, or "@name" for the abstract
// namespace). Without NOTIFY_SOCKET the notifier is disabled and every call is a no-op.
#pragma once

#include "common/clock.h"
#include "common/error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

class SdNotifier {
public:
    // Disabled: notify() does nothing.
    SdNotifier() = default;
    // Sends to this socket address (a path, or "@name" for an abstract socket).
    explicit SdNotifier(std::string socketAddress);
    // The address from NOTIFY_SOCKET; disabled when it is unset or empty.
    static SdNotifier fromEnvironment();

    bool enabled() const { return !mAddress.empty(); }
    const std::string& address() const { return mAddress; }

    // Sends `state` ("READY=1", "WATCHDOG=1", "STOPPING=1", "STATUS=...") as one datagram.
    // Fails when the socket cannot be reached; disabled: succeeds without sending.
    Status notify(std::string_view state) const;

private:
    std::string mAddress;
};

// The watchdog interval the service manager expects pings within: WATCHDOG_USEC, when it is set,
// positive and WATCHDOG_PID is unset or names this process. Nothing otherwise.
std::optional<Millis> watchdogInterval();
// The same rule over given values (for tests): usec and pid as the environment has them.
std::optional<Millis> watchdogInterval(const char* usec, const char* pid, int64_t ownPid);

// Progress marks of the long-running tasks. A task adds a beat while it runs and bumps it each
// time round its loop; a beat that is dropped no longer counts.
class Heartbeats {
public:
    class Beat {
    public:
        void bump();
    private:
        friend class Heartbeats;
        Beat(std::string name, Clock& clock);
        std::string mName;
        Clock& mClock;
        std::atomic<int64_t> mLastMs;
    };
    using Handle = std::shared_ptr<Beat>;

    explicit Heartbeats(Clock& clock) : mClock(clock) {}
    // A new live beat, bumped now. It stays live while the handle is held.
    Handle add(std::string name);
    // Names of the live beats not bumped within `window`.
    std::vector<std::string> stalled(Millis window) const;

private:
    Clock& mClock;
    mutable std::mutex mMu;
    mutable std::vector<std::weak_ptr<Beat>> mBeats;
};

// Pings the service manager while every live task makes progress: each tick() sends
// "WATCHDOG=1" when no beat is older than the interval, and withholds it (logging which tasks
// are stuck, once per stall) otherwise, so the service manager restarts a wedged agent.
class Watchdog {
public:
    Watchdog(const SdNotifier& notifier, const Heartbeats& beats, Millis interval)
        : mNotifier(notifier), mBeats(beats), mInterval(interval) {}
    // Checks once; returns whether it pinged.
    bool tick();
    // How often tick() should run: half the interval, as the service manager advises.
    Millis period() const { return mInterval / 2; }

private:
    const SdNotifier& mNotifier;
    const Heartbeats& mBeats;
    Millis mInterval;
    bool mReportedStall = false;
};

} // namespace common
