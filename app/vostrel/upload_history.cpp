/*
 * Turns the print server's history answer into cloud records. onServerHistoryList decodes it, maps
 * each job's status, refreshes the reported print status for a running job, and posts each
 * finished job to mTasks. There StartUploadHistory posts the history record, which yields an
 * upload address, PUTs the job's time-lapse video to it and confirms with a done request,
 * repeating whole passes and confirmations after growing waits. Close ends waits through mStop,
 * aborts a transfer in progress through mCancel and shuts the task runner down; the destructor
 * calls it.
 */
#include "vostrel/upload_history.h"

#include "common/log.h"
#include "moonraker/files.h"
#include "vostrel/thumbnails.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <sys/stat.h>

namespace vostrel {

// Rounds to whole seconds without decimals, e.g. 1712345678.6 gives "1712345679".
std::string printIdOf(double startTime) { return fmt::format("{:.0f}", startTime); }

std::string historyStatusOf(const std::string& s) {
    // Unlisted statuses give an empty string, and onServerHistoryList skips those jobs.
    if (s == "completed") return "done";
    if (s == "cancelled") return "cancel";
    if (s == "error" || s == "interrupted" || s == "server_exit" || s == "klippy_shutdown" ||
        s == "klippy_disconnect")
        return "error";
    if (s == "in_progress") return "running";
    return "";
}

namespace {

// Whole seconds of a time in seconds, cut toward zero; out-of-range values give 0.
int64_t wholeSeconds(double seconds) {
    // 9.2e18 stays below the int64 maximum, so the cast is defined; NaN and infinities give 0, and
    // e.g. -3.7 gives -3.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.2e18) return 0;
    return static_cast<int64_t>(seconds);
}

std::string lastElement(const std::string& path) {
    // E.g. "sub/part.gcode" gives "part.gcode"; a path without a slash is returned whole.
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

PrintHistory::PrintHistory(MediaCloud cloud, common::Clock& clock, HistoryHooks hooks, HistoryOptions options)
    : mCloud(std::move(cloud)), mClock(clock), mHooks(std::move(hooks)), mOptions(options),
      mTasks("uploadHistory", 1, options.maxQueued) {}

PrintHistory::~PrintHistory() { Close(); }

void PrintHistory::Close() {
    // request_stop ends any retry wait, mCancel is the flag handed to putObject, then the runner
    // is shut down.
    mStop.request_stop();
    mCancel = true;
    mTasks.shutdown();
}

std::string PrintHistory::videoPath(const std::string& printId) const {
    // Without the hook, the same relative folder the time-lapse uses by default.
    std::string dir = mHooks.videoDir ? mHooks.videoDir() : "./timelapse_video";
    return fmt::format("{}/{}_timelapse.mp4", dir, printId);
}

// Callers treat false as a stop and return.
bool PrintHistory::wait(common::Millis d) { return mClock.sleepFor(d, mStop.get_token()); }

void PrintHistory::onServerHistoryList(const std::string& raw) {
    // Oversized answers are refused before decoding.
    if (raw.size() > mOptions.maxAnswerBytes) {
        common::logf("parse HistoryResponse error: answer of {} bytes is too large", raw.size());
        return;
    }
    auto response = common::json::decode<moonraker::HistoryResponse>(raw);
    if (!response) {
        common::logf("parse HistoryResponse error: {}", response.error().message());
        return;
    }
    common::logf("HistoryListResponse: {}", common::json::encode(*response));
    for (const auto& j : response->Result.Jobs) {
        std::string status = historyStatusOf(j.Status);
        if (status.empty()) continue;
        std::string printId = printIdOf(j.StartTime);
        std::string thumbnail = HashFileName(j.Filename, j.Metadata.Modified);
        if (status == "running") {
            // A running job only refreshes the reported status and is not uploaded.
            refreshRunningJob(j.Filename, printId, wholeSeconds(j.StartTime), thumbnail);
            continue;
        }
        FinishedJob job{printId,  wholeSeconds(j.EndTime), status, j.Filename, wholeSeconds(j.PrintDuration),
                        j.Metadata.LayerCount, thumbnail};
        // The job is copied into the task, since the decoded answer is gone when it runs.
        mTasks.post([this, job] { StartUploadHistory(job, 0); });
    }
}

void PrintHistory::refreshRunningJob(const std::string& filePath, const std::string& printId, int64_t startTime,
                                     const std::string& thumbnail) {
    if (!mHooks.updateStatus) return;
    mHooks.updateStatus([&](PrinterInfo& info) {
        info.PrintData.FilePath = filePath;
        info.PrintData.File = lastElement(filePath);
        info.PrintData.ProgData.PrintId = printId;
        info.PrintData.ProgData.StartTime = startTime;
        info.PrintData.ProgData.Thumbnail = thumbnail;
        info.FdmStatus.HaveUpdate = true;
    });
}

void PrintHistory::StartUploadHistory(const FinishedJob& job, int pass) {
    for (; pass < mOptions.maxPasses && !mStop.stop_requested(); ++pass) {
        std::string url;
        // On failure the address stays empty and the pass still goes on to the video check and
        // upload.
        if (auto r = sendUploadPrintHistoryRequest(job)) url = *r;
        else common::logf("error sendUploadPrintHistoryRequest: {}", r.error().message());

        std::string path = videoPath(job.printId);
        struct stat st {};
        // Without a regular video file the upload ends for good, with no further passes; this
        // pass's history record has already been posted.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            common::logf("try read video error: open {}: {}", path, std::strerror(errno ? errno : ENOENT));
            return;
        }

        PutResult put = uploadVideo(url, path);
        if (put.error.ok() && put.status == 200) {
            common::logf("upload time-lapse video done.");
            // Confirmation waits grow linearly: with confirmWait 2 s, retries come after 2, 4, 6
            // s.
            for (int attempt = 1; attempt <= mOptions.confirmAttempts; ++attempt) {
                auto st = sendUploadVideoDone(job.printId);
                if (st) break;
                auto seconds = std::chrono::duration_cast<std::chrono::seconds>(mOptions.confirmWait * attempt);
                common::logf("send upload video done error. retry after {} seconds", seconds.count());
                if (!wait(mOptions.confirmWait * attempt)) return;
            }
            common::logf("upload print history success.");
            return;
        }
        if (!put.error.ok()) common::logf("error uploading video: {}.", put.error.error().message());
        else common::logf("upload video failed with response code: {}", put.status);

        // No wait follows the last pass.
        if (pass + 1 >= mOptions.maxPasses) return;
        // With passWait 10 s, passes are retried after 10 s, then 20 s; each pass posts the
        // history record again for a new address.
        auto delay = mOptions.passWait * (pass + 1);
        common::logf("retry uploading video after {} seconds.",
                     std::chrono::duration_cast<std::chrono::seconds>(delay).count());
        if (!wait(delay)) return;
    }
}

common::Result<std::string> PrintHistory::sendUploadPrintHistoryRequest(const FinishedJob& job) {
    // Fetched with the stop token, so Close can end it.
    auto password = mCloud.password(mStop.get_token());
    if (!password) return password.error();
    const std::string& sn = mCloud.identity->deviceSn;
    HistoryRecord record{sn,           sn,        *password,  job.printId,   job.endTime,
                         job.status,   job.fileName, job.spentTime, job.layers, job.thumbnail,
                         job.printId,  "mp4"};
    auto data = mCloud.cloud->post("upload_history", common::json::encode(record));
    if (!data) return data.error();
    auto url = decodeCloudData<VideoUrlResponse>(*data);
    if (!url) return url.error();
    return url->Url;
}

PutResult PrintHistory::uploadVideo(const std::string& url, const std::string& path) {
    // &mCancel lets Close abort the transfer.
    PutResult r = putObject(url, "video/mp4", "", path, mOptions.put, &mCancel);
    if (!r.error.ok()) return r;
    // Any status other than 200 or 204 becomes an error carrying the server's answer.
    if (r.status != 200 && r.status != 204) r.error = common::Error::format("upload failed: {}", r.answer);
    return r;
}

common::Status PrintHistory::sendUploadVideoDone(const std::string& printId) {
    auto password = mCloud.password(mStop.get_token());
    if (!password) return password.error();
    const std::string& sn = mCloud.identity->deviceSn;
    VideoDoneRecord record{sn, sn, *password, printId, "mp4"};
    // The answer's content is not checked; any successful post counts as confirmed.
    auto data = mCloud.cloud->post("upload_video_done", common::json::encode(record));
    if (!data) return data.error();
    return {};
}

} // namespace vostrel
