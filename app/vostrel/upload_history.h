// Print history: the newest job of the printer's history is either the running print (its id,
// start time and thumbnail key refresh the reported status) or a finished one, which is sent to
// the cloud as a history record; the record's answer names where the print's time-lapse video
// goes, and a video that exists is put there (streamed from disk) and confirmed.
//
// One upload makes up to four passes (record, then video), 10, 20 and 30 s apart; a confirmed
// video is confirmed at most three times, 5, 10 and 15 s apart. Uploads run on a task of their
// own, one at a time, so that the printer link's answer handlers are never held up. Close ends
// every wait and the transfer in progress.
#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/tasks.h"
#include "vostrel/media_cloud.h"
#include "vostrel/status_report.h"

#include <atomic>
#include <functional>
#include <stop_token>
#include <string>

namespace vostrel {

struct HistoryRecord {
    std::string Sn, UserName, Password, StartTime;
    int64_t EndTime = 0;
    std::string Status, FileName;
    int64_t SpentTime = 0, PrintLayer = 0;
    std::string Thumbnail, PrintId, VideoType = "mp4";
    static auto jsonFields() {
        using common::json::field;
        using S = HistoryRecord;
        return std::tuple{field("sn", &S::Sn),           field("userName", &S::UserName),
                          field("password", &S::Password), field("startTime", &S::StartTime),
                          field("endTime", &S::EndTime),   field("status", &S::Status),
                          field("fileName", &S::FileName), field("spentTime", &S::SpentTime),
                          field("printLayer", &S::PrintLayer), field("thumbnail", &S::Thumbnail),
                          field("printId", &S::PrintId),   field("videoType", &S::VideoType)};
    }
};

struct VideoDoneRecord {
    std::string Sn, UserName, Password, PrintId, VideoType = "mp4";
    static auto jsonFields() {
        using common::json::field;
        using S = VideoDoneRecord;
        return std::tuple{field("sn", &S::Sn), field("userName", &S::UserName), field("password", &S::Password),
                          field("printId", &S::PrintId), field("videoType", &S::VideoType)};
    }
};

struct VideoUrlResponse {
    std::string Url;
    static auto jsonFields() { return std::tuple{common::json::field("url", &VideoUrlResponse::Url)}; }
};

// The values of one finished job that its record carries.
struct FinishedJob {
    std::string printId;
    int64_t endTime = 0;
    std::string status;  // "done", "cancel" or "error"
    std::string fileName;
    int64_t spentTime = 0;
    int64_t layers = 0;
    std::string thumbnail;
};

// The print id of a job: its start time rounded to whole seconds.
std::string printIdOf(double startTime);
// "done", "cancel", "error" for a final Moonraker job status; "running" for "in_progress";
// "" for anything else.
std::string historyStatusOf(const std::string& jobStatus);

struct HistoryOptions {
    int maxPasses = 4;
    common::Millis passWait = std::chrono::seconds(10);     // times the pass number
    int confirmAttempts = 3;
    common::Millis confirmWait = std::chrono::seconds(5);   // times the attempt number
    PutOptions put;
    size_t maxQueued = 16;
    size_t maxAnswerBytes = 1 << 20;  // a larger history answer is refused unread
};

struct HistoryHooks {
    // The reported status under its lock (the running-job refresh).
    std::function<void(const std::function<void(PrinterInfo&)>&)> updateStatus;
    // The folder of the time-lapse videos.
    std::function<std::string()> videoDir;
};

class PrintHistory {
public:
    PrintHistory(MediaCloud cloud, common::Clock& clock, HistoryHooks hooks, HistoryOptions options = {});
    ~PrintHistory();
    PrintHistory(const PrintHistory&) = delete;
    PrintHistory& operator=(const PrintHistory&) = delete;

    // The printer link's answer to "server.history.list".
    void onServerHistoryList(const std::string& raw);
    // The upload passes from `pass` on, in the caller's task.
    void StartUploadHistory(const FinishedJob& job, int pass = 0);
    common::Result<std::string> sendUploadPrintHistoryRequest(const FinishedJob& job);
    // Streams the file to the URL; status 200 or 204 is no error.
    PutResult uploadVideo(const std::string& url, const std::string& path);
    common::Status sendUploadVideoDone(const std::string& printId);

    std::string videoPath(const std::string& printId) const;
    // Waits until every queued upload has run (tests, orderly stops).
    void drain() { mTasks.drain(); }
    void Close();

private:
    void refreshRunningJob(const std::string& filePath, const std::string& printId, int64_t startTime,
                           const std::string& thumbnail);
    bool wait(common::Millis d);

    MediaCloud mCloud;
    common::Clock& mClock;
    HistoryHooks mHooks;
    HistoryOptions mOptions;
    std::stop_source mStop;
    std::atomic<bool> mCancel{false};
    common::TaskRunner mTasks;
};

} // namespace vostrel
