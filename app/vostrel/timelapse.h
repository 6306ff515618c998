// Time-lapse videos of prints.
//
// While a print runs, one camera frame is taken per layer (when the printer reports layers) or,
// from the timer loop, one every estimated-print-time / 480 seconds (30 s at least, 300 s at
// most). Frames are stored as the camera delivers them, "frame_<print id>_<nnnn>.jpg" in the
// frame folder. When the print ends, "ffmpeg" turns them into "<print id>_timelapse.mp4" in the
// video folder (turned by 180 degrees) and the newest history entry is requested, which uploads
// the video with the print's record.
//
// The encoder runs at the lowest CPU and I/O priority (nice 19, idle I/O class, set in the child
// before it starts the program) so that motion planning is never starved, writes to the agent's
// standard output and error, and is ended (SIGTERM, then SIGKILL) when it runs longer than the
// configured limit or the agent closes.
#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "common/tasks.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace vostrel {

struct TimelapseOptions {
    std::string frameDir;  // empty: "<executable folder>/timelapse_frame"
    std::string videoDir;  // empty: "<executable folder>/timelapse_video"
    std::string program = "ffmpeg";  // found through PATH when it has no "/"
    common::Millis encodeLimit = std::chrono::hours(1);
    common::Millis idlePoll = std::chrono::seconds(1);
};

// What the time-lapse needs from the rest of the agent.
struct TimelapseHooks {
    struct PrintProgress {
        std::string state;  // "print" while printing
        int64_t totalLayers = 0;
        int64_t totalTime = 0;  // estimated seconds
        std::string printId;
    };
    std::function<PrintProgress()> progress;
    // Fetches one camera snapshot (placeholders already refused); nothing when there is none.
    // Asked for with the printer's webcam list; runs in the caller's task.
    std::function<void(std::function<void(const std::string& jpeg)>)> requestSnapshot;
    // The newest history entry (uploads the video with its record).
    std::function<void()> requestHistory;
    // The switch the remote print command sets.
    std::atomic<bool>* enabled = nullptr;
};

// The timer loop's pause after a frame: total / 480 s, within 30 .. 300 s.
common::Millis frameInterval(int64_t totalTimeSeconds);

// The encoder's twelve arguments (after the program name).
std::vector<std::string> encoderArguments(const std::string& frameDir, const std::string& videoDir,
                                          const std::string& printId);

// Runs a program with the lowest CPU and I/O priority, its output going to the agent's streams,
// and waits for it at most `limit` (0: no limit) or until `stop`. The error names a start
// failure, a non-zero exit, a signal or the time limit.
common::Status runLowPriority(const std::string& program, const std::vector<std::string>& args,
                              common::Millis limit, std::stop_token stop);

class Timelapse {
public:
    Timelapse(common::Clock& clock, TimelapseHooks hooks, TimelapseOptions options = {});
    ~Timelapse();

    // Sets the two folders (the configured ones, or beside the executable) and creates the
    // video folder.
    void InitFolders();
    // Removes both folders with their contents and makes them again.
    void resetFolders();
    // The timer loop, until stopped.
    void checkTimeLapseVideo(std::stop_token stop);
    void takeSnapShotForTimeLapseVideo(const std::string& printId, int64_t frame);
    // The same on the frame task (one at a time, in order), for callers that hold a lock.
    void queueSnapShot(const std::string& printId, int64_t frame);
    // Stores one camera picture under the current print id and frame number.
    common::Status saveTimelapseImage(const std::string& jpeg);
    common::Status encodeVideo(const std::string& printId);

    std::string frameDir() const;
    std::string videoDir() const;
    std::string framePath(const std::string& printId, int64_t frame) const;
    std::string videoPath(const std::string& printId) const;
    std::pair<std::string, int64_t> current() const;
    void Close();

private:
    common::Clock& mClock;
    TimelapseHooks mHooks;
    TimelapseOptions mOptions;
    std::stop_source mStop;

    mutable std::mutex mFolderLock;
    std::string timelapseFrameDir = "./timelapse_frame";
    std::string timelapseVideoDir = "./timelapse_video";

    mutable std::mutex timelapseLock;
    std::string timelapsePrintId;
    int64_t timelapseFrameIndex = 0;

    common::TaskRunner mFrames{"timelapseFrame", 1, 64};
};

} // namespace vostrel
