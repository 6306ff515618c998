// A camera service on loopback as the printer's camera software serves it: "/webcam/?action=snapshot"
// answers one JPEG, "/webcam/?action=stream" an MJPEG stream (multipart/x-mixed-replace, one JPEG
// per part). The pictures are generated: a colour gradient with a bar that moves with the frame
// number, so consecutive frames differ. It can be told to deliver its "no signal" picture or to
// answer with an error status.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace sandbox {

// RGB pixels (rows top-down) as a 4:2:0 JPEG.
std::string encodeJpeg(const std::vector<unsigned char>& rgb, int width, int height, int quality);

// A generated JPEG of the given size (4:2:0, quality 85); `frame` moves the bar.
std::string makeCameraFrame(int width, int height, int frame);

class FakeCamera {
public:
    FakeCamera(int width = 640, int height = 360);
    ~FakeCamera();
    FakeCamera(const FakeCamera&) = delete;
    FakeCamera& operator=(const FakeCamera&) = delete;

    // Listens on 127.0.0.1 (a free port when 0); returns the port, or 0 on failure.
    int start(int port = 0);
    void stop();
    std::string baseUrl() const;
    // The camera going away (its port refuses connections, streams end) and coming back on the
    // same port; restore() returns false when the port cannot be bound again.
    void cut() { stop(); }
    // The camera service dying: open streams break off in the middle of a frame (no closing
    // delimiter, no end of the chunked body), then the port is closed.
    void breakOff();
    bool restore();
    // The camera stalling: open streams stay open but get no frames until it is resumed.
    void stall(bool on) { mStalled = on; }

    // The picture delivered while there is no signal.
    std::string placeholder() const { return mPlaceholder; }
    void setNoSignal(bool on) { mNoSignal = on; }
    // Snapshots are answered with this status and no picture (0: normal answers).
    void setStatus(int status) { mStatus = status; }
    // Stream frames per second and the number of frames after which a stream ends (0: never).
    void setStream(int fps, int maxFrames);

    int snapshots() const { return mSnapshots; }
    // Stream requests answered so far.
    int streams() const { return mStreams; }
    std::string lastSnapshot() const;

private:
    std::string picture();

    int mWidth, mHeight;
    std::string mPlaceholder;
    std::unique_ptr<httplib::Server> mServer;
    std::thread mThread;
    int mPort = 0;
    std::atomic<bool> mNoSignal{false};
    std::atomic<int> mStatus{0};
    std::atomic<int> mFps{10};
    std::atomic<int> mMaxFrames{0};
    std::atomic<int> mSnapshots{0};
    std::atomic<int> mStreams{0};
    std::atomic<int> mFrame{0};
    std::atomic<bool> mStopping{false};
    std::atomic<bool> mStalled{false};
    std::atomic<bool> mBreaking{false};
    mutable std::mutex mMu;
    std::string mLast;
};

} // namespace sandbox
