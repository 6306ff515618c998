/*
 * Wraps the native live-view calls for the agent. Initialize holds its caller for the service's
 * whole run, while Cleanup and StopAndWait, called from other tasks, use mMu, mCleaned and mInCall
 * to refuse a late start and to wait for the run to end.
 */
#include "yotra/yotra_server.h"

#include "frame_buffer.h"
#include "yotra/camera_stream.h"
#include "yotra_agent.h"

namespace yotra {

common::Status YotraServer::Initialize(const std::string& udid, const std::string& profilePath,
                                       bool chinaRegion) {
    {
        std::lock_guard l(mMu);
        Udid = udid;
        // Checking mCleaned and setting mInCall under one lock means a Cleanup either comes first
        // and prevents the start, or StopAndWait finds mInCall set and waits.
        if (mCleaned) return common::Error("YOTRA service stopped before it started");
        mInCall = true;
    }
    // std::string keeps zero-terminated copies for the whole call.
    const std::string nativeUdid = udid, nativeProfile = profilePath;
    InitFrameBuffer_Agent();
    mInitialized = true;
    int rc = InitYOTRA_Agent(nativeUdid.c_str(), nativeProfile.c_str(), chinaRegion ? 1 : 0);
    mInitialized = false;
    {
        std::lock_guard l(mMu);
        mInCall = false;
    }
    mCv.notify_all();
    if (rc != 0) return common::Error::format("failed to initialize YOTRA: {}", rc);
    return {};
}

void YotraServer::Cleanup() {
    {
        std::lock_guard l(mMu);
        mCleaned = true;
    }
    CleanupYOTRA_Agent();
    CleanupFrameBuffer_Agent();
}

bool YotraServer::StopAndWait(std::chrono::milliseconds limit) {
    Cleanup();
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock l(mMu);
    while (mInCall) {
        if (std::chrono::steady_clock::now() >= end) return false;
        // Wakes on notify or after 50 ms. Each pass repeats the native stop without the lock, in
        // case the service began after Cleanup, so a limit of 200 ms gives about four passes.
        mCv.wait_for(l, std::chrono::milliseconds(50));
        l.unlock();
        CleanupYOTRA_Agent(); // a service that started after the first request
        l.lock();
    }
    return true;
}

common::Result<> YotraServer::PushMJPEGFrame(std::string_view frame) { return pushFrameToBuffer(frame); }

std::string YotraServer::GetPinCode() {
    const char* pin = GetPinCode_Agent();
    if (pin == nullptr) return "";
    std::lock_guard l(mMu);
    PinCode = pin;
    return PinCode;
}

bool YotraServer::IsRunning() { return IsRunning_Agent() == 1; }

std::string YotraServer::udid() const {
    std::lock_guard l(mMu);
    return Udid;
}

} // namespace yotra
