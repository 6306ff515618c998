// The whole road of a print's media: the fake printer plays a print with layers, each layer
// change takes a frame from the camera fake, the end of the print encodes the video with the real
// ffmpeg, and the finished job's history record reaches the cloud with the video put into the
// object store and confirmed. A screenshot asked for through the real broker is put as well.
#include "cloud_rig.h"

#include "common/log.h"
#include "fake_camera.h"
#include "fake_printer.h"
#include "fake_storage.h"
#include "myEnv/env.h"
#include "vostrel/agent.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

namespace mediatest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives one agent end to end against fakes. A fake printer runs a four-layer print, and the agent
// takes a camera frame per layer, encodes the frames with ffmpeg and sends the finished job's
// history record. The test then checks the frames on disk, the cloud's requests and the objects in
// the storage fake, and asks for a screenshot over MQTT. waitUntil polls a condition every 50 ms
// until the deadline and checks once more at the end, so a condition that turns true during the
// last sleep still counts. The agent's entry task runs on a jthread that is stopped and joined
// before Close.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

TEST(MediaEndToEnd, APrintWithLayersEndsInAVideoUploadedWithItsHistoryRecord) {
    cloudtest::CloudPeers peers;
    auto& dir = peers.dir;
    peers.cloud->setUsers(R"([{"bindUserId":"u-1","deviceId":"","bindUserName":"ada"}])");
    sandbox::FakeStorage storage;
    ASSERT_GT(storage.start(), 0);
    // Upload URLs from the cloud point at the storage fake's base, so the video PUT lands where
    // storage.objects() can inspect it.
    peers.cloud->sandboxCloud().setStorageBase(storage.url(""));
    sandbox::FakeCamera camera(320, 240);
    ASSERT_GT(camera.start(), 0);

    fakeprinter::Options printerOptions;
    fs::create_directories(dir.file("files"));
    printerOptions.filesDir = dir.file("files");
    // With 300 ms ticks, 3 heating ticks and 2 ticks for each of 4 layers, the print takes roughly
    // (3 + 4 × 2) × 300 ms = 3.3 s, well inside the 30 s wait for "complete".
    printerOptions.tick = fakeprinter::Millis(300);
    printerOptions.heatTicks = 3;
    printerOptions.layers = 4;
    printerOptions.ticksPerLayer = 2;
    fakeprinter::FakePrinter printer(printerOptions);
    ASSERT_TRUE(printer.start()) << printer.lastError();
    // The G-code goes into the printer's filesDir so that startPrint("cube.gcode") can find it.
    testsupport::writeFile(dir.file("files/cube.gcode"), "G28\nG1 X10\n");

    // The agent's config routes Moonraker to the fake printer and the camera to the fake camera,
    // and keeps frame and video directories inside the temp dir so the test can inspect them.
    myEnv::Env env(peers.agentConfig("ENABLE_UI=false\nMOONRAKER_URL=" + printer.address() + "\nCAMERA_URL=" +
                                     camera.baseUrl() + "\nTIMELAPSE_FRAME_DIR=" + dir.file("frames") +
                                     "\nTIMELAPSE_VIDEO_DIR=" + dir.file("videos") + "\n"));
    vostrel::AgentOptions options = peers.agentOptions();
    common::LogCapture logs;
    vostrel::Agent agent(env, common::systemClock(), options);
    ASSERT_TRUE(agent.Init(peers.ca.certPem()));
    cloudtest::TestMqttClient console = peers.console(agent.identity().publishTopic);
    std::jthread entry = cloudtest::runEntryTask(agent);
    // Waiting for the agent's status subscription means it is listening before the print starts,
    // so no layer change goes unseen.
    ASSERT_TRUE(printer.waitForRequests("printer.objects.subscribe", 1, 15s));

    ASSERT_TRUE(printer.startPrint("cube.gcode"));
    ASSERT_TRUE(printer.waitForPrintState("complete", 30s));
    // The print id is the last history job's start_time with no decimals, so 1700000000.4 becomes
    // "1700000000"; frames and the video are named after it.
    std::string printId;
    for (const auto& job : printer.historyJobs())
        printId = fmt::format("{:.0f}", job["start_time"].get<double>());

    auto& cloud = peers.cloud->sandboxCloud();
    // The history success line is the last step of the chain, so once it appears the video has
    // been encoded, put and confirmed.
    ASSERT_TRUE(logs.waitFor("upload print history success.", 60s)) << "no confirmed video";
    EXPECT_EQ(cloud.rawRequests("upload_video_done").size(), 1u);
    // There is one frame per layer, numbered in four digits, such as frame_<id>_0003.jpg for layer
    // 3.
    for (int layer = 1; layer <= 4; ++layer)
        EXPECT_TRUE(fs::exists(fmt::format("{}/frame_{}_{:04d}.jpg", dir.file("frames"), printId, layer))) << layer;
    EXPECT_TRUE(logs.contains("Done! " + printId + "_timelapse.mp4 created."));

    auto records = cloud.requests("upload_history");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["printId"], printId);
    EXPECT_EQ(records.back()["status"], "done");
    EXPECT_EQ(records.back()["fileName"], "cube.gcode");
    EXPECT_EQ(records.back()["printLayer"], 4);
    bool videoStored = false;
    // The stored video is found by its key, and its bytes must equal the local file, so the upload
    // is byte-for-byte the encoded video.
    for (const auto& o : storage.objects())
        if (o.key == "/videos/" + printId + "_timelapse.mp4") {
            videoStored = true;
            EXPECT_EQ(o.contentType, "video/mp4");
            EXPECT_EQ(o.data, testsupport::readFile(dir.file("videos/" + printId + "_timelapse.mp4")));
        }
    EXPECT_TRUE(videoStored);

    // A screenshot on the cloud's command.
    console.publish(agent.identity().subscribeTopic(), R"({"kind":"printer","data":{"ac":"image"}})");
    // The screenshot arrives asynchronously, so storage is polled for up to 20 s; rfind(..., 0) ==
    // 0 is a prefix test on the key.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& o : storage.objects())
                if (o.key.rfind("/screenshots/", 0) == 0) return true;
            return false;
        },
        20s));
    EXPECT_TRUE(logs.contains("upload image statusCode: 200"));

    // The stop is requested and the thread joined before Close, so the entry task is not running
    // while the agent shuts down.
    entry.request_stop();
    entry.join();
    agent.Close();
}

} // namespace
} // namespace mediatest
