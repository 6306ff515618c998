#include "vostrel/agent.h"

#include "common/log.h"
#include "common/text.h"

#include <condition_variable>
#include <mutex>

namespace vostrel {

Agent::Agent(const myEnv::Env& env, common::Clock& clock, AgentOptions options)
    : mEnv(env), mClock(clock), mOptions(std::move(options)) {
    mOptions.cloud.caFile = mEnv.Getenv("HESTAVO_CA_FILE");
    mCloud = std::make_unique<CloudApi>(mEnv.Getenv("HESTAVO_URL"), mOptions.cloud);
    std::string folder = mOptions.credentialsDir.empty() ? executableFolder() : mOptions.credentialsDir;
    mStore = std::make_unique<CredentialStore>(
        credentialsPath(folder, mEnv.Getenv("CREDENTIALS_FILE")), mEnv.Getenv("SECRECT_KEY"));
    mRegistrar = std::make_unique<Registrar>(mIdentity, mEnv.Getenv("PROVIDER_PRIVATE_KEY"), *mCloud,
                                             *mStore, mClock);
    wireCloud();
}

namespace {

// Stand-in body of a periodic task whose piece has not landed yet: holds its place until stopped.
void idleUntilStopped(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
}

} // namespace

void Agent::wireCloud() {
    mDispatcher = std::make_unique<MqttDispatcher>();
    ChannelHooks hooks;
    hooks.boundUid = [this] { return mBinding->boundUid(); };
    hooks.checkBinding = [this](const Credentials& creds, std::stop_token stop) {
        return mBinding->checkBindUntilDone(creds.Password, stop);
    };
    hooks.onMessage = [this](std::string_view payload) { mDispatcher->onGetMessage(payload); };
    mChannel = std::make_unique<CloudChannel>(mIdentity, *mRegistrar, mClock, mqttReady, std::move(hooks),
                                              mOptions.mqtt);
    mBinding = std::make_unique<Binding>(mIdentity, *mCloud, *mChannel,
                                         [this](const UiMessage& m) { sendMessageToUi(m); }, mClock);

    auto onBind = [this](const BindInfo& b) { mBinding->onGetBind(b.Code, b.Msg, b.Uid, b.User, b.Sn); };
    mDispatcher->handle<BindInfo>("bind", onBind);
    mDispatcher->handle<BindInfo>("bindInfo", onBind);
    mDispatcher->handle<UnBindInfo>("unbind", [this](const UnBindInfo& u) {
        mBinding->onGetUnBind(u.Code, u.Uid, u.User, u.Sn);
    });

    // Started once, when the cloud session is first ready: the status flush, the time-lapse
    // timer and the address watch. Their pieces replace these bodies.
    for (const char* name : {"checkNeedSendPrinterInfo", "checkTimeLapseVideo", "checkIpChanged"})
        mChannel->addPeriodicTask(name, idleUntilStopped);
}

void Agent::sendMessageToUi(const UiMessage& /*message*/) { common::logf("No connection to UI"); }

Agent::~Agent() { Close(); }

bool Agent::uiEnabled() const { return mEnv.Getenv("ENABLE_UI") == "true"; }

common::Status Agent::Init(std::string caCertPem) {
    mIdentity.caCertPem = std::move(caCertPem);
    mIdentity.brokerCommonName = mEnv.Getenv("MQTT_BROKER_CN");
    mIdentity.brokerOrganization = mEnv.Getenv("MQTT_BROKER_ORG");
    mIdentity.cloudBaseUrl = mEnv.Getenv("HESTAVO_URL");
    mIdentity.supplierCode = mEnv.Getenv("HESTAVO_PROVIDER");
    auto model = common::parseInt(mEnv.Getenv("HESTAVO_MODULE_ID"));
    if (!model) return common::Error("env setting error");
    mIdentity.moduleId = *model;

    auto sn = GenerateMACBasedHash(mOptions.interfaces);
    if (!sn) common::logf("can't get mac address");
    mIdentity.deviceSn = sn ? *sn : "";
    common::logf("mac addressHash: {}", mIdentity.deviceSn);
    mIdentity.publishTopic = "/vostrin/dev/client/" + mIdentity.deviceSn;

    std::string ui = mEnv.Getenv("ENABLE_UI");
    if (ui != "true" && ui != "false")
        common::logf("ENABLE_UI is \"{}\", not \"true\" or \"false\": running without the screen UI", ui);

    mChannel->start();
    return {};
}

bool Agent::waitReady(std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (mqttReady && (!uiEnabled() || uiConnected)) return true;
        mClock.sleepFor(mOptions.readinessPoll, stop);
    }
    return false;
}

void Agent::announceBoot() {}

void Agent::runPrinterLoop(std::stop_token stop) {
    std::string address = mEnv.Getenv("MOONRAKER_URL");
    while (!stop.stop_requested()) {
        if (connectPrinter) {
            auto st = connectPrinter(address, stop);
            if (!st) common::logf("moonraker connection lost: {}", st.error().message());
        }
        if (stop.stop_requested()) break;
        common::logf("Reconnecting in 5s...");
        mClock.sleepFor(mOptions.printerRetry, stop);
    }
}

void Agent::Close() {
    for (auto& t : mTasks) t.request_stop();
    mTasks.clear();
    if (mChannel) mChannel->Close();
}

} // namespace vostrel
