/*
 * Tells the service manager about readiness and liveness, and decides when liveness may be
 * claimed. SdNotifier sends each state string as one datagram on a fresh unix socket.
 * watchdogInterval reads the expected ping interval from the environment. Tasks hold Heartbeats
 * handles and bump them in their loops. Watchdog::tick asks Heartbeats for stale beats and pings
 * through the notifier only when none are stale.
 */
#include "common/sd_notify.h"

#include "common/log.h"

#include <fmt/ranges.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace common {

SdNotifier::SdNotifier(std::string socketAddress) : mAddress(std::move(socketAddress)) {}

SdNotifier SdNotifier::fromEnvironment() {
    const char* addr = std::getenv("NOTIFY_SOCKET");
    return SdNotifier(addr ? addr : "");
}

Status SdNotifier::notify(std::string_view state) const {
    if (!enabled()) return {};
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // enabled() guarantees a non-empty address, so reading mAddress[0] is in range. Keeping the
    // size below sun_path leaves room within the structure.
    if (mAddress.size() >= sizeof(sa.sun_path) || (mAddress[0] != '/' && mAddress[0] != '@'))
        return Error::format("bad notify socket address \"{}\"", loggable(mAddress));
    std::memcpy(sa.sun_path, mAddress.data(), mAddress.size());
    if (sa.sun_path[0] == '@') sa.sun_path[0] = '\0';  // abstract namespace
    // The length counts exactly the address bytes. An abstract name has no terminator, and any
    // extra byte would become part of the name.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + mAddress.size());

    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::format("notify socket: {}", std::strerror(errno));
    ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
    // errno is saved before close(), which could overwrite it.
    int err = errno;
    ::close(fd);
    if (n < 0) return Error::format("notify \"{}\": {}", loggable(mAddress), std::strerror(err));
    if (static_cast<size_t>(n) != state.size()) return Error("notify: short datagram");
    return {};
}

namespace {

std::optional<int64_t> readPositive(const char* text) {
    if (!text || !*text) return std::nullopt;
    int64_t v = 0;
    const char* end = text + std::strlen(text);
    auto [p, ec] = std::from_chars(text, end, v);
    // from_chars must consume the whole text, so "30 ", "+30" and "0" are all refused.
    if (ec != std::errc() || p != end || v <= 0) return std::nullopt;
    return v;
}

} // namespace

std::optional<Millis> watchdogInterval(const char* usec, const char* pid, int64_t ownPid) {
    auto us = readPositive(usec);
    if (!us) return std::nullopt;
    if (pid && *pid) {
        auto p = readPositive(pid);
        if (!p || *p != ownPid) return std::nullopt;
    }
    // The conversion truncates to whole milliseconds: 30000000 us gives 30000 ms, and 1500 us
    // gives 1 ms.
    return std::chrono::duration_cast<Millis>(std::chrono::microseconds(*us));
}

std::optional<Millis> watchdogInterval() {
    return watchdogInterval(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
}

namespace {
int64_t monotonicMs(const Clock& clock) {
    // Uses the monotonic clock, so a change of wall time cannot make a beat look stale or fresh.
    return std::chrono::duration_cast<Millis>(clock.monotonic().time_since_epoch()).count();
}
} // namespace

Heartbeats::Beat::Beat(std::string name, Clock& clock)
    : mName(std::move(name)), mClock(clock), mLastMs(monotonicMs(clock)) {}

// Relaxed ordering is enough because the timestamp itself is the only thing published.
void Heartbeats::Beat::bump() { mLastMs.store(monotonicMs(mClock), std::memory_order_relaxed); }

Heartbeats::Handle Heartbeats::add(std::string name) {
    // The beat is built outside the lock. A plain new is used because the constructor is private
    // to Beat's friend.
    Handle beat(new Beat(std::move(name), mClock));
    std::lock_guard lock(mMu);
    // Beats whose handles were dropped are pruned on each add, which keeps the list to the live
    // beats plus those dropped since the last add.
    std::erase_if(mBeats, [](const std::weak_ptr<Beat>& w) { return w.expired(); });
    mBeats.push_back(beat);
    return beat;
}

std::vector<std::string> Heartbeats::stalled(Millis window) const {
    int64_t now = monotonicMs(mClock);
    std::vector<std::string> out;
    std::lock_guard lock(mMu);
    for (const auto& w : mBeats)
        if (auto beat = w.lock(); beat && now - beat->mLastMs.load(std::memory_order_relaxed) > window.count())
            out.push_back(beat->mName);
    return out;
}

bool Watchdog::tick() {
    auto stuck = mBeats.stalled(mInterval);
    if (!stuck.empty()) {
        // A stall is logged once. The flag is cleared only after a tick with no stale beats, so
        // the next stall is logged again.
        if (!mReportedStall)
            logf("watchdog: no progress from {} within {} ms, withholding the ping", fmt::join(stuck, ", "),
                 mInterval.count());
        mReportedStall = true;
        return false;
    }
    mReportedStall = false;
    // A disabled notifier succeeds without sending, so tick() then reports a ping.
    if (auto st = mNotifier.notify("WATCHDOG=1"); !st) {
        logf("watchdog ping failed: {}", st.error().message());
        return false;
    }
    return true;
}

} // namespace common
