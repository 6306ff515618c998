// Time-lapse: the frame interval, layer frames saved under their print id and turned into an MP4
// by the real ffmpeg (read back with ffprobe), the frame-number limit, recording switched off
// for one print, the encoder's twelve arguments and its priority, its time limit, and the timer
// loop on a manual clock.
#include "media_rig.h"

#include "common/log.h"
#include "vostrel/device_image.h"
#include "vostrel/timelapse.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace mediatest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Tests vostrel::Timelapse and frameInterval, using the camera fake and either the real ffmpeg or
// a shell-script encoder. make wires the hooks: progress returns a copy of the test's progress
// under progressMu, requestSnapshot fetches from the camera fake, requestHistory counts calls, and
// enabled points at the test's flag. make reads options when it builds the Timelapse and creates
// the folders, so tests set options first. run executes a shell command through popen and returns
// its output with trailing newlines trimmed, which is used for ffprobe. fakeEncoder writes a
// script that records its arguments, niceness and I/O class to files.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

struct TimelapseTest : ::testing::Test {
    MediaRig rig;
    std::atomic<bool> enabled{true};
    std::atomic<int> historyRequests{0};
    std::mutex progressMu;
    // The timer loop reads progress from its own thread through the hook, so every access goes
    // through progressMu.
    vostrel::TimelapseHooks::PrintProgress progress;
    vostrel::TimelapseOptions options;
    std::unique_ptr<vostrel::Timelapse> lapse;

    void make(common::Clock& clock) {
        vostrel::TimelapseHooks hooks;
        hooks.progress = [this] {
            std::lock_guard l(progressMu);
            return progress;
        };
        vostrel::SnapshotOptions snap;
        snap.cameraBase = rig.camera.baseUrl();
        // snap is captured by value, so the hook does not depend on make's locals. A failed fetch
        // never calls onPicture.
        hooks.requestSnapshot = [snap](std::function<void(const std::string&)> onPicture) {
            if (auto p = vostrel::fetchSnapshot(MediaRig::webcamList(), snap)) onPicture(*p);
        };
        hooks.requestHistory = [this] { ++historyRequests; };
        hooks.enabled = &enabled;
        lapse = std::make_unique<vostrel::Timelapse>(clock, std::move(hooks), options);
        lapse->InitFolders();
    }
    void SetUp() override {
        options.frameDir = rig.dir.file("frames");
        options.videoDir = rig.dir.file("videos");
    }
    // A stand-in encoder that records its arguments, niceness and I/O class, then exits with `rc`.
    std::string fakeEncoder(const std::string& body = "exit 0", const std::string& name = "fake-ffmpeg") {
        std::string path = rig.dir.file(name);
        // printf writes one argument per line to args, nice prints the script's niceness, and
        // ionice -p $$ prints the I/O class of the script's own process. body then decides how it
        // exits.
        testsupport::writeFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + rig.dir.file("args") + "\nnice > " +
                                         rig.dir.file("nice") + "\nionice -p $$ > " + rig.dir.file("ionice") +
                                         "\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
};

TEST(FrameInterval, CoversAPrintWithAbout480FramesWithinBounds) {
    struct Case {
        int64_t total;
        common::Millis interval;
    } cases[] = {{2 * 3600, 30s}, {20 * 3600, 150s}, {200 * 3600, 300s}, {1, 30s}, {480 * 100 + 479, 100s}};
    for (const auto& c : cases) EXPECT_EQ(vostrel::frameInterval(c.total), c.interval) << c.total;
}

TEST_F(TimelapseTest, LayerFramesBecomeAVideoThatFfprobeReads) {
    make(rig.clock);
    for (int layer = 1; layer <= 3; ++layer) lapse->takeSnapShotForTimeLapseVideo("1000", layer);
    for (int layer = 1; layer <= 3; ++layer) {
        std::string path = fmt::format("{}/frame_1000_{:04d}.jpg", options.frameDir, layer);
        ASSERT_TRUE(fs::exists(path)) << path;
        struct stat st {};
        ::stat(path.c_str(), &st);
        // Frames must be saved with mode 0644.
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    // Stored as the camera delivered it.
    EXPECT_EQ(testsupport::readFile(options.frameDir + "/frame_1000_0003.jpg"), rig.camera.lastSnapshot());

    common::LogCapture log;
    ASSERT_TRUE(lapse->encodeVideo("1000"));
    std::string video = options.videoDir + "/1000_timelapse.mp4";
    ASSERT_TRUE(fs::exists(video));
    // ffprobe decodes the whole stream and reports the codec and frame count: h264 with one frame
    // for each of the 3 layers.
    EXPECT_EQ(run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,codec_name "
                  "-of csv=p=0 " + video),
              "h264,3");
    EXPECT_TRUE(log.contains("Generating timelapse video..."));
    EXPECT_TRUE(log.contains("Done! 1000_timelapse.mp4 created."));
    // Only a successful encode requests the history record, once.
    EXPECT_EQ(historyRequests, 1);
}

TEST_F(TimelapseTest, FramesMissingWhileTheCameraWasAwayLeaveNoGapInTheVideo) {
    make(rig.clock);
    // Layers 3 to 6 got no picture; the first frame is past the encoder's first-five window.
    for (int layer : {5, 6, 9, 10, 11}) lapse->takeSnapShotForTimeLapseVideo("2000", layer);
    common::LogCapture log;
    ASSERT_TRUE(lapse->encodeVideo("2000"));
    EXPECT_EQ(run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                  "-of csv=p=0 " + options.videoDir + "/2000_timelapse.mp4"),
              "5");
    EXPECT_TRUE(log.contains("time-lapse frames renumbered without gaps: 5 moved"));
}

TEST_F(TimelapseTest, FrameNumbersAboveTheLimitAreRefused) {
    make(rig.clock);
    // 9999 is the largest number that fits the four-digit name. 10000 is refused before the camera
    // is asked, so one snapshot is taken and current() stays at 9999.
    lapse->takeSnapShotForTimeLapseVideo("55", 9999);
    EXPECT_TRUE(fs::exists(options.frameDir + "/frame_55_9999.jpg"));
    common::LogCapture log;
    lapse->takeSnapShotForTimeLapseVideo("55", 10000);
    EXPECT_TRUE(log.contains("Too many frame for timelapse video. skip it."));
    EXPECT_EQ(lapse->current(), (std::pair<std::string, int64_t>{"55", 9999}));
    EXPECT_EQ(rig.camera.snapshots(), 1);
}

TEST_F(TimelapseTest, FrameZeroStartsAFreshSeries) {
    make(rig.clock);
    lapse->takeSnapShotForTimeLapseVideo("1", 5);
    testsupport::writeFile(options.videoDir + "/0_timelapse.mp4", "old");
    // Frame 0 of a new print deletes the earlier print's frames and the video file present before
    // it saves frame_2_0000.
    lapse->takeSnapShotForTimeLapseVideo("2", 0);
    EXPECT_FALSE(fs::exists(options.frameDir + "/frame_1_0005.jpg"));
    EXPECT_FALSE(fs::exists(options.videoDir + "/0_timelapse.mp4"));
    EXPECT_TRUE(fs::exists(options.frameDir + "/frame_2_0000.jpg"));
}

TEST_F(TimelapseTest, RecordingSwitchedOffTakesNoFramesAndSwitchesBackOnAtTheEnd) {
    options.program = fakeEncoder();
    make(rig.clock);
    // With recording off, current() still follows the layers, but no frame is saved and the camera
    // is never asked.
    enabled = false;
    for (int layer = 1; layer <= 3; ++layer) lapse->takeSnapShotForTimeLapseVideo("9", layer);
    EXPECT_EQ(lapse->current(), (std::pair<std::string, int64_t>{"9", 3}));
    EXPECT_FALSE(fs::exists(options.frameDir) && !fs::is_empty(options.frameDir));
    EXPECT_EQ(rig.camera.snapshots(), 0);
    // The encode then succeeds without running the encoder or requesting history, and it sets
    // enabled back to true.
    ASSERT_TRUE(lapse->encodeVideo("9"));
    EXPECT_TRUE(enabled);
    EXPECT_FALSE(fs::exists(rig.dir.file("args")));  // no encoder ran
    EXPECT_EQ(historyRequests, 0);
}

TEST_F(TimelapseTest, EncoderGetsTheTwelveArgumentsAtLowestPriority) {
    options.program = fakeEncoder();
    make(rig.clock);
    ASSERT_TRUE(lapse->encodeVideo("1234"));
    // The encoder gets: overwrite output, 24 fps input from the %04d frame pattern, vflip plus
    // hflip (together a 180° turn), libx264 with yuv420p, then the output path.
    EXPECT_EQ(testsupport::readFile(rig.dir.file("args")),
              "-y\n-framerate\n24\n-i\n" + options.frameDir + "/frame_1234_%04d.jpg\n-vf\nvflip,hflip\n-c:v\nlibx264\n"
              "-pix_fmt\nyuv420p\n" + options.videoDir + "/1234_timelapse.mp4\n");
    // The encoder runs at niceness 19 and in the idle I/O class.
    EXPECT_EQ(testsupport::readFile(rig.dir.file("nice")), "19\n");
    EXPECT_EQ(testsupport::readFile(rig.dir.file("ionice")), "idle\n");
}

TEST_F(TimelapseTest, EncoderFailuresAreReportedAndRequestNoHistory) {
    struct Case {
        std::string program;
        common::Millis limit;
        std::string error;
    };
    // The cases are a nonzero exit, a program that cannot be started, and a 30 s sleeper that the
    // 300 ms limit must end.
    std::vector<Case> cases = {{fakeEncoder("exit 3", "exit3"), 0ms, "ffmpeg failed: exit status 3"},
                               {rig.dir.file("no-such-encoder"), 0ms, "ffmpeg failed: exec"},
                               {fakeEncoder("exec sleep 30", "sleeper"), 300ms,
                                "ffmpeg failed: ended after the time limit of 300 ms"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        options.program = c.program;
        options.encodeLimit = c.limit;
        // Each case builds a new Timelapse so that its program and limit take effect.
        make(rig.clock);
        common::LogCapture log;
        auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(lapse->encodeVideo("77"));
        // The 20 s bound shows that the sleeper was ended by the limit rather than waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
        EXPECT_TRUE(log.contains(c.error));
        // historyRequests is never reset between cases, so a history request in any case would
        // fail the rest as well.
        EXPECT_EQ(historyRequests, 0);
    }
}

TEST_F(TimelapseTest, CloseEndsARunningEncode) {
    options.program = fakeEncoder("exec sleep 30", "sleeper");
    make(rig.clock);
    common::LogCapture log;
    std::atomic<bool> done{false};
    common::Status result;
    std::thread encode([&] {
        result = lapse->encodeVideo("5");
        done = true;
    });
    // Waiting for the start line makes Close end an encoder that is already running.
    ASSERT_TRUE(log.waitFor("Generating timelapse video..."));
    lapse->Close();
    encode.join();
    EXPECT_FALSE(result);
    EXPECT_TRUE(log.contains("ffmpeg failed: ended because the agent is closing"));
    EXPECT_EQ(historyRequests, 0);
}

TEST_F(TimelapseTest, EncodeWithoutPrintIdIsSkipped) {
    options.program = fakeEncoder();
    make(rig.clock);
    common::LogCapture log;
    // An empty print id counts as success but starts no encoder.
    EXPECT_TRUE(lapse->encodeVideo(""));
    EXPECT_TRUE(log.contains("encodeVideo with no printid. skip!"));
    EXPECT_FALSE(fs::exists(rig.dir.file("args")));
}

TEST_F(TimelapseTest, TimerLoopTakesFramesAtTheIntervalOfTheEstimate) {
    common::FakeClock manual(1700000000000, false);
    make(manual);
    {
        std::lock_guard l(progressMu);
        // An estimate of 2 × 3600 = 7200 s gives the 30 s interval from frameInterval's first
        // case. The id "321" names the frames.
        progress = {"print", 0, 2 * 3600, "321"};
    }
    std::jthread loop([this](std::stop_token st) { lapse->checkTimeLapseVideo(st); });
    // One sleeper means the loop is blocked in its sleep, so the first frame is already saved.
    ASSERT_TRUE(manual.waitForSleepers(1));
    EXPECT_TRUE(fs::exists(options.frameDir + "/frame_321_0001.jpg"));
    EXPECT_EQ(manual.sleeps().back(), 30s);
    // Advancing 30 s wakes the loop. Waiting for a second recorded sleep and a sleeper again makes
    // sure frame 2 is saved before the check.
    manual.advance(30s);
    ASSERT_TRUE(manual.waitForSleeps(2));
    ASSERT_TRUE(manual.waitForSleepers(1));
    EXPECT_TRUE(fs::exists(options.frameDir + "/frame_321_0002.jpg"));
    // A print with layers is left to the layer changes.
    {
        std::lock_guard l(progressMu);
        // Once the print has layers, the loop takes no frame and sleeps 1 s instead of the
        // interval.
        progress.totalLayers = 100;
    }
    manual.advance(30s);
    ASSERT_TRUE(manual.waitForSleeps(3));
    EXPECT_EQ(manual.sleeps().back(), 1s);
    EXPECT_FALSE(fs::exists(options.frameDir + "/frame_321_0003.jpg"));
    // After the stop request, the jthread's destructor joins the loop.
    loop.request_stop();
}

} // namespace
} // namespace mediatest
