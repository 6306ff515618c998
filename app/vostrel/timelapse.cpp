/*
 * Records a print as numbered JPEG frames and turns them into an MP4 with an external encoder run
 * at low CPU and I/O priority. checkTimeLapseVideo polls print progress and, for prints reported
 * without layers, takes a frame every frameInterval. queueSnapShot instead posts caller-numbered
 * frames onto mFrames. takeSnapShotForTimeLapseVideo stores the print id and frame number under
 * timelapseLock, and saveTimelapseImage names the file from that pair when the snapshot arrives.
 * encodeVideo closes numbering gaps and runs the encoder through runLowPriority, which Close's
 * stop request ends.
 */
#include "vostrel/timelapse.h"

#include "common/log.h"
#include "vostrel/password.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vostrel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Aims at about 480 frames per print: 7,200 s gives 15, raised to 30 s; 60,000 s gives 125 s;
// 200,000 s gives 416, capped at 300 s.
common::Millis frameInterval(int64_t totalTimeSeconds) {
    int64_t seconds = std::clamp<int64_t>(totalTimeSeconds / 480, 30, 300);
    return std::chrono::seconds(seconds);
}

std::vector<std::string> encoderArguments(const std::string& frameDir, const std::string& videoDir,
                                          const std::string& printId) {
    // 24 frames per second, flipped both ways (a 180° turn), H.264 with yuv420p, overwriting an
    // existing video because of -y; 480 frames make a 20 s video.
    return {"-y",         "-framerate", "24",          "-i",
            fmt::format("{}/frame_{}_%04d.jpg", frameDir, printId),
            "-vf",        "vflip,hflip", "-c:v",       "libx264",
            "-pix_fmt",   "yuv420p",
            fmt::format("{}/{}_timelapse.mp4", videoDir, printId)};
}

namespace {

// Arguments for the Linux ioprio_set call: the target is a process, and its class, shifted into
// the top bits, is idle.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A print id names files: digits as the history gives them (letters, "_" and "-" tolerated).
bool safePrintId(const std::string& id) {
    // Letters, digits, "_" and "-" only, at most 64, so an id can never put "/" or ".." into a
    // path.
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
}

// The encoder reads frames by consecutive number and stops at the first one missing (and finds
// nothing when none of the first five exists): frames lost while the camera was away would cut
// the video there. The print's frames are renumbered without gaps, in order, before encoding.
void closeFrameGaps(const std::string& frameDir, const std::string& printId) {
    // Only prefix + four digits + ".jpg" matches; ".part" temporaries and longer numbers are
    // ignored.
    const std::string prefix = "frame_" + printId + "_";
    std::vector<std::pair<int, fs::path>> frames;
    std::error_code ec;
    // A directory error ends the scan, and only frames found until then are renumbered.
    for (auto it = fs::directory_iterator(frameDir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + 8 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - 4, 4, ".jpg") != 0)
            continue;
        std::string digits = name.substr(prefix.size(), 4);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        frames.emplace_back(std::stoi(digits), it->path());
    }
    std::sort(frames.begin(), frames.end());
    // Keeps a leading frame 0, otherwise starts at 1: frames 1, 2, 5, 7 become 1, 2, 3, 4 with two
    // renames.
    int next = !frames.empty() && frames.front().first == 0 ? 0 : 1;
    int moved = 0;
    for (const auto& [number, path] : frames) {
        // Frames are sorted and next never exceeds the current number, so the target is always
        // free, either a gap or a file already moved down.
        if (number != next) {
            fs::rename(path, fmt::format("{}/{}{:04d}.jpg", frameDir, prefix, next), ec);
            if (ec) {
                common::logf("renumber {}: {}", path.string(), ec.message());
                return;
            }
            ++moved;
        }
        ++next;
    }
    if (moved > 0) common::logf("time-lapse frames renumbered without gaps: {} moved", moved);
}

} // namespace

// Turns exit, signal, time limit or stop into a Status; a limit of zero means no time limit.
common::Status runLowPriority(const std::string& program, const std::vector<std::string>& args,
                              common::Millis limit, std::stop_token stop) {
    // Everything the child needs is made before fork: between fork and exec it only makes
    // system calls.
    std::vector<std::string> all;
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Exec failure is reported through this close-on-exec pipe: a successful exec closes the
    // child's end so the read sees end of file, while a failed exec writes errno.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return common::Error::format("pipe: {}", std::strerror(errno));
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return common::Error::format("fork: {}", std::strerror(e));
    }
    // The child gets niceness 19 and the idle I/O class, and reads standard input from /dev/null.
    if (pid == 0) {
        ::setpriority(PRIO_PROCESS, 0, 19);
        ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            if (devnull > 2) ::close(devnull);
        }
        // Descriptors of the agent (sockets, files) do not pass to the encoder.
        ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
        ::execvp(argv[0], argv.data());
        int e = errno;
        [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(report[1]);
    // The parent closed its write end first; otherwise this read would never end after a
    // successful exec.
    int execError = 0;
    ssize_t got;
    do got = ::read(report[0], &execError, sizeof execError);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // A complete errno means exec failed; the child is reaped before returning so it leaves no
    // zombie.
    if (got == static_cast<ssize_t>(sizeof execError)) {
        ::waitpid(pid, nullptr, 0);
        return common::Error::format("exec: \"{}\": {}", program, std::strerror(execError));
    }

    // The pidfd becomes readable when the child exits, waking poll at once; if it cannot be
    // opened, fixed 100 ms sleeps are used.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string ended;  // why the agent ended the child
    int termSent = 0;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            closeFd(pidfd);
            // When the agent ended the child, that reason replaces the resulting signal or status.
            if (!ended.empty()) return common::Error(ended);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
            if (WIFEXITED(status)) return common::Error::format("exit status {}", WEXITSTATUS(status));
            return common::Error::format("signal: {}", strsignal(WTERMSIG(status)));
        }
        if (r < 0 && errno != EINTR) {
            closeFd(pidfd);
            return common::Error::format("wait: {}", std::strerror(errno));
        }
        bool late = limit.count() > 0 && std::chrono::steady_clock::now() >= deadline;
        if (ended.empty() && (late || stop.stop_requested()))
            ended = late ? fmt::format("ended after the time limit of {} ms", limit.count())
                         : "ended because the agent is closing";
        if (!ended.empty()) {
            // SIGTERM first, SIGKILL when the child is still there 5 s later.
            ::kill(pid, termSent < 50 ? SIGTERM : SIGKILL);
            // Each tick lasts up to 100 ms, so 50 SIGTERMs span about 5 s before SIGKILL.
            ++termSent;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, 100);
        } else {
            ::usleep(100 * 1000);
        }
    }
}

Timelapse::Timelapse(common::Clock& clock, TimelapseHooks hooks, TimelapseOptions options)
    : mClock(clock), mHooks(std::move(hooks)), mOptions(std::move(options)) {}

Timelapse::~Timelapse() { Close(); }

// The stop request reaches the capture loop, sleeps and a running encoder; queued snapshots that
// start afterwards skip their work.
void Timelapse::Close() {
    mStop.request_stop();
    mFrames.shutdown();
}

void Timelapse::queueSnapShot(const std::string& printId, int64_t frame) {
    mFrames.post([this, printId, frame] {
        if (!mStop.stop_requested()) takeSnapShotForTimeLapseVideo(printId, frame);
    });
}

// Options take precedence, then folders beside the executable; with neither, the previous values
// stay. The frame folder is created later, at a reset or saved frame.
void Timelapse::InitFolders() {
    std::string base = executableFolder();
    std::lock_guard l(mFolderLock);
    if (!mOptions.frameDir.empty()) timelapseFrameDir = mOptions.frameDir;
    else if (!base.empty()) timelapseFrameDir = base + "/timelapse_frame";
    if (!mOptions.videoDir.empty()) timelapseVideoDir = mOptions.videoDir;
    else if (!base.empty()) timelapseVideoDir = base + "/timelapse_video";
    std::error_code ec;
    fs::create_directories(timelapseVideoDir, ec);
    if (ec) common::logf("create time-lapse video folder {}: {}", timelapseVideoDir, ec.message());
    else fs::permissions(timelapseVideoDir, fs::perms(0755), ec);
}

std::string Timelapse::frameDir() const {
    std::lock_guard l(mFolderLock);
    return timelapseFrameDir;
}

std::string Timelapse::videoDir() const {
    std::lock_guard l(mFolderLock);
    return timelapseVideoDir;
}

// Four-digit padding: print "42", frame 7 gives frame_42_0007.jpg, the pattern the encoder reads.
std::string Timelapse::framePath(const std::string& printId, int64_t frame) const {
    return fmt::format("{}/frame_{}_{:04d}.jpg", frameDir(), printId, frame);
}

std::string Timelapse::videoPath(const std::string& printId) const {
    return fmt::format("{}/{}_timelapse.mp4", videoDir(), printId);
}

// Id and number are read together so a frame never mixes one print's id with another's number.
std::pair<std::string, int64_t> Timelapse::current() const {
    std::lock_guard l(timelapseLock);
    return {timelapsePrintId, timelapseFrameIndex};
}

// Deletes both folders with all contents, earlier videos included, and recreates them 0755; an
// error is logged and the next folder is still handled.
void Timelapse::resetFolders() {
    for (const std::string& dir : {frameDir(), videoDir()}) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (ec) common::logf("remove {}: {}", dir, ec.message());
        fs::create_directories(dir, ec);
        if (ec) common::logf("create {}: {}", dir, ec.message());
        else fs::permissions(dir, fs::perms(0755), ec);
    }
}

void Timelapse::checkTimeLapseVideo(std::stop_token stop) {
    auto stopped = [&] { return stop.stop_requested() || mStop.stop_requested(); };
    while (!stopped()) {
        auto p = mHooks.progress ? mHooks.progress() : TimelapseHooks::PrintProgress{};
        // Frames are timed here only for a print in state "print" with no layers, positive total
        // time and an id; otherwise it waits idlePoll.
        if (p.state != "print" || p.totalLayers != 0 || p.totalTime <= 0 || p.printId.empty()) {
            mClock.sleepFor(mOptions.idlePoll, stop);
            continue;
        }
        bool reset;
        int64_t next;
        {
            std::lock_guard l(timelapseLock);
            // A new print id restarts numbering, which empties the folders and makes its first
            // frame 1.
            if (p.printId != timelapsePrintId) timelapseFrameIndex = 0;
            reset = timelapseFrameIndex == 0;
            next = timelapseFrameIndex + 1;
        }
        if (reset) resetFolders();
        takeSnapShotForTimeLapseVideo(p.printId, next);
        mClock.sleepFor(frameInterval(p.totalTime), stop);
    }
}

void Timelapse::takeSnapShotForTimeLapseVideo(const std::string& printId, int64_t frame) {
    // Frame 0 starts a series and clears older frames and videos first.
    if (frame == 0) resetFolders();
    // File names hold four digits, so frames past 9999 are dropped.
    if (frame > 9999) {
        common::logf("Too many frame for timelapse video. skip it.");
        return;
    }
    {
        // Stored before the enabled check, so numbering advances even while capture is off.
        std::lock_guard l(timelapseLock);
        timelapsePrintId = printId;
        timelapseFrameIndex = frame;
    }
    if (mHooks.enabled && !mHooks.enabled->load()) return;
    if (!mHooks.requestSnapshot) return;
    // The callback names the file from current() when it runs, not from the frame passed here.
    mHooks.requestSnapshot([this](const std::string& jpeg) {
        if (auto st = saveTimelapseImage(jpeg); !st)
            common::logf("save time-lapse image error: {}", st.error().message());
    });
}

common::Status Timelapse::saveTimelapseImage(const std::string& jpeg) {
    auto [printId, frame] = current();
    auto fail = [](common::Error e) -> common::Status {
        common::printf("Error saving file: {}", e.message());
        return e;
    };
    if (!safePrintId(printId)) return fail(common::Error::format("print id \"{}\" cannot name a file", printId));
    if (frame < 0) return fail(common::Error::format("frame number {} cannot name a file", frame));
    // The first layer of a series may come before any reset made the folder.
    std::error_code ec;
    fs::create_directories(frameDir(), ec);
    std::string path = framePath(printId, frame);
    // Written beside its final name and renamed, so the encoder never reads half a frame.
    std::string temp = path + ".part";
    // The umask can reduce the mode given at creation; fchmod below sets 0644 exactly.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(common::Error::format("open {}: {}", temp, std::strerror(errno)));
    size_t done = 0;
    while (done < jpeg.size()) {
        ssize_t n = ::write(fd, jpeg.data() + done, jpeg.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return fail(common::Error::format("write {}: {}", temp, std::strerror(e)));
        }
        done += static_cast<size_t>(n);
    }
    ::fchmod(fd, 0644);
    // On failure the temporary is removed; rename replaces an existing frame of the same number.
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return fail(common::Error::format("save {}: {}", path, std::strerror(e)));
    }
    return {};
}

common::Status Timelapse::encodeVideo(const std::string& printId) {
    if (mHooks.enabled && !mHooks.enabled->exchange(true)) return {};
    if (mStop.stop_requested()) return common::Error("closing");
    if (printId.empty()) {
        common::logf("encodeVideo with no printid. skip!");
        return {};
    }
    // An unusable id is an error, while an empty one is skipped silently.
    if (!safePrintId(printId)) {
        common::logf("encodeVideo with print id \"{}\" that cannot name a file. skip!", printId);
        return common::Error("bad print id");
    }
    common::logf("Generating timelapse video...");
    closeFrameGaps(frameDir(), printId);
    // Runs under encodeLimit and is ended by Close through the stop token; the history hook
    // follows only a successful encode.
    auto st = runLowPriority(mOptions.program, encoderArguments(frameDir(), videoDir(), printId),
                             mOptions.encodeLimit, mStop.get_token());
    if (!st) {
        common::logf("ffmpeg failed: {}", st.error().message());
        return st;
    }
    common::logf("Done! {}_timelapse.mp4 created.", printId);
    if (mHooks.requestHistory) mHooks.requestHistory();
    return {};
}

} // namespace vostrel
