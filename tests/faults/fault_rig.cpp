/*
 * Builds the harness for fault tests. FaultRig starts a fake printer, storage, camera and web
 * server around the peers. startAgent() writes config, constructs and initialises the agent, and
 * connects a Console on the cloud side; it returns only once the agent has reached the printer and
 * subscribed. Console keeps every report the agent publishes, across reconnects, and can wait for
 * a matching message or for an ack by sequence. LiveSession drives a live-view session through the
 * console and a relay, checking that frames arrive whole and stop when the session ends.
 * QuickClock shortens long waits.
 */
#include "fault_rig.h"

#include "pki.h"
#include "yotra_agent.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <regex>

namespace faults {

namespace fs = std::filesystem;

// Wall and monotonic time are real; only waits are shortened.
std::chrono::system_clock::time_point QuickClock::now() const { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point QuickClock::monotonic() const { return std::chrono::steady_clock::now(); }

// Only waits of one second or more are divided by mFactor. With a factor of 10, for example, 30 s
// becomes 3 s, while 100 ms stays 100 ms.
common::Millis QuickClock::shorten(common::Millis d) const { return d >= 1s ? d / mFactor : d; }

bool QuickClock::sleepFor(common::Millis d, std::stop_token stop) {
    return common::systemClock().sleepFor(shorten(d), stop);
}

// Condition waits use the shortened bound too and return the predicate's result, as wait_for does.
bool QuickClock::waitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, common::Millis d,
                         const std::function<bool()>& ready) {
    return cv.wait_for(lock, shorten(d), ready);
}

// Polls every 10 ms until done() holds or limit passes. One last check after the deadline lets a
// condition that came true during the final sleep still count.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// A whole JPEG starts with the FF D8 marker and ends with FF D9; requiring more than four bytes
// keeps the two markers from overlapping.
bool wholeJpeg(const std::string& data) {
    return data.size() > 4 && static_cast<unsigned char>(data[0]) == 0xFF &&
           static_cast<unsigned char>(data[1]) == 0xD8 && static_cast<unsigned char>(data[data.size() - 2]) == 0xFF &&
           static_cast<unsigned char>(data[data.size() - 1]) == 0xD9;
}

// --- the console -------------------------------------------------------------------------------

Console::Console(int brokerPort, std::string caFile, std::string reportTopic)
    : mPort(brokerPort), mCaFile(std::move(caFile)), mTopic(std::move(reportTopic)) {
    // The constructor connects at once and throws if the broker stays unreachable.
    reconnect();
}

void Console::reconnect() {
    // The broker may still be coming up: a few tries, each bounded.
    std::unique_ptr<cloudtest::TestMqttClient> fresh;
    // Up to 20 tries with 50 ms pauses: about one second of waiting plus connect time.
    for (int attempt = 0; attempt < 20 && !fresh; ++attempt) {
        try {
            fresh = std::make_unique<cloudtest::TestMqttClient>(mPort, mCaFile, cloudtest::kConsole.user,
                                                                cloudtest::kConsole.password, mTopic);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(50ms);
        }
    }
    if (!fresh) throw std::runtime_error("the console cannot reach the broker");
    // Before the old client is replaced, its received messages move into mKept, so messages()
    // still sees reports from before a reconnect. Parsing without exceptions turns a payload that
    // is not JSON into a discarded value instead of throwing.
    std::lock_guard l(mMu);
    if (mClient)
        for (const auto& r : mClient->received()) mKept.push_back(Json::parse(r.payload, nullptr, false));
    mClient = std::move(fresh);
}

void Console::publish(const std::string& topic, const std::string& payload) {
    std::lock_guard l(mMu);
    mClient->publish(topic, payload);
}

// Returns a snapshot taken under the lock: kept messages first, then those of the current client.
std::vector<Json> Console::messages() const {
    std::lock_guard l(mMu);
    std::vector<Json> all = mKept;
    for (const auto& r : mClient->received()) all.push_back(Json::parse(r.payload, nullptr, false));
    return all;
}

size_t Console::count(const std::string& kind) const {
    size_t n = 0;
    // Adds one for each object whose kind matches; non-objects, such as unparsable payloads, are
    // skipped.
    for (const auto& m : messages()) n += m.is_object() && m.value("kind", "") == kind;
    return n;
}

// Rescans every message on each poll and returns the first match in order, or nothing once limit
// passes.
std::optional<Json> Console::waitFor(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit) {
    std::optional<Json> found;
    waitUntil(
        [&] {
            for (const auto& m : messages())
                if (match(m)) {
                    found = m;
                    return true;
                }
            return false;
        },
        limit);
    return found;
}

// An ack is a message of the given kind whose data object carries the sequence; a missing sequence
// reads as -1 and so never matches a non-negative one.
std::optional<Json> Console::ack(const std::string& kind, int64_t sequence, std::chrono::milliseconds limit) {
    return waitFor(
        [&](const Json& m) {
            return m.is_object() && m.value("kind", "") == kind && m["data"].is_object() &&
                   m["data"].value("sequence", int64_t(-1)) == sequence;
        },
        limit);
}

// --- the rig -----------------------------------------------------------------------------------

namespace {

// 150 ms ticks, one tick of heating and one tick per layer keep each print short.
fakeprinter::Options printerOptions(const testsupport::TempDir& dir, int layers) {
    fakeprinter::Options options;
    fs::create_directories(dir.file("files"));
    options.filesDir = dir.file("files");
    options.tick = fakeprinter::Millis(150);
    options.heatTicks = 1;
    options.layers = layers;
    options.ticksPerLayer = 1;
    return options;
}

} // namespace

// The web server is built first from the web directory; the printer is then tried on up to 50
// random ports until one starts.
FaultRig::FaultRig(int layers) : nginx(peers.dir.file("web")) {
    peers.cloud->setUsers(R"([{"bindUserId":"u-1","deviceId":"","bindUserName":"ada"}])");
    // A port below the ephemeral range, which the agent's own connections never take.
    std::uniform_int_distribution<int> port(20000, 32000);
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto options = printerOptions(peers.dir, layers);
        options.port = port(random);
        printer = std::make_unique<fakeprinter::FakePrinter>(options);
        // A failed start drops this printer and tries another port.
        if (printer->start()) break;
        printer.reset();
    }
    if (!printer) throw std::runtime_error("fake printer: no free port");
    if (storage.start() <= 0 || camera.start() <= 0) throw std::runtime_error("storage or camera did not start");
    // The sandbox cloud hands out storage URLs under the local storage server.
    peers.cloud->sandboxCloud().setStorageBase(storage.url(""));
    if (!nginx.running()) throw std::runtime_error("nginx did not start");
}

// Stops the agent first, then the live relay if one was started.
FaultRig::~FaultRig() {
    stopAgent();
    if (live) live->Stop();
}

void FaultRig::startAgent(AgentSetup setup) {
    auto& dir = peers.dir;
    testsupport::writeFile(dir.file("precfg.json"),
                           R"({"Auto_Replace_state":0,"Tessel_Kit_state":1,"Tessel_Kit_num":0,"Tessel_Kit_access":{}})");
    // Extra config from the setup is appended after these defaults.
    std::string config = "ENABLE_UI=false\nMOONRAKER_URL=" + printer->address() + "\n" +
                         "FEEDER_SETTINGS_FILE=" + dir.file("precfg.json") + "\n";
    if (setup.camera)
        config += "CAMERA_URL=" + camera.baseUrl() + "\nTIMELAPSE_FRAME_DIR=" + dir.file("frames") +
                  "\nTIMELAPSE_VIDEO_DIR=" + dir.file("videos") + "\n";
    env = std::make_unique<myEnv::Env>(peers.agentConfig(config + setup.extraConfig));
    vostrel::AgentOptions options = peers.agentOptions();
    // A 100 ms printer retry keeps reconnection quick once the printer comes back.
    options.printerRetry = 100ms;
    if (setup.live) {
        live = std::make_unique<liverig::LiveRig>();
        live->Start();
        options.live.profilePath = live->ProfilePath();
        options.live.runningPoll = 50ms;
    }
    // adjust runs last, so a test can override any option set above.
    if (setup.adjust) setup.adjust(options);
    agent = std::make_unique<vostrel::Agent>(*env, clock, options);
    if (!agent->Init(peers.ca.certPem())) throw std::runtime_error("agent Init failed");
    console = std::make_unique<Console>(peers.broker->port(), peers.ca.certFile(), agent->identity().publishTopic);
    // The console is connected and listening on the agent's publish topic before the entry task
    // starts, so the agent's first reports are captured.
    entry = cloudtest::runEntryTask(*agent);
    // Setup returns only after the agent has subscribed to printer objects and the broker counts a
    // subscription, so commands published next have a listener.
    if (!printer->waitForRequests("printer.objects.subscribe", 1, 30s))
        throw std::runtime_error("the agent did not reach the printer");
    if (!waitUntil([&] { return subscriptions() > 0; }, 30s))
        throw std::runtime_error("the agent did not subscribe to its commands");
}

void FaultRig::stopAgent() {
    // With no agent it returns at once, so the destructor may call it after a test already did.
    if (!agent) return;
    // The entry task is stopped and joined before Close, so it does not run against a closed
    // agent.
    entry.request_stop();
    if (entry.joinable()) entry.join();
    agent->Close();
    agent.reset();
}

// Restarting the broker can fail for a while; it retries every 100 ms and rethrows after the 21st
// failure.
void FaultRig::bringBrokerBack() {
    for (int attempt = 0;; ++attempt) {
        try {
            peers.broker->start();
            return;
        } catch (const std::exception&) {
            if (attempt == 20) throw;
            std::this_thread::sleep_for(100ms);
        }
    }
}

// Polls comeUp() for up to 10 s.
bool FaultRig::bringPrinterBack() { return waitUntil([&] { return printer->comeUp(); }, 10s); }

// Sends a part-fan speed command carrying sequence; a control_ack with the same sequence shows the
// agent still handles commands.
void FaultRig::control(int64_t sequence) {
    Json cmd = {{"kind", "printer"},
                {"data",
                 {{"ac", "control"},
                  {"control", {{"target", "part_fan"}, {"action", "speed"}, {"parms", {40}}, {"sequence", sequence}}}}}};
    console->publish(agent->identity().subscribeTopic(), cmd.dump());
}

void FaultRig::remotePrint(const std::string& fileName, const std::string& content, int64_t sequence) {
    // The order points the download at the web server's "range" path for the file and carries the
    // content's SHA-256.
    Json order = {{"kind", "remotePrint"},
                  {"data",
                   {{"type", "url"},
                    {"url", nginx.url("range", fileName)},
                    {"checksum", printjobtest::sha256Hex(content)},
                    {"fileName", fileName},
                    {"sequence", sequence},
                    {"params", {{"calibration", false}, {"t0", 1}}}}}};
    console->publish(agent->identity().subscribeTopic(), order.dump());
}

std::string FaultRig::serveGcode(const std::string& fileName, size_t size, unsigned seed) {
    // Header lines, then size bytes of pattern from seed, then a trailer; the full text is
    // returned for comparing with what the printer received.
    std::string content = ";FLAVOR:Marlin\n;TIME:60\nG28\n" + printjobtest::patternBytes(size, seed) + "\nM84\n";
    testsupport::writeFile(nginx.filesDir() + "/" + fileName, content);
    return content;
}

std::vector<int64_t> FaultRig::controlsReceived() const {
    // Reads the sequences of received control commands out of the agent's log lines, in log order.
    static const std::regex sequence(R"(get vostrel server control cmd: .*Sequence:(\d+)\})");
    std::vector<int64_t> out;
    std::smatch m;
    for (const auto& line : logs.lines())
        if (std::regex_search(line, m, sequence)) out.push_back(std::stoll(m[1].str()));
    return out;
}

// Names each started print whose file on the printer differs from the ordered content, that is, a
// print begun from a partial file.
std::vector<std::string> FaultRig::printsFromPartialFiles(const std::map<std::string, std::string>& ordered) const {
    std::vector<std::string> bad;
    for (const auto& r : printer->requestsFor("printer.print.start")) {
        std::string name = r.params.value("filename", "");
        auto it = ordered.find(name);
        if (it == ordered.end()) continue;  // a print of a file that was already there
        if (testsupport::readFile(printer->filesDir() + "/" + name) != it->second) bad.push_back(name);
    }
    return bad;
}

void FaultRig::report(const std::string& fault, int count, const std::string& outcome, const std::string& lost) {
    // One pipe-separated row per fault, flushed at once.
    std::printf("FAULT-TABLE | %s | %d | %s | %s |\n", fault.c_str(), count, outcome.c_str(), lost.c_str());
    std::fflush(stdout);
}

// --- a live session ---------------------------------------------------------------------------

namespace {

// The last message of kind in arrival order, or nothing.
std::optional<Json> lastOf(const Console& console, const std::string& kind) {
    std::optional<Json> last;
    for (const auto& m : console.messages())
        if (m.is_object() && m.value("kind", "") == kind) last = m;
    return last;
}

} // namespace

std::string LiveSession::sendLive() {
    // Counting liveInfo answers first lets the wait notice a new answer even when earlier sessions
    // left some.
    const size_t answers = mRig.console->count("liveInfo");
    Json cmd = {{"kind", "printer"}, {"data", {{"ac", "live"}, {"udid", mUdid}, {"region", "us"}}}};
    mRig.console->publish(mRig.agent->identity().subscribeTopic(), cmd.dump());
    if (!waitUntil([&] { return mRig.console->count("liveInfo") > answers; }, 30s)) return {};
    // Returns the latest liveInfo dumped as text, or empty text when none arrived within 30 s.
    return lastOf(*mRig.console, "liveInfo")->dump();
}

// Returns empty text on success, otherwise the reason for failure. The liveStopped count is
// recorded first so end() can require exactly one new one.
std::string LiveSession::start() {
    mStoppedBefore = mRig.console->count("liveStopped");
    const std::string answer = sendLive();
    if (answer.empty()) return "\"live\" was not answered";
    // Any code other than 200 in data counts as a refusal.
    if (Json::parse(answer)["data"].value("code", 0) != 200) return "\"live\" answered " + answer;
    if (!waitUntil([&] { return mRig.live->RelayDevices() >= 1; }, 20s)) return "the device never reached the relay";
    mViewer = &mRig.live->AddViewer(mUdid);
    if (!mViewer->Started()) return "the viewer did not start";
    return framesArrive();
}

int LiveSession::refused() {
    const std::string answer = sendLive();
    // The refusal code, or 0 when no answer came.
    return answer.empty() ? 0 : Json::parse(answer)["data"].value("code", 0);
}

std::string LiveSession::framesArrive(std::chrono::milliseconds limit) {
    if (!mViewer) return "no viewer";
    // At least two new frames must be saved after this call; then every frame the viewer holds,
    // not only the new ones, must be a whole JPEG.
    const size_t before = mViewer->Saved();
    if (!waitUntil([&] { return mViewer->Saved() >= before + 2; }, limit))
        return fmt::format("the viewer got {} new frames: {}", mViewer->Saved() - before, mViewer->Output());
    for (const auto& frame : mViewer->Frames())
        if (!wholeJpeg(frame)) return "the viewer got a frame that is not a whole picture";
    return {};
}

std::string LiveSession::framesStop(std::chrono::milliseconds limit) {
    if (!mViewer) return "no viewer";
    // Samples the saved count once a second; a second with no new frame counts as stopped, and
    // limit bounds how long frames may keep coming.
    size_t last = mViewer->Saved();
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(1s);
        const size_t now = mViewer->Saved();
        if (now == last) return {};
        last = now;
    }
    return "frames kept arriving";
}

std::string LiveSession::stop() {
    // Asks the agent to stop the live view, then checks the ending as end() does.
    mRig.console->publish(mRig.agent->identity().subscribeTopic(), R"({"kind":"printer","data":{"ac":"stopLive"}})");
    return end();
}

std::string LiveSession::end() {
    auto& console = *mRig.console;
    // Checks in order: a new liveStopped; the agent's stream and the service's running state and
    // threads all back to zero; the viewer closed, with no frame over a further 500 ms; and
    // exactly one liveStopped for this session.
    if (!waitUntil([&] { return console.count("liveStopped") > mStoppedBefore; }, 20s)) return "no \"liveStopped\"";
    auto& live = mRig.agent->live();
    if (!waitUntil(
            [&] {
                return !live.streaming() && !live.liveActive() && IsRunning_Agent() == 0 &&
                       YOTRA_Agent_Thread_Count() == 0;
            },
            20s))
        return fmt::format("the session did not end: streaming {}, service running {}, {} service threads",
                           live.streaming(), IsRunning_Agent(), YOTRA_Agent_Thread_Count());
    if (mViewer) {
        if (!waitUntil([&] { return !mViewer->Running(); }, 20s)) return "the viewer's session stayed open";
        const size_t frames = mViewer->Saved();
        std::this_thread::sleep_for(500ms);
        if (mViewer->Saved() != frames) return "frames reached the viewer after the session ended";
    }
    if (size_t n = console.count("liveStopped") - mStoppedBefore; n != 1)
        return fmt::format("{} \"liveStopped\" for one session", n);
    // Clearing the viewer makes framesArrive and framesStop report "no viewer" after the session.
    mViewer = nullptr;
    return {};
}

} // namespace faults
