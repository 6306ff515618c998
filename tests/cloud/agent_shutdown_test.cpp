// Shutting the agent down: the printer link's workers stop before what their handlers use goes
// away, and the real agent program stops cleanly on SIGTERM (under the sanitizers in make check).
#include "cloud_rig.h"

#include "common/log.h"
#include "fake_printer.h"
#include "fake_screen.h"
#include "myEnv/env.h"
#include "vostrel/agent.h"
#include "vostrel/netif.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace cloudtest {
namespace {

using namespace std::chrono_literals;

template <typename Cond>
bool pollFor(Cond cond, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

fakeprinter::Options quickPrint(const testsupport::TempDir& dir) {
    fakeprinter::Options options;
    std::filesystem::create_directories(dir.file("files"));
    options.filesDir = dir.file("files");
    options.tick = fakeprinter::Millis(100);
    options.heatTicks = 1;
    options.layers = 3;
    options.ticksPerLayer = 1;
    std::ofstream(dir.file("files/part.gcode")) << "G28\n";
    return options;
}

TEST(AgentShutdown, CloseStopsThePrinterLinksWorkersBeforeWhatTheirHandlersUseGoesAway) {
    testsupport::TempDir dir;
    fakeprinter::FakePrinter printer(quickPrint(dir));
    ASSERT_TRUE(printer.start()) << printer.lastError();
    myEnv::Env env("MOONRAKER_URL=" + printer.address() + "\nENABLE_UI=false\n");
    vostrel::AgentOptions options;
    options.credentialsDir = dir.path();
    auto agent = std::make_unique<vostrel::Agent>(env, common::systemClock(), options);

    // A status handler still at work when the agent is closed and destroyed: it must find the
    // status reporter (and the channel behind it) standing when it goes on.
    std::atomic<bool> entered{false}, finished{false};
    vostrel::Agent* raw = agent.get();
    agent->printer().setStatusHandler([&, raw](moonraker::PrinterStatus) {
        if (entered.exchange(true)) return;
        std::this_thread::sleep_for(300ms);
        raw->status().SendPrinterInfo();
        finished = true;
    });
    std::jthread entry([&](std::stop_token st) { raw->runPrinterLoop(st); });
    ASSERT_TRUE(printer.waitForRequests("printer.objects.subscribe", 1, 10s));
    ASSERT_TRUE(printer.startPrint("part.gcode"));
    ASSERT_TRUE(pollFor([&] { return entered.load(); }));

    entry.request_stop();
    entry.join();
    agent.reset();  // Close, then every member goes
    EXPECT_TRUE(finished);
}

// The agent program as a service manager runs it, against the real broker and the fakes.
class AgentProcess {
public:
    AgentProcess(const std::string& configPath, const std::string& logPath) : mLog(logPath) {
        mPid = ::fork();
        if (mPid == 0) {
            FILE* out = std::freopen(logPath.c_str(), "w", stdout);
            if (out) ::dup2(::fileno(stdout), 2);
            ::execl(AGENT_BINARY, AGENT_BINARY, "-c", configPath.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~AgentProcess() {
        if (mPid > 0 && !mReaped) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    // Sends the signal and waits (bounded) for the exit; the wait status, or -1.
    int stopWith(int sig, std::chrono::milliseconds limit = 30s) {
        ::kill(mPid, sig);
        int status = 0;
        bool done = pollFor([&] { return ::waitpid(mPid, &status, WNOHANG) == mPid; }, limit);
        if (!done) return -1;
        mReaped = true;
        return status;
    }
    std::string log() const { return testsupport::readFile(mLog); }

private:
    std::string mLog;
    pid_t mPid = -1;
    bool mReaped = false;
};

TEST(AgentShutdown, TheAgentProgramStopsCleanlyOnSigterm) {
    CloudPeers peers;
    auto& dir = peers.dir;
    fakeprinter::FakePrinter printer(quickPrint(dir));
    ASSERT_TRUE(printer.start()) << printer.lastError();
    sandbox::FakeScreen screen;
    screen.setAutoReply(true);
    int screenPort = screen.start();

    // The program finds its serial number on this machine's interfaces, as the test does.
    auto sn = vostrel::GenerateMACBasedHash(vostrel::listSystemInterfaces);
    std::string publishTopic = "/vostrin/dev/client/" + (sn ? *sn : std::string());
    TestMqttClient console = peers.console(publishTopic);

    std::string config = dir.file("agent.conf");
    testsupport::writeFile(config, peers.agentConfig("MQTT_CA_FILE=" + peers.ca.certFile() + "\n"
                                                     "CREDENTIALS_FILE=" + dir.file("credentials.dat") + "\n"
                                                     "ENABLE_UI=true\nDEVICE_UI_HOST=127.0.0.1:" +
                                                     std::to_string(screenPort) + "\n"
                                                     "MOONRAKER_URL=" + printer.address() + "\n"));
    AgentProcess agent(config, dir.file("agent.log"));

    // Up and running: registered, connected, booted and in a printer session.
    ASSERT_TRUE(console.waitForText(R"("kind":"devInfo")", 60s)) << agent.log();
    ASSERT_TRUE(printer.waitForRequests("printer.objects.subscribe", 1, 30s)) << agent.log();
    EXPECT_TRUE(std::filesystem::exists(dir.file("credentials.dat")));

    int status = agent.stopWith(SIGTERM);
    std::string log = agent.log();
    ASSERT_NE(status, -1) << "the agent did not stop\n" << log;
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << log;
    EXPECT_EQ(WEXITSTATUS(status), 0) << log;
    EXPECT_NE(log.find("received SIGTERM, shutting down"), std::string::npos) << log;
    EXPECT_NE(log.find("Hestavo Device Tarlo stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

} // namespace
} // namespace cloudtest
