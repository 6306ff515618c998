/*
 * Handles the cloud's "remotePrint" orders. readParams turns "params" into print options;
 * onGetRemotePrintCmd then checks the order and either queues a download job ("url") or starts a
 * print of a file the printer already holds ("local"). Queued jobs run on the worker pool through
 * runJob, which downloads, uploads through the upload hook, deletes the local copy and starts the
 * print. Each printer answer to a start goes to afterStart, which posts a task on mDelayed: it
 * waits settingsDelay, writes the feeder settings and, for "local", sends the 200 answer.
 * InitDownloadWorker starts the pool's single worker, and Close stops the pool, the delayed waits
 * and the task runner, in that order.
 */
#include "vostrel/mqtt_remotePrint.h"

#include "common/log.h"
#include "vostrel/gcode_paths.h"
#include "vostrel/printer_control.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace vostrel {

using common::Error;
namespace fs = std::filesystem;

// Turning '/' into '_' keeps every download directly in `dir`, which InitDownloadWorker empties
// without recursing, and the seconds suffix keeps repeated orders for one name apart: ("/d",
// "a/b.gcode", 1700) gives "/d/a_b.gcode_1700".
std::string downloadPath(const std::string& dir, const std::string& fileName, int64_t unixSeconds) {
    std::string flat = fileName;
    for (char& c : flat)
        if (c == '/') c = '_';
    return fmt::format("{}/{}_{}", dir, flat, unixSeconds);
}

RemotePrint::RemotePrint(MqttSender& mqtt, common::Clock& clock, RemotePrintHooks hooks,
                         RemotePrintOptions options)
    : mMqtt(mqtt), mClock(clock), mHooks(std::move(hooks)), mOptions(std::move(options)),
      mFeeder(mOptions.feederSettingsFile) {
    // Built in the body because the job callback captures `this` and calls runJob; mOptions is
    // already set by then, so mOptions.download is the member's copy.
    mPool = std::make_unique<WorkerPool>(
        mClock, mOptions.download,
        [this](const DownloadJob& job, const std::atomic<bool>& cancel) { return runJob(job, cancel); });
}

// Runs Close's shutdown of the pool and the delayed tasks before the members they use are
// destroyed.
RemotePrint::~RemotePrint() { Close(); }

void RemotePrint::InitDownloadWorker() {
    // Only the agent's own folder is emptied, and only of files: downloads are kept flat in it.
    std::error_code ec;
    fs::create_directories(mOptions.downloadDir, ec);
    if (ec) common::logf("failed to create download folder {}: {}", mOptions.downloadDir, ec.message());
    // With an error code, a folder that cannot be opened gives an empty iteration instead of a
    // throw; only regular files and symlinks go, so subfolders stay.
    for (const auto& entry : fs::directory_iterator(mOptions.downloadDir, ec)) {
        std::error_code e2;
        if (entry.is_regular_file(e2) || entry.is_symlink(e2)) fs::remove(entry.path(), e2);
    }
    // One worker, so downloads run one at a time.
    mPool->start(1);
}

void RemotePrint::install(MqttDispatcher& dispatcher) {
    dispatcher.handle<RemotePrintRequest>("remotePrint",
                                          [this](const RemotePrintRequest& r) { onGetRemotePrintCmd(r); });
}

void RemotePrint::SendRemotePrintResponse(int64_t code, const std::string& msg, int64_t sequence) {
    // QoS 1, the same as qosOfKind("remotePrint") gives.
    mMqtt.sendMqttMessage("remotePrint", common::json::encode(PrinterControlAck{code, msg, sequence}), 1);
}

PrintOptions RemotePrint::readParams(const std::map<std::string, common::json::Value>& params) {
    PrintOptions out;
    // Exact key first; otherwise the first key that keyMatches accepts, in the map's sorted key
    // order.
    auto find = [&](std::string_view key) -> const common::json::Value* {
        if (auto it = params.find(std::string(key)); it != params.end()) return &it->second;
        for (const auto& [k, v] : params)
            if (common::json::detail::keyMatches(key, k)) return &v;
        return nullptr;
    };
    // An option of the wrong type leaves the default in place (calibration stays true); the log
    // shows `label`, not the key.
    auto flag = [&](const char* key, const char* label, auto&& store) {
        const auto* v = find(key);
        if (!v) return;
        if (!v->is_boolean()) {
            common::logf("onGetRemotePrintCmd ignores {}: not a boolean", key);
            return;
        }
        common::logf("onGetRemotePrintCmd {}: {}", label, v->get<bool>());
        store(v->get<bool>());
    };
    flag("calibration", "enableCalibration", [&](bool b) { out.calibration = b; });
    // Stored on the member during parsing, so it takes effect even when the order is then refused.
    flag("timelapse", "enableTimelapse", [&](bool b) { timelapseEnabled = b; });
    flag("autoSameColorRefill", "autoSameColorRefill", [&](bool b) { out.feeder.refill = b; });
    for (int i = 0; i < 4; ++i) {
        std::string key = "t" + std::to_string(i);
        const auto* v = find(key);
        if (!v) continue;
        // Non-numbers become NaN and fail isfinite; the 1e6 bound keeps the int conversion in
        // range.
        double d = v->is_number() ? v->get<double>() : NAN;
        if (!std::isfinite(d) || std::fabs(d) > 1e6) {
            common::logf("onGetRemotePrintCmd ignores {}: not a slot number", key);
            continue;
        }
        // trunc rounds toward zero: 1.7 gives slot 2, and -0.5 gives slot 1. Absent keys keep the
        // FeederChoice defaults.
        out.feeder.t[i] = static_cast<int>(std::trunc(d)) + 1;  // the cloud counts from 0
        common::logf("onGetRemotePrintCmd {}: {}", key, out.feeder.t[i]);
    }
    return out;
}

void RemotePrint::onGetRemotePrintCmd(const RemotePrintRequest& r) {
    PrintOptions print = readParams(r.Params);
    if (r.Type == "url") {
        if (!validChecksum(r.Checksum)) {
            common::logf("remotePrint refused: checksum \"{}\" is not 64 hexadecimal digits", r.Checksum);
            SendRemotePrintResponse(400, "invalid checksum", r.Sequence);
            return;
        }
        if (auto st = checkGcodeName(r.FileName); !st) {
            common::logf("remotePrint refused: {}", st.error().message());
            SendRemotePrintResponse(400, "invalid file name", r.Sequence);
            return;
        }
        // The 200 is sent once the job is queued, before any download; enqueue may wait up to
        // queueWait for room.
        if (!DownloadAndPrint(r.Url, r.FileName, r.Checksum, print)) {
            SendRemotePrintResponse(503, "download queue is full", r.Sequence);
            return;
        }
        SendRemotePrintResponse(200, "success", r.Sequence);
    } else if (r.Type == "local") {
        if (auto st = checkGcodeName(r.FileName); !st) {
            common::logf("remotePrint refused: {}", st.error().message());
            SendRemotePrintResponse(400, "invalid file name", r.Sequence);
            return;
        }
        // The 200 for "local" goes out only after the printer answered and the delayed settings
        // write ran. A synchronous printStart failure answers 500, and a dropped delayed task
        // sends no answer at all.
        int64_t seq = r.Sequence;
        auto st = mHooks.printStart(r.FileName, print.calibration, [this, feeder = print.feeder, seq](const std::string& raw) {
            afterStart(raw, feeder, [this, seq] { SendRemotePrintResponse(200, "success", seq); });
        });
        if (!st) {
            common::logf("SendPrinterPrintStart error: {}", st.error().message());
            SendRemotePrintResponse(500, "printer is not reachable", seq);
        }
    }
    // Any other type: nothing, no reply.
}

bool RemotePrint::DownloadAndPrint(const std::string& url, const std::string& fileName,
                                   const std::string& checksum, const PrintOptions& print) {
    DownloadJob job;
    job.URL = url;
    job.Filename = fileName;
    job.LocalFile = downloadPath(mOptions.downloadDir, fileName, mClock.unixMillis() / 1000);
    job.PrintAfterDownload = true;
    job.Checksum = checksum;
    job.Retry = 0;
    job.EnableCalibration = print.calibration;
    job.EnableAutoSameColorRefill = print.feeder.refill;
    job.AmsT0 = print.feeder.t[0];
    job.AmsT1 = print.feeder.t[1];
    job.AmsT2 = print.feeder.t[2];
    job.AmsT3 = print.feeder.t[3];
    if (!mPool->enqueue(job, mOptions.queueWait)) {
        common::logf("download of {} dropped: the queue is full or closed", fileName);
        return false;
    }
    return true;
}

common::Status RemotePrint::runJob(const DownloadJob& job, const std::atomic<bool>& cancel) {
    // On a download or upload error the job ends with that error and the local file is not removed
    // here; the next InitDownloadWorker empties the folder.
    if (auto st = downloadWithResume(job, mClock, mOptions.download, &cancel); !st) return st;
    if (auto st = mHooks.upload(job.Filename, job.LocalFile); !st) return st;
    // The printer holds the file now; the local copy would only fill the disk, print after print.
    if (::unlink(job.LocalFile.c_str()) != 0 && errno != ENOENT)
        common::logf("remove {}: {}", job.LocalFile, std::strerror(errno));
    if (!job.PrintAfterDownload) return {};
    FeederChoice feeder{job.EnableAutoSameColorRefill, {job.AmsT0, job.AmsT1, job.AmsT2, job.AmsT3}};
    // Settings are written before the start and once more by afterStart, after the printer's
    // answer.
    writeSettings(feeder);
    auto st = mHooks.printStart(job.Filename, job.EnableCalibration, [this, feeder](const std::string& raw) {
        afterStart(raw, feeder, nullptr);
    });
    // A failed start is only logged; the job still reports success to the pool.
    if (!st) common::logf("SendPrinterPrintStart error: {}", st.error().message());
    return {};
}

void RemotePrint::afterStart(const std::string& raw, FeederChoice feeder, std::function<void()> then) {
    common::logf("SendPrinterPrintStart response: {}", raw);
    // Posting can fail, and then neither the write nor `then` happens. The sleep uses mStop's
    // token, so after Close a waiting task returns without writing or answering.
    bool queued = mDelayed.post([this, feeder, then = std::move(then)] {
        if (!mClock.sleepFor(mOptions.settingsDelay, mStop.get_token())) return;
        writeSettings(feeder);
        if (then) then();
    });
    if (!queued) common::logf("settings write after the print start dropped");
}

void RemotePrint::writeSettings(const FeederChoice& feeder) {
    // Failures are only logged.
    if (auto st = mFeeder.setAMSConfig(feeder); !st) common::logf("set AMS Config error: {}", st.error().message());
}

// The pool is closed first so that no new job starts a print; request_stop then ends the delayed
// sleeps before the runner shuts down.
void RemotePrint::Close() {
    if (mPool) mPool->Close();
    mStop.request_stop();
    mDelayed.shutdown();
}

} // namespace vostrel
