/*
 * Wraps a libmosquitto client for tests: the constructor sets up TLS against the given CA file and
 * a user name and password, connects, starts the library's network thread and blocks until the
 * first subscription is acknowledged. The connect callback subscribes to `mTopic` after every
 * successful connection. The subscribe callback counts acknowledgements and the message callback
 * stores each message. These callbacks run on the network thread, so `mMu` guards the stored
 * messages and counters, and `mCv` wakes the waiting methods whenever either changes.
 */
#include "test_client.h"

#include <mosquitto.h>

#include <stdexcept>

namespace cloudtest {

TestMqttClient::TestMqttClient(int port, const std::string& caFile, const std::string& user,
                               const std::string& password, const std::string& topic)
    : mTopic(topic) {
    mosquitto_lib_init();
    // A null id with clean session true lets the library pick an id; `this` is handed to every
    // callback, so the object must stay at one address while connected.
    mMosq = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(mMosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_tls_set(mMosq, caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_username_pw_set(mMosq, user.c_str(), password.c_str());
    // Reconnects after a fixed 1 s each time, with no growing delay, so a restarted broker is
    // rejoined quickly.
    mosquitto_reconnect_delay_set(mMosq, 1, 1, false);
    mosquitto_connect_callback_set(mMosq, [](mosquitto* m, void* self, int rc) {
        auto* c = static_cast<TestMqttClient*>(self);
        // Subscribes at QoS 1 only on a successful connection; because this runs on each
        // reconnection too, the subscription comes back after a broker restart.
        if (rc == 0) mosquitto_subscribe(m, nullptr, c->mTopic.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(mMosq, [](mosquitto*, void* self, int, int, const int*) {
        auto* c = static_cast<TestMqttClient*>(self);
        std::lock_guard l(c->mMu);
        // Counts every subscription acknowledgement, whatever QoS was granted.
        ++c->mSubscriptions;
        c->mCv.notify_all();
    });
    mosquitto_message_callback_set(mMosq, [](mosquitto*, void* self, const mosquitto_message* msg) {
        auto* c = static_cast<TestMqttClient*>(self);
        std::lock_guard l(c->mMu);
        c->mReceived.push_back({msg->topic, std::string(static_cast<const char*>(msg->payload),
                                                        static_cast<size_t>(msg->payloadlen)),
                                msg->qos});
        c->mCv.notify_all();
    });
    // The 30 s argument is the keepalive; the connect itself blocks, and reconnections afterwards
    // happen on the loop thread.
    if (mosquitto_connect(mMosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mMosq) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("test client cannot connect");
    if (!waitSubscribed()) throw std::runtime_error("test client not subscribed");
}

// Disconnects before stopping the loop thread and destroys the handle last, so no callback can run
// against a destroyed object.
TestMqttClient::~TestMqttClient() {
    mosquitto_disconnect(mMosq);
    mosquitto_loop_stop(mMosq, true);
    mosquitto_destroy(mMosq);
}

bool TestMqttClient::waitSubscribed(std::chrono::milliseconds limit) {
    std::unique_lock l(mMu);
    // Succeeds only on an acknowledgement newer than the last call, and records the count even on
    // timeout; the constructor's wait takes the first one (1 > 0), and after a reconnection the
    // second gives 2 > 1.
    bool ok = mCv.wait_for(l, limit, [&] { return mSubscriptions > mSeenSubscriptions; });
    mSeenSubscriptions = mSubscriptions;
    return ok;
}

void TestMqttClient::publish(const std::string& topic, const std::string& payload, int qos) {
    // Publishes without the retain flag and without asking for the message id.
    mosquitto_publish(mMosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                      qos, false);
}

std::optional<Received> TestMqttClient::waitFor(const std::function<bool(const Received&)>& match,
                                                std::chrono::milliseconds limit) {
    std::unique_lock l(mMu);
    std::optional<Received> found;
    // Scans every stored message, including earlier ones, on each wake, so repeated calls can
    // return the same message; the first match in arrival order wins, and nothing is returned
    // after `limit`.
    mCv.wait_for(l, limit, [&] {
        for (const auto& r : mReceived)
            if (match(r)) {
                found = r;
                return true;
            }
        return false;
    });
    return found;
}

std::optional<Received> TestMqttClient::waitForText(const std::string& fragment,
                                                    std::chrono::milliseconds limit) {
    return waitFor([&](const Received& r) { return r.payload.find(fragment) != std::string::npos; },
                   limit);
}

// Returns a copy taken under the lock, so callers can iterate while the loop thread keeps
// appending.
std::vector<Received> TestMqttClient::received() const {
    std::lock_guard l(mMu);
    return mReceived;
}

} // namespace cloudtest
