/*
 * Turns the printer's webcam into uploaded screenshots. An "image" printer action asks for the
 * webcam list, and its answer goes to onGetCameraList. That method fetches the first camera's
 * snapshot, turns it by 180 degrees and uploads it to a URL obtained from the cloud. The URL is
 * cached under screenshotLock and reused until an upload gets 403. Close stops the retries and
 * cancels transfers in progress through mCancel.
 */
#include "vostrel/device_image.h"

#include "common/crypto.h"
#include "common/http.h"
#include "common/log.h"
#include "moonraker/files.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace vostrel {

std::optional<std::string> fetchSnapshot(const std::string& webcamList, const SnapshotOptions& options,
                                         const std::atomic<bool>* cancel) {
    // The size is checked before decoding, so an oversized answer is never parsed.
    if (webcamList.size() > options.maxListBytes) {
        common::logf("parse WebcamsListResponse error: answer of {} bytes is too large", webcamList.size());
        return std::nullopt;
    }
    auto list = common::json::decode<moonraker::WebcamsListResponse>(webcamList);
    if (!list) {
        common::logf("parse WebcamsListResponse error: {}", list.error().message());
        return std::nullopt;
    }
    // Only the first webcam is used; an empty list means no screenshot.
    if (list->Result.Webcams.empty()) return std::nullopt;

    common::http::Request req;
    // The snapshot path is appended to cameraBase, and redirects are not followed.
    req.url = options.cameraBase + list->Result.Webcams.front().Snapshot_url;
    std::string body;
    bool tooLarge = false;
    req.sink = [&](std::string_view piece) {
        // The sink refuses a piece that would pass maxBytes. The transfer then fails, and tooLarge
        // separates that failure from the others.
        if (body.size() + piece.size() > options.maxBytes) {
            tooLarge = true;
            return false;
        }
        body.append(piece);
        return true;
    };
    common::http::Options opts;
    opts.connectTimeout = options.connectTimeout;
    opts.totalTimeout = options.totalTimeout;
    opts.cancel = cancel;
    opts.followRedirects = false;
    auto resp = common::http::perform(req, opts);
    if (!resp && tooLarge) {
        common::printf("Error reading snapshot: more than {} bytes", options.maxBytes);
        return std::nullopt;
    }
    if (!resp) {
        common::printf("Error fetching snapshot: {}", resp.error().message());
        return std::nullopt;
    }
    if (resp->status != 200) {
        common::printf("Snapshot request failed with status: {}", resp->status);
        return std::nullopt;
    }
    if (common::crypto::sha256Hex(body) == options.placeholderDigest) {
        common::printf("❌ Snapshot is placeholder (no signal), skipping upload");
        return std::nullopt;
    }
    return body;
}

namespace {

using TjHandle = std::unique_ptr<void, decltype(&tjDestroy)>;

constexpr int kMaxDimension = 8192;
constexpr int64_t kMaxPixels = 12 * 1000 * 1000;  // 48 MB of pixels at most

} // namespace

common::Result<std::string> rotateJPEG180(const std::string& jpeg) {
    auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
    // tjDestroy frees the handle on every return path.
    TjHandle dec(tjInitDecompress(), tjDestroy);
    if (!dec) return common::Error("cannot start the JPEG decoder");
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(dec.get(), src, jpeg.size(), &w, &h, &subsamp, &colorspace) != 0)
        return common::Error(tjGetErrorStr2(dec.get()));
    // Each side must be at most 8192 and the area at most 12,000,000 pixels. For example,
    // 8192x1464 (11,993,088 pixels) passes, but 8192x1465 does not.
    if (w <= 0 || h <= 0 || w > kMaxDimension || h > kMaxDimension || int64_t{w} * h > kMaxPixels)
        return common::Error::format("image of {}x{} is too large", w, h);
    // With four bytes per pixel, reversing the whole row-major pixel array is the turn by 180
    // degrees: pixel (x, y) lands on (w - 1 - x, h - 1 - y).
    std::vector<uint32_t> pixels(static_cast<size_t>(w) * static_cast<size_t>(h));
    auto* bytes = reinterpret_cast<unsigned char*>(pixels.data());
    // A pitch of 0 means rows of w*4 bytes, which matches the uint32 array.
    if (tjDecompress2(dec.get(), src, jpeg.size(), bytes, w, 0, h, TJPF_RGBX, 0) != 0)
        return common::Error(tjGetErrorStr2(dec.get()));
    std::reverse(pixels.begin(), pixels.end());
    TjHandle enc(tjInitCompress(), tjDestroy);
    if (!enc) return common::Error("cannot start the JPEG encoder");
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    // The image is re-encoded at 4:2:0 subsampling and quality 75, whatever the source used.
    if (tjCompress2(enc.get(), bytes, w, 0, h, TJPF_RGBX, &out, &outSize, TJSAMP_420, 75, 0) != 0) {
        // The output buffer is freed on this path too, in case the encoder allocated it.
        tjFree(out);
        return common::Error(tjGetErrorStr2(enc.get()));
    }
    // The bytes are copied into the string before the library's buffer is freed.
    std::string rotated(reinterpret_cast<char*>(out), outSize);
    tjFree(out);
    return rotated;
}

Screenshots::Screenshots(MediaCloud cloud, common::Clock& clock,
                         std::function<common::Status(std::function<void(const std::string&)>)> requestWebcams,
                         ScreenshotOptions options)
    : mCloud(std::move(cloud)), mClock(clock), mRequestWebcams(std::move(requestWebcams)),
      mOptions(std::move(options)) {}

Screenshots::~Screenshots() { Close(); }

void Screenshots::Close() {
    mStop.request_stop();
    mCancel = true;
}

void Screenshots::install(MqttDispatcher& dispatcher) {
    dispatcher.handlePrinterAction("image", [this](const PrinterActionCmd&) {
        // Without a webcam requester the action does nothing.
        if (!mRequestWebcams) return;
        // The list answer arrives in this callback, which then does the whole fetch, turn and
        // upload.
        auto st = mRequestWebcams([this](const std::string& raw) { onGetCameraList(raw); });
        if (!st) common::logf("webcam list request error: {}", st.error().message());
    });
}

std::string Screenshots::uploadUrl() const {
    std::lock_guard l(screenshotLock);
    return screenshotUploadUrl;
}

void Screenshots::onGetCameraList(const std::string& raw) {
    auto snapshot = fetchSnapshot(raw, mOptions.snapshot, &mCancel);
    if (!snapshot) return;
    auto rotated = rotateJPEG180(*snapshot);
    if (!rotated) {
        common::logf("Error rotating frame: {}", rotated.error().message());
        return;
    }
    // Each attempt makes at most one URL request and one upload, then waits retryWait. A stop ends
    // the loop at the next check or during the wait.
    for (int attempt = 0; attempt < mOptions.attempts && !mStop.stop_requested(); ++attempt) {
        std::string url = uploadUrl();
        if (url.empty()) {
            // An empty cache means asking the cloud for a URL. If that request fails, this attempt
            // uploads nothing.
            if (auto r = requestImageUrl()) {
                url = *r;
                std::lock_guard l(screenshotLock);
                screenshotUploadUrl = url;
            } else {
                common::logf("Error requestImageUrl: {}", r.error().message());
            }
        }
        if (!url.empty()) {
            PutResult put = uploadImage(url, *rotated);
            if (!put.error.ok()) {
                common::logf("upload image to Hestavo error: {}", put.error.error().message());
            } else {
                common::logf("upload image statusCode: {}", put.status);
                // Both 200 and 201 count as success.
                if (put.status == 200 || put.status == 201) return;
                if (put.status == 403) {
                    std::lock_guard l(screenshotLock);
                    // The cache is cleared only if it still holds the URL just used, so a newer
                    // URL stored by another call is kept.
                    if (screenshotUploadUrl == url) screenshotUploadUrl.clear();
                }
            }
        }
        if (!mClock.sleepFor(mOptions.retryWait, mStop.get_token())) return;
    }
}

common::Result<std::string> Screenshots::requestImageUrl() {
    // The password is obtained with the channel's stop token, so Close can cut the wait short.
    auto password = mCloud.password(mStop.get_token());
    if (!password) return password.error();
    const std::string& sn = mCloud.identity->deviceSn;
    auto data = mCloud.cloud->post("request_screenshot_url", common::json::encode(UrlRequest{sn, sn, *password}));
    if (!data) return data.error();
    auto url = decodeCloudData<PhotoUrlResponse>(*data);
    if (!url) return url.error();
    return url->Url;
}

PutResult Screenshots::uploadImage(const std::string& url, const std::string& bytes) {
    // The content type is guessed from the bytes, and mCancel can abort the transfer.
    return putObject(url, sniffContentType(bytes), bytes, "", mOptions.put, &mCancel);
}

} // namespace vostrel
