// The media road under faults: the camera going away in the middle of a time-lapse, the cloud
// API answering 5xx, 429 or not at all, and the object store refusing uploads. What must hold:
// the agent keeps running and answering; what can be recovered is (the record and the video go
// up once the cloud and the store take them again); what cannot is bounded (a refused video is
// given up after a fixed number of passes); no broken frame or file is left behind.
#include "fault_rig.h"

#include "fake_cloud.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

namespace faults {
namespace {

namespace fs = std::filesystem;

// The frame files of the folder: how many, and how many of them are not whole pictures.
std::pair<int, int> frames(const std::string& dir) {
    int all = 0, broken = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        ++all;
        if (!wholeJpeg(testsupport::readFile(e.path().string()))) ++broken;
    }
    return {all, broken};
}

std::string newestPrintId(FaultRig& rig) {
    auto jobs = rig.printer->historyJobs();
    return jobs.empty() ? std::string() : fmt::format("{:.0f}", jobs[0]["start_time"].get<double>());
}

bool videoStored(FaultRig& rig, const std::string& printId) {
    for (const auto& o : rig.storage.objects())
        if (o.key == "/videos/" + printId + "_timelapse.mp4") return !o.data.empty();
    return false;
}

// Plays one print on the printer and waits until its end state.
std::string playPrint(FaultRig& rig, const std::string& name, const std::function<void(int layer)>& atLayer = {}) {
    testsupport::writeFile(rig.printer->filesDir() + "/" + name, "G28\nG1 X10\n");
    if (!rig.printer->startPrint(name)) return {};
    int seen = 0;
    waitUntil(
        [&] {
            if (rig.printer->printState() == "complete") return true;
            int layer = rig.printer->object("print_stats")["info"].value("current_layer", 0);
            for (; atLayer && seen < layer; ++seen) atLayer(seen + 1);
            return false;
        },
        60s);
    return rig.printer->printState() == "complete" ? newestPrintId(rig) : std::string();
}

TEST(MediaFaults, ACameraCutInATimeLapseLosesOnlyTheFramesOfTheCutAndTheVideoStillGoesUp) {
    FaultRig rig(10);
    rig.startAgent(AgentSetup().withCamera());
    std::string frameDir = rig.peers.dir.file("frames");
    std::string id = playPrint(rig, "cut.gcode", [&](int layer) {
        if (layer == 3) rig.camera.cut();
        if (layer == 7) {
            ASSERT_TRUE(rig.camera.restore());
        }
    });
    ASSERT_FALSE(id.empty()) << "the print did not complete";
    ASSERT_TRUE(rig.logs.waitFor("Done! " + id + "_timelapse.mp4 created.", 60s));
    ASSERT_TRUE(waitUntil([&] { return videoStored(rig, id); }, 60s)) << "no video in the store";
    auto [all, broken] = frames(frameDir);
    EXPECT_EQ(broken, 0);
    EXPECT_GE(all, 2);   // at least the layers after the cut
    EXPECT_LT(all, 10);  // nothing while it was away
    rig.control(1);
    EXPECT_TRUE(rig.console->ack("control_ack", 1, 15s));
    FaultRig::report("camera cut at layer 3 and restored at layer 7 of 10, during a time-lapse", 1,
                     fmt::format("video made from {} frames and uploaded with its record; no broken frame", all),
                     fmt::format("{} frames of the layers while the camera was away", 10 - all));
}

// The camera going away during live view, in its two forms: stalling (the stream stays open but
// no frame comes) and cut (its service gone, the stream ends). A stall leaves the session
// running and its viewer's frames stop until the camera sends again; a cut ends the session with
// one "liveStopped" as any end of the stream does (also when it breaks off in the middle of a
// frame, which never reaches the viewer), a "live" while the camera is away is refused as
// unreachable (202), and a "live" once it is back streams again. A "stopLive" during a stall
// ends the session.
TEST(MediaFaults, ACameraStallingOrCutDuringLiveViewStopsTheFramesAndLiveViewWorksOnceItIsBack) {
    constexpr int kRounds = 3;
    FaultRig rig;
    rig.startAgent(AgentSetup().withLive());
    LiveSession session(rig);
    int refusedWhileAway = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        ASSERT_EQ("", session.start());

        rig.camera.stall(true);
        EXPECT_EQ("", session.framesStop());
        EXPECT_TRUE(rig.agent->live().streaming()) << "a stalled camera ended the session";
        rig.camera.stall(false);
        EXPECT_EQ("", session.framesArrive()) << "frames did not come back after the stall";

        // Its service stopping (the stream ends), or dying in the middle of a frame.
        if (round % 2 == 0) rig.camera.cut();
        else rig.camera.breakOff();
        EXPECT_EQ("", session.end());
        int code = session.refused();
        EXPECT_EQ(202, code) << "a \"live\" while the camera is away";
        refusedWhileAway += code == 202;
        ASSERT_TRUE(rig.camera.restore());
    }
    // A camera that answers but stalls before its first frame: the request waits for it, and a
    // "stopLive" meanwhile is answered with one "liveStopped" (no error, no session).
    rig.camera.stall(true);
    const int streams = rig.camera.streams();
    const size_t answers = rig.console->count("liveInfo"), stopped = rig.console->count("liveStopped");
    rig.console->publish(rig.agent->identity().subscribeTopic(),
                         Json{{"kind", "printer"}, {"data", {{"ac", "live"}, {"udid", "stalled"}, {"region", "us"}}}}.dump());
    ASSERT_TRUE(waitUntil([&] { return rig.camera.streams() > streams; }, 15s));
    rig.console->publish(rig.agent->identity().subscribeTopic(), R"({"kind":"printer","data":{"ac":"stopLive"}})");
    EXPECT_TRUE(waitUntil([&] { return rig.console->count("liveStopped") > stopped; }, 15s));
    EXPECT_TRUE(waitUntil([&] { return !rig.agent->live().liveActive(); }, 15s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(rig.console->count("liveStopped"), stopped + 1);
    EXPECT_EQ(rig.console->count("liveInfo"), answers) << rig.console->messages().back().dump();
    rig.camera.stall(false);
    FaultRig::report("camera stalling before its first frame, \"stopLive\" meanwhile", 1,
                     "the request ended with one \"liveStopped\" and no error", "nothing");

    // A "stopLive" while the camera stalls ends the session all the same.
    ASSERT_EQ("", session.start());
    rig.camera.stall(true);
    EXPECT_EQ("", session.framesStop());
    EXPECT_EQ("", session.stop());
    rig.camera.stall(false);
    rig.control(1);
    EXPECT_TRUE(rig.console->ack("control_ack", 1, 15s));
    FaultRig::report("camera stalling during live view, then coming back (and once stopped while stalled)",
                     kRounds + 1,
                     "session kept running; the viewer's frames stopped and came back; \"stopLive\" during the stall "
                     "ended it",
                     "the frames of the stall");
    FaultRig::report("camera cut during live view (service stopped, or dying mid-frame), then restored", kRounds,
                     fmt::format("session ended with one \"liveStopped\", no service thread left; \"live\" while "
                                 "away refused with 202 ({} of {}); a new \"live\" after the restore streamed",
                                 refusedWhileAway, kRounds),
                     "the session (the cloud asks again)");
}

TEST(MediaFaults, ACloudAnswering5xxOr429OrHangingGetsTheRegistrationAndEveryRecordInTheEnd) {
    FaultRig rig;
    auto& cloud = rig.peers.cloud->sandboxCloud();
    std::string ok = sandbox::cloudEnvelope(200, "success", nullptr);
    // Registration: a 500, a 429 and a hang before the normal answer.
    cloud.queueRegisterAnswer({500, "{}"});
    cloud.queueRegisterAnswer({429, "{}"});
    cloud.queueRegisterAnswer({201, "{}", 4000});
    rig.startAgent(AgentSetup().withCamera().adjusting([](vostrel::AgentOptions& o) { o.cloud.totalTimeout = 1500ms; }));
    EXPECT_GE(rig.peers.cloud->registrations(), 4);

    struct Case {
        const char* fault;
        std::vector<sandbox::CloudAnswer> answers;  // for the history record, before the normal one
    };
    const Case cases[] = {
        {"answering 500, then 503", {{500, "{}"}, {503, "<html>busy</html>"}}},
        {"answering 429 twice", {{429, "{}"}, {429, "{}"}}},
        {"hanging past the request's time limit", {{201, ok, 4000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        size_t before = cloud.requests("upload_history").size();
        for (const auto& a : c.answers) cloud.queueAnswer("upload_history", a);
        size_t done = rig.logs.count("upload print history success.");
        std::string id = playPrint(rig, fmt::format("cloud{}.gcode", cloud.requests("upload_history").size()));
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(rig.logs.waitFor("Done! " + id + "_timelapse.mp4 created.", 60s));
        ASSERT_TRUE(waitUntil([&] { return rig.logs.count("upload print history success.") > done; }, 90s));
        EXPECT_TRUE(videoStored(rig, id));
        auto records = cloud.requests("upload_history");
        EXPECT_EQ(records.size() - before, c.answers.size() + 1);
        EXPECT_EQ(records.back()["printId"], id);
        FaultRig::report(fmt::format("cloud API {} to a history record", c.fault), static_cast<int>(c.answers.size()),
                         "record sent again on the next pass, video uploaded and confirmed", "nothing");
    }
    FaultRig::report("cloud API answering 500, 429 and hanging to the registration", 1,
                     "registered on the fourth try; the hang ended by the request's time limit", "nothing");
    rig.control(1);
    EXPECT_TRUE(rig.console->ack("control_ack", 1, 15s));
}

TEST(MediaFaults, AStoreRefusingUploadsGetsTheVideoOnALaterPassOrIsGivenUpAfterAFixedNumber) {
    FaultRig rig;
    rig.startAgent(AgentSetup().withCamera());
    // Refused twice, then accepted.
    rig.storage.scriptAnswers({403, 500});
    std::string id = playPrint(rig, "refused-twice.gcode");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(waitUntil([&] { return videoStored(rig, id); }, 90s)) << "the video never went up";
    EXPECT_TRUE(rig.logs.waitFor("upload print history success.", 30s));
    FaultRig::report("object store refusing a video upload (403, then 500)", 2,
                     "video put on the third pass and confirmed", "nothing");

    // Refused for good: a bounded number of tries, then the agent goes on without it.
    rig.storage.scriptAnswers(std::vector<int>(20, 403));
    size_t puts = rig.storage.requests().size();
    std::string lost = playPrint(rig, "refused.gcode");
    ASSERT_FALSE(lost.empty());
    ASSERT_TRUE(rig.logs.waitFor("Done! " + lost + "_timelapse.mp4 created.", 60s));
    // Four passes, a few seconds of shortened waits apart.
    waitUntil([&] { return rig.storage.requests().size() - puts >= 4; }, 60s);
    std::this_thread::sleep_for(8s);
    size_t tries = rig.storage.requests().size() - puts;
    EXPECT_GE(tries, 1u);
    EXPECT_LE(tries, 4u);
    EXPECT_FALSE(videoStored(rig, lost));
    rig.storage.scriptAnswers({});
    rig.control(1);
    EXPECT_TRUE(rig.console->ack("control_ack", 1, 15s));
    FaultRig::report("object store refusing every upload (403)", 1,
                     fmt::format("{} tries, then given up; the agent went on", tries),
                     "that print's video (its record was sent)");
}

} // namespace
} // namespace faults
