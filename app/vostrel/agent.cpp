#include "vostrel/agent.h"

#include "common/log.h"
#include "common/text.h"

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
}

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

    mTasks.emplace_back([this](std::stop_token st) { connect(false, st); });
    return {};
}

void Agent::connect(bool forceRegist, std::stop_token stop) {
    auto creds = mRegistrar->getCredentials(forceRegist, stop);
    if (!creds) return;
    common::logf("cloud credentials ready for broker {}:{}", creds->MqttIp, creds->MqttPort);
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
}

} // namespace vostrel
