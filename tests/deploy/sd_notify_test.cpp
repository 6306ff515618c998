// Service-manager notifications over a real unix datagram socket standing in for NOTIFY_SOCKET,
// and the watchdog's rule: ping only while every live task makes progress.
#include "common/clock.h"
#include "common/log.h"
#include "common/sd_notify.h"
#include "pki.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

// A bound datagram socket: the receiving end the service manager would hold.
class NotifySocket {
public:
    // Binds the receiving end. An address starting with @ names an abstract socket, so its first
    // byte becomes NUL and the length counts only the bytes used, with no terminator.
    explicit NotifySocket(const std::string& address) : mAddress(address) {
        mFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, address.data(), address.size());
        if (address[0] == '@') sa.sun_path[0] = '\0';
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
        // Success is recorded in bound so each test can assert it, rather than the constructor
        // throwing.
        bound = mFd >= 0 && ::bind(mFd, reinterpret_cast<sockaddr*>(&sa), len) == 0;
        timeval tv{10, 0};  // a bound on every receive; a datagram that is sent is there at once
        ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NotifySocket() {
        if (mFd >= 0) ::close(mFd);
    }
    // The next datagram, or nothing when none came.
    std::optional<std::string> receive(int flags = 0) {
        // On a datagram socket each recv returns at most one datagram, here up to 512 bytes.
        char buf[512];
        ssize_t n = ::recv(mFd, buf, sizeof buf, flags);
        // A timeout from SO_RCVTIMEO, or no data under MSG_DONTWAIT, lands here as nothing.
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<size_t>(n));
    }
    // Whether a datagram is waiting, without waiting for one.
    bool pending() { return receive(MSG_DONTWAIT | MSG_PEEK).has_value(); }

    bool bound = false;

private:
    std::string mAddress;
    int mFd = -1;
};

TEST(SdNotifier, SendsEachStateAsOneDatagramToAPathSocket) {
    testsupport::TempDir dir;
    NotifySocket sock(dir.file("notify"));
    ASSERT_TRUE(sock.bound);
    common::SdNotifier notifier(dir.file("notify"));
    ASSERT_TRUE(notifier.enabled());
    ASSERT_TRUE(notifier.notify("READY=1\nSTATUS=cloud session ready"));
    ASSERT_TRUE(notifier.notify("WATCHDOG=1"));
    EXPECT_EQ(sock.receive(), "READY=1\nSTATUS=cloud session ready");
    EXPECT_EQ(sock.receive(), "WATCHDOG=1");
}

TEST(SdNotifier, ReachesAnAbstractSocket) {
    // The pid in the abstract name keeps concurrent runs from colliding in the shared abstract
    // namespace.
    std::string address = "@hestavo-notify-test-" + std::to_string(::getpid());
    NotifySocket sock(address);
    ASSERT_TRUE(sock.bound);
    ASSERT_TRUE(common::SdNotifier(address).notify("STOPPING=1"));
    EXPECT_EQ(sock.receive(), "STOPPING=1");
}

TEST(SdNotifier, DisabledWithoutASocketAndFailsOnABadOne) {
    // A default notifier has no address: notify succeeds as a no-op, so callers need not check
    // enabled() first.
    EXPECT_FALSE(common::SdNotifier().enabled());
    EXPECT_TRUE(common::SdNotifier().notify("READY=1"));
    testsupport::TempDir dir;
    // A path nobody bound fails, and the error text names the path.
    auto missing = common::SdNotifier(dir.file("nobody-listens")).notify("READY=1");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("nobody-listens"), std::string::npos);
    // Relative paths are refused, and so is a path too long for sun_path, which holds 108 bytes on
    // Linux.
    EXPECT_FALSE(common::SdNotifier("relative/path").notify("READY=1"));
    EXPECT_FALSE(common::SdNotifier("/" + std::string(200, 'x')).notify("READY=1"));
}

TEST(SdNotifier, FromEnvironmentReadsNotifySocket) {
    ::setenv("NOTIFY_SOCKET", "/run/test/notify", 1);
    EXPECT_EQ(common::SdNotifier::fromEnvironment().address(), "/run/test/notify");
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(common::SdNotifier::fromEnvironment().enabled());
}

TEST(WatchdogInterval, FollowsWatchdogUsecAndPid) {
    struct Case {
        const char* usec;
        const char* pid;
        std::optional<common::Millis> want;
    };
    // WATCHDOG_USEC is in microseconds and applies only when WATCHDOG_PID is unset, empty or equal
    // to the given pid 42. For example, 1500 truncates to 1 ms. Zero, negative or non-numeric
    // values, or a pid mismatch, give nothing.
    const Case cases[] = {
        {"30000000", nullptr, 30s},  {"30000000", "", 30s},     {"30000000", "42", 30s},
        {"30000000", "43", {}},      {"1500", nullptr, 1ms},     {nullptr, nullptr, {}},
        {"", nullptr, {}},           {"0", nullptr, {}},         {"-5", nullptr, {}},
        {"30s", nullptr, {}},        {"30000000", "x", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(common::watchdogInterval(c.usec, c.pid, 42), c.want)
            << (c.usec ? c.usec : "(unset)") << " / " << (c.pid ? c.pid : "(unset)");
}

class WatchdogTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    NotifySocket sock{dir.file("notify")};
    common::SdNotifier notifier{dir.file("notify")};
    // A fake clock, so heartbeat ages are set only by advance().
    common::FakeClock clock{1700000000000, false};
    common::Heartbeats beats{clock};
    // A 20 s stall limit; the test expects period() to report 10 s, half of it.
    common::Watchdog dog{notifier, beats, 20s};
};

TEST_F(WatchdogTest, PingsOnlyWhileEveryLiveTaskMakesProgress) {
    ASSERT_TRUE(sock.bound);
    EXPECT_EQ(dog.period(), 10s);
    auto a = beats.add("cloud");
    auto b = beats.add("entry");
    EXPECT_TRUE(dog.tick());
    EXPECT_EQ(sock.receive(), "WATCHDOG=1");

    clock.advance(15s);
    a->bump();
    clock.advance(10s);  // b last bumped 25 s ago, a 10 s ago
    common::LogCapture log;
    EXPECT_EQ(beats.stalled(20s), std::vector<std::string>{"entry"});
    // Two failing ticks must log the stalled task only once and send no datagram.
    EXPECT_FALSE(dog.tick());
    EXPECT_FALSE(dog.tick());
    EXPECT_FALSE(sock.pending());
    EXPECT_EQ(log.count("watchdog: no progress from entry"), 1u);

    b->bump();
    EXPECT_TRUE(dog.tick());
    EXPECT_EQ(sock.receive(), "WATCHDOG=1");
}

// A heartbeat handle unregisters its task when it goes out of scope, so the stalled readiness wait
// stops blocking pings after the block closes.
TEST_F(WatchdogTest, ADroppedTaskNoLongerCounts) {
    ASSERT_TRUE(sock.bound);
    auto kept = beats.add("kept");
    {
        auto gone = beats.add("readiness wait");
        clock.advance(30s);
        kept->bump();
        EXPECT_FALSE(dog.tick());
    }
    EXPECT_TRUE(beats.stalled(20s).empty());
    EXPECT_TRUE(dog.tick());
    EXPECT_EQ(sock.receive(), "WATCHDOG=1");
}

TEST_F(WatchdogTest, NoTaskMeansNothingIsStuck) {
    ASSERT_TRUE(sock.bound);
    // With no registered task, even an hour without bumps still pings.
    clock.advance(1h);
    EXPECT_TRUE(dog.tick());
    EXPECT_EQ(sock.receive(), "WATCHDOG=1");
}

} // namespace
