// Opening the camera's MJPEG stream for a live session: a plain HTTP GET without an overall
// time-out, checked (status 200, a multipart Content-Type with a boundary) before any part is
// read; then every part goes to the session as it arrives.
#pragma once

#include "yotra/mjpeg.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace yotra {

// A live error as the cloud gets it: code and message.
struct LiveError {
    int code = 0;
    std::string msg;
};

struct CameraStreamResult {
    std::optional<LiveError> refused; // the stream was not accepted (nothing was read)
    bool readError = false;           // the stream broke off (detail says how)
    bool stoppedBeforeOpen = false;   // cancelled while the camera had not sent its first byte
    std::string detail;
    size_t parts = 0;
};

// Pushes a frame into the native frame buffer: "empty frame data" for no bytes, "failed to push
// frame: %d" when the buffer refuses it.
common::Result<> pushFrameToBuffer(std::string_view frame);

// Reads the stream at url. onOpen(boundary) runs once, when the response has been accepted and
// before the first part is read (the session starts its service there); returning false ends the
// stream. Each part then goes to onPart (false ends the stream). `cancel` ends the transfer at
// once when it reads true. Parts are bounded by the frame buffer's slot size.
CameraStreamResult readCameraStream(const std::string& url,
                                    const std::function<bool(const std::string&)>& onOpen,
                                    const MjpegPartReader::OnPart& onPart,
                                    const std::atomic<bool>* cancel = nullptr);

} // namespace yotra
