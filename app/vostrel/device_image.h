// Camera snapshots and screenshots.
//
// The snapshot fetch, shared with the time-lapse: the first webcam of the printer's list names
// the snapshot path under the camera service's base address; the picture the camera delivers
// when it has no signal (known by its SHA-256) is refused.
//
// A screenshot (the cloud's "image" action) is that snapshot turned by 180 degrees and put to an
// upload URL the cloud hands out; the URL is kept for later screenshots until the storage
// refuses it with 403. Two attempts, one second apart. A snapshot that cannot be turned is not
// uploaded.
#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "vostrel/handle_mqtt_message.h"
#include "vostrel/media_cloud.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace vostrel {

inline constexpr const char* kPlaceholderDigest = "a82079e6164ecfbf511087518e4220784ba805d507effced7a948b1c72d58f81";

struct SnapshotOptions {
    std::string cameraBase = "http://127.0.0.1:8808";
    std::string placeholderDigest = kPlaceholderDigest;
    common::Millis connectTimeout = std::chrono::seconds(10);
    common::Millis totalTimeout = std::chrono::seconds(30);
    size_t maxBytes = 16 << 20;        // a larger snapshot is refused
    size_t maxListBytes = 1 << 20;     // a larger webcam list is refused unread
};

// The snapshot of the first webcam in a "server.webcams.list" answer, or nothing (with the line
// that says why; no webcam says nothing).
std::optional<std::string> fetchSnapshot(const std::string& webcamList, const SnapshotOptions& options,
                                         const std::atomic<bool>* cancel = nullptr);

// The JPEG (baseline or progressive) turned by 180 degrees: decoded, turned and encoded again at
// quality 75 (4:2:0). Pictures above 8192 pixels a side or 12 million pixels are refused.
common::Result<std::string> rotateJPEG180(const std::string& jpeg);

struct PhotoUrlResponse {
    std::string Url;
    static auto jsonFields() { return std::tuple{common::json::field("url", &PhotoUrlResponse::Url)}; }
};

struct UrlRequest {
    std::string Sn, UserName, Password;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("sn", &UrlRequest::Sn), field("userName", &UrlRequest::UserName),
                          field("password", &UrlRequest::Password)};
    }
};

struct ScreenshotOptions {
    SnapshotOptions snapshot;
    PutOptions put{std::chrono::seconds(30), std::chrono::minutes(2), 64 * 1024};
    int attempts = 2;
    common::Millis retryWait = std::chrono::seconds(1);
};

class Screenshots {
public:
    // `requestWebcams` asks the printer for its webcam list with the given answer handler.
    Screenshots(MediaCloud cloud, common::Clock& clock,
                std::function<common::Status(std::function<void(const std::string&)>)> requestWebcams,
                ScreenshotOptions options = {});
    ~Screenshots();

    // Puts the "image" action in place.
    void install(MqttDispatcher& dispatcher);
    // The webcam list's answer handler of a screenshot.
    void onGetCameraList(const std::string& raw);
    common::Result<std::string> requestImageUrl();
    PutResult uploadImage(const std::string& url, const std::string& bytes);

    std::string uploadUrl() const;
    const SnapshotOptions& snapshotOptions() const { return mOptions.snapshot; }
    void Close();

private:
    MediaCloud mCloud;
    common::Clock& mClock;
    std::function<common::Status(std::function<void(const std::string&)>)> mRequestWebcams;
    ScreenshotOptions mOptions;
    std::stop_source mStop;
    std::atomic<bool> mCancel{false};
    mutable std::mutex screenshotLock;
    std::string screenshotUploadUrl;
};

} // namespace vostrel
