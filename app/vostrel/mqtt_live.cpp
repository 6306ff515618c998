/*
 * Serves the cloud's "live" and "stopLive" actions. A start records the udid and region, then asks
 * for the webcam list. The first webcam's MJPEG stream is read on a spawned task. When the stream
 * opens, that task takes liveLock, replaces any leftover native service, starts a fresh one and
 * waits for it to run, then sends "liveInfo" with its PIN while a FrameFeeder passes frames on.
 * mLiveActive and mLiveInactive always hold opposite values and tell the stream and the feeder
 * when to stop. Each session's end sends "liveStopped", stops the service and releases the lock.
 * Close() stops and joins every spawned task.
 */
#include "vostrel/mqtt_live.h"

#include "common/crypto.h"
#include "common/log.h"
#include "moonraker/files.h"
#include "yotra/camera_stream.h"

#include <unistd.h>

#include <climits>
#include <filesystem>

namespace vostrel {

namespace {
// How long a session's clean-up waits for its native service to end (it ends within about a
// second unless a bridge login is in flight; the next service start waits for it anyway).
constexpr std::chrono::milliseconds kServiceStopWait{3000};
} // namespace

LiveView::LiveView(MqttSender& sender, common::Clock& clock, RequestWebcams requestWebcams, LiveOptions options)
    : mSender(sender), mClock(clock), mRequestWebcams(std::move(requestWebcams)), mOptions(std::move(options)) {}

// Joins every task before the members they use are destroyed.
LiveView::~LiveView() { Close(); }

void LiveView::install(MqttDispatcher& dispatcher) {
    dispatcher.handlePrinterAction("live", [this](const PrinterActionCmd& c) { OnGetStartLiveCmd(c.Udid, c.Region); });
    dispatcher.handlePrinterAction("stopLive", [this](const PrinterActionCmd&) { onStopLive(); });
}

// mLiveInactive is watched by readCameraStream and mLiveActive by the FrameFeeder, so clearing the
// flag ends a running stream.
void LiveView::setLiveActive(bool on) {
    mLiveInactive = !on;
    mLiveActive = on;
}

void LiveView::OnGetStartLiveCmd(const std::string& udid, const std::string& region) {
    common::logf("OnGetStartLiveCmd: {}, {}", common::loggable(udid), common::loggable(region));
    // A start during a live session first flags the old one inactive so its stream ends, then
    // waits restartPause. It gives up if the agent stops during that wait.
    if (mLiveActive) {
        setLiveActive(false);
        if (!mClock.sleepFor(mOptions.restartPause, mStop.get_token())) return;
    }
    setLiveActive(true);
    {
        std::lock_guard l(mStateMu);
        liveUdid = udid;
        liveRegion = region;
    }
    // Without a webcam hook the flags and the udid are set, but nothing streams.
    if (!mRequestWebcams) return;
    if (auto st = mRequestWebcams([this](const std::string& raw) { onGetLiveCameraList(raw); }); !st)
        common::logf("webcam list request error: {}", st.error().message());
}

void LiveView::onGetLiveCameraList(const std::string& raw) {
    // Oversized lists are refused before decoding and reported like a parse failure, with code
    // 201.
    auto list = raw.size() > mOptions.maxListBytes
                    ? common::Result<moonraker::WebcamsListResponse>(common::Error::format(
                          "webcam list of {} bytes is larger than {} bytes", raw.size(), mOptions.maxListBytes))
                    : common::json::decode<moonraker::WebcamsListResponse>(raw);
    if (!list) {
        common::logf("parse WebcamsListResponse error: {}", list.error().message());
        setLiveActive(false);
        SendLiveError(201, "parse WebcamsListResponse error: " + list.error().message());
        return;
    }
    const auto& cams = list->Result.Webcams;
    // An empty list sends no reply and leaves mLiveActive set.
    if (cams.empty()) return;
    std::string path = cams.front().Stream_url;
    // Ensures one leading slash, so "webcam/?action=stream" becomes "/webcam/?action=stream"
    // before cameraBase is prefixed.
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    std::string url = mOptions.cameraBase + path;
    spawn([this, url](std::stop_token) { streamMJPEGFrames(url); });
}

void LiveView::onStopLive() {
    // When nothing is live, "liveStopped" is answered here. Otherwise the streaming task sends it
    // as its stream ends.
    if (!mLiveActive) SendLiveStopped();
    setLiveActive(false);
}

void LiveView::SendLiveInfo(const std::string& udid, const std::string& pinCode) {
    mSender.sendRecord("liveInfo", LiveInfo{200, "success", pinCode, udid}, 0);
}

void LiveView::SendLiveError(int code, const std::string& message) {
    mSender.sendRecord("liveInfo", LiveInfo{code, message, "", ""}, 0);
}

void LiveView::SendLiveStopped() { mSender.sendRecord("liveStopped", LiveStopped{200, "success"}, 0); }

std::string LiveView::profilePath() const {
    if (!mOptions.profilePath.empty()) return mOptions.profilePath;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "/home/mks/Hestavo/profile.txt";
    // readlink writes no terminator, so only n bytes are used; the profile sits beside the
    // executable.
    return std::filesystem::path(std::string(exe, size_t(n))).parent_path().string() + "/profile.txt";
}

void LiveView::spawn(std::function<void(std::stop_token)> fn) {
    std::lock_guard l(mTasksMu);
    // Once Close() has run, nothing more is spawned.
    if (mClosed) return;
    // Finished tasks are pruned; destroying each one joins its jthread.
    for (auto it = mTasks.begin(); it != mTasks.end();) it = *it->done ? mTasks.erase(it) : std::next(it);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Tasks get the agent-wide token rather than their jthread's own, so Close()'s single
    // request_stop reaches them all.
    std::stop_token agentStop = mStop.get_token();
    mTasks.push_back(Task{std::jthread([fn = std::move(fn), done, agentStop] {
                              fn(agentStop);
                              *done = true;
                          }),
                          done});
}

// Steps of a session once its stream is open and the session lock is held: a fresh native
// service on a task of its own, the wait until it runs, and "liveInfo". False when the session
// cannot go on (the service ended before it ran, or the agent is closing).
bool LiveView::startSession(const std::shared_ptr<yotra::YotraServer>& server) {
    std::string udid, region;
    {
        std::lock_guard l(mStateMu);
        udid = liveUdid;
        region = liveRegion;
    }
    const bool china = region == "cn";
    auto initReturned = std::make_shared<std::atomic<bool>>(false);
    const std::string profile = profilePath();
    // The service's Initialize runs on its own task. initReturned lets the poll below notice that
    // it returned before the service reported running.
    spawn([server, udid, profile, china, initReturned](std::stop_token) {
        auto st = server->Initialize(udid, profile, china);
        if (!st) common::logf("{}", st.error().message());
        *initReturned = true;
    });
    while (!server->IsRunning()) {
        if (*initReturned) {
            common::logf("YOTRA service ended before it ran");
            SendLiveError(kLiveErrorServiceNotStarted, "yotra service ended before it started");
            return false;
        }
        if (!mClock.sleepFor(mOptions.runningPoll, mStop.get_token())) return false;
    }
    const std::string pin = server->GetPinCode();
    // Only a 16-character prefix of the PIN's SHA-256 is logged.
    common::logf("Got YOTRA PIN code ({})", common::crypto::sha256Hex(pin).substr(0, 16));
    SendLiveInfo(server->udid(), pin);
    return true;
}

void LiveView::streamMJPEGFrames(const std::string& url) {
    bool locked = false, started = false;
    std::unique_ptr<yotra::FrameFeeder> feeder;
    auto onOpen = [&](const std::string& boundary) {
        // A second stream while a session holds the lock is refused with code 207, and its session
        // is not started.
        if (!liveLock.try_lock()) {
            common::logf("live already lock");
            SendLiveError(207, "live process already running");
            return false;
        }
        locked = true;
        mStreaming = true;
        common::logf("Starting MJPEG stream parsing with boundary: {}", common::loggable(boundary));
        std::shared_ptr<yotra::YotraServer> stale;
        {
            std::lock_guard l(mStateMu);
            // A service left behind by an earlier session is cleaned up, followed by a pause
            // before the new one is created.
            stale = std::move(liveServer);
        }
        if (stale) {
            common::logf("yotra server is not nil, not cleanup last session?");
            stale->Cleanup();
            if (!mClock.sleepFor(mOptions.staleServerPause, mStop.get_token())) return false;
        }
        auto server = std::make_shared<yotra::YotraServer>();
        {
            std::lock_guard l(mStateMu);
            liveServer = server;
        }
        feeder = std::make_unique<yotra::FrameFeeder>(server.get(), mLiveActive);
        started = startSession(server);
        return started;
    };
    auto onPart = [&](const yotra::MjpegPart& part) { return feeder->onPart(part); };
    yotra::CameraStreamResult result = yotra::readCameraStream(url, onOpen, onPart, &mLiveInactive);
    // A camera refusal clears the live flag and forwards the camera's code and message.
    if (result.refused) {
        setLiveActive(false);
        SendLiveError(result.refused->code, result.refused->msg);
    }
    // A stop that came while the camera had answered but not yet sent a frame ends the request
    // as it ends a session: with its one "liveStopped", not with a camera error.
    if (started || result.stoppedBeforeOpen) {
        common::logf("MJPEG streaming stopped");
        SendLiveStopped();
    }
    // Only the task that took liveLock tears the session down.
    if (!locked) return;
    std::shared_ptr<yotra::YotraServer> server;
    {
        std::lock_guard l(mStateMu);
        server = std::move(liveServer);
    }
    if (server && !server->StopAndWait(kServiceStopWait))
        common::logf("YOTRA service still stopping after {} ms", kServiceStopWait.count());
    setLiveActive(false);
    mStreaming = false;
    // The lock is released last, once liveServer is empty and the flags are cleared, so the next
    // session finds no leftover service.
    liveLock.unlock();
}

// mClosed makes repeated calls return at once. The tasks are taken under the lock so spawn() adds
// no more. The stop request and the cleared flag end the streams, and the service is stopped
// before the joins so that tasks waiting on it can return.
void LiveView::Close() {
    std::list<Task> tasks;
    {
        std::lock_guard l(mTasksMu);
        if (mClosed) return;
        mClosed = true;
        tasks = std::move(mTasks);
    }
    mStop.request_stop();
    setLiveActive(false);
    std::shared_ptr<yotra::YotraServer> server;
    {
        std::lock_guard l(mStateMu);
        server = liveServer;
    }
    if (server) server->StopAndWait(kServiceStopWait);
    for (auto& t : tasks)
        if (t.thread.joinable()) t.thread.join();
}

} // namespace vostrel
