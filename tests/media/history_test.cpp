// Print history uploads against the fake cloud and the object-store fake: the record of each
// final job status, the running-job refresh, the four passes with 10/20/30 s between them, the
// three confirmations with 5/10/15 s, a 204 counted as unsuccessful, and waits that end on Close.
#include "media_rig.h"

#include "common/log.h"
#include "vostrel/thumbnails.h"
#include "vostrel/upload_history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace mediatest {
namespace {

using namespace std::chrono_literals;
using common::Millis;

// Builds one server answer with a single job. `end_time` is `startTime` + 3700.7 to three
// decimals, and the file's modified time 1699999000.5 feeds the thumbnail hash. With 1000.6, the
// record gets startTime and printId "1001" and endTime 4701.
std::string historyAnswer(const std::string& status, double startTime, const std::string& file = "dir/cube.gcode") {
    return fmt::format(R"({{"jsonrpc":"2.0","result":{{"count":1,"jobs":[{{"end_time":{:.3f},"filename":"{}",)"
                       R"("metadata":{{"modified":1699999000.5,"layer_count":42}},"print_duration":3599.9,)"
                       R"("status":"{}","start_time":{},"job_id":"000001"}}]}},"id":7}})",
                       startTime + 3700.7, file, status, startTime);
}

// `updateStatus` applies each change to `status` under `statusMu`, so tests read `status` under
// the same lock. `videoDir` points at the directory `SetUp` creates.
struct HistoryTest : ::testing::Test {
    MediaRig rig;
    std::mutex statusMu;
    vostrel::PrinterInfo status;
    std::string videoDir = rig.dir.file("videos");
    std::unique_ptr<vostrel::PrintHistory> history;

    void SetUp() override {
        std::filesystem::create_directories(videoDir);
        vostrel::HistoryHooks hooks;
        hooks.updateStatus = [this](const std::function<void(vostrel::PrinterInfo&)>& f) {
            std::lock_guard l(statusMu);
            f(status);
        };
        hooks.videoDir = [this] { return videoDir; };
        history = std::make_unique<vostrel::PrintHistory>(rig.media(), rig.clock, std::move(hooks));
    }
    void writeVideo(const std::string& printId, const std::string& bytes = "mp4-bytes") {
        testsupport::writeFile(videoDir + "/" + printId + "_timelapse.mp4", bytes);
    }
    vostrel::FinishedJob job(const std::string& id = "1001") {
        // A finished job with id "1001" and the fixed values the upload tests expect.
        return vostrel::FinishedJob{id, 1004700, "done", "cube.gcode", 3599, 42, "thumb"};
    }
};

TEST_F(HistoryTest, FinalStatusesAreSentAsRecordsWithRoundedPrintId) {
    struct Case {
        std::string jobStatus;
        std::string sent;  // "" : no record
    };
    std::vector<Case> cases = {{"completed", "done"},          {"cancelled", "cancel"},   {"error", "error"},
                               {"interrupted", "error"},       {"server_exit", "error"},  {"klippy_shutdown", "error"},
                               {"klippy_disconnect", "error"}, {"in_progress", ""},       {"paused", ""}};
    // The cloud keeps every request across iterations, so `expected` counts the records sent so
    // far. A non-final status must leave that count unchanged.
    size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jobStatus);
        common::LogCapture log;
        history->onServerHistoryList(historyAnswer(c.jobStatus, 1000.6));
        history->drain();
        auto records = rig.cloud->requests("upload_history");
        if (c.sent.empty()) {
            EXPECT_EQ(records.size(), expected);
            continue;
        }
        ASSERT_EQ(records.size(), ++expected);
        const auto& r = records.back();
        EXPECT_EQ(r["sn"], kSn);
        EXPECT_EQ(r["userName"], kSn);
        EXPECT_EQ(r["password"], "device-password");
        EXPECT_EQ(r["startTime"], "1001");
        EXPECT_EQ(r["printId"], "1001");
        EXPECT_EQ(r["endTime"], 4701);
        EXPECT_EQ(r["status"], c.sent);
        EXPECT_EQ(r["fileName"], "dir/cube.gcode");
        EXPECT_EQ(r["spentTime"], 3599);
        EXPECT_EQ(r["printLayer"], 42);
        // The thumbnail is the hash of the file name and its modified time from the answer.
        EXPECT_EQ(r["thumbnail"], vostrel::HashFileName("dir/cube.gcode", 1699999000.5));
        EXPECT_EQ(r["videoType"], "mp4");
        // Keys in the record's order.
        std::vector<std::string> keys;
        for (auto& [k, v] : r.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"sn", "userName", "password", "startTime", "endTime", "status",
                                                  "fileName", "spentTime", "printLayer", "thumbnail", "printId",
                                                  "videoType"}));
        // No video was recorded: nothing is put.
        EXPECT_TRUE(log.contains("try read video error:"));
        // With no video file, reading fails and nothing is put to storage.
        EXPECT_TRUE(rig.storage.requests().empty());
    }
}

TEST_F(HistoryTest, RunningJobRefreshesTheCurrentPrintAndUploadsNothing) {
    history->onServerHistoryList(historyAnswer("in_progress", 1700000123.4, "sub/benchy.gcode"));
    history->drain();
    std::lock_guard l(statusMu);
    // The running job's start time 1700000123.4 gives the print id "1700000123" and a start time
    // in whole seconds. `File` is the path's last part.
    EXPECT_EQ(status.PrintData.ProgData.PrintId, "1700000123");
    EXPECT_EQ(status.PrintData.ProgData.StartTime, 1700000123);
    EXPECT_EQ(status.PrintData.ProgData.Thumbnail, vostrel::HashFileName("sub/benchy.gcode", 1699999000.5));
    EXPECT_EQ(status.PrintData.FilePath, "sub/benchy.gcode");
    EXPECT_EQ(status.PrintData.File, "benchy.gcode");
    EXPECT_TRUE(status.FdmStatus.HaveUpdate);
    EXPECT_TRUE(rig.cloud->allRequests().empty());
}

TEST_F(HistoryTest, BadAnswersAreLoggedAndIgnored) {
    common::LogCapture log;
    // A string `start_time` and text that is not JSON each log one parse error and send nothing.
    history->onServerHistoryList(R"({"result":{"jobs":[{"start_time":"soon"}]}})");
    history->onServerHistoryList("not json");
    history->drain();
    EXPECT_EQ(log.count("parse HistoryResponse error:"), 2u);
    EXPECT_TRUE(rig.cloud->allRequests().empty());
}

TEST_F(HistoryTest, VideoIsPutAndConfirmed) {
    std::string video(300 * 1024, 'v');
    writeVideo("1001", video);
    common::LogCapture log;
    history->StartUploadHistory(job());
    auto objects = rig.storage.objects();
    ASSERT_EQ(objects.size(), 1u);
    // The 300 KiB video is put under /videos/<printId>_timelapse.mp4 with the content type
    // video/mp4.
    EXPECT_EQ(objects[0].key, "/videos/1001_timelapse.mp4");
    EXPECT_EQ(objects[0].contentType, "video/mp4");
    EXPECT_EQ(objects[0].data, video);
    auto done = rig.cloud->requests("upload_video_done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].dump(), R"({"sn":")" + kSn + R"(","userName":")" + kSn +
                                  R"(","password":"device-password","printId":"1001","videoType":"mp4"})");
    EXPECT_TRUE(log.contains("upload time-lapse video done."));
    EXPECT_TRUE(log.contains("upload print history success."));
    // A first-pass success never sleeps.
    EXPECT_TRUE(rig.clock.sleeps().empty());
}

TEST_F(HistoryTest, FailingStorageGetsFourPassesTenTwentyThirtySecondsApart) {
    writeVideo("1001");
    // Four failing puts make four passes. Each pass sends the record again and puts the video
    // again, with 10, 20 and 30 s between passes and no confirmation.
    rig.storage.scriptAnswers({500, 500, 500, 500});
    common::LogCapture log;
    history->StartUploadHistory(job());
    EXPECT_EQ(rig.cloud->requests("upload_history").size(), 4u);
    EXPECT_EQ(rig.storage.requests().size(), 4u);
    EXPECT_EQ(rig.clock.sleeps(), (std::vector<Millis>{10s, 20s, 30s}));
    EXPECT_EQ(log.count("error uploading video: upload failed:"), 4u);
    EXPECT_TRUE(log.contains("retry uploading video after 30 seconds."));
    EXPECT_TRUE(rig.cloud->requests("upload_video_done").empty());
}

TEST_F(HistoryTest, ConfirmationFailingThreeTimesStillEndsInSuccess) {
    writeVideo("1001");
    // Three queued 500s fail each confirmation. The waits are 5, 10 and 15 s, the last following
    // the third failure, and no fourth confirmation is sent, yet the upload logs success.
    for (int i = 0; i < 3; ++i) rig.cloud->queueAnswer("upload_video_done", {500, "{}"});
    common::LogCapture log;
    history->StartUploadHistory(job());
    EXPECT_EQ(rig.cloud->requests("upload_video_done").size(), 3u);
    EXPECT_EQ(rig.clock.sleeps(), (std::vector<Millis>{5s, 10s, 15s}));
    for (int s : {5, 10, 15})
        EXPECT_TRUE(log.contains(fmt::format("send upload video done error. retry after {} seconds", s)));
    EXPECT_TRUE(log.contains("upload print history success."));
}

TEST_F(HistoryTest, A204PutCountsAsUnsuccessfulAndLeadsToTheNextPass) {
    writeVideo("1001");
    // The 204 put is counted as a failure. The second pass after 10 s succeeds, which gives two
    // records and two puts.
    rig.storage.scriptAnswers({204});
    common::LogCapture log;
    history->StartUploadHistory(job());
    EXPECT_TRUE(log.contains("upload video failed with response code: 204"));
    EXPECT_EQ(rig.cloud->requests("upload_history").size(), 2u);
    EXPECT_EQ(rig.storage.requests().size(), 2u);
    EXPECT_EQ(rig.clock.sleeps(), (std::vector<Millis>{10s}));
    EXPECT_TRUE(log.contains("upload print history success."));
}

TEST_F(HistoryTest, RecordWithoutCredentialsStillTriesTheVideoAndRetries) {
    writeVideo("1001");
    {
        std::lock_guard l(rig.passwordLock);
        // With the password cleared, the record cannot be sent and the video URL stays empty. Each
        // of the four passes fails both steps without reaching the cloud.
        rig.password.clear();
    }
    common::LogCapture log;
    history->StartUploadHistory(job());
    EXPECT_EQ(log.count("error sendUploadPrintHistoryRequest: no credentials found"), 4u);
    EXPECT_EQ(log.count("error uploading video:"), 4u);  // the URL is empty
    EXPECT_TRUE(rig.cloud->allRequests().empty());
}

TEST_F(HistoryTest, UploadsRunInTheirOwnTaskAndCloseEndsTheirWaits) {
    // A manual clock, so the upload task's 10 s wait only ends through `Close`.
    common::FakeClock manual(1700000000000, false);
    vostrel::HistoryHooks hooks;
    hooks.videoDir = [this] { return videoDir; };
    vostrel::PrintHistory own(rig.media(), manual, std::move(hooks));
    writeVideo("1001");
    rig.storage.scriptAnswers({500});
    // Returns at once although the upload will wait 10 s of the manual clock.
    own.onServerHistoryList(historyAnswer("completed", 1000.6));
    // Waits until the upload task is sleeping. This proves `onServerHistoryList` returned before
    // the upload finished.
    ASSERT_TRUE(manual.waitForSleepers(1));
    EXPECT_EQ(manual.sleeps(), (std::vector<Millis>{10s}));
    own.Close();  // returns only when the task has ended
    // Only the first pass's record was sent, so `Close` ended the wait without a second pass.
    EXPECT_EQ(rig.cloud->requests("upload_history").size(), 1u);
}

} // namespace
} // namespace mediatest
