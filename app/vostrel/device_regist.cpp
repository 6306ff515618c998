/*
 * Registers the device with the cloud and turns the answer into broker credentials.
 * SendDeviceRegist signs the identity values and a millisecond timestamp with signString, posts
 * them to "device_register" and decodes the reply. getCredentials returns the stored credentials
 * unless forced; otherwise it calls SendDeviceRegist until a reply carries a numeric port or the
 * stop token is requested.
 */
#include "vostrel/device_regist.h"

#include "common/crypto.h"
#include "common/log.h"
#include "common/text.h"

#include <chrono>

namespace vostrel {

namespace {

constexpr common::Millis kRetryDelay = std::chrono::seconds(5);

} // namespace

common::Result<std::string> Registrar::signString(std::string_view text) const {
    // The key is decoded from base64 on every call, so a malformed key fails each signature rather
    // than construction.
    auto der = common::crypto::base64Decode(mPrivateKey);
    if (!der) return der.error();
    auto sig = common::crypto::rsaSignSha256(*der, text);
    if (!sig) return sig.error();
    return common::crypto::base64Encode(*sig);
}

common::Result<DeviceRegistResponse> Registrar::SendDeviceRegist(const std::string& sn, int64_t model,
                                                                 const std::string& supplierCode) const {
    std::string ts = std::to_string(mClock.unixMillis());
    // The signed text is the four values run together with no separator: sn "A1", model 7,
    // supplier "X" and ts "1234" sign "A17X1234". The same ts string is sent in the body.
    auto sig = signString(fmt::format("{}{}{}{}", sn, model, supplierCode, ts));
    if (!sig) {
        common::logf("signString error : {}", sig.error().message());
        return sig.error();
    }
    DeviceRegistRequest body{model, *sig, sn, supplierCode, ts};
    common::logf("SendDeviceRegist with {{Model:{} Sig:{} Sn:{} SupplierCode:{} Ts:{}}}", body.Model,
                 body.Sig, body.Sn, body.SupplierCode, body.Ts);
    auto data = mCloud.post("device_register", common::json::encode(body), [](long status, const std::string&) {
        common::printf("Status Code: {}", status);
    });
    if (!data) return data.error();
    return decodeCloudData<DeviceRegistResponse>(*data);
}

std::optional<Credentials> Registrar::getCredentials(bool force, std::stop_token stop) const {
    // With force, the stored credentials are ignored even when present. Without it, an empty store
    // falls through to registration.
    if (auto loaded = mStore.LoadCredentials(); loaded && !force) return loaded;
    // An unreadable port is retried at once the first time only; a cloud that keeps sending one
    // is asked again every 5 seconds like after any other failure, never in a tight loop.
    bool portRetriedAtOnce = false;
    while (!stop.stop_requested()) {
        auto resp = SendDeviceRegist(mIdentity.deviceSn, mIdentity.moduleId, mIdentity.supplierCode);
        if (!resp) {
            common::logf("SendDeviceRegist error: {}", common::loggable(resp.error().message()));
            mClock.sleepFor(kRetryDelay, stop);
            continue;
        }
        auto port = common::parseInt(resp->MqttPort);
        if (!port) {
            common::printf("Error converting mqtt port string to integer: {}",
                           common::loggable(port.error().message()));
            if (portRetriedAtOnce) mClock.sleepFor(kRetryDelay, stop);
            portRetriedAtOnce = true;
            continue;
        }
        return Credentials{resp->MqttIp, *port, resp->UserName, resp->Password};
    }
    return std::nullopt;
}

} // namespace vostrel
