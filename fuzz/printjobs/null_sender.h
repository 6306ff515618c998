// An MQTT sender that drops every message, for fuzz targets that drive a command handler.
#pragma once

#include "vostrel/mqtt_message.h"

#include <string_view>

namespace fuzzprintjobs {

struct NullSender : vostrel::MqttSender {
    void sendMqttMessage(std::string_view, std::string_view, int) override {}
};

} // namespace fuzzprintjobs
