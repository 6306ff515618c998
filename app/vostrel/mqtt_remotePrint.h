// The cloud's print orders (kind "remotePrint"): a file to fetch from a URL ("url") or one that
// is already in the printer's "gcodes" root ("local"), with the print options in "params".
//
// "url" checks the order (a checksum of 64 hexadecimal digits, a file name inside the "gcodes"
// root), queues a download job and answers "remotePrint" 200 "success" at once, before the
// first byte is fetched. The single download worker then fetches with resume, verifies the
// SHA-256, uploads into Moonraker, writes the feeder settings, starts the print and, 5 seconds
// after the printer answered the start, writes the settings again. "local" starts the print,
// writes the settings 5 seconds after the answer and then answers 200.
//
// Downloads go to a folder of the agent's own, emptied (of its files only) at start-up.
#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "common/tasks.h"
#include "vostrel/downloader.h"
#include "vostrel/feeder_settings.h"
#include "vostrel/gcode_paths.h"
#include "vostrel/handle_mqtt_message.h"
#include "vostrel/mqtt_commands.h"
#include "vostrel/mqtt_message.h"

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace vostrel {

using PrinterAnswer = std::function<void(const std::string& raw)>;

// What remote printing needs from the printer link.
struct RemotePrintHooks {
    // Uploads a local file into the "gcodes" root under `remoteName`.
    std::function<common::Status(const std::string& remoteName, const std::string& localPath)> upload;
    // Sends the print preamble ("TP_PUT"/"TP_OUT") and then "printer.print.start"; `onAnswer`
    // gets the printer's raw answer to the start.
    std::function<common::Status(const std::string& fileName, bool calibration, PrinterAnswer onAnswer)>
        printStart;
};

struct RemotePrintOptions {
    std::string downloadDir;       // the download folder (emptied of its files at start-up)
    std::string feederSettingsFile;
    DownloadOptions download;
    common::Millis settingsDelay = std::chrono::seconds(5);  // second settings write after the start
    common::Millis queueWait = std::chrono::seconds(30);     // a command waits this long for room
};

// The print options of one order.
struct PrintOptions {
    bool calibration = true;
    FeederChoice feeder;
};

class RemotePrint {
public:
    RemotePrint(MqttSender& mqtt, common::Clock& clock, RemotePrintHooks hooks, RemotePrintOptions options);
    ~RemotePrint();
    RemotePrint(const RemotePrint&) = delete;
    RemotePrint& operator=(const RemotePrint&) = delete;

    // Empties the download folder of its files (creating it when missing) and starts the worker.
    void InitDownloadWorker();
    // Puts the "remotePrint" handler in place.
    void install(MqttDispatcher& dispatcher);

    void onGetRemotePrintCmd(const RemotePrintRequest& request);
    void SendRemotePrintResponse(int64_t code, const std::string& msg, int64_t sequence);
    // Queues a download job; false when the queue stayed full or is closed.
    bool DownloadAndPrint(const std::string& url, const std::string& fileName, const std::string& checksum,
                          const PrintOptions& print);
    // Reads the options of "params" in order, logging each one found; "timelapse" is stored at
    // once. An option of another JSON type is logged and ignored.
    PrintOptions readParams(const std::map<std::string, common::json::Value>& params);

    // Stops the worker (cancelling the transfer in progress) and the delayed settings writes.
    void Close();

    // The process-wide time-lapse switch (read by the time-lapse piece).
    std::atomic<bool> timelapseEnabled{true};

    WorkerPool& pool() { return *mPool; }
    FeederSettings& feederSettings() { return mFeeder; }
    // Waits until every delayed task has run (tests).
    void drain() { mDelayed.drain(); }

private:
    common::Status runJob(const DownloadJob& job, const std::atomic<bool>& cancel);
    // After the printer answered a start: wait settingsDelay, write the settings, then `then`.
    void afterStart(const std::string& raw, FeederChoice feeder, std::function<void()> then);
    void writeSettings(const FeederChoice& feeder);

    MqttSender& mMqtt;
    common::Clock& mClock;
    RemotePrintHooks mHooks;
    RemotePrintOptions mOptions;
    FeederSettings mFeeder;
    std::unique_ptr<WorkerPool> mPool;
    std::stop_source mStop;
    common::TaskRunner mDelayed{"remotePrintSettings", 2, 64};
};

// The local path of a download: "<dir>/<name with '/' as '_'>_<unix seconds>".
std::string downloadPath(const std::string& dir, const std::string& fileName, int64_t unixSeconds);

} // namespace vostrel
