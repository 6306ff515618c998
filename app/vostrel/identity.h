// The device's identity and cloud endpoints, set once by the agent's start-up and read-only
// afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace vostrel {

struct Identity {
    std::string caCertPem;     // root CA of the cloud's MQTT broker
    std::string brokerCommonName;      // the broker certificate's expected common name
    std::string brokerOrganization;    // and its expected first organisation
    std::string cloudBaseUrl;  // base of every cloud HTTP request
    std::string supplierCode;
    int64_t moduleId = 0;
    std::string deviceSn;
    std::string publishTopic;  // reports go here

    std::string subscribeTopic() const { return "/vostrin/dev/server/" + deviceSn; }
};

} // namespace vostrel
