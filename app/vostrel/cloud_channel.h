// The cloud message channel: one MQTT session over TLS with the cloud's broker. `connect` gets
// the broker credentials (from the file, or by registering), connects with quadratic back-off
// (1, 4, 9, 16, 25, 36 s) and, after the sixth failure in a row, starts over with a forced
// registration; it then checks the binding, sets `mqttReady` and, the first time only, starts
// the periodic tasks. The connection's own handlers subscribe to the device's command topic after
// every connection (saving the credentials each time it succeeds) and reconnect after a loss.
#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "common/tasks.h"
#include "vostrel/device_regist.h"
#include "vostrel/identity.h"
#include "vostrel/mqtt_client.h"
#include "vostrel/mqtt_message.h"
#include "vostrel/password.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vostrel {

struct ChannelOptions {
    int keepAliveSeconds = 30;
    // One whole connection attempt: name lookup, TCP connect, TLS handshake, CONNACK.
    common::Millis connectTimeout = std::chrono::seconds(30);
    common::Millis operationTimeout = std::chrono::seconds(30);
    // Time left for pending work when a failed subscription ends the connection.
    common::Millis subscribeFailQuiesce = std::chrono::milliseconds(250);
    // Received commands are handled off the network thread by this many workers; beyond the
    // queue limit further commands are dropped (and logged).
    size_t messageWorkers = 4;
    size_t maxQueuedMessages = 256;
    // Records sent at QoS 1 (acknowledgements) while the session is down or not ready yet are
    // kept, at most this many (the oldest go first), and sent once the session is back.
    size_t maxHeldRecords = 64;
};

// What the channel needs from the rest of the agent.
struct ChannelHooks {
    // The bound user's id, for the "uid" of every outgoing envelope.
    std::function<std::string()> boundUid;
    // The binding check that ends a connection run; retries by itself, false when stopped.
    std::function<bool(const Credentials&, std::stop_token)> checkBinding;
    // The dispatcher; runs in a task of the message runner.
    std::function<void(std::string_view payload)> onMessage;
    // Sends the full printer status. Called once after every successful subscription, as soon
    // as the channel is also ready, so that nothing that changed while the cloud was away is lost.
    std::function<void()> afterSubscribed;
};

class CloudChannel final : public MqttSender {
public:
    CloudChannel(const Identity& identity, const Registrar& registrar, common::Clock& clock,
                 std::atomic<bool>& mqttReady, ChannelHooks hooks, ChannelOptions options = {});
    ~CloudChannel() override;
    CloudChannel(const CloudChannel&) = delete;
    CloudChannel& operator=(const CloudChannel&) = delete;

    // Adds a task started once per process, when the channel first becomes ready. The body
    // runs until its stop token is requested. Call before start().
    void addPeriodicTask(std::string name, std::function<void(std::stop_token)> body);

    // Runs the connection procedure, without forced registration, in the background.
    void start();

    void sendMqttMessage(std::string_view kind, std::string_view payload, int qos) override;

    // Disconnects the session (no quiesce time) and stops every task of the channel.
    void Close();

    bool connected() const;
    size_t periodicTasksStarted() const;

private:
    struct Run {
        Credentials creds;
        std::shared_ptr<MqttClient> client;
        std::optional<common::Error> setupError;  // no usable TLS set-up for this run
        std::atomic<int> reconnectCount{0};
        bool subscribed = false;  // under mMu
    };

    void connect(bool force);
    std::shared_ptr<Run> newRun(const Credentials& creds);
    common::Status attempt(Run& run);
    void onConnected(const std::shared_ptr<Run>& run);
    void onConnectionLost(const std::shared_ptr<Run>& run, const common::Error& cause);
    void startPeriodicTasksOnce();
    void markReady(const std::shared_ptr<Run>& run);
    std::shared_ptr<Run> currentRun() const;
    void publish(const std::shared_ptr<Run>& run, std::string packet, int qos);
    void hold(std::string packet);
    // Sends the held records on the run's session (called when it is subscribed and ready).
    void sendHeld(const std::shared_ptr<Run>& run);

    const Identity& mIdentity;
    const Registrar& mRegistrar;
    common::Clock& mClock;
    std::atomic<bool>& mReady;
    ChannelHooks mHooks;
    ChannelOptions mOptions;

    std::stop_source mStop;
    // Own lock: a client being dropped may hand back its unsent records while mMu is held.
    std::mutex mHeldMu;
    std::deque<std::string> mHeld;  // encoded QoS 1 records waiting for the session
    mutable std::mutex mMu;
    std::shared_ptr<Run> mRun;  // the run whose client is `mqttClient`
    std::vector<std::pair<std::string, std::function<void(std::stop_token)>>> mPeriodic;
    std::vector<std::jthread> mPeriodicThreads;
    std::atomic<bool> mPeriodicStarted{false};

    // Declared last: destroyed first, so no task outlives what it uses.
    common::TaskRunner mMessages;
    common::TaskRunner mEvents{"mqtt-events", 1, 16};
    common::TaskRunner mConnTask{"mqtt-connect", 1, 16};
};

} // namespace vostrel
