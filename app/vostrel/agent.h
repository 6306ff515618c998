// The agent core: the shared identity, the start-up order, the readiness wait, the boot
// announcements and the printer-link loop. It owns every subsystem of the agent; `main` builds
// one and runs it.
#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "common/sd_notify.h"
#include "myEnv/env.h"
#include "vostrel/check_bind.h"
#include "vostrel/device_image.h"
#include "vostrel/cloud_channel.h"
#include "vostrel/cloud_http.h"
#include "vostrel/device_regist.h"
#include "vostrel/handle_mqtt_message.h"
#include "vostrel/identity.h"
#include "vostrel/netif.h"
#include "vostrel/password.h"
#include "vostrel/printer_control.h"
#include "vostrel/status_report.h"
#include "vostrel/mqtt_fileList.h"
#include "vostrel/mqtt_live.h"
#include "vostrel/mqtt_remotePrint.h"
#include "vostrel/thumbnails.h"
#include "vostrel/timelapse.h"
#include "vostrel/upload_history.h"
#include "vostrel/ui.h"
#include "vostrel/ui_message.h"
#include "moonraker/client.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vostrel {

// Where the agent keeps its files and how it reaches its peers; tests and deployments set them.
struct AgentOptions {
    std::string credentialsDir;  // empty: the executable's folder
    InterfaceLister interfaces = listSystemInterfaces;
    CloudOptions cloud;
    ChannelOptions mqtt;
    moonraker::ClientOptions printer;
    UiOptions ui;
    StatusOptions status;
    RemotePrintOptions remotePrint;  // empty folders and files: DOWNLOAD_DIR, FEEDER_SETTINGS_FILE
    // Empty folders: TIMELAPSE_FRAME_DIR / TIMELAPSE_VIDEO_DIR, else beside the executable; the
    // encode limit comes from TIMELAPSE_ENCODE_LIMIT unless set here.
    TimelapseOptions timelapse;
    std::optional<common::Millis> encodeLimit;
    HistoryOptions history;
    ScreenshotOptions screenshots;  // the camera base comes from CAMERA_URL
    LiveOptions live;               // the camera base comes from CAMERA_URL
    common::Millis readinessPoll = std::chrono::seconds(1);
    common::Millis printerRetry = std::chrono::seconds(5);
    // Progress marks for the service watchdog (none: no marks). The entry task marks each
    // readiness poll; a task of the agent takes the shared status and binding locks every
    // `heartbeatPeriod` and marks each round, so a lock held for ever stops the marks.
    common::Heartbeats* heartbeats = nullptr;
    common::Millis heartbeatPeriod = std::chrono::seconds(5);
};

// What the agent cannot start without, checked before anything starts: a HESTAVO_MODULE_ID that
// reads as a decimal integer ("env setting error"), then the deployment data: a readable
// MQTT_CA_FILE holding a certificate (`caPem` is its text, or why it could not be read) and
// non-empty SECRECT_KEY, PROVIDER_PRIVATE_KEY and HESTAVO_URL. The error names every piece that
// is missing.
common::Status checkStartupSettings(const myEnv::Env& env, const common::Result<std::string>& caPem);

class Agent {
public:
    Agent(const myEnv::Env& env, common::Clock& clock, AgentOptions options = {});
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Sets the identity and starts the background tasks. Fails with "env setting error" (and
    // starts nothing) when HESTAVO_MODULE_ID is not a decimal integer.
    common::Status Init(std::string caCertPem);

    // Waits until the cloud session is ready and, with ENABLE_UI "true", the screen UI is
    // linked. Returns false when stopped first.
    bool waitReady(std::stop_token stop);
    // Announces the boot to the screen UI and the cloud.
    void announceBoot();
    // Runs printer sessions one after another, 5 seconds apart, until stopped.
    void runPrinterLoop(std::stop_token stop);
    // Exit clean-up: stops the background tasks, disconnects the cloud session and stops the
    // printer link with its workers. Call after the printer loop has returned; idempotent.
    void Close();

    const Identity& identity() const { return mIdentity; }
    const Registrar& registrar() const { return *mRegistrar; }
    const CredentialStore& credentialStore() const { return *mStore; }
    // The cloud channel (sendMqttMessage), the command dispatcher (where handlers are put in
    // place) and the binding; wired by the agent, used by its other pieces.
    CloudChannel& channel() { return *mChannel; }
    MqttDispatcher& dispatcher() { return *mDispatcher; }
    Binding& binding() { return *mBinding; }
    moonraker::Client& printer() { return *mPrinter; }  // until Close
    UiLink& ui() { return *mUi; }
    StatusReporter& status() { return *mStatus; }
    RemotePrint& remotePrint() { return *mRemotePrint; }
    FileList& fileList() { return *mFileList; }
    Thumbnails& thumbnails() { return *mThumbnails; }
    PrintHistory& history() { return *mHistory; }
    Timelapse& timelapse() { return *mTimelapse; }
    Screenshots& screenshots() { return *mScreenshots; }
    LiveView& live() { return *mLive; }
    bool uiEnabled() const;

    std::atomic<bool> mqttReady{false};
    std::atomic<bool> uiConnected{false};

    // One printer session (the printer link's Connect by default; tests put a fake here).
    std::function<common::Status(const std::string& address, std::stop_token)> connectPrinter;

    // The screen UI sender (the screen link's); never fails to the caller.
    void sendMessageToUi(const UiMessage& message);

private:
    void wireCloud();
    void wireCore();
    void wirePrintJobs();
    void wireMedia();
    // Asks the printer for its newest history entry, answered by the history piece.
    void requestNewestHistory();

    const myEnv::Env& mEnv;
    common::Clock& mClock;
    AgentOptions mOptions;
    Identity mIdentity;
    std::unique_ptr<CloudApi> mCloud;
    std::unique_ptr<CredentialStore> mStore;
    std::unique_ptr<Registrar> mRegistrar;
    // Destroyed after the printer link and the status reporter, whose tasks call into them.
    std::unique_ptr<PrintHistory> mHistory;
    std::unique_ptr<Timelapse> mTimelapse;
    std::unique_ptr<Screenshots> mScreenshots;
    std::unique_ptr<MqttDispatcher> mDispatcher;
    std::unique_ptr<Binding> mBinding;
    std::unique_ptr<moonraker::Client> mPrinter;
    std::unique_ptr<UiLink> mUi;
    std::unique_ptr<StatusReporter> mStatus;
    std::unique_ptr<PrinterCommands> mCommands;
    std::unique_ptr<RemotePrint> mRemotePrint;
    std::unique_ptr<Thumbnails> mThumbnails;
    std::unique_ptr<FileList> mFileList;
    std::unique_ptr<LiveView> mLive;
    std::unique_ptr<CloudChannel> mChannel;  // after what its tasks use: stopped first
    std::vector<std::jthread> mTasks;
};

} // namespace vostrel
