// Recorded Moonraker answers (see fixtures/): the raw text of a response or notifications.
#pragma once

#include "pki.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace moonraker_test {

inline nlohmann::ordered_json fixture(const std::string& name) {
    return nlohmann::ordered_json::parse(
        testsupport::readFile(std::string(MOONRAKER_FIXTURES) + "/" + name));
}

// The raw response text of a recorded request.
inline std::string recordedResponse(const std::string& name) {
    return fixture(name)["response_raw"].get<std::string>();
}

// The recorded notifications with the given method, as raw texts.
inline std::vector<std::string> recordedNotifications(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& entry : fixture("sim_notifications.json"))
        if (entry["msg"]["method"] == method) out.push_back(entry["msg"].dump());
    return out;
}

} // namespace moonraker_test
