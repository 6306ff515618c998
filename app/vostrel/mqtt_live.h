// Live view: the cloud's "live" and "stopLive" printer actions.
//
// "live" asks the printer for its webcams; the first one's MJPEG stream is opened on the camera
// service, the native peer-to-peer service is started for the session and, once it runs,
// "liveInfo" tells the cloud the UDID and PIN code the app binds with. Every JPEG part of the
// stream then goes to the frame buffer, from which the service sends to the apps. The session
// ends on "stopLive", at the end of the stream or when the service ends; it then sends one
// "liveStopped" and tears everything down. At most one session streams at a time.
//
// Failures before the stream opens are reported as "liveInfo" with a code other than 200 (live
// errors 201..207); the native service ending before it ever ran is live error 208.
#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "vostrel/handle_mqtt_message.h"
#include "vostrel/mqtt_message.h"
#include "yotra/yotra_server.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace vostrel {

struct LiveInfo {
    int64_t Code = 0;
    std::string Msg, PinCode, Udid;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("code", &LiveInfo::Code), field("msg", &LiveInfo::Msg),
                          field("pinCode", &LiveInfo::PinCode), field("udid", &LiveInfo::Udid)};
    }
};

struct LiveStopped {
    int64_t Code = 0;
    std::string Msg;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("code", &LiveStopped::Code), field("msg", &LiveStopped::Msg)};
    }
};

// The native service ended before it reported that it runs (its start failed).
inline constexpr int kLiveErrorServiceNotStarted = 208;

struct LiveOptions {
    std::string cameraBase = "http://127.0.0.1:8808";
    // Empty: "profile.txt" beside the executable (or "/home/mks/Hestavo/profile.txt").
    std::string profilePath;
    common::Millis restartPause = std::chrono::seconds(5);      // "live" while a session runs
    common::Millis staleServerPause = std::chrono::seconds(10); // an old handle was left over
    common::Millis runningPoll = std::chrono::seconds(1);       // waiting for the service to run
    size_t maxListBytes = 1 << 20;                              // a larger webcam list is refused
};

class LiveView {
public:
    // `requestWebcams` asks the printer for its webcam list with the given answer handler.
    using RequestWebcams = std::function<common::Status(std::function<void(const std::string&)>)>;

    LiveView(MqttSender& sender, common::Clock& clock, RequestWebcams requestWebcams, LiveOptions options = {});
    ~LiveView();
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    // Puts the "live" and "stopLive" actions in place.
    void install(MqttDispatcher& dispatcher);

    void OnGetStartLiveCmd(const std::string& udid, const std::string& region);
    void onGetLiveCameraList(const std::string& raw);
    void onStopLive();

    void SendLiveInfo(const std::string& udid, const std::string& pinCode);
    void SendLiveError(int code, const std::string& message);
    void SendLiveStopped();

    bool liveActive() const { return mLiveActive; }
    // True while a session holds the session lock (from its stream's opening to its clean-up).
    bool streaming() const { return mStreaming; }
    // Ends a running session and waits for the live tasks (the agent's exit). Idempotent.
    void Close();

private:
    // One session on a task of its own: the stream GET, the session around it, its clean-up.
    void streamMJPEGFrames(const std::string& url);
    bool startSession(const std::shared_ptr<yotra::YotraServer>& server);
    void setLiveActive(bool on);
    std::string profilePath() const;
    void spawn(std::function<void(std::stop_token)> fn);

    MqttSender& mSender;
    common::Clock& mClock;
    RequestWebcams mRequestWebcams;
    LiveOptions mOptions;

    std::atomic<bool> mLiveActive{false};
    std::atomic<bool> mLiveInactive{true}; // ends a stream transfer at once when set
    mutable std::mutex mStateMu;           // liveUdid, liveRegion, liveServer
    std::string liveUdid, liveRegion;
    std::shared_ptr<yotra::YotraServer> liveServer;
    std::mutex liveLock; // taken only by try-lock, for the whole life of one session
    std::atomic<bool> mStreaming{false};

    std::stop_source mStop;
    std::mutex mTasksMu;
    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Task> mTasks;
    bool mClosed = false;
};

} // namespace vostrel
