/*
 * Serves generated JPEGs on loopback. The constructor installs one "/webcam/" handler; its
 * snapshot and stream branches take pictures from picture(), which gives either the placeholder or
 * a new gradient frame with the next frame number. stop, breakOff, stall and restore set atomic
 * flags. The stream's content provider reads them on server threads before each part, and they
 * decide whether a stream ends cleanly, breaks off mid-frame, waits or goes on.
 */
#include "fake_camera.h"

#include <httplib.h>
#include <turbojpeg.h>

#include <chrono>
#include <vector>

namespace sandbox {

// A null output pointer lets TurboJPEG allocate the buffer, which is copied out and released with
// tjFree; pitch 0 means rows of width * 3 bytes.
std::string encodeJpeg(const std::vector<unsigned char>& rgb, int width, int height, int quality) {
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, quality, 0);
    std::string jpeg(reinterpret_cast<char*>(out), size);
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

std::string makeCameraFrame(int width, int height, int frame) {
    std::vector<unsigned char> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    // The 24-pixel white bar moves 16 pixels per frame and wraps. For example, width 640 and frame
    // 45 give 720 % 640 = 80, so x 80..103 are white.
    int bar = width > 0 ? (frame * 16) % width : 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
            bool onBar = x >= bar && x < bar + 24;
            // Each divisor is at least 1, so a picture one pixel wide or high does not divide by
            // zero.
            p[0] = onBar ? 255 : static_cast<unsigned char>(x * 255 / std::max(1, width - 1));
            p[1] = onBar ? 255 : static_cast<unsigned char>(y * 255 / std::max(1, height - 1));
            p[2] = onBar ? 255 : static_cast<unsigned char>((x + y) % 256);
        }
    }
    return encodeJpeg(rgb, width, height, 85);
}

namespace {

// A flat dark grey picture with one light stripe: what the camera shows without a signal.
std::string makePlaceholder(int width, int height) {
    std::vector<unsigned char> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3, 40);
    for (int x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c) rgb[(static_cast<size_t>(height / 2) * static_cast<size_t>(width) + x) * 3 + c] = 200;
    return encodeJpeg(rgb, width, height, 85);
}

} // namespace

FakeCamera::FakeCamera(int width, int height)
    : mWidth(width), mHeight(height), mPlaceholder(makePlaceholder(width, height)),
      mServer(std::make_unique<httplib::Server>()) {
    mServer->Get("/webcam/", [this](const httplib::Request& req, httplib::Response& res) {
        std::string action = req.get_param_value("action");
        if (action == "snapshot") {
            // The count is raised before the status check, so error answers count as snapshots
            // too.
            ++mSnapshots;
            if (int s = mStatus.load()) {
                res.status = s;
                res.set_content("camera error", "text/plain");
                return;
            }
            std::string jpeg = picture();
            {
                // lastSnapshot reads mLast from other threads, hence the lock.
                std::lock_guard l(mMu);
                mLast = jpeg;
            }
            res.set_content(jpeg, "image/jpeg");
            return;
        }
        if (action == "stream") {
            ++mStreams;
            // Counts the frames of this response only; it is shared so that the server's copy of
            // the lambda keeps it between calls.
            auto sent = std::make_shared<int>(0);
            res.set_content_provider("multipart/x-mixed-replace;boundary=frame",
                                     [this, sent](size_t, httplib::DataSink& sink) {
                                         int max = mMaxFrames.load();
                                         // The server calls the provider again for each part.
                                         // While breaking, the clean end is skipped so that the
                                         // half frame below goes out instead.
                                         if (!mBreaking && (mStopping || (max > 0 && *sent >= max))) {
                                             sink.done();
                                             return true;
                                         }
                                         if (*sent > 0)
                                             std::this_thread::sleep_for(std::chrono::milliseconds(1000 / std::max(1, mFps.load())));
                                         // Waits at most 60000 times 10 ms, that is ten minutes,
                                         // while stalled; a stop ends the wait early.
                                         for (int i = 0; i < 60000 && mStalled && !mStopping; ++i)
                                             std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                         // Sends a part header without Content-Length and only 100
                                         // bytes of picture; returning false then drops the
                                         // connection with no closing boundary.
                                         if (mBreaking) {
                                             std::string half = "--frame\r\nContent-Type: image/jpeg\r\n\r\n" +
                                                                picture().substr(0, 100);
                                             sink.write(half.data(), half.size());
                                             return false;
                                         }
                                         if (mStopping) {
                                             sink.done();
                                             return true;
                                         }
                                         std::string jpeg = picture();
                                         std::string head = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                                            std::to_string(jpeg.size()) + "\r\n\r\n";
                                         // The frame is counted before the writes; a failed write
                                         // returns false and ends the stream.
                                         ++*sent;
                                         return sink.write(head.data(), head.size()) &&
                                                sink.write(jpeg.data(), jpeg.size()) && sink.write("\r\n", 2);
                                     });
            return;
        }
        res.status = 404;
    });
}

FakeCamera::~FakeCamera() { stop(); }

std::string FakeCamera::picture() {
    // The placeholder leaves the frame number unchanged.
    if (mNoSignal) return mPlaceholder;
    return makeCameraFrame(mWidth, mHeight, mFrame++);
}

int FakeCamera::start(int port) {
    // bind_to_any_port returns the port or -1. Either failure leaves mPort unchanged and returns
    // 0.
    if (port == 0) port = mServer->bind_to_any_port("127.0.0.1");
    else if (!mServer->bind_to_port("127.0.0.1", port)) port = -1;
    if (port <= 0) return 0;
    mPort = port;
    mThread = std::thread([this] { mServer->listen_after_bind(); });
    // Waits up to 500 times 10 ms for the server to run, and returns the port even if it has not
    // started by then.
    for (int i = 0; i < 500 && !mServer->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return mPort;
}

void FakeCamera::stop() {
    // Set before the server stops, so providers still running end their streams with done().
    mStopping = true;
    if (mThread.joinable()) {
        mServer->stop();
        mThread.join();
    }
}

void FakeCamera::breakOff() {
    // Set before stop(), so running providers take the break-off branch rather than the clean end.
    mBreaking = true;
    stop();
}

bool FakeCamera::restore() {
    mStopping = false;
    mBreaking = false;
    mStalled = false;
    // The flags are cleared first, or restarted streams would end at once; the result is true only
    // when the old port is bound again.
    return start(mPort) == mPort;
}

std::string FakeCamera::baseUrl() const { return "http://127.0.0.1:" + std::to_string(mPort); }

void FakeCamera::setStream(int fps, int maxFrames) {
    mFps = fps;
    mMaxFrames = maxFrames;
}

std::string FakeCamera::lastSnapshot() const {
    std::lock_guard l(mMu);
    return mLast;
}

} // namespace sandbox
