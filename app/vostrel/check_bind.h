// The device's binding to one user account: learned by the binding check at every connection,
// changed by the cloud's "bind", "bindInfo" and "unbind" messages and by an unbinding on the
// screen; every change is told to the screen UI.
#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "vostrel/cloud_http.h"
#include "vostrel/identity.h"
#include "vostrel/mqtt_message.h"
#include "vostrel/ui_message.h"

#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace vostrel {

// One entry of the binding check's answer.
struct BindUserInfo {
    std::string BindUserId;
    std::string DeviceId;
    std::string BindUserName;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("bindUserId", &BindUserInfo::BindUserId),
                          field("deviceId", &BindUserInfo::DeviceId),
                          field("bindUserName", &BindUserInfo::BindUserName)};
    }
};
using CheckBindResponse = std::vector<BindUserInfo>;

// Body of the binding check; keys in alphabetical order.
struct CheckBindRequest {
    std::string Password;
    std::string Sn;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("password", &CheckBindRequest::Password), field("sn", &CheckBindRequest::Sn)};
    }
};

// "data" of the MQTT kinds "bind" and "bindInfo".
struct BindInfo {
    int64_t Code = 0;
    std::string Msg;
    std::string Uid;
    std::string User;
    std::string Sn;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("code", &BindInfo::Code), field("msg", &BindInfo::Msg),
                          field("uid", &BindInfo::Uid), field("user", &BindInfo::User),
                          field("sn", &BindInfo::Sn)};
    }
};

// "data" of the MQTT kind "unbind", cloud to device.
struct UnBindInfo {
    int64_t Code = 0;
    std::string Uid;
    std::string User;
    std::string Sn;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("code", &UnBindInfo::Code), field("uid", &UnBindInfo::Uid),
                          field("user", &UnBindInfo::User), field("sn", &UnBindInfo::Sn)};
    }
};

// "data" of the MQTT kind "unbind", device to cloud.
struct UnBindRequest {
    std::string SupplierCode;
    static auto jsonFields() {
        return std::tuple{common::json::field("supplierCode", &UnBindRequest::SupplierCode)};
    }
};

// Screen messages "bind", "bind_already" and "unbind".
struct BindData {
    std::string Uid;
    std::string User;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("uid", &BindData::Uid), field("user", &BindData::User)};
    }
};

// Screen message "bind_failed".
struct BindErrorData {
    int64_t ErrorCode = 0;
    static auto jsonFields() { return std::tuple{common::json::field("errorCode", &BindErrorData::ErrorCode)}; }
};

class Binding {
public:
    Binding(const Identity& identity, const CloudApi& cloud, MqttSender& mqtt, UiSender ui,
            common::Clock& clock)
        : mIdentity(identity), mCloud(cloud), mMqtt(mqtt), mUi(std::move(ui)), mClock(clock) {}

    struct Bound {
        std::string uid;
        std::string userName;
    };
    Bound bound() const;
    std::string boundUid() const;

    // Asks the cloud who the device is bound to; authorised by the broker password.
    common::Result<CheckBindResponse> SendCheckBind(const std::string& password) const;
    // Repeats the check until it succeeds, sleeping min(n², 15) seconds after the n-th failure,
    // and stores the first user listed. Returns false only when stopped.
    bool checkBindUntilDone(const std::string& password, std::stop_token stop);

    // Handlers of the cloud's "bind"/"bindInfo" and "unbind" messages.
    void onGetBind(int64_t code, const std::string& msg, const std::string& uid,
                   const std::string& user, const std::string& sn);
    void onGetUnBind(int64_t code, const std::string& uid, const std::string& user,
                     const std::string& sn);
    // The user unbinds on the screen: forget the binding and tell the cloud.
    void SendUnBind();

    void SendBindInfoToUi(const BindData& data) const;
    void SendBindAlreadyInfoToUi(const BindData& data) const;
    void SendBindFailedInfoToUi(int64_t code) const;
    void SendUnBindInfoToUi(const BindData& data) const;

private:
    void store(const std::string& uid, const std::string& user);

    const Identity& mIdentity;
    const CloudApi& mCloud;
    MqttSender& mMqtt;
    UiSender mUi;
    common::Clock& mClock;
    mutable std::mutex mMu;
    std::string mBoundUid;
    std::string mBoundUserName;
};

} // namespace vostrel
