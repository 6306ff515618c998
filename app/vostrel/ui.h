// The link to the printer's touch-screen program (the screen UI): a TCP client that reconnects
// every 3 seconds, writes one JSON message per line, reads a stream of JSON values, and meets the
// screen's answers to name and version requests through hand-off points.
#pragma once

#include "common/clock.h"
#include "common/json.h"
#include "myEnv/env.h"
#include "vostrel/ui_message.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace vostrel {

struct UiStateData {
    std::string Sn;
    std::string SupplierId;
    std::string Uid;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("sn", &UiStateData::Sn), field("supplierId", &UiStateData::SupplierId),
                          field("uid", &UiStateData::Uid)};
    }
};

struct NameData {
    std::string Name;
    static auto jsonFields() { return std::tuple{common::json::field("name", &NameData::Name)}; }
};

struct ShieldSettingData {
    std::string Setting;
    static auto jsonFields() {
        return std::tuple{common::json::field("setting", &ShieldSettingData::Setting)};
    }
};

struct VersionData {
    std::string HardVersion = "0.0.0";
    std::string SoftVersion = "0.0.0";
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("hardVersion", &VersionData::HardVersion),
                          field("softVersion", &VersionData::SoftVersion)};
    }
};

// What the screen link needs from the rest of the agent core.
struct UiHooks {
    std::function<void()> SendUnBind;                   // the user unbinds on the screen
    std::function<UiStateData()> stateData;             // serial, supplier, bound uid
    // The screen reports the shield: apply what differs to the reported status.
    std::function<void(std::optional<bool> connected, std::optional<std::string> setting)> shieldStatus;
    // The app ordered a new shield setting: store it in the reported status and mark it changed.
    std::function<void(const std::string& setting)> setShieldSetting;
};

// A value handed from the reader to a request that waits at that moment; no buffering.
template <typename T>
class HandOff {
public:
    explicit HandOff(common::Clock& clock) : mClock(clock) {}

    // Gives the value to a waiting request, if there is one; never waits.
    bool offer(const T& value) {
        std::lock_guard l(mMu);
        if (mWaiting == 0 || mValue) return false;
        mValue = value;
        mCv.notify_one();
        return true;
    }

    // Waits up to `limit` for an offer.
    std::optional<T> take(common::Millis limit) {
        std::unique_lock l(mMu);
        ++mWaiting;
        bool got = mClock.waitFor(mCv, l, limit, [&] { return mValue.has_value(); });
        --mWaiting;
        if (!got) return std::nullopt;
        std::optional<T> v = std::move(mValue);
        mValue.reset();
        return v;
    }

private:
    common::Clock& mClock;
    std::mutex mMu;
    std::condition_variable_any mCv;
    int mWaiting = 0;
    std::optional<T> mValue;
};

struct UiOptions {
    common::Millis reconnectDelay = std::chrono::seconds(3);
    common::Millis replyWait = std::chrono::seconds(3);
    // A screen that stops reading must not hold every sender: a write gives up after this, and
    // the link is closed (a message is never left half written on it).
    common::Millis writeTimeout = std::chrono::seconds(5);
    size_t maxMessageBytes = 1 << 20;
};

class UiLink {
public:
    UiLink(const myEnv::Env& env, common::Clock& clock, std::atomic<bool>& uiConnected, UiHooks hooks,
           UiOptions options = {});
    ~UiLink();
    UiLink(const UiLink&) = delete;
    UiLink& operator=(const UiLink&) = delete;

    // The connection task: connects, reads, reconnects 3 seconds after each loss, until stopped.
    void connectUI(std::stop_token stop);

    // Sends the message or logs why not; never fails to the caller.
    void sendMessageToUi(const UiMessage& msg);
    // The same with sender "Hestavo".
    void sendMessageToUi(const std::string& cmd, common::json::Value data = nullptr) {
        sendMessageToUi(UiMessage{cmd, std::move(data), "Hestavo"});
    }
    void onReceiveUiMessage(std::string_view raw);

    void SendBootStateToUi();
    void SendGetShieldToUi();
    void SendCheckStateToUi();
    std::string SendCheckNameToUi();
    VersionData SendCheckVersionToUi();
    void onGetChangeNameCmd(const std::string& name);
    void SendSetShieldToUi(const std::string& setting);

    void onReceiveDeviceName(const common::json::Value& data);
    void onReceiveDeviceVersion(const common::json::Value& data);
    void onReceiveShieldStatus(const common::json::Value& data);

    std::string deviceName() const;
    VersionData deviceVersion() const;

private:
    int dial(const std::string& hostPort);
    void readLoop(int fd, std::stop_token stop);
    void handleSafely(std::string_view raw);
    void setConn(int fd);
    void dropLink(int fd);

    const myEnv::Env& mEnv;
    common::Clock& mClock;
    std::atomic<bool>& mUiConnected;
    UiHooks mHooks;
    UiOptions mOptions;

    std::mutex mConnLock;  // guards uiConn
    int uiConn = -1;
    std::mutex uiWriteLock;
    mutable std::mutex mStateLock;  // guards deviceName and deviceVersion
    std::string mDeviceName = "TARLO";
    VersionData mDeviceVersion;
    HandOff<std::string> nameReplies;
    HandOff<VersionData> versionReplies;
};

} // namespace vostrel
