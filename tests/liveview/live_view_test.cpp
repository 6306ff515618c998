// Live-view control: the "live" and "stopLive" actions with a real MJPEG camera on loopback, the
// real native service logged in to the SDK-cloud fakes, and phone-app viewer processes. First
// the control piece alone with a recording sender, then the whole agent over a real broker.
#include "live_rig.h"

#include "cloud_rig.h"
#include "common/clock.h"
#include "fake_camera.h"
#include "fake_printer.h"
#include "myEnv/env.h"
#include "vostrel/agent.h"
#include "vostrel/mqtt_live.h"
#include "yotra_agent.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <set>

using liverig::WaitFor;
using namespace std::chrono_literals;

namespace {

// The picture size both for the fake camera and for the set of frames a viewer may legitimately
// receive; changing it in one place only would make every frame check fail.
constexpr int kCamW = 320, kCamH = 240;

// Every picture the camera can have sent in a test (its stream numbers frames from 0).
const std::set<std::string>& CameraFrames() {
    // Built once on first use and shared by all tests: the pictures for stream indexes 0 to 399,
    // so a frame check holds only while a test's stream has not gone past index 399.
    static const std::set<std::string> frames = [] {
        std::set<std::string> s;
        for (int i = 0; i < 400; ++i) s.insert(sandbox::makeCameraFrame(kCamW, kCamH, i));
        return s;
    }();
    return frames;
}

// Stands in for the MQTT link: each message is kept with its kind, its payload parsed as JSON and
// its QoS, so tests can assert on what the live control published.
class RecordingSender : public vostrel::MqttSender {
  public:
    void sendMqttMessage(std::string_view kind, std::string_view payload, int qos) override {
        // The lock is needed because the live control sends from its own threads while the test
        // thread polls Of and Count.
        std::lock_guard l(mu);
        sent.push_back({std::string(kind), nlohmann::json::parse(payload), qos});
    }
    struct Message {
        std::string kind;
        nlohmann::json data;
        int qos;
    };
    // Copies out the messages of one kind, in the order they were sent, under the lock, so callers
    // may index the result after the lock is gone.
    std::vector<Message> Of(const std::string& kind) {
        std::lock_guard l(mu);
        std::vector<Message> out;
        for (auto& m : sent)
            if (m.kind == kind) out.push_back(m);
        return out;
    }
    size_t Count() {
        std::lock_guard l(mu);
        return sent.size();
    }
    std::mutex mu;
    std::vector<Message> sent;
};

// A JSON-RPC answer with id 7 to the webcam list request; an empty streamUrl gives an empty
// webcams array, which the EmptyList refusal case uses.
std::string WebcamList(const std::string& streamUrl) {
    nlohmann::json cams = nlohmann::json::array();
    if (!streamUrl.empty()) cams.push_back({{"name", "cam"}, {"stream_url", streamUrl}, {"snapshot_url", "/x"}});
    return nlohmann::json({{"jsonrpc", "2.0"}, {"id", 7}, {"result", {{"webcams", cams}}}}).dump();
}

class LiveControl : public ::testing::Test {
  protected:
    // The rig goes first because it changes the working directory and writes the profile the
    // service reads; the camera must be up before the live view is given its base URL.
    void SetUp() override {
        rig.Start();
        camera.setStream(10, 0);
        ASSERT_GT(camera.start(), 0);
        vostrel::LiveOptions options;
        options.cameraBase = camera.baseUrl();
        options.profilePath = rig.ProfilePath();
        options.runningPoll = 20ms;
        // Every webcam list request is counted and answered at once with whatever `webcams` holds
        // at that moment, so a test can swap the answer before it sends "live".
        live = std::make_unique<vostrel::LiveView>(sender, clock, [this](std::function<void(const std::string&)> onAnswer) {
            ++webcamRequests;
            onAnswer(webcams);
            return common::Status{};
        }, options);
    }
    void TearDown() override {
        // Closing the live view first lets the checks see that no agent runs and no agent thread
        // is left before the camera and rig it used are stopped; the last call undoes the test
        // time control that one test turns on.
        live->Close();
        EXPECT_EQ(0, IsRunning_Agent());
        EXPECT_EQ(0, YOTRA_Agent_Thread_Count());
        camera.stop();
        rig.Stop();
        YOTRA_Test_Time_Control(0, 0);
    }
    // A "live" command with the camera's stream; waits for the answer.
    nlohmann::json StartLive(const std::string& region = "us") {
        // Counting earlier liveInfo answers tells a second session's answer apart from the first;
        // the result is null JSON when none arrives within WaitFor's default 15 s.
        const size_t before = sender.Of("liveInfo").size();
        live->OnGetStartLiveCmd(udid, region);
        if (!WaitFor([&] { return sender.Of("liveInfo").size() > before; })) return nullptr;
        return sender.Of("liveInfo").back().data;
    }

    liverig::LiveRig rig;
    sandbox::FakeCamera camera{kCamW, kCamH};
    RecordingSender sender;
    common::FakeClock clock;  // the restart pauses pass at once
    std::atomic<int> webcamRequests{0};
    std::string webcams = WebcamList("/webcam/?action=stream");
    std::string udid = liverig::DeviceUdid(5);
    std::unique_ptr<vostrel::LiveView> live;
};

TEST_F(LiveControl, ASessionAnnouncesItselfStreamsCameraFramesAndStopsOnce) {
    auto info = StartLive();
    ASSERT_FALSE(info.is_null());
    EXPECT_EQ(info, nlohmann::json({{"code", 200}, {"msg", "success"}, {"pinCode", liverig::LiveRig::kPin}, {"udid", udid}}));
    EXPECT_EQ(0, sender.Of("liveInfo")[0].qos);
    EXPECT_TRUE(live->liveActive());
    // One binding login and one relay device show that the session logged in to the binding server
    // and registered with the relay before any viewer joins.
    ASSERT_TRUE(WaitFor([&] { return rig.BindLogins() == 1 && rig.RelayDevices() == 1; }));

    auto& viewer = rig.AddViewer(udid);
    ASSERT_TRUE(WaitFor([&] { return viewer.Frames().size() >= 3; })) << viewer.Output();
    for (const auto& f : viewer.Frames()) EXPECT_TRUE(CameraFrames().count(f)) << "a frame the camera never sent";
    // The record of the first saved frame shows one viewer, as only this one is connected.
    EXPECT_EQ(1, viewer.Viewers(0));

    live->onStopLive();
    ASSERT_TRUE(WaitFor([&] { return sender.Of("liveStopped").size() == 1; }));
    ASSERT_TRUE(WaitFor([] { return IsRunning_Agent() == 0 && YOTRA_Agent_Thread_Count() == 0; }));
    ASSERT_TRUE(WaitFor([&] { return !live->liveActive(); }));
    // A stop with nothing running answers at once; so the session sent exactly one before it.
    live->onStopLive();
    ASSERT_EQ(2u, sender.Of("liveStopped").size());
    EXPECT_EQ(sender.Of("liveStopped")[0].data, nlohmann::json({{"code", 200}, {"msg", "success"}}));
}

TEST_F(LiveControl, ASecondSessionRightAfterAStopWorks) {
    ASSERT_EQ(200, StartLive()["code"]);
    ASSERT_TRUE(WaitFor([&] { return rig.BindLogins() == 1; }));
    live->onStopLive();
    ASSERT_TRUE(WaitFor([&] { return sender.Of("liveStopped").size() == 1; }));
    // Waiting until streaming has stopped and the relay holds no device keeps the second start
    // from overlapping the first session's teardown.
    ASSERT_TRUE(WaitFor([&] { return !live->streaming() && rig.RelayDevices() == 0; }));
    auto info = StartLive();
    ASSERT_FALSE(info.is_null());
    EXPECT_EQ(200, info["code"]);
    ASSERT_TRUE(WaitFor([&] { return rig.RelayDevices() == 1; }));
    auto& viewer = rig.AddViewer(udid);
    ASSERT_TRUE(WaitFor([&] { return viewer.Frames().size() >= 2; })) << viewer.Output();
    EXPECT_TRUE(CameraFrames().count(viewer.Frames()[0]));
    // Each session logs in to the binding server once, so two sessions give two logins.
    ASSERT_TRUE(WaitFor([&] { return rig.BindLogins() == 2; }));
}

TEST_F(LiveControl, TheServiceEndingWithoutAnAppEndsTheSession) {
    // Switches the agent to test-controlled time, so the listen wait below ends by advancing time
    // rather than by waiting it out.
    YOTRA_Test_Time_Control(1, 7000000);
    // The count before the start shows when the service has entered its one new listen wait, the
    // moment at which advancing time takes effect.
    const int waits = YOTRA_Agent_Listen_Waits();
    ASSERT_EQ(200, StartLive()["code"]);
    ASSERT_TRUE(WaitFor([&] { return YOTRA_Agent_Listen_Waits() == waits + 1; }));
    // A full listen period with no app connected ends the service, and the live control reports
    // that with one liveStopped.
    YOTRA_Test_Advance_Time(YOTRA_LISTEN_MS);
    ASSERT_TRUE(WaitFor([&] { return sender.Of("liveStopped").size() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return !live->liveActive(); }));
    EXPECT_EQ(0, IsRunning_Agent());
}

TEST_F(LiveControl, AServiceThatCannotStartIsReportedWith208) {
    // Without the profile file the service cannot start: the answer carries the not-started code
    // with an empty pin and udid, and no liveStopped follows.
    std::filesystem::remove(rig.ProfilePath());
    auto info = StartLive();
    ASSERT_FALSE(info.is_null());
    EXPECT_EQ(vostrel::kLiveErrorServiceNotStarted, info["code"]);
    EXPECT_EQ("", info["pinCode"]);
    EXPECT_EQ("", info["udid"]);
    ASSERT_TRUE(WaitFor([&] { return !live->liveActive(); }));
    EXPECT_TRUE(sender.Of("liveStopped").empty());
}

// One way a start request fails: the webcam list answer to serve, whether the camera is stopped
// first, and the expected code and message prefix.
struct RefusalCase {
    const char* name;
    std::string list;   // the webcam list answer
    bool cameraDown;
    int code;           // 0: no answer at all
    const char* msg;
};

class Refusals : public LiveControl, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, EndTheRequestWithALiveError) {
    const RefusalCase& c = GetParam();
    webcams = c.list;
    if (c.cameraDown) camera.stop();
    live->OnGetStartLiveCmd(udid, "us");
    // An empty webcam list drops the request: the list is asked for once and nothing at all is
    // sent.
    if (c.code == 0) {
        EXPECT_EQ(1, webcamRequests.load());
        EXPECT_EQ(0u, sender.Count());
        return;
    }
    ASSERT_TRUE(WaitFor([&] { return sender.Of("liveInfo").size() == 1; }));
    auto info = sender.Of("liveInfo")[0].data;
    EXPECT_EQ(c.code, info["code"]);
    // rfind(msg, 0) == 0 checks that the message begins with the expected text, since refusal
    // messages may carry error details after it.
    EXPECT_EQ(0u, info["msg"].get<std::string>().rfind(c.msg, 0)) << info["msg"];
    EXPECT_EQ("", info["pinCode"]);
    ASSERT_TRUE(WaitFor([&] { return !live->liveActive(); }));
    EXPECT_TRUE(sender.Of("liveStopped").empty());
    EXPECT_EQ(0, IsRunning_Agent());
}

INSTANTIATE_TEST_SUITE_P(
    Live, Refusals,
    ::testing::Values(
        RefusalCase{"BadList", "{\"result\":{\"webcams\":7}}", false, 201, "parse WebcamsListResponse error: "},
        RefusalCase{"EmptyList", WebcamList(""), false, 0, ""},
        RefusalCase{"CameraDown", WebcamList("/webcam/?action=stream"), true, 202, "fetching snapshot error: "},
        RefusalCase{"NotMultipart", WebcamList("/webcam/?action=snapshot"), false, 204,
                    "camera stream is not an vaild stream, content-type: image/jpeg"}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

TEST_F(LiveControl, StopWithNothingRunningAnswersAtOnce) {
    live->onStopLive();
    ASSERT_EQ(1u, sender.Of("liveStopped").size());
    EXPECT_EQ(sender.Of("liveStopped")[0].data, nlohmann::json({{"code", 200}, {"msg", "success"}}));
}

// The whole agent: the cloud's commands through a real mosquitto broker with TLS, the webcam list
// from the Moonraker-speaking fake printer, the camera's MJPEG stream, two viewer processes.
TEST(LiveAgent, LiveOverTheBrokerReachesViewersAndStopLiveEndsIt) {
    // The rig supplies the binding server and relay; the cloud peers, fake printer and camera
    // supply the MQTT side, the webcam list and the stream.
    liverig::LiveRig rig;
    rig.Start();
    cloudtest::CloudPeers peers;
    peers.cloud->setUsers(R"([{"bindUserId":"u-9","deviceId":"","bindUserName":"ivy"}])");
    fakeprinter::Options printerOptions;
    std::filesystem::create_directories(peers.dir.file("files"));
    printerOptions.filesDir = peers.dir.file("files");
    fakeprinter::FakePrinter printer(printerOptions);
    ASSERT_TRUE(printer.start()) << printer.lastError();
    sandbox::FakeCamera camera(kCamW, kCamH);
    camera.setStream(10, 0);
    ASSERT_GT(camera.start(), 0);

    // The agent reaches the fake printer and the camera only through these configuration keys.
    myEnv::Env env(peers.agentConfig("ENABLE_UI=false\nMOONRAKER_URL=" + printer.address() + "\nCAMERA_URL=" + camera.baseUrl() + "\n"));
    vostrel::AgentOptions options = peers.agentOptions();
    options.live.profilePath = rig.ProfilePath();
    options.live.runningPoll = 50ms;
    vostrel::Agent agent(env, common::systemClock(), options);
    ASSERT_TRUE(agent.Init(peers.ca.certPem()));
    cloudtest::TestMqttClient console = peers.console(agent.identity().publishTopic);
    std::jthread entry = cloudtest::runEntryTask(agent);
    // The printer's subscription request shows the agent is connected before the live command is
    // published.
    ASSERT_TRUE(printer.waitForRequests("printer.objects.subscribe", 1, 10s));

    const std::string udid = liverig::DeviceUdid(9);
    console.publish(agent.identity().subscribeTopic(),
                    R"({"kind":"printer","data":{"ac":"live","udid":")" + udid + R"(","region":"us"}})");
    auto info = console.waitForText(R"("kind":"liveInfo")", 20s);
    ASSERT_TRUE(info);
    EXPECT_EQ(0, info->qos);
    EXPECT_EQ(nlohmann::json::parse(info->payload)["data"],
              nlohmann::json({{"code", 200}, {"msg", "success"}, {"pinCode", liverig::LiveRig::kPin}, {"udid", udid}}));
    ASSERT_TRUE(WaitFor([&] { return rig.BindLogins() == 1 && rig.RelayDevices() == 1; }));
    EXPECT_EQ(liverig::LiveRig::kPin, rig.BoundPin(0));

    auto& first = rig.AddViewer(udid);
    ASSERT_TRUE(WaitFor([&] { return first.Frames().size() >= 3; })) << first.Output();
    for (const auto& f : first.Frames()) EXPECT_TRUE(CameraFrames().count(f)) << "a frame the camera never sent";
    EXPECT_EQ(1, first.Viewers(0));
    auto& second = rig.AddViewer(udid);
    ASSERT_TRUE(WaitFor([&] { return second.Frames().size() >= 2; })) << second.Output();
    // By the second viewer's second frame both viewers are connected, so that frame's record
    // counts two.
    EXPECT_EQ(2, second.Viewers(1));
    EXPECT_TRUE(CameraFrames().count(second.Frames()[1]));

    console.publish(agent.identity().subscribeTopic(), R"({"kind":"printer","data":{"ac":"stopLive"}})");
    ASSERT_TRUE(console.waitForText(R"("kind":"liveStopped")", 15s));
    ASSERT_TRUE(WaitFor([&] { return !agent.live().liveActive() && IsRunning_Agent() == 0; }));
    // With nothing running a stop is answered at once: the second "liveStopped" is that answer.
    console.publish(agent.identity().subscribeTopic(), R"({"kind":"printer","data":{"ac":"stopLive"}})");
    // Counts every received message of kind liveStopped, so the final equality also catches an
    // extra answer.
    auto stoppedCount = [&] {
        int n = 0;
        for (const auto& r : console.received()) n += r.payload.find(R"("kind":"liveStopped")") != std::string::npos;
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return stoppedCount() >= 2; }));
    EXPECT_EQ(2, stoppedCount());

    // The entry task is stopped and joined before the agent closes, and the thread count is
    // checked before the camera and rig go away.
    entry.request_stop();
    entry.join();
    agent.Close();
    EXPECT_EQ(0, YOTRA_Agent_Thread_Count());
    camera.stop();
    rig.Stop();
}

} // namespace
