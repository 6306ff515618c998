// Everything a cloud channel test stands on: a test CA and a broker certificate with the
// expected names, a real mosquitto broker, the fake cloud API (registration, binding check), a
// fake clock, and the channel, binding and dispatcher wired as the agent wires them.
#pragma once

#include "broker.h"
#include "fake_cloud.h"
#include "https_server.h"
#include "pki.h"
#include "test_client.h"

#include "common/clock.h"
#include "vostrel/agent.h"
#include "vostrel/check_bind.h"
#include "vostrel/cloud_channel.h"
#include "vostrel/handle_mqtt_message.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cloudtest {

inline const std::string kBrokerCn = "Hvobrk";
inline const std::string kBrokerOrg = "Hvo";
inline const std::string kDeviceSn = "00000242ac110002";
inline const BrokerAccount kDevice{"dev-user", "dev-pass"};
inline const BrokerAccount kConsole{"console", "console-pass"};

// Base64 of the test run's 2048-bit RSA key in PKCS#8 DER, like PROVIDER_PRIVATE_KEY.
std::string testProviderKey();
int64_t realNowMillis();

// The sandbox's fake cloud API with a certificate from its own test CA: "device_register" is
// answered with the broker's address and the device account, "checkBind" with the users set here.
class FakeCloud {
public:
    FakeCloud(const std::string& dir, int brokerPort);
    const std::string& url() const { return mUrl; }
    const std::string& caFile() const { return mCa.certFile(); }

    void setUsers(std::string usersJson) { mCloud->setCheckBindData(std::move(usersJson)); }
    void failCheckBind(int times) { mCloud->failCheckBind(times); }
    void setRegisteredPassword(std::string password);
    int registrations() const { return static_cast<int>(mCloud->rawRequests("device_register").size()); }
    int checkBinds() const { return static_cast<int>(mCloud->rawRequests("checkBind").size()); }
    std::string lastCheckBindBody() const;
    // The sandbox cloud itself (media endpoints, recorded requests).
    sandbox::FakeCloud& sandboxCloud() { return *mCloud; }

private:
    testsupport::TestCa mCa;
    std::unique_ptr<sandbox::FakeCloud> mCloud;
    std::string mUrl;
    int mBrokerPort;
};

// The configuration of an agent that reaches this cloud and a broker with the expected names.
std::string agentConfig(const FakeCloud& cloud, const std::string& extra);

// The peers a whole agent needs on the cloud's side: a test CA, a running broker whose
// certificate carries the expected names, with the device and console accounts, and the fake
// cloud API pointing at it.
struct CloudPeers {
    testsupport::TempDir dir;
    testsupport::TestCa ca;
    std::unique_ptr<MosquittoBroker> broker;
    std::unique_ptr<FakeCloud> cloud;

    CloudPeers();
    std::string agentConfig(const std::string& extra) const {
        return cloudtest::agentConfig(*cloud, "DOWNLOAD_DIR=" + dir.file("downloads") + "\n" + extra);
    }
    // Options of a whole agent run against these peers: credentials in the temporary folder, a
    // fast readiness poll, one wired interface.
    vostrel::AgentOptions agentOptions() const {
        vostrel::AgentOptions options;
        options.credentialsDir = dir.path();
        options.readinessPoll = std::chrono::milliseconds(20);
        options.interfaces = [] {
            return common::Result<std::vector<vostrel::NetInterface>>(std::vector<vostrel::NetInterface>{
                {"eth0", 2, true, false, std::string("\x02\x42\xac\x11\x00\x02", 6), {"192.168.7.9"}}});
        };
        return options;
    }
    // The cloud's console on this broker, subscribed to `topic` (a device's publish topic).
    TestMqttClient console(const std::string& topic) const {
        return TestMqttClient(broker->port(), ca.certFile(), kConsole.user, kConsole.password, topic);
    }
};

// The agent's entry task as the program runs it: readiness, boot announcement, printer loop.
inline std::jthread runEntryTask(vostrel::Agent& agent) {
    return std::jthread([&agent](std::stop_token st) {
        if (!agent.waitReady(st)) return;
        agent.announceBoot();
        agent.runPrinterLoop(st);
    });
}

struct RigOptions {
    bool autoAdvance = true;      // the fake clock's mode
    bool storeCredentials = true; // a credentials file exists before the start
    std::string storedPassword = kDevice.password;
};

class CloudRig {
public:
    explicit CloudRig(RigOptions options = {});
    ~CloudRig();

    // Starts the connection procedure.
    void start();
    bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
    bool waitConnected(std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
    // A cloud-side client subscribed to the device's reports.
    std::unique_ptr<TestMqttClient> console() const;
    // Publishes a command to the device's command topic as the cloud does.
    void command(TestMqttClient& console, const std::string& json) const;
    std::vector<vostrel::UiMessage> uiMessages() const;

    testsupport::TempDir dir;
    std::string caDir = dir.file("ca");
    std::string brokerDir = dir.file("broker");
    std::string cloudDir = dir.file("cloud");
    std::unique_ptr<testsupport::TestCa> ca;
    std::unique_ptr<MosquittoBroker> broker;
    std::unique_ptr<FakeCloud> cloud;
    common::FakeClock clock;
    vostrel::Identity identity;
    std::unique_ptr<vostrel::CloudApi> api;
    std::unique_ptr<vostrel::CredentialStore> store;
    std::unique_ptr<vostrel::Registrar> registrar;
    std::atomic<bool> mqttReady{false};
    // Calls of the channel's after-subscription hook, which sends a "printer" record.
    std::atomic<int> statusResends{0};
    vostrel::MqttDispatcher dispatcher;
    std::unique_ptr<vostrel::CloudChannel> channel;
    std::unique_ptr<vostrel::Binding> binding;

private:
    mutable std::mutex mUiMu;
    std::vector<vostrel::UiMessage> mUi;
};

} // namespace cloudtest
