// The soak: the agent program runs as a service manager runs it, against the sandbox peers, and
// the sandbox orders a remote print with a time-lapse every minute (each one downloaded,
// uploaded, printed layer by layer with a frame per layer, encoded, and sent up with its history
// record and video). Its resident memory, threads, open descriptors and CPU time are read from
// /proc after the first job (the warm-up) and after the last, each time once the agent is idle
// again; they must come back:
//   threads and descriptors: no more than kSpareThreads / kSpareFds above the warm-up figures;
//   resident memory: no more than SOAK_RSS_SPARE_KB above the warm-up figure (kSpareRssKb, made
//   for the sanitizer build, when not given).
// A live session with a phone-app viewer (a child process too) stays attached for the whole soak:
// the viewer must have received more frames at the end than after the warm-up, the session must
// not have ended on its way, and the viewer must end cleanly.
// SOAK_AGENT names another agent program to run (the release build, for memory figures without
// the sanitizer's allocator), or a tool's command with the agent program as its last word.
// SOAK_SECONDS sets the length (300 in the regular run; `make soak DURATION=3600` for an hour),
// SOAK_JOB_SECONDS the time between jobs (60).
#include "fault_rig.h"

#include "vostrel/netif.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace faults {
namespace {

namespace fs = std::filesystem;

constexpr long kSpareThreads = 2;
constexpr long kSpareFds = 3;
// The sanitizer build keeps freed memory in a quarantine (kept small for the child below) and
// its allocator caches per thread: a few MB of slack on top of a steady state.
constexpr long kSpareRssKb = 12 * 1024;

// A positive whole number from the environment, or the fallback.
long envSeconds(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    return (end && *end == '\0' && n > 0) ? n : fallback;
}

struct Sample {
    long rssKb = 0, threads = 0, fds = 0;
    double cpuSeconds = 0;
    std::string text() const {
        return fmt::format("RSS {} kB, {} threads, {} descriptors, {:.1f} s CPU", rssKb, threads, fds, cpuSeconds);
    }
};

Sample sample(pid_t pid) {
    Sample s;
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::stol(line.substr(6));
        if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
    }
    if (DIR* d = ::opendir(fmt::format("/proc/{}/fd", pid).c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++s.fds;
        ::closedir(d);
    }
    std::ifstream statFile(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return s;
}

// The agent program as a child process (`command`: the program, or a tool's command ending with
// it; the configuration option is appended), its output in a file, with further environment.
class AgentProgram {
public:
    AgentProgram(const std::vector<std::string>& command, const std::string& config, const std::string& log,
                 const std::vector<std::pair<std::string, std::string>>& environment)
        : mLog(log) {
        mPid = ::fork();
        if (mPid == 0) {
            // Ends with the test, also when the test itself is killed (a time-out).
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (std::FILE* out = std::freopen(log.c_str(), "w", stdout)) ::dup2(::fileno(out), 2);
            // A small quarantine, so that resident memory shows what the agent keeps.
            ::setenv("ASAN_OPTIONS", "quarantine_size_mb=4:thread_local_quarantine_size_kb=64", 1);
            for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<std::string> words = command;
            words.push_back("-c");
            words.push_back(config);
            std::vector<char*> argv;
            for (auto& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~AgentProgram() {
        if (mPid > 0 && !mReaped) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    pid_t pid() const { return mPid; }
    bool alive() { return !mReaped && ::waitpid(mPid, nullptr, WNOHANG) == 0; }
    // SIGTERM and a bounded wait; the exit status, or -1.
    int stop() {
        ::kill(mPid, SIGTERM);
        int status = 0;
        bool done = waitUntil([&] { return ::waitpid(mPid, &status, WNOHANG) == mPid; }, 60s);
        mReaped = done;
        return done ? status : -1;
    }
    size_t count(const std::string& fragment) const {
        std::string log = testsupport::readFile(mLog);
        size_t n = 0;
        for (size_t at = log.find(fragment); at != std::string::npos; at = log.find(fragment, at + 1)) ++n;
        return n;
    }
    std::string tail() const {
        std::string log = testsupport::readFile(mLog);
        return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
    }

private:
    std::string mLog;
    pid_t mPid = -1;
    bool mReaped = false;
};

TEST(Soak, AJobAMinuteWithATimeLapseLeavesMemoryThreadsAndDescriptorsWhereTheyWere) {
    const long seconds = envSeconds("SOAK_SECONDS", 300);
    const long jobEvery = envSeconds("SOAK_JOB_SECONDS", 60);
    const long jobs = std::max(2L, seconds / jobEvery);

    FaultRig rig(10);  // the peers; the agent is the program below
    auto& dir = rig.peers.dir;
    auto sn = vostrel::GenerateMACBasedHash(vostrel::listSystemInterfaces);
    ASSERT_TRUE(sn) << "no serial number from this machine's interfaces";
    vostrel::Identity identity;
    identity.deviceSn = *sn;
    Console console(rig.peers.broker->port(), rig.peers.ca.certFile(), "/vostrin/dev/client/" + *sn);
    testsupport::writeFile(dir.file("precfg.json"),
                           R"({"Auto_Replace_state":0,"Tessel_Kit_state":1,"Tessel_Kit_num":0,"Tessel_Kit_access":{}})");
    std::string config = dir.file("agent.conf");
    testsupport::writeFile(
        config, rig.peers.agentConfig("MQTT_CA_FILE=" + rig.peers.ca.certFile() + "\nCREDENTIALS_FILE=" +
                                      dir.file("credentials.dat") + "\nENABLE_UI=false\nMOONRAKER_URL=" +
                                      rig.printer->address() + "\nCAMERA_URL=" + rig.camera.baseUrl() +
                                      "\nTIMELAPSE_FRAME_DIR=" + dir.file("frames") + "\nTIMELAPSE_VIDEO_DIR=" +
                                      dir.file("videos") + "\nFEEDER_SETTINGS_FILE=" + dir.file("precfg.json") + "\n"));
    // The SDK's cloud and the relay for the live session. The agent works in their folder (its
    // one-time parameters are there) and finds its profile beside its executable: a link to the
    // program is put there. SOAK_AGENT runs another build of the agent, or the agent under a
    // tool: words split at spaces, the agent program last.
    liverig::LiveRig live;
    live.Start();
    struct StopLiveRig {
        liverig::LiveRig& rig;
        ~StopLiveRig() { rig.Stop(); }
    } stopLiveRig{live};
    std::vector<std::string> command;
    std::istringstream words(std::getenv("SOAK_AGENT") ? std::getenv("SOAK_AGENT") : AGENT_BINARY);
    for (std::string word; words >> word;) command.push_back(word);
    ASSERT_FALSE(command.empty()) << "SOAK_AGENT names no program";
    const std::string program = live.Dir() + "/hestavo_device_tarlo";
    std::error_code linkError;
    fs::create_hard_link(command.back(), program, linkError);
    if (linkError) fs::copy_file(command.back(), program, linkError);
    ASSERT_FALSE(linkError) << command.back() << ": " << linkError.message();
    command.back() = program;
    AgentProgram agent(command, config, dir.file("agent.log"), live.DeviceEnvironment());
    ASSERT_TRUE(console.waitFor([](const Json& m) { return m.is_object() && m.value("kind", "") == "devInfo"; }, 90s))
        << agent.tail();
    ASSERT_TRUE(rig.printer->waitForRequests("printer.objects.subscribe", 1, 60s)) << agent.tail();
    Sample atStart = sample(agent.pid());

    const std::string udid = liverig::DeviceUdid('S');
    console.publish(identity.subscribeTopic(),
                    Json{{"kind", "printer"}, {"data", {{"ac", "live"}, {"udid", udid}, {"region", "us"}}}}.dump());
    auto liveInfo =
        console.waitFor([](const Json& m) { return m.is_object() && m.value("kind", "") == "liveInfo"; }, 60s);
    ASSERT_TRUE(liveInfo) << agent.tail();
    ASSERT_EQ((*liveInfo)["data"].value("code", 0), 200) << liveInfo->dump();
    ASSERT_TRUE(waitUntil([&] { return live.RelayDevices() >= 1; }, 30s)) << "the device never reached the relay";
    auto& viewer = live.AddViewer(udid, false);
    ASSERT_TRUE(waitUntil([&] { return viewer.Reported() > 0; }, 60s)) << viewer.Output() << agent.tail();

    auto start = std::chrono::steady_clock::now();
    Sample warm, last;
    long framesAtWarm = 0, framesAtEnd = 0;
    std::string file = rig.serveGcode("soak.gcode", 400'000, 3);
    for (long job = 0; job < jobs; ++job) {
        SCOPED_TRACE(fmt::format("job {}", job));
        auto due = start + std::chrono::seconds(job * jobEvery);
        std::this_thread::sleep_until(due);
        ASSERT_TRUE(agent.alive()) << agent.tail();
        size_t histories = agent.count("upload print history success.");
        size_t prints = rig.printer->requestsFor("printer.print.start").size();
        Json order = {{"kind", "remotePrint"},
                      {"data",
                       {{"type", "url"},
                        {"url", rig.nginx.url("range", "soak.gcode")},
                        {"checksum", printjobtest::sha256Hex(file)},
                        {"fileName", "soak.gcode"},
                        {"sequence", job + 1},
                        {"params", {{"calibration", false}}}}}};
        console.publish(identity.subscribeTopic(), order.dump());
        ASSERT_TRUE(console.ack("remotePrint", job + 1, 30s)) << agent.tail();
        ASSERT_TRUE(rig.printer->waitForRequests("printer.print.start", prints + 1, 60s)) << agent.tail();
        ASSERT_TRUE(waitUntil([&] { return agent.count("upload print history success.") > histories; },
                              std::chrono::seconds(jobEvery + 60)))
            << agent.tail();
        // Idle again: the print's record and video are up; let the last tasks wind down.
        std::this_thread::sleep_for(3s);
        (job == 0 ? warm : last) = sample(agent.pid());
        (job == 0 ? framesAtWarm : framesAtEnd) = viewer.Reported();
        std::printf("soak job %ld: %s\n", job + 1, (job == 0 ? warm : last).text().c_str());
        std::fflush(stdout);
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf("SOAK | %.0f s | %ld jobs | start: %s | after warm-up: %s | end: %s | CPU %.1f %% of one core | "
                "viewer frames %ld after warm-up, %ld at the end |\n",
                wall, jobs, atStart.text().c_str(), warm.text().c_str(), last.text().c_str(),
                100.0 * (last.cpuSeconds - warm.cpuSeconds) / wall, framesAtWarm, framesAtEnd);
    EXPECT_LE(last.threads, warm.threads + kSpareThreads);
    EXPECT_LE(last.fds, warm.fds + kSpareFds);
    EXPECT_LE(last.rssKb, warm.rssKb + envSeconds("SOAK_RSS_SPARE_KB", kSpareRssKb));
    EXPECT_EQ(rig.storage.objects().size(), static_cast<size_t>(jobs)) << "a video is missing";
    EXPECT_GT(framesAtEnd, framesAtWarm) << "the viewer's frames stopped: " << viewer.Output();
    EXPECT_EQ(console.count("liveStopped"), 0u) << "the live session ended during the soak";
    EXPECT_TRUE(viewer.Running()) << viewer.Output();
    int viewerStatus = viewer.Stop();
    EXPECT_TRUE(viewerStatus != -1 && WIFEXITED(viewerStatus) && WEXITSTATUS(viewerStatus) == 0)
        << "the viewer did not end cleanly: " << viewer.Output();
    console.publish(identity.subscribeTopic(), R"({"kind":"printer","data":{"ac":"stopLive"}})");
    EXPECT_TRUE(console.waitFor([](const Json& m) { return m.is_object() && m.value("kind", "") == "liveStopped"; }, 30s))
        << agent.tail();

    int status = agent.stop();
    ASSERT_NE(status, -1) << "the agent did not stop";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << agent.tail();
    EXPECT_EQ(agent.count("AddressSanitizer"), 0u) << agent.tail();
    EXPECT_EQ(agent.count("runtime error"), 0u) << agent.tail();
}

} // namespace
} // namespace faults
