// The MQTT envelopes in both directions and the sending interface every reporting piece uses.
#pragma once

#include "common/json.h"

#include <string>
#include <string_view>

namespace vostrel {

// The largest cloud message the agent reads; a larger one is refused, with a log line, before
// anything of it is decoded.
inline constexpr size_t kMaxCloudMessageBytes = 1 << 20;

// Outgoing envelope; keys in this order on the wire.
struct DefaultMqttPacket {
    std::string Sn;
    std::string Uid;
    int64_t Ts = 0;
    std::string SupplierCode;
    std::string Kind;
    common::json::Value Data;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("sn", &DefaultMqttPacket::Sn), field("uid", &DefaultMqttPacket::Uid),
                          field("ts", &DefaultMqttPacket::Ts),
                          field("supplierCode", &DefaultMqttPacket::SupplierCode),
                          field("kind", &DefaultMqttPacket::Kind), field("data", &DefaultMqttPacket::Data)};
    }
};

// Incoming envelope. "data" stays undecoded until the kind is known; it stays "discarded" when
// the message has no "data" key at all (a null "data" reads as null).
struct DefaultMqttRequest {
    std::string Kind;
    common::json::Value Data = common::json::Value(common::json::Value::value_t::discarded);
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("kind", &DefaultMqttRequest::Kind), field("data", &DefaultMqttRequest::Data)};
    }
};

// The QoS each outgoing kind is sent with: acknowledgements of commands at 1, reports at 0.
inline int qosOfKind(std::string_view kind) {
    return kind == "control_ack" || kind == "remotePrint" ? 1 : 0;
}

class MqttSender {
public:
    virtual ~MqttSender() = default;
    // Sends one message with the JSON text `payload` as its "data". Never waits for the outcome;
    // every failure is logged and the message dropped.
    virtual void sendMqttMessage(std::string_view kind, std::string_view payload, int qos) = 0;

    template <typename T>
    void sendRecord(std::string_view kind, const T& record, int qos) {
        sendMqttMessage(kind, common::json::encode(record), qos);
    }
};

} // namespace vostrel
