// The native device service against the sandbox's SDK cloud and relay on loopback, with phone-app
// viewers as real child processes: start checks, login and binding, frames to the watching apps,
// the JSON requests, stopping, the end without apps, and a second life right after a stop.
#include "live_rig.h"

#include <future>

#include "SabloAPIs.h"
#include "frame_buffer.h"
#include "yotra_agent.h"

using liverig::WaitFor;

namespace {

// Each test gets a fresh rig, which is the sandbox's SDK cloud and relay on loopback, plus a frame
// buffer. `service` holds the still-running start call of the native service whenever a test has
// started it.
class NativeService : public ::testing::Test {
  protected:
    // The rig must be up before any start, because the service logs in, binds and reaches the
    // relay through it. The frame buffer is set up here because `Push` writes into it.
    void SetUp() override {
        rig.Start();
        InitFrameBuffer_Agent();
    }
    void TearDown() override {
        // Stopping comes first, even when the test already stopped the service. This lets an
        // outstanding start call return before its result is awaited, for up to 20 s, and before
        // the thread count is checked.
        CleanupYOTRA_Agent();
        if (service.valid()) {
            EXPECT_EQ(std::future_status::ready, service.wait_for(std::chrono::seconds(20)));
        }
        EXPECT_EQ(0, YOTRA_Agent_Thread_Count());
        rig.Stop();
        CleanupFrameBuffer_Agent();
        // Undoes any test time control a test switched on, so the next test runs on the normal
        // clock.
        YOTRA_Test_Time_Control(0, 0);
    }
    // `reachRelay` is false only when the test holds bindings, since the device is then not
    // expected to reach the relay.
    void Start(bool reachRelay = true) {
        // `InitYOTRA_Agent` blocks for the service's whole life, so it runs on its own thread. Its
        // return value is what `Stop` later collects.
        service = std::async(std::launch::async, [this] {
            return InitYOTRA_Agent(udid.c_str(), rig.ProfilePath().c_str(), 0);
        });
        // Waits until the service reports running, so the tests never act on a half-started
        // service.
        ASSERT_TRUE(WaitFor([] { return IsRunning_Agent() == 1; }));
        if (reachRelay)
            ASSERT_TRUE(WaitFor([&] { return rig.RelayDevices() == 1; })) << "the device never reached the relay";
    }
    // Stops the service and waits for its start call to return.
    int Stop() {
        CleanupYOTRA_Agent();
        // Returns -100 when the start call has not returned within 10 s. `get()` is skipped then,
        // since it would block until the call ends.
        if (service.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return -100;
        return service.get();
    }
    static void Push(const std::string& f) {
        // An ASSERT inside a helper only leaves the helper, so a failed push shows as a failure
        // without ending the calling test.
        ASSERT_EQ(0, PushMJPEGFrame_Agent(reinterpret_cast<const uint8_t*>(f.data()), int32_t(f.size())));
    }
    // Scans the session ids from 0 to YOTRA_MAX_SESSIONS-1 and returns the first one with an AV
    // server, that is, a non-negative index. It returns -1 when no session has one.
    static int SessionOfFirstServer() {
        for (int sid = 0; sid < YOTRA_MAX_SESSIONS; ++sid)
            if (YOTRA_Agent_Av_Index(sid) >= 0) return sid;
        return -1;
    }

    liverig::LiveRig rig;
    std::string udid = liverig::DeviceUdid(3);
    std::future<int> service;
};

// `udid` false passes an empty UDID and `profile` false passes a null path. `profileExists` false
// points at absent.txt in the rig's directory. A non-null `profileText` is written into the chosen
// path first. `expected` is a substring the output must contain.
struct StartCase {
    const char* name;
    bool udid, profile, profileExists;
    const char* profileText;
    const char* expected;
    bool ranFirst;  // the service reported running before it failed
};

class StartFailures : public NativeService, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartFailures, EndWithMinusOneAndNothingRunning) {
    const StartCase& c = GetParam();
    std::string profile = c.profileExists ? rig.ProfilePath() : rig.Dir() + "/absent.txt";
    if (c.profileText) testsupport::writeFile(profile, c.profileText);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Called directly rather than through `Start`, because each case must return -1 before the
    // service could run.
    int rc = InitYOTRA_Agent(c.udid ? udid.c_str() : "", c.profile ? profile.c_str() : nullptr, 0);
    std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, rc);
    EXPECT_NE(std::string::npos, out.find(c.expected)) << out;
    // The "PELXAPI version[" line tells whether the service got past the argument and file checks.
    // In these cases only the profile that is not JSON gets that far.
    EXPECT_EQ(c.ranFirst, out.find("PELXAPI version[") != std::string::npos) << out;
    EXPECT_EQ(0, IsRunning_Agent());
    EXPECT_EQ(0, YOTRA_Agent_Thread_Count());
}

// The name lambda makes the test names end in NoUdid, NoProfilePath, MissingProfile and
// ProfileNotJson.
INSTANTIATE_TEST_SUITE_P(
    Start, StartFailures,
    ::testing::Values(StartCase{"NoUdid", false, true, true, nullptr, "Must specify UDID and profile", false},
                      StartCase{"NoProfilePath", true, false, true, nullptr, "Must specify UDID and profile", false},
                      StartCase{"MissingProfile", true, true, false, nullptr, "Failed to open profile file", false},
                      StartCase{"ProfileNotJson", true, true, true, "name = printer", "profile format error", true}),
    [](const ::testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

TEST_F(NativeService, LogsInBindsAndStreamsFramesToTheApp) {
    ::testing::internal::CaptureStdout();
    // Stdout is captured before the start, so the bind result and the thread-finished line land in
    // `out`.
    Start();
    EXPECT_STREQ(liverig::LiveRig::kPin, GetPinCode_Agent());
    ASSERT_TRUE(WaitFor([&] { return rig.BindLogins() == 1; }));
    // The PIN the rig saw in the first bind must be the one the service reported.
    EXPECT_EQ(liverig::LiveRig::kPin, rig.BoundPin(0));
    EXPECT_TRUE(rig.DeviceOnBridge(udid));
    EXPECT_EQ(1, YOTRA_Agent_Login_State());

    auto& viewer = rig.AddViewer(udid);
    ASSERT_TRUE(viewer.Started());
    ASSERT_TRUE(WaitFor([] { return YOTRA_Agent_Watching() == 1; })) << viewer.Output();
    // A 1000-byte, a 300000-byte and a 20-byte frame. All three must arrive unchanged and in push
    // order.
    const std::vector<std::string> frames = {liverig::Jpeg(1000, 1), liverig::Jpeg(300000, 2),
                                             liverig::Jpeg(20, 3)};
    for (const auto& f : frames) Push(f);
    ASSERT_TRUE(WaitFor([&] { return viewer.Frames().size() == frames.size(); })) << viewer.Output();
    EXPECT_EQ(frames, viewer.Frames());
    EXPECT_EQ(1, viewer.Viewers(0));

    // "startVideo" false switches the session's video off, true on again; other requests are refused.
    const int sid = SessionOfFirstServer();
    ASSERT_GE(sid, 0);
    const int av = YOTRA_Agent_Av_Index(sid);
    // `status` is the expected return of the request. `watching` is the number of watching apps
    // expected after it.
    struct Request {
        const char* func;
        const char* args;
        int status;
        int watching;
    };
    // Traced row by row: `false` turns the only viewer off, giving 200 and 0 watching, and `true`
    // turns it back on, giving 200 and 1. An unknown function, a missing value, a non-bool value 0
    // and null args each give 400 and leave watching at 1.
    for (const Request& r : {Request{"startVideo", R"({"value":false})", 200, 0},
                             Request{"startVideo", R"({"value":true})", 200, 1},
                             Request{"getStatus", R"({"value":false})", 400, 1},
                             Request{"startVideo", R"({})", 400, 1},
                             Request{"startVideo", R"({"value":0})", 400, 1},
                             Request{"startVideo", nullptr, 400, 1}}) {
        YOTRA_Json_Obj* args = nullptr;
        // Rows with null `args` pass a null object, which the service refuses with 400.
        if (r.args) ASSERT_EQ(0, YOTRA_Json_Obj_Create_From_String(r.args, &args));
        EXPECT_EQ(r.status, ExJsonRequestFn(av, r.func, args, nullptr)) << r.func << " " << (r.args ? r.args : "");
        EXPECT_EQ(r.watching, YOTRA_Agent_Watching()) << r.func << " " << (r.args ? r.args : "");
        YOTRA_Json_Obj_Release(args);
    }
    // An AV index 50 above the live one names no server, so the request is refused.
    EXPECT_EQ(400, ExJsonRequestFn(av + 50, "startVideo", nullptr, nullptr));

    // A normal stop makes the start call return 0 and leaves no threads and no active AV servers.
    EXPECT_EQ(0, Stop());
    EXPECT_EQ(0, IsRunning_Agent());
    EXPECT_EQ(0, YOTRA_Agent_Thread_Count());
    EXPECT_EQ(0, YOTRA_Agent_Active_Av_Servers());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Sablo_Device_Bind ret[0]")) << out;
    EXPECT_NE(std::string::npos, out.find("Live MJPEG streaming thread finished")) << out;
    // Secrets appear only as digests.
    std::string adminPsk = liverig::ReadAll(rig.Dir() + "/identities_list.txt");
    // Takes the 8 characters after "admin:" in the identities list as the admin PSK, to search for
    // it in the output.
    adminPsk = adminPsk.substr(adminPsk.find("admin:") + 6, 8);
    // None of the PIN, the secret id or the admin PSK may appear in plain form. The "sha256:"
    // check shows digests were printed in their place.
    for (const std::string secret : {std::string(liverig::LiveRig::kPin), std::string(liverig::LiveRig::kSecretId), adminPsk})
        EXPECT_EQ(std::string::npos, out.find(secret)) << "printed: " << secret;
    EXPECT_NE(std::string::npos, out.find("sha256:")) << out;
}

TEST_F(NativeService, TwoAppsEachGetEveryFrameWithViewerCountTwo) {
    Start();
    auto& a = rig.AddViewer(udid);
    auto& b = rig.AddViewer(udid);
    // Both apps must be watching before any frame is pushed, or the first frames could miss one of
    // them.
    ASSERT_TRUE(WaitFor([] { return YOTRA_Agent_Watching() == 2; })) << a.Output() << b.Output();
    const std::vector<std::string> frames = {liverig::Jpeg(5000, 7), liverig::Jpeg(70000, 8)};
    for (const auto& f : frames) Push(f);
    ASSERT_TRUE(WaitFor([&] { return a.Frames().size() == 2 && b.Frames().size() == 2; }));
    EXPECT_EQ(frames, a.Frames());
    EXPECT_EQ(frames, b.Frames());
    // Each app reports a viewer count of two with its frames.
    EXPECT_EQ(2, a.Viewers(0));
    EXPECT_EQ(2, b.Viewers(1));
}

TEST_F(NativeService, ASecondLifeRightAfterAStopWorks) {
    Start();
    ASSERT_TRUE(WaitFor([&] { return rig.BindLogins() == 1; }));
    auto& first = rig.AddViewer(udid);
    ASSERT_TRUE(WaitFor([] { return YOTRA_Agent_Watching() == 1; }));
    EXPECT_EQ(0, Stop());
    EXPECT_EQ(0, YOTRA_Agent_Thread_Count());
    // The first viewer process is ended only after the service has stopped, so the second life
    // starts with no app attached.
    first.Stop();

    // The frame buffer is set up again before the second start, as `SetUp` does before the first.
    InitFrameBuffer_Agent();
    Start();
    // The rig counts bind logins across both lives, so the second life's bind makes it 2.
    ASSERT_TRUE(WaitFor([&] { return rig.BindLogins() == 2; }));
    auto& second = rig.AddViewer(udid);
    ASSERT_TRUE(WaitFor([] { return YOTRA_Agent_Watching() == 1; })) << second.Output();
    const std::string frame = liverig::Jpeg(4096, 11);
    Push(frame);
    ASSERT_TRUE(WaitFor([&] { return second.Frames().size() == 1; })) << second.Output();
    EXPECT_EQ(frame, second.Frames()[0]);
}

TEST_F(NativeService, EndsWhenNoAppArrivesWithinOneListenWait) {
    // Switches on test time control before the start, so the listen wait runs on the advanced
    // clock rather than on real time.
    YOTRA_Test_Time_Control(1, 5000000);
    const int waits = YOTRA_Agent_Listen_Waits();
    Start();
    // Waits until the service has begun one more listen wait than before the start.
    ASSERT_TRUE(WaitFor([&] { return YOTRA_Agent_Listen_Waits() == waits + 1; }));
    // Stops 1000 ms short of YOTRA_LISTEN_MS. The start call must still be pending 600 ms later,
    // and the service must still be running.
    YOTRA_Test_Advance_Time(YOTRA_LISTEN_MS - 1000);
    EXPECT_EQ(std::future_status::timeout, service.wait_for(std::chrono::milliseconds(600)));
    EXPECT_EQ(1, IsRunning_Agent());
    // The last 1000 ms ends the listen wait with no app. The start call then returns 0 on its own.
    YOTRA_Test_Advance_Time(1000);
    ASSERT_EQ(std::future_status::ready, service.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0, service.get());
    EXPECT_EQ(0, IsRunning_Agent());
}

TEST_F(NativeService, AStopDuringTheBindEndsItWithForceStop) {
    // The rig holds bind requests, so `Stop` arrives while the bind is still in progress.
    rig.HoldBindings(true);
    ::testing::internal::CaptureStdout();
    Start(false);
    ASSERT_TRUE(WaitFor([&] { return rig.BindLogins() == 1; }));
    EXPECT_EQ(0, Stop());
    std::string out = ::testing::internal::GetCapturedStdout();
    // The held bind must end with SABLO_ER_FORCE_STOP, and the start call still returns 0.
    EXPECT_NE(std::string::npos, out.find("Sablo_Device_Bind ret[" + std::to_string(SABLO_ER_FORCE_STOP) + "]")) << out;
    // After the forced stop, the login through Sablo never begins.
    EXPECT_EQ(std::string::npos, out.find("PELX_Device_Login_By_Sablo() start")) << out;
}

TEST(ListenErrors, AreExplainedLineByLine) {
    struct Case {
        int code;
        std::string text;
    };
    // Each expected text is compared exactly, spelling included. Code -13 prints nothing, and -7
    // falls into the unknown-code text.
    for (const Case& c : std::vector<Case>{
             {-13, ""},
             {-1, "[Error code : -1]\nP2P Server doesn't respond.\nPlease check the network wheather it could "
                  "connect to the Internet.\n"},
             {-2, "[Error code : -2]\nCan't resolve hostname.\n"},
             {-18, "[Error code : -18]\n[Warning]\nThe amount of session reach to the maximum.\nIt cannot be "
                   "connected unless the session is released.\n"},
             {-42, "[Error code : -42]\nClient can't connect to a device via Lan, P2P, and Relay mode\n"},
             {-7, "[Unknow error code : -7]\n"},
         }) {
        ::testing::internal::CaptureStdout();
        PrintListenError(c.code);
        EXPECT_EQ(c.text, ::testing::internal::GetCapturedStdout()) << c.code;
    }
}

TEST(JsonRequests, WithoutASessionAreRefused) {
    // With no service started, session 0 has no AV server, so the request is refused.
    EXPECT_EQ(400, ExJsonRequestFn(0, "startVideo", nullptr, nullptr));
}

} // namespace
