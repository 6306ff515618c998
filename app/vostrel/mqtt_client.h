// One MQTT 3.1.1 client over TLS on libmosquitto, with the behaviour the agent asks of it: clean
// session, no will, no automatic reconnection, a connection attempt whose outcome can be awaited,
// subscription with an awaited outcome, publication whose outcome arrives later through a
// callback, and a disconnect with a quiesce time.
//
// A thread of the client's own drives the socket. The handlers run on that thread and must only
// hand their work to another task.
#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "vostrel/broker_tls.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace vostrel {

struct MqttOptions {
    std::string host;
    int port = 0;
    std::string clientId;
    std::string userName;
    std::string password;
    int keepAliveSeconds = 30;
    // Bounds the whole attempt: name lookup, TCP connect, TLS handshake and the broker's answer
    // to CONNECT.
    common::Millis connectTimeout = std::chrono::seconds(30);
    // Longest wait for a subscription's or a publication's outcome.
    common::Millis operationTimeout = std::chrono::seconds(30);
    // A received message above this size is refused (logged) before it is copied; 0: no limit.
    size_t maxPayloadBytes = 0;
};

struct MqttHandlers {
    std::function<void()> onConnected;
    // The connection ended without the agent asking for it (or was aborted as lost).
    std::function<void(const common::Error& cause)> onConnectionLost;
    std::function<void(std::string topic, std::string payload)> onMessage;
};

class MqttClient {
public:
    using Done = std::function<void(const common::Status&)>;

    MqttClient(MqttOptions options, std::unique_ptr<BrokerTls> tls, MqttHandlers handlers);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // One connection attempt; returns once the broker accepted or refused it, it failed, its
    // time (connectTimeout) ran out, or disconnect() cancelled it.
    common::Status connect();
    bool isConnected() const;

    // Subscribes and waits for the broker's answer.
    common::Status subscribe(const std::string& topic, int qos);
    // Queues a publication (never retained) and returns at once; `done` gets its outcome later.
    void publish(const std::string& topic, const std::string& payload, int qos, Done done);

    // Ends the connection on the agent's behalf: waits up to `quiesce` for publications in flight,
    // then disconnects. An attempt still connecting is cancelled at once. The connection-lost
    // handler is not called.
    void disconnect(common::Millis quiesce);
    // Ends the connection like a loss with `cause`: the connection-lost handler runs, once.
    void abortConnection(const common::Error& cause, common::Millis quiesce);

private:
    enum class State { Idle, Connecting, Connected };
    struct Pending {
        Done done;
        std::chrono::steady_clock::time_point deadline;
    };

    void run();
    // The broker host's first address, looked up on a thread of its own so that the wait ends
    // at the attempt's deadline or when the attempt is cancelled.
    common::Result<std::string> resolve(std::chrono::steady_clock::time_point deadline);
    void afterLoop(int rc);
    void connectionEnded(int rc, std::unique_lock<std::mutex>& lock);
    void endConnection(common::Millis quiesce, std::optional<common::Error> lostCause);
    void track(int mid, Done done);
    void complete(int mid, common::Status result);
    std::string describe(int rc) const;

    static void onConnectCb(mosquitto*, void* self, int rc);
    static void onPublishCb(mosquitto*, void* self, int mid);
    static void onSubscribeCb(mosquitto*, void* self, int mid, int count, const int* granted);
    static void onMessageCb(mosquitto*, void* self, const mosquitto_message* msg);

    MqttOptions mOptions;
    std::unique_ptr<BrokerTls> mTls;
    MqttHandlers mHandlers;
    mosquitto* mMosq = nullptr;

    mutable std::mutex mMu;
    std::condition_variable mCv;
    State mState = State::Idle;
    bool mLoopActive = false;     // the client's thread drives the socket
    bool mStopping = false;
    bool mForceClose = false;     // shut the socket down at the next turn of the loop
    bool mSelfDisconnect = false; // the agent ended the connection: no loss to report
    bool mCancelled = false;      // disconnect() during an attempt
    std::optional<common::Error> mAbortCause;
    std::optional<common::Status> mAttempt;  // outcome of the running connection attempt
    std::optional<common::Error> mRefusal;   // the broker's refusal of CONNECT
    std::optional<common::Error> mEndCause;  // why the client itself closed the socket
    std::chrono::steady_clock::time_point mAttemptDeadline;
    std::map<int, Pending> mPending;
    std::map<int, common::Status> mEarly;    // outcomes that arrived before they were tracked
    std::thread mThread;
};

} // namespace vostrel
