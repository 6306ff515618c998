// Remote-print downloads: one resumable, SHA-256-checked transfer per attempt, and the bounded
// job queue that a single worker drains.
//
// An attempt (`downloadWithResume`) appends to the job's local file from its current size on,
// asking the server for the rest with "Range". A server that ignores the range (status 200)
// gets the file rewritten from its start; a 206 whose Content-Range does not begin at the
// offset fails the attempt. A transfer has no overall time limit, but one that moves no byte for
// `stallTimeout` (measured on the injected clock) ends the attempt. A checksum mismatch removes
// the local file, so the next attempt fetches it anew instead of resuming a wrong whole file.
//
//     WorkerPool pool(clock, options, [&](DownloadJob& job) { return runJob(job); });
//     pool.start(1);
//     pool.enqueue(job, std::chrono::seconds(30));   // waits up to 30 s for room
//     ...
//     pool.Close();   // refuses new jobs, cancels the running transfer, drops the rest, joins
#pragma once

#include "common/clock.h"
#include "common/error.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vostrel {

struct DownloadJob {
    std::string URL;
    std::string Filename;   // the name given to the upload, relative to the "gcodes" root
    std::string LocalFile;  // where the download is kept
    bool PrintAfterDownload = true;
    std::string Checksum;   // 64 hexadecimal digits
    int Retry = 0;          // attempts already failed
    bool EnableCalibration = true;
    bool EnableAutoSameColorRefill = false;
    int AmsT0 = -1, AmsT1 = -1, AmsT2 = -1, AmsT3 = -1;
};

struct DownloadOptions {
    common::Millis stallTimeout = std::chrono::seconds(60);  // no byte moved for this long ends it
    common::Millis connectTimeout = std::chrono::seconds(30);
    size_t queueCapacity = 100;
    int maxRetries = 5;  // a job is tried at most maxRetries + 1 times
};

// True when `checksum` is 64 hexadecimal digits (either case).
bool validChecksum(std::string_view checksum);

// The SHA-256 of the whole file, as 64 lower-case hexadecimal digits; read in pieces.
common::Result<std::string> fileSha256(const std::string& path);

// Hashes the file and compares with `expected` without regard to letter case.
common::Result<bool> verifySHA256(const std::string& path, const std::string& expected);

// One attempt: fetch (resuming), then verify. Upload and print are the caller's.
// `cancel` ends the transfer when it reads true.
common::Status downloadWithResume(const DownloadJob& job, common::Clock& clock,
                                  const DownloadOptions& options,
                                  const std::atomic<bool>* cancel = nullptr);

// A first-in first-out queue of jobs with a fixed capacity, drained by its workers. A job whose
// run fails goes to the back again with Retry + 1 (never waiting for room: when the queue is
// full or closed it is dropped with a log line) until it has failed maxRetries + 1 times.
class WorkerPool {
public:
    // Runs one attempt of a job; an error makes the job retried.
    using Runner = std::function<common::Status(const DownloadJob&, const std::atomic<bool>& cancel)>;

    WorkerPool(common::Clock& clock, DownloadOptions options, Runner run);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts `count` workers, numbered from 1.
    void start(int count);
    // Appends a job, waiting at most `wait` (on the clock) for room. False when the queue stayed
    // full or is closed.
    bool enqueue(DownloadJob job, common::Millis wait);
    // Refuses new jobs, cancels the transfer in progress, drops the queued jobs (logged) and
    // waits for the workers to end. Idempotent.
    void Close();
    // Jobs waiting (not counting the one in progress).
    size_t queued() const;
    // Waits (real time, bounded) until no job waits and none runs.
    bool waitIdle(std::chrono::milliseconds limit) const;

private:
    void worker(int number);
    bool requeue(DownloadJob job);

    common::Clock& mClock;
    DownloadOptions mOptions;
    Runner mRun;
    mutable std::mutex mMu;
    mutable std::condition_variable_any mCv;
    std::deque<DownloadJob> mJobs;
    bool mClosed = false;
    size_t mBusy = 0;
    std::atomic<bool> mCancel{false};
    std::vector<std::jthread> mWorkers;  // the wait group
};

} // namespace vostrel
