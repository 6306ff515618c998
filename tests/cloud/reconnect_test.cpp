// Reconnection: quadratic back-off and a forced registration after six failures, recovery after
// a broker restart without leaving the ready state, and a failed subscription handled as a loss.
#include "cloud_rig.h"

#include "common/log.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace cloudtest {
namespace {

using namespace std::chrono_literals;
using Secs = std::chrono::seconds;

// Lets the `n`-th sleep of the connection procedure begin, checks its length and ends it. Other
// tasks on the same clock (a binding check that failed under load sleeps 1 s) may put short sleeps
// of their own in between: those are passed over, never counted as a back-off step.
void passSleep(common::FakeClock& clock, size_t n, Secs expected) {
    static thread_local std::map<const common::FakeClock*, size_t> passed;  // sleeps already checked
    ASSERT_TRUE(clock.waitForSleeps(n, 15s)) << "no sleep number " << n;
    size_t at = n - 1;
    if (n == 1) passed.erase(&clock);
    if (auto it = passed.find(&clock); it != passed.end()) at = std::max(at, it->second);
    for (;;) {
        auto sleeps = clock.sleeps();
        while (at < sleeps.size() && sleeps[at] != expected && sleeps[at] <= std::chrono::seconds(1)) ++at;
        if (at < sleeps.size()) break;
        ASSERT_TRUE(clock.waitForSleeps(at + 1, 15s)) << "no sleep after number " << at;
    }
    EXPECT_EQ(clock.sleeps().at(at), expected) << "sleep number " << n;
    passed[&clock] = at + 1;
    ASSERT_TRUE(clock.waitForSleepers(1, 15s));
    clock.advance(expected);
}

struct PeriodicCounts {
    std::mutex mu;
    std::map<std::string, int> starts;
    void add(vostrel::CloudChannel& channel) {
        for (const char* name : {"checkNeedSendPrinterInfo", "checkTimeLapseVideo", "checkIpChanged"})
            channel.addPeriodicTask(name, [this, name](std::stop_token) {
                std::lock_guard l(mu);
                ++starts[name];
            });
    }
    std::map<std::string, int> snapshot() {
        std::lock_guard l(mu);
        return starts;
    }
};

TEST(Reconnect, SixRefusedConnectionsBackOffThenRegisterAgainAndPeriodicTasksStartOnce) {
    CloudRig rig({.autoAdvance = false, .storedPassword = "stale-password"});
    PeriodicCounts periodic;
    periodic.add(*rig.channel);
    common::LogCapture logs;
    rig.start();
    size_t n = 0;
    for (int s : {1, 4, 9, 16, 25, 36}) passSleep(rig.clock, ++n, Secs(s));
    ASSERT_TRUE(rig.waitReady());
    EXPECT_EQ(logs.count("mqtt connect error : Connection Refused: not authorised."), 6u);
    EXPECT_EQ(rig.cloud->registrations(), 1);  // although credentials were stored
    ASSERT_TRUE(logs.waitFor("Subscribed to:"));
    for (int i = 0; i < 500 && rig.store->LoadCredentials()->Password != kDevice.password; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rig.store->LoadCredentials()->Password, kDevice.password);  // kept once accepted
    std::map<std::string, int> once{{"checkIpChanged", 1}, {"checkNeedSendPrinterInfo", 1},
                                    {"checkTimeLapseVideo", 1}};
    for (int i = 0; i < 500 && periodic.snapshot() != once; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(periodic.snapshot(), once);

    // The broker goes away: one failed attempt after the loss restarts the whole procedure with a
    // new registration; once the broker is back the run completes, and no task starts twice.
    rig.broker->stop();
    passSleep(rig.clock, ++n, 1s);
    ASSERT_TRUE(logs.waitFor("SendDeviceRegist with", 15s));
    passSleep(rig.clock, ++n, 1s);  // the new run's first refused attempt
    rig.broker->start();
    rig.clock.setAutoAdvance(true);
    ASSERT_TRUE(rig.waitReady());
    EXPECT_EQ(rig.cloud->registrations(), 2);
    EXPECT_EQ(rig.channel->periodicTasksStarted(), 3u);
    EXPECT_EQ(periodic.snapshot(), once);
}

TEST(Reconnect, BrokerRestartReconnectsResubscribesAndStaysReady) {
    CloudRig rig({.autoAdvance = false});
    common::LogCapture logs;
    rig.start();
    ASSERT_TRUE(rig.waitReady());
    ASSERT_TRUE(logs.waitFor("Subscribed to:"));
    std::this_thread::sleep_for(50ms);  // lets the first save finish
    std::string saved = testsupport::readFile(rig.store->path());

    std::atomic<bool> sampling{true}, everCleared{false};
    std::thread sampler([&] {
        while (sampling) {
            if (!rig.mqttReady) everCleared = true;
            std::this_thread::sleep_for(1ms);
        }
    });
    rig.broker->stop();
    ASSERT_TRUE(logs.waitFor("Connection lost: "));
    ASSERT_TRUE(rig.clock.waitForSleeps(1, 15s));
    {
        common::LogCapture quiet;
        rig.channel->sendMqttMessage("printer", "{}", 0);  // reaches the client and fails there
        EXPECT_TRUE(quiet.waitFor("SendMqttMessage error : "));
    }
    rig.broker->start();
    passSleep(rig.clock, 1, 1s);
    for (int i = 0; i < 1000 && logs.count("Subscribed to:") < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(logs.count("Subscribed to:"), 2u);
    EXPECT_EQ(logs.count("mqtt connect error"), 0u);
    for (int i = 0; i < 500 && testsupport::readFile(rig.store->path()) == saved; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(testsupport::readFile(rig.store->path()), saved);  // rewritten after resubscribing
    sampling = false;
    sampler.join();
    EXPECT_FALSE(everCleared);
    EXPECT_EQ(rig.cloud->registrations(), 0);

    auto console = rig.console();
    rig.channel->sendMqttMessage("devInfo", R"({"model":"12"})", 0);
    EXPECT_TRUE(console->waitForText("\"kind\":\"devInfo\""));

    // The successful subscription reset the counter: the next loss waits 1 s again, not 4.
    rig.broker->stop();
    passSleep(rig.clock, 2, 1s);
}

TEST(Reconnect, TheFullStatusIsSentOnceAfterEverySuccessfulSubscription) {
    CloudRig rig({.autoAdvance = false});
    auto console = rig.console();
    common::LogCapture logs;
    rig.start();
    ASSERT_TRUE(rig.waitReady());
    // Sent once the channel is ready, whichever of subscription and binding check ended last.
    auto first = console->waitForText(R"("kind":"printer")");
    ASSERT_TRUE(first);
    EXPECT_EQ(rig.statusResends, 1);
    EXPECT_FALSE(logs.contains("mqtt is not ready."));

    // After a loss and a reconnection with the same credentials: once more.
    rig.broker->stop();
    ASSERT_TRUE(logs.waitFor("Connection lost: "));
    rig.broker->start();
    passSleep(rig.clock, 1, 1s);
    for (int i = 0; i < 1000 && rig.statusResends < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rig.statusResends, 2);
    EXPECT_EQ(logs.count("Subscribed to:"), 2u);
    EXPECT_FALSE(logs.contains("mqtt is not ready."));
}

TEST(Reconnect, AFailedSubscriptionIsHandledAsALostConnection) {
    CloudRig rig({.autoAdvance = false});
    // A command topic that cannot be subscribed to: every subscription fails on a live connection.
    rig.identity.deviceSn = "0000+bad";
    common::LogCapture logs;
    rig.start();
    ASSERT_TRUE(logs.waitFor("Subscribe error: "));
    ASSERT_TRUE(logs.waitFor("Connection lost: subscription failed: "));
    EXPECT_TRUE(rig.waitReady());  // the binding check ran beside the subscription
    // Not left disconnected: the reconnection path connects again after 1 s, then after 4 s...
    passSleep(rig.clock, 1, 1s);
    ASSERT_TRUE(logs.waitFor("Connection lost: subscription failed: ") &&
                [&] {
                    for (int i = 0; i < 1000 && logs.count("Connected to broker") < 2; ++i)
                        std::this_thread::sleep_for(10ms);
                    return logs.count("Connected to broker") == 2;
                }());
    passSleep(rig.clock, 2, 4s);
    for (int i = 0; i < 1000 && logs.count("Connected to broker") < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(logs.count("Connected to broker"), 3u);
    EXPECT_EQ(logs.count("Subscribed to:"), 0u);
    // ... and after the sixth loss in a row it starts over with a new registration.
    size_t n = 2;
    for (int s : {9, 16, 25, 36}) passSleep(rig.clock, ++n, Secs(s));
    EXPECT_TRUE(logs.waitFor("SendDeviceRegist with"));
}

} // namespace
} // namespace cloudtest
