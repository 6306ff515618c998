/*
 * Builds and runs the agent: the constructor wires every subsystem to the others through small
 * hook structs of lambdas, and the later calls start and drive them in a fixed order (Init,
 * waitReady, announceBoot, runPrinterLoop, Close). Each hook captures `this` and looks up its
 * target member only when it runs. That lets a subsystem built early call one built later, for
 * example the cloud channel calling the status reporter. The MqttDispatcher built in wireCloud is
 * the single place where each subsystem installs its cloud command handlers. Close tears things
 * down in an order that stops peer-driven work before the objects that work touches.
 */
#include "vostrel/agent.h"

#include "common/log.h"
#include "common/text.h"

#include <fmt/ranges.h>

#include <condition_variable>
#include <mutex>

namespace vostrel {

Agent::Agent(const myEnv::Env& env, common::Clock& clock, AgentOptions options)
    : mEnv(env), mClock(clock), mOptions(std::move(options)) {
    // The CA file is always taken from HESTAVO_CA_FILE, replacing any value the caller put into
    // `options.cloud`.
    mOptions.cloud.caFile = mEnv.Getenv("HESTAVO_CA_FILE");
    mCloud = std::make_unique<CloudApi>(mEnv.Getenv("HESTAVO_URL"), mOptions.cloud);
    // An empty credentialsDir falls back to the executable's folder; a set one is used as given.
    std::string folder = mOptions.credentialsDir.empty() ? executableFolder() : mOptions.credentialsDir;
    mStore = std::make_unique<CredentialStore>(
        credentialsPath(folder, mEnv.Getenv("CREDENTIALS_FILE")), mEnv.Getenv("SECRECT_KEY"));
    mRegistrar = std::make_unique<Registrar>(mIdentity, mEnv.Getenv("PROVIDER_PRIVATE_KEY"), *mCloud,
                                             *mStore, mClock);
    // The wire steps must run in this order. wireCloud creates the dispatcher, channel and binding
    // that the later steps pass on, and wireMedia reads `mRemotePrint`, which wirePrintJobs
    // creates.
    wireCloud();
    wireCore();
    wirePrintJobs();
    wireMedia();
}

void Agent::wireCloud() {
    mDispatcher = std::make_unique<MqttDispatcher>();
    ChannelHooks hooks;
    // The channel is built below, before `mBinding` exists, so these hooks read `mBinding` only
    // when called, never at wiring time.
    hooks.boundUid = [this] { return mBinding->boundUid(); };
    hooks.checkBinding = [this](const Credentials& creds, std::stop_token stop) {
        return mBinding->checkBindUntilDone(creds.Password, stop);
    };
    hooks.onMessage = [this](std::string_view payload) { mDispatcher->onGetMessage(payload); };
    // `mStatus` is only created in wireCore; this hook relies on the channel not subscribing
    // before Init starts it.
    hooks.afterSubscribed = [this] { mStatus->SendPrinterInfo(); };
    mChannel = std::make_unique<CloudChannel>(mIdentity, *mRegistrar, mClock, mqttReady, std::move(hooks),
                                              mOptions.mqtt);
    mBinding = std::make_unique<Binding>(mIdentity, *mCloud, *mChannel,
                                         [this](const UiMessage& m) { sendMessageToUi(m); }, mClock);

    auto onBind = [this](const BindInfo& b) { mBinding->onGetBind(b.Code, b.Msg, b.Uid, b.User, b.Sn); };
    // Both "bind" and "bindInfo" messages go to the same handler.
    mDispatcher->handle<BindInfo>("bind", onBind);
    mDispatcher->handle<BindInfo>("bindInfo", onBind);
    mDispatcher->handle<UnBindInfo>("unbind", [this](const UnBindInfo& u) {
        mBinding->onGetUnBind(u.Code, u.Uid, u.User, u.Sn);
    });
}

void Agent::wireCore() {
    mPrinter = std::make_unique<moonraker::Client>(mClock, mOptions.printer);
    // Handlers reach the printer link through the object itself, not through mPrinter: Close
    // destroys the link while its last handlers may still be running.
    moonraker::Client* printer = mPrinter.get();

    UiHooks ui;
    ui.SendUnBind = [this] { mBinding->SendUnBind(); };
    ui.stateData = [this] {
        return UiStateData{mIdentity.deviceSn, mIdentity.supplierCode, mBinding->boundUid()};
    };
    ui.shieldStatus = [this](std::optional<bool> connected, std::optional<std::string> setting) {
        mStatus->onShieldStatus(connected, setting);
    };
    ui.setShieldSetting = [this](const std::string& setting) { mStatus->setShieldSetting(setting); };
    mUi = std::make_unique<UiLink>(mEnv, mClock, uiConnected, std::move(ui), mOptions.ui);

    StatusHooks status;
    status.deviceName = [this] { return mUi->deviceName(); };
    status.checkVersion = [this] { return mUi->SendCheckVersionToUi(); };
    status.requestNewestHistory = [this] { requestNewestHistory(); };
    // `mTimelapse` comes from wireMedia, which runs later; the hook only dereferences it when the
    // reporter calls it.
    status.takeSnapShot = [this](const std::string& printId, int64_t layer) {
        mTimelapse->queueSnapShot(printId, layer);
    };
    status.encodeVideo = [this](const std::string& printId) { (void)mTimelapse->encodeVideo(printId); };
    mStatus = std::make_unique<StatusReporter>(*mChannel, mClock, mIdentity, mOptions.interfaces,
                                               std::move(status), mOptions.status);
    mPrinter->setStatusHandler([this](moonraker::PrinterStatus s) { mStatus->onUpdatePrinterStatus(s); });

    ControlHooks control;
    // The request id from the printer link is dropped; only success or the error reaches the
    // commands.
    control.sendGcode = [printer](const std::string& script, GcodeResponse onAnswer) -> common::Status {
        auto r = printer->SendPrinterGcode(script, std::move(onAnswer));
        if (!r) return r.error();
        return {};
    };
    control.setShield = [this](const std::string& setting) { mUi->SendSetShieldToUi(setting); };
    mCommands = std::make_unique<PrinterCommands>(*mChannel, std::move(control));
    // Handlers are registered on the shared dispatcher, so a later registration under the same
    // name would meet these ones.
    mCommands->install(*mDispatcher);

    mDispatcher->handleWithoutData("devInfo", [this] { mStatus->SendDevInfo(); });
    mDispatcher->handlePrinterAction("state", [this](const PrinterActionCmd&) { mStatus->SendPrinterInfo(); });
    mDispatcher->handle<ChangeNameRequest>("printer_name",
                                           [this](const ChangeNameRequest& r) { mUi->onGetChangeNameCmd(r.Name); });

    // Started once, when the cloud session is first ready.
    mChannel->addPeriodicTask("checkNeedSendPrinterInfo",
                              [this](std::stop_token st) { mStatus->checkNeedSendPrinterInfo(st); });
    mChannel->addPeriodicTask("checkTimeLapseVideo",
                              [this](std::stop_token st) { mTimelapse->checkTimeLapseVideo(st); });
    mChannel->addPeriodicTask("checkIpChanged", [this](std::stop_token st) { mStatus->checkIpChanged(st); });

    // Blocks for one printer session. Once Close has reset `mPrinter`, it returns "printer link
    // closed" without touching the link.
    connectPrinter = [this, printer](const std::string& address, std::stop_token stop) -> common::Status {
        if (!mPrinter) return common::Error("printer link closed");
        // A stop request closes the link, which ends the blocking Connect. If the token is already
        // stopped, the callback runs at once in this constructor.
        std::stop_callback end(stop, [printer] { printer->Close(); });
        return printer->Connect(address);
    };
}

namespace {

// A printer request's outcome without its id.
common::Status sent(const common::Result<int64_t>& r) {
    // Keeps the error and discards the id of a successful request.
    if (!r) return r.error();
    return {};
}

common::Result<int64_t> readModuleId(const myEnv::Env& env) {
    // Any value that does not parse as an integer, including an empty variable, yields "env
    // setting error".
    auto model = common::parseInt(env.Getenv("HESTAVO_MODULE_ID"));
    if (!model) return common::Error("env setting error");
    return *model;
}

} // namespace

void Agent::wirePrintJobs() {
    RemotePrintHooks hooks;
    hooks.upload = [this](const std::string& remoteName, const std::string& localPath) {
        return mPrinter->UploadGCodeFile(remoteName, localPath);
    };
    hooks.printStart = [this](const std::string& fileName, bool calibration, PrinterAnswer onAnswer) {
        return sent(mPrinter->SendPrinterPrintStart(fileName, calibration, std::move(onAnswer)));
    };
    // Each empty option falls back to its environment variable; a value set in the options wins.
    RemotePrintOptions options = mOptions.remotePrint;
    if (options.downloadDir.empty()) options.downloadDir = mEnv.Getenv("DOWNLOAD_DIR");
    if (options.feederSettingsFile.empty()) options.feederSettingsFile = mEnv.Getenv("FEEDER_SETTINGS_FILE");
    mRemotePrint = std::make_unique<RemotePrint>(*mChannel, mClock, std::move(hooks), std::move(options));
    mRemotePrint->install(*mDispatcher);

    ThumbnailHooks thumbs;
    thumbs.fileThumbnails = [this](const std::string& name, RawAnswer onAnswer) {
        return sent(mPrinter->SendServerFilesThumbnails(name, std::move(onAnswer)));
    };
    thumbs.fileMetadata = [this](const std::string& name, RawAnswer onAnswer) {
        return sent(mPrinter->SendServerFilesMetadata(name, std::move(onAnswer)));
    };
    thumbs.gcodesRoot = [this] { return mPrinter->gcodesRoot(); };
    thumbs.currentFilePath = [this] { return mStatus->snapshot().PrintData.FilePath; };
    mThumbnails = std::make_unique<Thumbnails>(mClock, std::move(thumbs));
    mThumbnails->install(*mDispatcher);

    FileListHooks files;
    files.getDirectory = [this](const std::string& path, RawHandler onAnswer) {
        return sent(mPrinter->SendServerFilesGetDirectory(path, std::move(onAnswer)));
    };
    files.refreshAms = [this] {
        // The answer does not go through this agent: the client's static parser handles it. A
        // failed send is only logged.
        auto r = mPrinter->SendPrinterGcode("P114", [](const std::string& raw) {
            moonraker::Client::OnAmsStateResponse(raw);
        });
        if (!r) common::logf("P114 error: {}", r.error().message());
    };
    files.printerState = [this] { return mStatus->snapshot().State; };
    files.gcodesRoot = [this] { return mPrinter->gcodesRoot(); };
    files.uploadThumbnail = [this](const std::string& name, const AwsPostPolicy& policy, const std::string& key,
                                   const std::string& relativePath) {
        mThumbnails->uploadThumbnailsWithInfo(name, policy, key, relativePath);
    };
    mFileList = std::make_unique<FileList>(*mChannel, std::move(files));
    mFileList->install(*mDispatcher);
}

common::Status checkStartupSettings(const myEnv::Env& env, const common::Result<std::string>& caPem) {
    // A bad module id is returned on its own, before the other settings are checked; the rest are
    // gathered so that one error names them all.
    if (auto model = readModuleId(env); !model) return model.error();
    std::vector<std::string> missing;
    if (!caPem) {
        missing.push_back("MQTT_CA_FILE is not readable (" + caPem.error().message() + ")");
    } else if (!BrokerTls::create({*caPem, "", ""}, common::systemClock())) {
        missing.push_back("MQTT_CA_FILE holds no certificate");
    }
    for (const char* key : {"SECRECT_KEY", "PROVIDER_PRIVATE_KEY", "HESTAVO_URL"})
        if (common::trimView(env.Getenv(key)).empty()) missing.push_back(std::string(key) + " is empty");
    if (missing.empty()) return {};
    return common::Error::format("cannot start, deployment data missing: {}", fmt::join(missing, "; "));
}

void Agent::requestNewestHistory() {
    if (!mPrinter) return;  // closed
    // The arguments 0, 1 and "desc" ask for a single entry, and the answer is passed to the
    // history piece.
    auto r = mPrinter->SendServerHistoryList(0, 1, "desc",
                                             [this](const std::string& raw) { mHistory->onServerHistoryList(raw); });
    if (!r) common::logf("history query error: {}", r.error().message());
}

void Agent::wireMedia() {
    MediaCloud cloud;
    cloud.identity = &mIdentity;
    cloud.cloud = mCloud.get();
    cloud.credentials = [this](std::stop_token stop) { return mRegistrar->getCredentials(false, stop); };

    ScreenshotOptions shots = mOptions.screenshots;
    // Unlike the folder settings, a non-empty CAMERA_URL overrides the camera base set in the
    // options.
    if (std::string camera = mEnv.Getenv("CAMERA_URL"); !camera.empty()) shots.snapshot.cameraBase = camera;
    auto requestWebcams = [this](std::function<void(const std::string&)> onAnswer) {
        return sent(mPrinter->SendServerWebcamsList(std::move(onAnswer)));
    };
    mScreenshots = std::make_unique<Screenshots>(cloud, mClock, requestWebcams, std::move(shots));
    mScreenshots->install(*mDispatcher);

    TimelapseOptions lapse = mOptions.timelapse;
    if (lapse.frameDir.empty()) lapse.frameDir = mEnv.Getenv("TIMELAPSE_FRAME_DIR");
    if (lapse.videoDir.empty()) lapse.videoDir = mEnv.Getenv("TIMELAPSE_VIDEO_DIR");
    // An explicit option wins. Otherwise the variable counts in whole seconds: "90" gives 90 s,
    // while "-1" or a non-number leaves the default limit in place.
    if (mOptions.encodeLimit) {
        lapse.encodeLimit = *mOptions.encodeLimit;
    } else if (auto limit = common::parseInt(mEnv.Getenv("TIMELAPSE_ENCODE_LIMIT")); limit && *limit >= 0) {
        lapse.encodeLimit = std::chrono::seconds(*limit);
    }
    TimelapseHooks hooks;
    hooks.progress = [this] {
        PrinterInfo info = mStatus->snapshot();
        const ProgData& p = info.PrintData.ProgData;
        return TimelapseHooks::PrintProgress{info.State, p.TotalNum, p.TotalTime, p.PrintId};
    };
    hooks.requestSnapshot = [this, requestWebcams](std::function<void(const std::string&)> onPicture) {
        // Fetches the webcam list first, then the picture. `onPicture` runs only when
        // fetchSnapshot returns a picture, so a failure is silent here.
        auto st = requestWebcams([this, onPicture](const std::string& raw) {
            if (auto picture = fetchSnapshot(raw, mScreenshots->snapshotOptions())) onPicture(*picture);
        });
        if (!st) common::logf("webcam list request error: {}", st.error().message());
    };
    hooks.requestHistory = [this] { requestNewestHistory(); };
    // A pointer into the remote-print piece, which is why wirePrintJobs must run before this step.
    hooks.enabled = &mRemotePrint->timelapseEnabled;
    mTimelapse = std::make_unique<Timelapse>(mClock, std::move(hooks), std::move(lapse));

    HistoryHooks history;
    history.updateStatus = [this](const std::function<void(PrinterInfo&)>& f) { mStatus->update(f); };
    history.videoDir = [this] { return mTimelapse->videoDir(); };
    mHistory = std::make_unique<PrintHistory>(cloud, mClock, std::move(history), mOptions.history);

    LiveOptions live = mOptions.live;
    if (std::string camera = mEnv.Getenv("CAMERA_URL"); !camera.empty()) live.cameraBase = camera;
    mLive = std::make_unique<LiveView>(*mChannel, mClock, requestWebcams, std::move(live));
    mLive->install(*mDispatcher);
}

// Forwards to the screen link; the method exists so that the binding's hook has a stable target.
void Agent::sendMessageToUi(const UiMessage& message) { mUi->sendMessageToUi(message); }

// Close is idempotent, so an explicit Close before destruction is harmless.
Agent::~Agent() { Close(); }

// Only the exact text "true" enables the UI; Init logs any value other than "true" or "false".
bool Agent::uiEnabled() const { return mEnv.Getenv("ENABLE_UI") == "true"; }

common::Status Agent::Init(std::string caCertPem) {
    mIdentity.caCertPem = std::move(caCertPem);
    mIdentity.brokerCommonName = mEnv.Getenv("MQTT_BROKER_CN");
    mIdentity.brokerOrganization = mEnv.Getenv("MQTT_BROKER_ORG");
    mIdentity.cloudBaseUrl = mEnv.Getenv("HESTAVO_URL");
    mIdentity.supplierCode = mEnv.Getenv("HESTAVO_PROVIDER");
    auto model = readModuleId(mEnv);
    // Returns before any task or worker is started, so a failed Init leaves nothing running.
    if (!model) return model.error();
    mIdentity.moduleId = *model;

    auto sn = GenerateMACBasedHash(mOptions.interfaces);
    if (!sn) common::logf("can't get mac address");
    // With no MAC hash, the serial is empty and the publish topic ends in the bare prefix.
    mIdentity.deviceSn = sn ? *sn : "";
    common::logf("mac addressHash: {}", mIdentity.deviceSn);
    mIdentity.publishTopic = "/vostrin/dev/client/" + mIdentity.deviceSn;

    std::string ui = mEnv.Getenv("ENABLE_UI");
    if (ui != "true" && ui != "false")
        common::logf("ENABLE_UI is \"{}\", not \"true\" or \"false\": running without the screen UI", ui);

    // Folders and the download worker are prepared before the channel starts, since cloud commands
    // can arrive as soon as it runs.
    mRemotePrint->InitDownloadWorker();
    mTimelapse->InitFolders();
    mChannel->start();
    mTasks.emplace_back([this](std::stop_token st) { mUi->connectUI(st); });
    if (mOptions.heartbeats)
        mTasks.emplace_back([this, beat = mOptions.heartbeats->add("agent locks")](std::stop_token st) {
            do {
                (void)mStatus->snapshot();
                (void)mBinding->boundUid();
                beat->bump();
            } while (mClock.sleepFor(mOptions.heartbeatPeriod, st));
        });
    return {};
}

bool Agent::waitReady(std::stop_token stop) {
    common::Heartbeats::Handle beat;
    if (mOptions.heartbeats) beat = mOptions.heartbeats->add("readiness wait");
    while (!stop.stop_requested()) {
        if (beat) beat->bump();
        // With the UI disabled, only the cloud session is awaited.
        if (mqttReady && (!uiEnabled() || uiConnected)) return true;
        mClock.sleepFor(mOptions.readinessPoll, stop);
    }
    return false;
}

void Agent::announceBoot() {
    mUi->SendBootStateToUi();
    mUi->SendCheckNameToUi();
    mUi->SendGetShieldToUi();
    mStatus->SendDevInfo();
    mStatus->SendPrinterInfo();
}

void Agent::runPrinterLoop(std::stop_token stop) {
    std::string address = mEnv.Getenv("MOONRAKER_URL");
    while (!stop.stop_requested()) {
        if (connectPrinter) {
            // The session runs until it ends or the stop token closes it; either way the loop
            // waits `printerRetry` before reconnecting. That defaults to the 5 s named in the log
            // line.
            auto st = connectPrinter(address, stop);
            if (!st) common::logf("moonraker connection lost: {}", st.error().message());
        }
        if (stop.stop_requested()) break;
        common::logf("Reconnecting in 5s...");
        mClock.sleepFor(mOptions.printerRetry, stop);
    }
}

// Stops everything that runs peer-driven work before any object that work uses goes away:
// the screen reader; the cloud channel (no new command, event or periodic task); then the
// printer session. Control scripts still queued are handed over (they fail at once on the
// closed link), and last the printer link is destroyed, which stops its workers while the
// status, the commands and the channel their handlers call still stand.
void Agent::Close() {
    // Asks every task to stop before any is joined; clearing the vector joins each jthread.
    for (auto& t : mTasks) t.request_stop();
    mTasks.clear();
    if (mLive) mLive->Close();
    if (mChannel) mChannel->Close();
    if (mPrinter) mPrinter->Close();  // also cancels an upload in progress
    if (mRemotePrint) mRemotePrint->Close();
    if (mThumbnails) mThumbnails->Close();
    if (mScreenshots) mScreenshots->Close();
    if (mTimelapse) mTimelapse->Close();
    if (mHistory) mHistory->Close();
    if (mCommands) mCommands->drain();
    // After this, `printer()` must not be used, and connectPrinter and requestNewestHistory see
    // the null pointer and do nothing.
    mPrinter.reset();
}

} // namespace vostrel
