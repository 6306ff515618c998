// The cloud's side of the broker in tests: a libmosquitto client that trusts the test CA,
// subscribes to the device's report topic and publishes commands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;

namespace cloudtest {

struct Received {
    std::string topic;
    std::string payload;
    int qos = 0;
};

class TestMqttClient {
public:
    // Connects (and subscribes to `topic` after every connection); throws when it cannot.
    TestMqttClient(int port, const std::string& caFile, const std::string& user,
                   const std::string& password, const std::string& topic);
    ~TestMqttClient();

    void publish(const std::string& topic, const std::string& payload, int qos = 1);
    // Waits until a message satisfies `match`; returns it, or nothing after `limit`.
    std::optional<Received> waitFor(const std::function<bool(const Received&)>& match,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits until a message's payload contains `fragment`.
    std::optional<Received> waitForText(const std::string& fragment,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::vector<Received> received() const;
    // Waits until the client is subscribed again after its own reconnection.
    bool waitSubscribed(std::chrono::milliseconds limit = std::chrono::seconds(15));

private:
    mosquitto* mMosq = nullptr;
    std::string mTopic;
    mutable std::mutex mMu;
    std::condition_variable mCv;
    std::vector<Received> mReceived;
    int mSubscriptions = 0;
    int mSeenSubscriptions = 0;
};

} // namespace cloudtest
