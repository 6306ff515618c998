/*
 * Builds what the cloud tests stand on: a test CA and broker certificate, a running mosquitto
 * broker with the device and console accounts, and a fake cloud API whose registration answer
 * points at that broker. CloudRig then wires the agent's objects in dependency order, CloudApi,
 * CredentialStore, Registrar, CloudChannel and Binding, and routes bind and unbind commands from
 * the dispatcher into the binding. The channel's boundUid and checkBinding hooks reach `binding`,
 * which is created after the channel, so they depend on it being set by the time the channel calls
 * them; start() sets the channel going.
 */
#include "cloud_rig.h"

#include "common/json.h"

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace cloudtest {

// Only the base64 PKCS#8 text of the shared test key is used.
std::string testProviderKey() { return testsupport::providerKey().pkcs8Base64; }

// Wall-clock milliseconds since the Unix epoch, used as the fake clock's start so certificates
// issued during the test are valid.
int64_t realNowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

FakeCloud::FakeCloud(const std::string& dir, int brokerPort) : mCa(dir), mBrokerPort(brokerPort) {
    auto leaf = mCa.issue("cloud", "127.0.0.1", "Fake Cloud");
    mCloud = std::make_unique<sandbox::FakeCloud>(leaf.certFile, leaf.keyFile);
    // Set before start so the first registration already answers with the device account's
    // password.
    setRegisteredPassword(kDevice.password);
    mUrl = mCloud->start();
}

void FakeCloud::setRegisteredPassword(std::string password) {
    // The port goes to the fake cloud as text.
    mCloud->setBroker({"127.0.0.1", std::to_string(mBrokerPort), kDevice.user, std::move(password)});
}

std::string FakeCloud::lastCheckBindBody() const {
    auto bodies = mCloud->rawRequests("checkBind");
    // Returns an empty string when no checkBind request has arrived.
    return bodies.empty() ? std::string() : bodies.back();
}

std::string agentConfig(const FakeCloud& cloud, const std::string& extra) {
    // One key=value line per setting; `extra` is appended as it is after the last newline.
    return "SECRECT_KEY=agent-test-secret\n"
           "PROVIDER_PRIVATE_KEY=" + testProviderKey() + "\n"
           "HESTAVO_URL=" + cloud.url() + "\n"
           "HESTAVO_CA_FILE=" + cloud.caFile() + "\n"
           "MQTT_BROKER_CN=" + kBrokerCn + "\n"
           "MQTT_BROKER_ORG=" + kBrokerOrg + "\n" + extra;
}

// Creates the directory and returns its path so it can serve in member initialisers, before TestCa
// or the broker write into it.
static std::string madeDir(const testsupport::TempDir& dir, const char* name) {
    std::filesystem::create_directories(dir.file(name));
    return dir.file(name);
}

// `dir` is declared before `ca`, so the temporary folder exists when madeDir runs here.
CloudPeers::CloudPeers() : ca(madeDir(dir, "ca")) {
    auto leaf = ca.issue("broker", kBrokerCn, kBrokerOrg);
    broker = std::make_unique<MosquittoBroker>(madeDir(dir, "broker"), leaf.certFile, leaf.keyFile);
    broker->addAccount(kDevice);
    broker->addAccount(kConsole);
    broker->start();
    cloud = std::make_unique<FakeCloud>(madeDir(dir, "cloud"), broker->port());
}

// The clock starts at real time, in the auto-advance mode the options choose.
CloudRig::CloudRig(RigOptions options) : clock(realNowMillis(), options.autoAdvance) {
    // caDir, brokerDir and cloudDir are initialised from `dir`, which is declared before them.
    for (const auto& d : {caDir, brokerDir, cloudDir}) std::filesystem::create_directories(d);
    ca = std::make_unique<testsupport::TestCa>(caDir);
    auto leaf = ca->issue("broker", kBrokerCn, kBrokerOrg);
    broker = std::make_unique<MosquittoBroker>(brokerDir, leaf.certFile, leaf.keyFile);
    broker->addAccount(kDevice);
    broker->addAccount(kConsole);
    broker->start();
    cloud = std::make_unique<FakeCloud>(cloudDir, broker->port());

    identity.caCertPem = ca->certPem();
    identity.brokerCommonName = kBrokerCn;
    identity.brokerOrganization = kBrokerOrg;
    identity.cloudBaseUrl = cloud->url();
    identity.supplierCode = "VOZ300";
    identity.moduleId = 12;
    identity.deviceSn = kDeviceSn;
    identity.publishTopic = "/vostrin/dev/client/" + kDeviceSn;

    vostrel::CloudOptions cloudOptions;
    cloudOptions.caFile = cloud->caFile();
    api = std::make_unique<vostrel::CloudApi>(cloud->url(), cloudOptions);
    store = std::make_unique<vostrel::CredentialStore>(dir.file("hestavo-release.dat"), "test-secret");
    registrar = std::make_unique<vostrel::Registrar>(identity, testProviderKey(), *api, *store, clock);
    // Writes the broker address and device account into the store before start; storedPassword
    // lets a test store a password the broker does not accept.
    if (options.storeCredentials)
        store->SaveCredentials("127.0.0.1", broker->port(), kDevice.user, options.storedPassword);

    vostrel::ChannelHooks hooks;
    hooks.boundUid = [this] { return binding->boundUid(); };
    hooks.checkBinding = [this](const vostrel::Credentials& c, std::stop_token st) {
        return binding->checkBindUntilDone(c.Password, st);
    };
    hooks.onMessage = [this](std::string_view payload) { dispatcher.onGetMessage(payload); };
    // Each call bumps the counter and sends a "printer" record with only the printInfo action.
    hooks.afterSubscribed = [this] {
        ++statusResends;
        channel->sendMqttMessage("printer", R"({"ac":"printInfo"})", 0);
    };
    vostrel::ChannelOptions channelOptions;
    channelOptions.connectTimeout = std::chrono::seconds(10);
    channelOptions.operationTimeout = std::chrono::seconds(10);
    // The channel gets mqttReady, the flag waitReady polls.
    channel = std::make_unique<vostrel::CloudChannel>(identity, *registrar, clock, mqttReady,
                                                      std::move(hooks), channelOptions);
    // The binding sends through the channel; its UI callback appends under mUiMu, because
    // uiMessages reads the list from the test thread.
    binding = std::make_unique<vostrel::Binding>(identity, *api, *channel,
                                                 [this](const vostrel::UiMessage& m) {
                                                     std::lock_guard l(mUiMu);
                                                     mUi.push_back(m);
                                                 },
                                                 clock);
    // "bind" and "bindInfo" share one handler that passes every field to the binding.
    auto onBind = [this](const vostrel::BindInfo& b) { binding->onGetBind(b.Code, b.Msg, b.Uid, b.User, b.Sn); };
    dispatcher.handle<vostrel::BindInfo>("bind", onBind);
    dispatcher.handle<vostrel::BindInfo>("bindInfo", onBind);
    dispatcher.handle<vostrel::UnBindInfo>("unbind", [this](const vostrel::UnBindInfo& u) {
        binding->onGetUnBind(u.Code, u.Uid, u.User, u.Sn);
    });
}

CloudRig::~CloudRig() {
    clock.setAutoAdvance(true);  // frees every sleeper
    // The channel is closed here; the members are then destroyed in reverse declaration order,
    // binding and channel first and broker and CA later.
    channel->Close();
}

void CloudRig::start() { channel->start(); }

namespace {

bool pollUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return cond();
}

} // namespace

bool CloudRig::waitReady(std::chrono::milliseconds limit) const {
    return pollUntil([&] { return mqttReady.load(); }, limit);
}

bool CloudRig::waitConnected(std::chrono::milliseconds limit) const {
    return pollUntil([&] { return channel->connected(); }, limit);
}

// Every call makes a new console that trusts the test CA and subscribes to the device's publish
// topic.
std::unique_ptr<TestMqttClient> CloudRig::console() const {
    return std::make_unique<TestMqttClient>(broker->port(), ca->certFile(), kConsole.user,
                                            kConsole.password, identity.publishTopic);
}

void CloudRig::command(TestMqttClient& console, const std::string& json) const {
    // Published at QoS 1 on the topic the device subscribes to.
    console.publish(identity.subscribeTopic(), json, 1);
}

std::vector<vostrel::UiMessage> CloudRig::uiMessages() const {
    // Returns a copy taken under the lock.
    std::lock_guard l(mUiMu);
    return mUi;
}

} // namespace cloudtest
