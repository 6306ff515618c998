// The agent's handle of the native live-view service. `Initialize` runs the whole service life on
// the caller's task; the other operations are safe from any task meanwhile.
#pragma once

#include "common/error.h"
#include "yotra/mjpeg.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace yotra {

class YotraServer final : public FrameTarget {
  public:
    // Empties the frame buffer, then blocks while the native service runs. "failed to initialize
    // YOTRA: %d" when it ends with a non-zero result.
    common::Status Initialize(const std::string& udid, const std::string& profilePath, bool chinaRegion);
    // Asks the native service to stop and empties the frame buffer; returns at once. A server
    // cleaned up before its Initialize began never starts the service.
    void Cleanup();
    // Cleanup, then waits up to `limit` for Initialize to return (asking the service again to
    // stop should it have started meanwhile). True when no Initialize is in progress.
    bool StopAndWait(std::chrono::milliseconds limit);
    common::Result<> PushMJPEGFrame(std::string_view frame) override;
    // The native PIN code (also kept in PinCode).
    std::string GetPinCode();
    bool IsRunning() override;

    bool initialized() const { return mInitialized; }
    std::string udid() const;

  private:
    std::atomic<bool> mInitialized{false};
    mutable std::mutex mMu;
    std::condition_variable mCv;
    bool mCleaned = false; // under mMu
    bool mInCall = false;  // under mMu: inside Initialize
    std::string Udid;
    std::string PinCode;
};

} // namespace yotra
