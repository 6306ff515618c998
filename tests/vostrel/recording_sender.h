// An MQTT sender that records what the agent's pieces send.
#pragma once

#include "vostrel/mqtt_message.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vostreltest {

// One recorded message: ordered_json keeps the payload's key order, and text keeps the exact bytes
// sent.
struct Sent {
    std::string kind;
    nlohmann::ordered_json data;
    std::string text;
    int qos;
};

class RecordingSender : public vostrel::MqttSender {
public:
    // Payloads are parsed as JSON on arrival, so a non-JSON payload throws here. Waiters are woken
    // after each append.
    void sendMqttMessage(std::string_view kind, std::string_view payload, int qos) override {
        std::lock_guard l(mMu);
        mSent.push_back({std::string(kind), nlohmann::ordered_json::parse(payload), std::string(payload), qos});
        mCv.notify_all();
    }
    // Returns a copy of the records of one kind, or of every kind when kind is empty, so callers
    // never hold the lock.
    std::vector<Sent> sent(const std::string& kind = "") const {
        std::lock_guard l(mMu);
        std::vector<Sent> out;
        for (const auto& s : mSent)
            if (kind.empty() || s.kind == kind) out.push_back(s);
        return out;
    }
    // Blocks until at least n messages of that kind exist in total, not n new ones since the call.
    // Returns false if the limit passes first.
    bool waitFor(const std::string& kind, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock l(mMu);
        return mCv.wait_for(l, limit, [&] {
            size_t c = 0;
            for (const auto& s : mSent) c += s.kind == kind;
            return c >= n;
        });
    }

private:
    mutable std::mutex mMu;
    std::condition_variable mCv;
    std::vector<Sent> mSent;
};

} // namespace vostreltest
