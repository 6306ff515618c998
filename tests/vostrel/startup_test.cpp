/*
 * Tests the agent's start-up path in two ways. runAgent launches the built binary as a child
 * process under a kill timeout and checks its exit status and combined output. The in-process
 * tests build an Agent on a FakeClock, with injected interface listers and printer dialers. The
 * process tests expect bad model numbers, missing deployment data and an absent configuration file
 * to end with status 1 before any registration is tried. The in-process tests cover how the
 * identity and topics are derived, the readiness wait and the printer reconnect loop.
 */
#include "common/clock.h"
#include "common/log.h"
#include "fixtures.h"
#include "vostrel/agent.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>

using namespace std::chrono_literals;
using vostrel::NetInterface;

namespace {

// Result of one agent run: status is the exit code, or -1 when the child did not exit normally;
// output holds stdout and stderr together.
struct RunResult {
    int status = -1;
    std::string output;
};

// Runs the agent binary with a configuration file; stops it after `limitSeconds` at the most.
RunResult runAgent(const std::string& configPath, int limitSeconds = 10) {
    // timeout with SIGKILL bounds a hung agent so the test cannot block forever, and 2>&1 sends
    // stderr into the same pipe so log lines written there are captured too. AGENT_BINARY must be
    // a string literal, since it is joined to its neighbours by adjacent-literal concatenation.
    std::string cmd = "timeout -s KILL " + std::to_string(limitSeconds) + " " AGENT_BINARY " -c " +
                      configPath + " 2>&1";
    RunResult r;
    FILE* p = popen(cmd.c_str(), "r");
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
    int st = pclose(p);
    // A death by signal, such as the SIGKILL from timeout, leaves WIFEXITED false, so a killed
    // agent reports -1 and never matches the expected 1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Returns a lister with a loopback entry and one non-loopback entry that has a six-byte hardware
// address and one IPv4 address. The explicit length 6 is needed because the bytes contain a zero
// byte, which would otherwise end the string.
vostrel::InterfaceLister oneWireless() {
    return [] {
        return common::Result<std::vector<NetInterface>>(std::vector<NetInterface>{
            {"lo", 1, true, true, "", {"127.0.0.1"}},
            {"wlan0", 2, true, false, std::string("\x02\x42\xac\x11\x00\x02", 6), {"192.168.1.20"}}});
    };
}

} // namespace

TEST(Startup, AnUnreadableModelNumberEndsTheProcessWithStatus1) {
    testsupport::TempDir dir;
    // Each value must be refused as HESTAVO_MODULE_ID: hexadecimal notation, a word, an empty
    // value, two tokens, and a 20-digit number beyond the 64-bit range.
    for (const char* value : {"0x0C", "twelve", "", "1 2", "99999999999999999999"}) {
        std::string path = dir.file("agent.conf");
        testsupport::writeFile(path, std::string("HESTAVO_MODULE_ID=") + value + "\nHESTAVO_URL=https://127.0.0.1:1\n");
        auto r = runAgent(path);
        EXPECT_EQ(r.status, 1) << value << "\n" << r.output;
        EXPECT_NE(r.output.find("env setting error"), std::string::npos) << r.output;
        // The start banner must still appear, so the model-number check fails after logging has
        // begun.
        EXPECT_NE(r.output.find("Hestavo Device Tarlo Start Running"), std::string::npos);
        // Nothing was started: no registration was tried.
        EXPECT_EQ(r.output.find("SendDeviceRegist"), std::string::npos) << r.output;
    }
}

TEST(Startup, MissingDeploymentDataRefusesToStartWithStatus1) {
    testsupport::TempDir dir;
    testsupport::TestCa ca(dir.path());
    testsupport::writeFile(dir.file("garbage.pem"), "not a certificate\n");
    // A configuration with each required deployment key set; every case appends lines to it, so a
    // later assignment overrides the earlier one.
    const std::string complete = "SECRECT_KEY=0123456789abcdef\nPROVIDER_PRIVATE_KEY=" +
                                 vostreltest::providerKey().pkcs8Base64 +
                                 "\nHESTAVO_URL=https://127.0.0.1:1\nMQTT_CA_FILE=" + ca.certFile() + "\n";
    struct Case {
        std::string change;  // lines appended to the complete configuration (a later line wins)
        std::string said;
    };
    // The last case checks that several missing keys are reported together in one message, joined
    // by "; ".
    const Case cases[] = {
        {"MQTT_CA_FILE=" + dir.file("absent.pem") + "\n", "MQTT_CA_FILE is not readable"},
        {"MQTT_CA_FILE=\n", "MQTT_CA_FILE is not readable"},
        {"MQTT_CA_FILE=" + dir.file("garbage.pem") + "\n", "MQTT_CA_FILE holds no certificate"},
        {"SECRECT_KEY=\n", "SECRECT_KEY is empty"},
        {"PROVIDER_PRIVATE_KEY=\n", "PROVIDER_PRIVATE_KEY is empty"},
        {"HESTAVO_URL=\n", "HESTAVO_URL is empty"},
        {"SECRECT_KEY=\nHESTAVO_URL=\n", "SECRECT_KEY is empty; HESTAVO_URL is empty"},
    };
    for (const Case& c : cases) {
        std::string path = dir.file("agent.conf");
        testsupport::writeFile(path, complete + c.change);
        auto r = runAgent(path);
        EXPECT_EQ(r.status, 1) << c.change << "\n" << r.output;
        EXPECT_NE(r.output.find("cannot start, deployment data missing: "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.said), std::string::npos) << c.said << "\n" << r.output;
        // No registration message may appear in any case, so these checks must finish before the
        // cloud is contacted.
        EXPECT_EQ(r.output.find("SendDeviceRegist"), std::string::npos) << r.output;
    }
}

TEST(Startup, AMissingConfigurationFileIsAClearError) {
    auto r = runAgent("/nonexistent/agent.conf");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("/nonexistent/agent.conf"), std::string::npos) << r.output;
}

TEST(Startup, InitSetsTheIdentityAndTopicsFromTheConfiguration) {
    vostreltest::CloudFixture fx;
    // The spaces around -7 must be tolerated and the sign kept, so the module id is trimmed and
    // may be negative.
    myEnv::Env env(fx.config("HESTAVO_MODULE_ID= -7 \nHESTAVO_PROVIDER=ACME1\n"));
    common::FakeClock clock;
    vostrel::AgentOptions opts;
    opts.credentialsDir = fx.dir.path();
    opts.interfaces = oneWireless();
    common::LogCapture logs;
    vostrel::Agent agent(env, clock, opts);
    ASSERT_TRUE(agent.Init("CA PEM"));
    const auto& id = agent.identity();
    EXPECT_EQ(id.caCertPem, "CA PEM");
    EXPECT_EQ(id.moduleId, -7);
    EXPECT_EQ(id.supplierCode, "ACME1");
    EXPECT_EQ(id.cloudBaseUrl, fx.baseUrl);
    // The serial comes from the wireless interface's hardware address and becomes the last segment
    // of both topics; the log names it addressHash.
    EXPECT_EQ(id.deviceSn, "00000242ac110002");
    EXPECT_EQ(id.publishTopic, "/vostrin/dev/client/00000242ac110002");
    EXPECT_EQ(id.subscribeTopic(), "/vostrin/dev/server/00000242ac110002");
    EXPECT_TRUE(logs.contains("mac addressHash: 00000242ac110002"));
    agent.Close();
}

TEST(Startup, WithoutAMacAddressTheSerialIsEmptyAndTheAgentGoesOn) {
    vostreltest::CloudFixture fx;
    myEnv::Env env(fx.config());
    common::FakeClock clock;
    vostrel::AgentOptions opts;
    opts.credentialsDir = fx.dir.path();
    // An empty interface list gives no hardware address; Init must still succeed, with an empty
    // serial and topics that end in a slash.
    opts.interfaces = [] { return common::Result<std::vector<NetInterface>>(std::vector<NetInterface>{}); };
    common::LogCapture logs;
    vostrel::Agent agent(env, clock, opts);
    ASSERT_TRUE(agent.Init(""));
    EXPECT_EQ(agent.identity().deviceSn, "");
    EXPECT_EQ(agent.identity().publishTopic, "/vostrin/dev/client/");
    EXPECT_TRUE(logs.contains("can't get mac address"));
    agent.Close();
}

TEST(Startup, ReadinessWaitsForTheCloudAndForTheScreenOnlyWhenEnabled) {
    struct Case {
        const char* enableUi;
        bool needsUi;
    };
    // With ENABLE_UI=true, readiness needs both mqttReady and uiConnected; with false, mqttReady
    // alone is enough.
    for (const Case& c : {Case{"true", true}, Case{"false", false}}) {
        myEnv::Env env(std::string("ENABLE_UI=") + c.enableUi + "\n");
        // The test relies on sleeps on this clock blocking until advance is called, so each poll
        // of waitReady is released by hand.
        common::FakeClock clock(0, false);
        vostrel::Agent agent(env, clock);
        std::atomic<bool> ready{false};
        std::jthread waiter([&](std::stop_token st) { ready = agent.waitReady(st); });
        // Waits until waitReady is parked in its first poll sleep before setting the flag, so the
        // flag is seen on the next check and does not race the first one.
        ASSERT_TRUE(clock.waitForSleepers(1));
        agent.mqttReady = true;
        clock.advance(1s);
        if (c.needsUi) {
            ASSERT_TRUE(clock.waitForSleepers(1));
            // After the cloud flag is seen, the waiter sleeps again, which shows the screen flag
            // is still required.
            EXPECT_FALSE(ready);
            agent.uiConnected = true;
            clock.advance(1s);
        }
        waiter.join();
        EXPECT_TRUE(ready) << c.enableUi;
        // Expects each poll sleep to last exactly one second.
        for (auto d : clock.sleeps()) EXPECT_EQ(d, 1s);
    }
}

TEST(Startup, ThePrinterLoopRetriesEveryFiveSeconds) {
    myEnv::Env env("MOONRAKER_URL=10.1.2.3:7125\n");
    common::FakeClock clock;
    vostrel::Agent agent(env, clock);
    std::vector<std::string> dialled;
    std::stop_source stop;
    // Each dial fails, and the third call requests stop, so the loop sees three failures.
    agent.connectPrinter = [&](const std::string& address, std::stop_token) -> common::Status {
        dialled.push_back(address);
        if (dialled.size() == 3) stop.request_stop();
        return common::Error("connection refused");
    };
    common::LogCapture logs;
    agent.runPrinterLoop(stop.get_token());
    EXPECT_EQ(dialled, (std::vector<std::string>(3, "10.1.2.3:7125")));
    EXPECT_EQ(logs.count("moonraker connection lost: connection refused"), 3u);
    // The reconnect message and the 5 s sleep follow only the first two failures; after the third,
    // the stop token is set and the loop exits without sleeping.
    EXPECT_EQ(logs.count("Reconnecting in 5s..."), 2u);
    EXPECT_EQ(clock.sleeps(), (std::vector<common::Millis>{5s, 5s}));
}
