/*
 * Tests UiLink, the agent's JSON-over-TCP link to a local screen, against a FakeScreen listening
 * on loopback. UiFixture starts the screen, points DEVICE_UI_HOST at its port, wires hooks that
 * record unbind and shield calls, and runs connectUI on a jthread until it is destroyed;
 * uiConnected shows whether the link is up. Requests such as SendCheckVersionToUi wait on the
 * FakeClock for a reply, so tests wait on waitForSleepers before replying or advancing the clock.
 * Other tests cover message framing, reconnects after EOF, bad JSON, write timeouts or deep
 * nesting, length limits on screen and cloud texts, and handlers that throw.
 */
#include "common/clock.h"
#include "common/log.h"
#include "fake_screen.h"
#include "pki.h"
#include "vostrel/ui.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace std::chrono_literals;
using sandbox::FakeScreen;
using vostrel::UiLink;

namespace {

// One recorded shieldStatus call; an empty optional means the field was missing, of the wrong type
// or refused.
struct ShieldCall {
    std::optional<bool> connected;
    std::optional<std::string> setting;
};

// A screen link wired to a fake screen on loopback, on a hand-driven clock.
struct UiFixture {
    FakeScreen screen;
    // Initialised after screen, in declaration order, so start runs on a screen that is already
    // built, and its port is ready before the constructor body writes the configuration.
    int port = screen.start();
    myEnv::Env env;
    common::FakeClock clock{0, false};
    std::atomic<bool> uiConnected{false};
    std::atomic<int> unbinds{0};
    std::vector<ShieldCall> shield;
    std::vector<std::string> shieldSettings;
    std::unique_ptr<UiLink> ui;
    std::jthread task;

    explicit UiFixture(const std::string& enableUi = "true", vostrel::UiOptions opts = {}) {
        env.Init("ENABLE_UI=" + enableUi + "\nDEVICE_UI_HOST=127.0.0.1:" + std::to_string(port) + "\n");
        vostrel::UiHooks hooks;
        hooks.SendUnBind = [this] { ++unbinds; };
        hooks.stateData = [] { return vostrel::UiStateData{"00000242ac110002", "VOZ300", "u-1"}; };
        hooks.shieldStatus = [this](std::optional<bool> c, std::optional<std::string> s) {
            shield.push_back({c, s});
        };
        hooks.setShieldSetting = [this](const std::string& s) { shieldSettings.push_back(s); };
        ui = std::make_unique<UiLink>(env, clock, uiConnected, hooks, opts);
        // Runs the connect and read loop on its own thread; the stop token is its only way out.
        task = std::jthread([this](std::stop_token st) { ui->connectUI(st); });
    }
    // Stops and joins the link task before ui and the fields its hooks write to are destroyed.
    ~UiFixture() {
        task.request_stop();
        task.join();
    }
    // Waits for the screen to see the TCP connection, then up to about a second for the link to
    // set uiConnected.
    void connected() {
        ASSERT_TRUE(screen.waitForConnections(1));
        for (int i = 0; i < 1000 && !uiConnected; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(uiConnected);
    }
};

} // namespace

TEST(UiLink, MessagesGoOutAsOneJsonLineWithTheSender) {
    UiFixture fx;
    fx.connected();
    fx.ui->SendBootStateToUi();
    fx.ui->onGetChangeNameCmd("Workshop <1> & co");
    auto boot = fx.screen.waitForCmd("boot");
    // The message is one JSON line with cmd, data and sender in that order, and the boot data
    // comes from the stateData hook.
    EXPECT_EQ(boot.dump(),
              R"({"cmd":"boot","data":{"sn":"00000242ac110002","supplierId":"VOZ300","uid":"u-1"},"sender":"Hestavo"})");
    auto name = fx.screen.waitForCmd("change_device_name");
    // The name is carried as a JSON string with its characters unchanged.
    EXPECT_EQ(name["data"]["name"], "Workshop <1> & co");
    fx.ui->SendSetShieldToUi("off");
    EXPECT_EQ(fx.screen.waitForCmd("change_shield_setting")["data"]["setting"], "off");
    // SendSetShieldToUi also passes the setting to the setShieldSetting hook.
    EXPECT_EQ(fx.shieldSettings, std::vector<std::string>{"off"});
}

TEST(UiLink, TwoObjectsInOneSegmentAreBothHandledInOrder) {
    UiFixture fx;
    fx.connected();
    common::LogCapture logs;
    // Two objects with no separator arrive in one write, so the decoder must split the stream at
    // object boundaries, not at lines or writes.
    ASSERT_TRUE(fx.screen.sendRaw(R"({"cmd":"check_state","data":null}{"cmd":"unbind"})"));
    auto state = fx.screen.waitForCmd("check_state");
    EXPECT_EQ(state["data"]["uid"], "u-1");
    ASSERT_TRUE(logs.waitFor("[UI] Receive UI Message: {Cmd:unbind"));
    // The unbind hook may run after the log line, so the test polls for up to about two seconds.
    for (int i = 0; i < 2000 && fx.unbinds == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(fx.unbinds, 1);
    auto lines = logs.lines();
    auto first = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.find("Cmd:check_state") != std::string::npos; });
    auto second = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.find("Cmd:unbind") != std::string::npos; });
    // The log order shows that check_state was handled before unbind, in stream order.
    EXPECT_LT(first - lines.begin(), second - lines.begin());
}

TEST(UiLink, VersionRequestGetsTheAnswerOrFallsBackAfterThreeSeconds) {
    UiFixture fx;
    fx.connected();
    std::optional<vostrel::VersionData> got;
    std::thread asker([&] { got = fx.ui->SendCheckVersionToUi(); });
    fx.screen.waitForCmd("check_version");
    // The requester is parked in its timed wait on the clock; the reply arrives before any
    // advance, so the wait ends without falling back.
    ASSERT_TRUE(fx.clock.waitForSleepers(1));
    fx.screen.sendRaw(R"({"cmd":"version","data":{"hardVersion":"2.0","softVersion":"5.1"}})");
    asker.join();
    EXPECT_EQ(got->HardVersion, "2.0");
    EXPECT_EQ(got->SoftVersion, "5.1");

    // A text instead of an object is logged and ignored; the request falls back to the stored versions.
    common::LogCapture logs;
    std::thread second([&] { got = fx.ui->SendCheckVersionToUi(); });
    // Index 1 waits for the second check_version sent to the screen.
    fx.screen.waitForCmd("check_version", 1);
    ASSERT_TRUE(fx.clock.waitForSleepers(1));
    fx.screen.sendRaw(R"({"cmd":"version","data":"9.9"})");
    ASSERT_TRUE(logs.waitFor("get device_version response: {Cmd:version"));
    // The refused reply leaves the requester waiting; advancing 3 s ends the wait with the stored
    // versions from the first answer.
    fx.clock.advance(3s);
    second.join();
    EXPECT_EQ(got->HardVersion, "2.0");
    // A version with only one text member keeps the other.
    fx.ui->onReceiveDeviceVersion(nlohmann::ordered_json{{"softVersion", "6"}, {"hardVersion", 3}});
    EXPECT_EQ(fx.ui->deviceVersion().HardVersion, "2.0");
    EXPECT_EQ(fx.ui->deviceVersion().SoftVersion, "6");
}

TEST(UiLink, ABlankNameKeepsTheStoredNameButStillAnswers) {
    UiFixture fx;
    fx.connected();
    std::string got;
    std::thread asker([&] { got = fx.ui->SendCheckNameToUi(); });
    fx.screen.waitForCmd("check_name");
    ASSERT_TRUE(fx.clock.waitForSleepers(1));
    // A name of spaces trims to empty and is not stored, yet it still ends the wait, and the
    // request returns the stored name.
    fx.screen.sendRaw(R"({"cmd":"device_name","data":{"name":"   "}})");
    asker.join();
    EXPECT_EQ(got, "TARLO");
    // Names are trimmed at both ends before they are stored.
    fx.ui->onReceiveDeviceName(nlohmann::ordered_json{{"name", "  Bench 2 "}});
    EXPECT_EQ(fx.ui->deviceName(), "Bench 2");
    common::LogCapture logs;
    // A name of the wrong type and a missing name field are logged and leave the stored name as it
    // is.
    fx.ui->onReceiveDeviceName(nlohmann::ordered_json{{"name", 5}});
    fx.ui->onReceiveDeviceName(nlohmann::ordered_json{{"other", 5}});
    EXPECT_TRUE(logs.contains("parse data name error"));
    EXPECT_TRUE(logs.contains(" data no Name field {\"other\":5}"));
    // Nobody waits: the offer does not stall the reader.
    EXPECT_EQ(fx.ui->deviceName(), "Bench 2");
}

TEST(UiLink, ShieldStatusPassesOnlyValuesOfTheRightType) {
    UiFixture fx;
    // The text "true" is not a boolean, so connected is passed as absent while the setting still
    // goes through.
    fx.ui->onReceiveShieldStatus(nlohmann::ordered_json{{"connected", "true"}, {"setting", "auto"}});
    fx.ui->onReceiveShieldStatus(nlohmann::ordered_json{{"connected", false}});
    ASSERT_EQ(fx.shield.size(), 2u);
    EXPECT_FALSE(fx.shield[0].connected);
    EXPECT_EQ(fx.shield[0].setting, "auto");
    EXPECT_EQ(fx.shield[1].connected, false);
    EXPECT_FALSE(fx.shield[1].setting);
}

TEST(UiLink, AClosedOrGarbledScreenIsReconnectedAfterThreeSeconds) {
    UiFixture fx;
    fx.connected();
    common::LogCapture logs;
    // The screen's close shows up as an EOF decoder error, and the link then waits on the clock;
    // no new connection is made until 3 s are advanced.
    fx.screen.closeConnection();
    ASSERT_TRUE(logs.waitFor("[UI] Decoder error: EOF"));
    ASSERT_TRUE(fx.clock.waitForSleepers(1));
    EXPECT_EQ(fx.screen.connections(), 1);
    fx.clock.advance(3s);
    ASSERT_TRUE(fx.screen.waitForConnections(2));

    // Valid JSON that is not a message is skipped and the link stays.
    fx.screen.sendRaw(R"([1,2] {"cmd":5})");
    ASSERT_TRUE(logs.waitFor("parse UiMessage error: "));
    fx.screen.sendRaw(R"({"cmd":"check_state"})");
    EXPECT_FALSE(fx.screen.waitForCmd("check_state").is_null());

    // Text that is not JSON ends the link.
    fx.screen.sendRaw("}garbage");
    ASSERT_TRUE(logs.waitFor("[UI] Decoder error: json: invalid character '}'"));
    ASSERT_TRUE(fx.clock.waitForSleepers(1));
    fx.clock.advance(3s);
    ASSERT_TRUE(fx.screen.waitForConnections(3));
}

TEST(UiLink, DisabledScreenNeverConnectsAndRequestsFallBack) {
    UiFixture fx("false");
    common::LogCapture logs;
    std::optional<vostrel::VersionData> got;
    // With the screen disabled, no connection exists, so the request logs that and falls back
    // after 3 s to "0.0.0".
    std::thread asker([&] { got = fx.ui->SendCheckVersionToUi(); });
    ASSERT_TRUE(fx.clock.waitForSleepers(1));
    fx.clock.advance(3s);
    asker.join();
    EXPECT_EQ(got->HardVersion, "0.0.0");
    EXPECT_EQ(got->SoftVersion, "0.0.0");
    EXPECT_TRUE(logs.contains("No connection to UI"));
    EXPECT_EQ(fx.screen.connections(), 0);
    EXPECT_FALSE(fx.uiConnected);
}

TEST(UiLink, AnEmptyScreenAddressDisablesTheLink) {
    myEnv::Env env("ENABLE_UI=true\nDEVICE_UI_HOST=\n");
    common::FakeClock clock;
    std::atomic<bool> connected{false};
    UiLink ui(env, clock, connected, {});
    common::LogCapture logs;
    // Called on the test thread with an empty stop token, so an empty host must make connectUI
    // return instead of looping.
    ui.connectUI({});
    EXPECT_TRUE(logs.contains("[Warn] DEVICE_UI_HOST is empty. UI connection is disabled."));
}

TEST(UiLink, AWriteThatTimesOutClosesTheLinkAndTheReconnectLoopTakesOver) {
    // A listener that accepts and never reads.
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(lfd, 1);
    socklen_t len = sizeof addr;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    myEnv::Env env("ENABLE_UI=true\nDEVICE_UI_HOST=127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "\n");
    common::FakeClock clock(0, false);
    std::atomic<bool> connected{false};
    vostrel::UiOptions opts;
    // A short write timeout lets a full buffer fail quickly instead of blocking the test.
    opts.writeTimeout = 200ms;
    UiLink ui(env, clock, connected, {}, opts);
    std::jthread task([&](std::stop_token st) { ui.connectUI(st); });
    for (int i = 0; i < 2000 && !connected; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(connected);
    common::LogCapture logs;
    std::string big(256 * 1024, 'x');
    // Sends 256 KiB messages, up to 200 times, until a write times out.
    for (int i = 0; i < 200 && !logs.contains("Error sendUiMessage: i/o timeout"); ++i)
        ui.sendMessageToUi("bulk", big);
    ASSERT_TRUE(logs.contains("Error sendUiMessage: i/o timeout"));
    // The half-written message is not followed by another one on the same link.
    EXPECT_FALSE(connected);
    // Once the link is closed after the timeout, a further send reports that no connection exists.
    ui.sendMessageToUi("next");
    EXPECT_TRUE(logs.contains("No connection to UI"));
    // The reader sees the closed socket, logs a decoder error and waits 3 s on the clock;
    // advancing then redials the same listener.
    ASSERT_TRUE(logs.waitFor("[UI] Decoder error"));
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(3s);
    for (int i = 0; i < 2000 && !connected; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(connected);
    task.request_stop();
    task.join();
    ::close(lfd);
}

TEST(UiLink, OverlongTextsFromTheScreenOrTheCloudAreRefused) {
    UiFixture fx;
    fx.connected();
    common::LogCapture logs;
    // 128 bytes is the largest name taken; 129 is refused and the earlier name kept.
    const std::string longest(128, 'n'), tooLong(129, 'x');
    fx.ui->onReceiveDeviceName(nlohmann::ordered_json{{"name", longest}});
    EXPECT_EQ(fx.ui->deviceName(), longest);
    fx.ui->onReceiveDeviceName(nlohmann::ordered_json{{"name", tooLong}});
    EXPECT_EQ(fx.ui->deviceName(), longest);
    EXPECT_TRUE(logs.contains("screen name refused: 129 bytes, above the limit of 128"));

    fx.ui->onReceiveDeviceVersion(nlohmann::ordered_json{{"hardVersion", tooLong}, {"softVersion", "7.1"}});
    // The overlong hardVersion is refused and keeps its default of "0.0.0", while softVersion from
    // the same message is taken.
    EXPECT_EQ(fx.ui->deviceVersion().HardVersion, "0.0.0");
    EXPECT_EQ(fx.ui->deviceVersion().SoftVersion, "7.1");
    fx.ui->onReceiveShieldStatus(nlohmann::ordered_json{{"connected", true}, {"setting", tooLong}});
    ASSERT_EQ(fx.shield.size(), 1u);
    // The shield call is still made, but the overlong setting arrives as absent.
    EXPECT_FALSE(fx.shield[0].setting);

    // A cloud name change above the limit never reaches the screen.
    fx.ui->onGetChangeNameCmd(tooLong);
    EXPECT_TRUE(logs.contains("device name refused: 129 bytes"));
    fx.ui->onGetChangeNameCmd("Bench 9");
    auto sent = fx.screen.waitForCmd("change_device_name");
    EXPECT_EQ(sent["data"]["name"], "Bench 9");
    // Only one change_device_name reaches the screen: nothing else arrives within 200 ms after it.
    EXPECT_EQ(fx.screen.waitForCmd("change_device_name", 1, 200ms), nlohmann::json());
}

TEST(UiLink, ScreenTextsCannotForgeLogLinesAndDeepNestingIsRefused) {
    UiFixture fx;
    fx.connected();
    common::LogCapture logs;
    // The command text holds an escaped newline; the log writes it back as a backslash and n, so
    // no logged line contains a real line break.
    fx.screen.sendRaw(R"({"cmd":"x\n2026/01/01 00:00:00 Connected to broker","data":null})");
    ASSERT_TRUE(logs.waitFor("un handled cmd: "));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_TRUE(logs.contains(R"(un handled cmd: {Cmd:x\n2026/01/01 00:00:00 Connected to broker)"));

    // 20,000 levels: the stream splitter refuses the value as soon as it passes the depth limit
    // (nothing deeper is ever built); a stream that cannot be resynchronised is dropped and the
    // link comes back 3 s later, working.
    std::string deep = R"({"cmd":"version","data":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
    fx.screen.sendRaw(deep);
    ASSERT_TRUE(logs.waitFor("[UI] Decoder error: json: exceeded max depth"));
    ASSERT_TRUE(fx.clock.waitForSleepers(1));
    fx.clock.advance(3s);
    ASSERT_TRUE(fx.screen.waitForConnections(2));
    for (int i = 0; i < 1000 && !fx.uiConnected; ++i) std::this_thread::sleep_for(1ms);
    fx.screen.sendRaw(R"({"cmd":"check_state"})");
    EXPECT_FALSE(fx.screen.waitForCmd("check_state").is_null());
}

// Built by hand so that the unbind hook throws.
TEST(UiLink, AHandlerThatThrowsIsLoggedAndTheLinkStays) {
    vostrel::UiOptions opts;
    FakeScreen screen;
    int port = screen.start();
    myEnv::Env env("ENABLE_UI=true\nDEVICE_UI_HOST=127.0.0.1:" + std::to_string(port) + "\n");
    common::FakeClock clock(0, false);
    std::atomic<bool> connected{false};
    vostrel::UiHooks hooks;
    hooks.SendUnBind = [] { throw std::runtime_error("unbind failed"); };
    hooks.stateData = [] { return vostrel::UiStateData{"sn", "VOZ300", ""}; };
    UiLink ui(env, clock, connected, hooks, opts);
    std::jthread task([&](std::stop_token st) { ui.connectUI(st); });
    ASSERT_TRUE(screen.waitForConnections(1));
    common::LogCapture logs;
    // The throwing unbind is followed in the same write by check_state; the error is logged, the
    // next message is still answered, and the connection count stays at 1, so no reconnect took
    // place.
    screen.sendRaw(R"({"cmd":"unbind"}{"cmd":"check_state"})");
    ASSERT_TRUE(logs.waitFor("[UI] message handler error: unbind failed"));
    EXPECT_FALSE(screen.waitForCmd("check_state").is_null());
    EXPECT_EQ(screen.connections(), 1);
    task.request_stop();
    task.join();
}
