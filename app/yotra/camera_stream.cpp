/*
 * Reads a camera's MJPEG stream with one libcurl easy transfer and hands each multipart part to
 * the caller's callback. A Transfer record on readCameraStream's stack is the state that the write
 * and progress callbacks share. The first body chunk runs checkResponse, which checks status and
 * Content-Type, calls onOpen with the boundary and builds the part reader; later chunks are fed to
 * that reader. After curl_easy_perform returns, the curl code and the checked, stoppedByUs, closed
 * and readError flags together decide whether the result is a refusal, a stop, a normal end or a
 * read error.
 */
#include "yotra/camera_stream.h"

#include "common/log.h"
#include "frame_buffer.h"

#include <curl/curl.h>

#include <memory>

namespace yotra {

// Empty frames are refused before the buffer is touched. Sizes above INT32_MAX are clamped to fit
// the int32_t parameter, and PushMJPEGFrame_Agent then rejects anything over MAX_FRAME_SIZE with a
// nonzero code.
common::Result<> pushFrameToBuffer(std::string_view frame) {
    if (frame.empty()) return common::Error("empty frame data");
    int rc = PushMJPEGFrame_Agent(reinterpret_cast<const uint8_t*>(frame.data()),
                                  int32_t(std::min<size_t>(frame.size(), INT32_MAX)));
    if (rc != 0) return common::Error::format("failed to push frame: {}", rc);
    return {};
}

namespace {

// Per-transfer state that reaches both curl callbacks through the WRITEDATA and XFERINFODATA
// pointer. The callback pointers refer to readCameraStream's own arguments, so they are used only
// while that call runs.
struct Transfer {
    CURL* curl = nullptr;
    const std::function<bool(const std::string&)>* onOpen = nullptr;
    const MjpegPartReader::OnPart* onPart = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    std::unique_ptr<MjpegPartReader> reader;
    CameraStreamResult result;
    bool checked = false;
    // Set whenever onBody returns 0. This tells the CURLE_WRITE_ERROR that curl then reports apart
    // from a real network failure.
    bool stoppedByUs = false;
    bool closed = false; // the closing delimiter came
};

LiveError refuse(int code, std::string msg) {
    return LiveError{code, std::move(msg)};
}

// Checks status and Content-Type once the response is known; false when it is refused.
bool checkResponse(Transfer& t) {
    // Marked before any check, so that readCameraStream treats the outcome as already decided
    // after perform, whether the response was accepted or refused.
    t.checked = true;
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        common::printf("Snapshot request failed with status: {}", status);
        t.result.refused =
            refuse(203, fmt::format("snapshot request failed with status: {}", status));
        return false;
    }
    const char* ct = nullptr;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_TYPE, &ct);
    std::string contentType = ct ? ct : "";
    // The type must be longer than nine characters and start with "multipart/" (case-sensitive).
    // For example, "multipart/x-mixed-replace; boundary=frame" passes, while "image/jpeg" gets
    // 204.
    if (!(contentType.size() > 9 && contentType.compare(0, 10, "multipart/") == 0)) {
        common::logf("Error: not an mjpeg stream, content-type: {}", contentType);
        t.result.refused =
            refuse(204, "camera stream is not an vaild stream, content-type: " + contentType);
        return false;
    }
    auto boundary = multipartBoundary(contentType);
    if (!boundary) {
        common::logf("Error parsing content type: {}", boundary.error().message());
        t.result.refused = refuse(205, "error parsing content type: " + boundary.error().message());
        return false;
    }
    // A parse that succeeds but yields an empty boundary has its own code, 206.
    if (boundary.value().empty()) {
        common::logf("Error: no boundary found in content type");
        t.result.refused = refuse(206, "error no boundary found in content type");
        return false;
    }
    // onOpen runs before the reader exists. When it returns false, no refusal is recorded: onBody
    // returns 0 and the transfer ends as stopped by us.
    if (!(*t.onOpen)(boundary.value())) return false;
    // The part callback counts each part before forwarding it, so parts includes a part whose
    // onPart returned false. It captures t by reference, and the reader is owned by t.
    t.reader = std::make_unique<MjpegPartReader>(boundary.value(), size_t(MAX_FRAME_SIZE),
                                                 [&t](const MjpegPart& p) {
                                                     ++t.result.parts;
                                                     return (*t.onPart)(p);
                                                 });
    return true;
}

size_t onBody(char* data, size_t size, size_t count, void* arg) {
    auto& t = *static_cast<Transfer*>(arg);
    // Any return other than n makes curl stop with CURLE_WRITE_ERROR; 0 is used for every stop.
    const size_t n = size * count;
    if (!t.checked && !checkResponse(t)) {
        t.stoppedByUs = true;
        return 0;
    }
    // A false from feed ends the transfer. finished() marks the closing delimiter, and a non-empty
    // error() marks a read error whose text becomes the detail.
    if (!t.reader || !t.reader->feed(std::string_view(data, n))) {
        t.stoppedByUs = true;
        t.closed = t.reader && t.reader->finished();
        if (t.reader && !t.reader->error().empty()) {
            t.result.readError = true;
            t.result.detail = t.reader->error();
        }
        return 0;
    }
    return n;
}

// libcurl polls this during the transfer, even while no bytes arrive, so cancel can end a stalled
// stream. A nonzero return aborts with CURLE_ABORTED_BY_CALLBACK, and a null cancel never aborts.
int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(arg);
    return t.cancel && t.cancel->load() ? 1 : 0;
}

} // namespace

CameraStreamResult readCameraStream(const std::string& url,
                                    const std::function<bool(const std::string&)>& onOpen,
                                    const MjpegPartReader::OnPart& onPart,
                                    const std::atomic<bool>* cancel) {
    Transfer t;
    t.onOpen = &onOpen;
    t.onPart = &onPart;
    t.cancel = cancel;
    // The deleter curl_easy_cleanup releases the handle on every return path.
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        t.result.refused = refuse(202, "fetching snapshot error: out of memory");
        return t.result;
    }
    t.curl = curl.get();
    curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals, which matters when transfers run on threads other than the
    // main one.
    curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
    // Progress callbacks are off by default; turning them on is what makes onProgress run and
    // cancel take effect.
    curl_easy_setopt(t.curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(t.curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(t.curl, CURLOPT_XFERINFODATA, &t);
    CURLcode rc = curl_easy_perform(t.curl);
    // Unchecked means no body byte ever arrived. With CURLE_OK that is an empty-bodied response,
    // which is still checked; for example, a bodiless 404 becomes refusal 203.
    if (!t.checked && rc == CURLE_OK) {
        checkResponse(t); // a response without a body
        if (!t.result.refused) common::logf("MJPEG stream ended");
    } else if (!t.checked && rc == CURLE_ABORTED_BY_CALLBACK) {
        // Only `cancel` aborts a transfer before its first byte: a stop, not a camera error.
        common::logf("MJPEG stream stopped before its first frame");
        t.result.stoppedBeforeOpen = true;
    } else if (!t.checked) {
        std::string err = curl_easy_strerror(rc);
        common::printf("fetching snapshot error: {}", err);
        t.result.refused = refuse(202, "fetching snapshot error: " + err);
    } else if (rc == CURLE_OK || (t.stoppedByUs && !t.result.readError)) {
        common::logf("{}",
                     rc == CURLE_OK || t.closed ? "MJPEG stream ended" : "MJPEG stream stopped");
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
        common::logf("MJPEG stream stopped");
    } else {
        t.result.readError = true;
        if (t.result.detail.empty()) t.result.detail = curl_easy_strerror(rc);
        common::logf("Error reading multipart: {}", t.result.detail);
    }
    return t.result;
}

} // namespace yotra
