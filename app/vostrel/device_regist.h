// Registration with the cloud: a request signed with the provider's RSA key returns the broker
// credentials; getCredentials prefers the credentials file and registers when it has none.
#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "vostrel/cloud_http.h"
#include "vostrel/identity.h"
#include "vostrel/password.h"

#include <optional>
#include <stop_token>
#include <string>

namespace vostrel {

struct DeviceRegistRequest {
    int64_t Model = 0;
    std::string Sig;
    std::string Sn;
    std::string SupplierCode;
    std::string Ts;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("model", &DeviceRegistRequest::Model),
                          field("sig", &DeviceRegistRequest::Sig),
                          field("sn", &DeviceRegistRequest::Sn),
                          field("supplierCode", &DeviceRegistRequest::SupplierCode),
                          field("ts", &DeviceRegistRequest::Ts)};
    }
};

struct DeviceRegistResponse {
    std::string MqttIp;
    std::string MqttPort;
    std::string ClientId;
    std::string UserName;
    std::string Password;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("mqttIp", &DeviceRegistResponse::MqttIp),
                          field("mqttPort", &DeviceRegistResponse::MqttPort),
                          field("clientId", &DeviceRegistResponse::ClientId),
                          field("userName", &DeviceRegistResponse::UserName),
                          field("password", &DeviceRegistResponse::Password)};
    }
};

class Registrar {
public:
    // `privateKeyBase64` is the deployment's PROVIDER_PRIVATE_KEY. The identity is read at each
    // call, so it may be filled in after construction.
    Registrar(const Identity& identity, std::string privateKeyBase64, const CloudApi& cloud,
              const CredentialStore& store, common::Clock& clock)
        : mIdentity(identity), mPrivateKey(std::move(privateKeyBase64)), mCloud(cloud),
          mStore(store), mClock(clock) {}

    // Base64 of the RSASSA-PKCS1-v1_5 SHA-256 signature of the text.
    common::Result<std::string> signString(std::string_view text) const;

    common::Result<DeviceRegistResponse> SendDeviceRegist(const std::string& sn, int64_t model,
                                                          const std::string& supplierCode) const;

    // The stored credentials unless `force`; otherwise registers, retrying every 5 seconds for
    // ever (at once after the first unreadable port, 5 seconds after later ones). Returns nothing
    // only when `stop` was requested.
    std::optional<Credentials> getCredentials(bool force, std::stop_token stop = {}) const;

    const CredentialStore& store() const { return mStore; }

private:
    const Identity& mIdentity;
    std::string mPrivateKey;
    const CloudApi& mCloud;
    const CredentialStore& mStore;
    common::Clock& mClock;
};

} // namespace vostrel
