/*
 * Fetches remote-print files over resumable HTTP with libcurl, checks them by SHA-256, and runs a
 * queue of such jobs on worker threads. One curl_easy_perform drives onHeader, onBody and
 * onProgress, which share a Transfer. Headers record the last response's status and Content-Range.
 * The first body byte makes acceptBody choose to append, restart or discard. Progress watches for
 * cancel and stalls. WorkerPool guards its deque, closed flag and busy count with one mutex and
 * one condition variable, which wakes workers, waiting enqueuers and waitIdle alike.
 */
#include "vostrel/downloader.h"

#include "common/log.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace vostrel {

using common::Error;
namespace fs = std::filesystem;

bool validChecksum(std::string_view checksum) {
    if (checksum.size() != 64) return false;
    for (unsigned char c : checksum)
        if (!std::isxdigit(c)) return false;
    return true;
}

common::Result<std::string> fileSha256(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::format("open {}: {}", path, std::strerror(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return Error::format("read {}: {}", path, std::strerror(e));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    // Each digest byte becomes two lower-case digits, high nibble first: 0xA3 gives "a3", so a
    // SHA-256 yields 64 characters.
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

common::Result<bool> verifySHA256(const std::string& path, const std::string& expected) {
    auto actual = fileSha256(path);
    if (!actual) return actual.error();
    // Only `expected` is folded to lower case, because fileSha256 already emits lower case. A
    // length other than 64 is a plain mismatch, not an error.
    if (actual->size() != expected.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(expected[i])) != (*actual)[i]) return false;
    return true;
}

namespace {

void curlInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
    int fd = -1;
    int64_t offset = 0;
    common::Clock* clock = nullptr;
    const DownloadOptions* options = nullptr;
    const std::atomic<bool>* cancel = nullptr;

    std::string statusLine;    // "206 Partial Content" of the last response
    long status = 0;
    std::string contentRange;  // of the last response
    bool started = false;      // the body's first byte has been judged
    bool discard = false;      // the answer's body is not part of the file
    // Set by a callback that returned 0 to abort. It is checked before libcurl's own code, so the
    // caller sees the real cause.
    std::optional<Error> failure;
    bool stalled = false;

    // Starts at -1 so the first progress callback always counts as movement and stamps lastMove.
    int64_t lastBytes = -1;
    std::chrono::steady_clock::time_point lastMove;
};

// "bytes 1000000-1999999/2000000" -> 1000000.
std::optional<int64_t> rangeStart(std::string_view value) {
    if (value.rfind("bytes ", 0) != 0) return std::nullopt;
    value.remove_prefix(6);
    int64_t n = 0;
    size_t i = 0;
    for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
        // Stops before n * 10 + 9 could exceed INT64_MAX; such a start is treated as unparsable.
        if (n > (INT64_MAX - 9) / 10) return std::nullopt;
        n = n * 10 + (value[i] - '0');
    }
    if (i == 0 || i >= value.size() || value[i] != '-') return std::nullopt;
    return n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {  // a new response (after a redirect or "100 Continue")
        auto sp = line.find(' ');
        // From "HTTP/1.1 206 Partial Content", statusLine keeps "206 Partial Content" and atol
        // reads 206. The previous response's Content-Range is cleared so a redirect's header
        // cannot judge the final body.
        t->statusLine = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
        t->status = std::atol(t->statusLine.c_str());
        t->contentRange.clear();
    } else if (line.size() > 14 && strncasecmp(line.data(), "content-range:", 14) == 0) {
        std::string_view v = line.substr(14);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        t->contentRange = std::string(v);
    }
    return size * n;
}

// Judges the final response once, before its first byte is written.
bool acceptBody(Transfer* t) {
    t->started = true;
    if (t->status == 200) {
        // The whole file comes again: write it from its start.
        if (t->offset > 0) {
            common::logf("server ignored the range, downloading from the start");
            // Truncating and seeking back put the write position at 0, because onBody writes at
            // the descriptor's current position.
            if (::ftruncate(t->fd, 0) != 0 || ::lseek(t->fd, 0, SEEK_SET) != 0) {
                t->failure = Error::format("failed to restart the file: {}", std::strerror(errno));
                return false;
            }
            t->offset = 0;
        }
        return true;
    }
    if (t->status == 206) {
        auto start = rangeStart(t->contentRange);
        // A 206 must resume exactly where the file ends. With 1000 bytes on disk, "bytes
        // 1000-4999/5000" is accepted and "bytes 0-4999/5000" fails the attempt.
        if (!start || *start != t->offset) {
            t->failure = Error::format("unexpected Content-Range \"{}\" for offset {}", t->contentRange,
                                       t->offset);
            return false;
        }
        return true;
    }
    if (t->status == 416 && t->offset > 0) {
        // Nothing left to fetch: the file may already be whole (verification decides).
        t->discard = true;
        return true;
    }
    // Any other status fails, including 416 when the local file is empty; the full status line
    // goes into the message.
    t->failure = Error::format("unexpected status: {}", t->statusLine);
    return false;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    // Returning 0 makes libcurl stop with a write error; the recorded failure is what
    // downloadWithResume reports.
    if (!t->started && !acceptBody(t)) return 0;
    if (t->discard) return len;
    size_t done = 0;
    while (done < len) {
        ssize_t w = ::write(t->fd, data + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            t->failure = Error::format("failed to write file: {}", std::strerror(errno));
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    return len;
}

// Called by libcurl at least once a second: ends a transfer that moved no byte for too long.
int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    // A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which
    // downloadWithResume reports as a cancel unless stalled is set.
    if (t->cancel && t->cancel->load()) return 1;
    int64_t moved = static_cast<int64_t>(dlnow + ulnow);
    auto now = t->clock->monotonic();
    if (moved != t->lastBytes) {
        t->lastBytes = moved;
        t->lastMove = now;
        return 0;
    }
    // With a 60 s stallTimeout and counts unchanged since a callback at 10 s, the callback at 70 s
    // ends the attempt.
    if (now - t->lastMove >= t->options->stallTimeout) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

} // namespace

common::Status downloadWithResume(const DownloadJob& job, common::Clock& clock,
                                  const DownloadOptions& options, const std::atomic<bool>* cancel) {
    std::error_code ec;
    fs::path local(job.LocalFile);
    if (local.has_parent_path()) {
        fs::create_directories(local.parent_path(), ec);
        if (ec) return Error::format("failed to create directory: {}", ec.message());
    }
    // There is no O_TRUNC: bytes left by an earlier attempt stay, and their count becomes the
    // resume offset.
    int fd = ::open(job.LocalFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Error::format("failed to open file: {}", std::strerror(errno));
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    ::fstat(fd, &st);
    Transfer t;
    t.fd = fd;
    // A part file of 1000 bytes gives offset 1000 and the request header "Range: bytes=1000-"; an
    // empty file sends no Range.
    t.offset = st.st_size;
    t.clock = &clock;
    t.options = &options;
    t.cancel = cancel;
    t.lastMove = clock.monotonic();
    if (::lseek(fd, t.offset, SEEK_SET) < 0) return Error::format("failed to seek: {}", std::strerror(errno));

    curlInit();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Error("http: cannot create a transfer");
    CURL* c = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string range = fmt::format("{}-", t.offset);
    curl_easy_setopt(c, CURLOPT_URL, job.URL.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its timeouts, which is needed when transfers run on
    // worker threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
    // Only connecting has a time limit. A slow body that keeps moving is bounded only by
    // onProgress's stall check.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (t.offset > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());  // "Range: bytes=N-"

    CURLcode rc = curl_easy_perform(c);
    // The order matters: first a callback's own failure, then a stall, then libcurl's code. Both
    // callback paths also leave rc set to an abort code.
    if (t.failure) return *t.failure;
    if (t.stalled)
        return Error::format("no data for {} s, giving up the attempt",
                             std::chrono::duration_cast<std::chrono::seconds>(options.stallTimeout).count());
    if (rc != CURLE_OK) {
        if (rc == CURLE_ABORTED_BY_CALLBACK) return Error("download canceled");
        return Error::format("GET \"{}\": {}", job.URL, errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    // No body at all: an empty file, or a resumed request for a file that is already whole.
    if (!t.started && !acceptBody(&t)) return *t.failure;
    // A discarded 416 body means nothing new was written, so no completion line is printed; the
    // checksum still decides.
    if (!t.discard) common::printf("Download complete: {}", job.Filename);

    auto match = verifySHA256(job.LocalFile, job.Checksum);
    if (!match) return Error::wrap("checksum error", match.error());
    if (!*match) {
        // A whole file with the wrong digest cannot be mended by resuming it: fetch it anew.
        ::unlink(job.LocalFile.c_str());
        return Error::format("checksum mismatch for {}", job.Filename);
    }
    common::printf("Checksum verified for {}", job.Filename);
    return {};
}

// --- the queue and its worker ------------------------------------------------------------------

WorkerPool::WorkerPool(common::Clock& clock, DownloadOptions options, Runner run)
    : mClock(clock), mOptions(options), mRun(std::move(run)) {}

WorkerPool::~WorkerPool() { Close(); }

void WorkerPool::start(int count) {
    for (int i = 1; i <= count; ++i) mWorkers.emplace_back([this, i] { worker(i); });
}

bool WorkerPool::enqueue(DownloadJob job, common::Millis wait) {
    std::unique_lock lock(mMu);
    // The wait runs on the injected clock. The predicate also wakes on Close, so a blocked enqueue
    // ends when the pool closes.
    bool room = mClock.waitFor(mCv, lock, wait,
                               [&] { return mClosed || mJobs.size() < mOptions.queueCapacity; });
    if (!room || mClosed) return false;
    mJobs.push_back(std::move(job));
    mCv.notify_all();
    return true;
}

bool WorkerPool::requeue(DownloadJob job) {
    std::lock_guard lock(mMu);
    if (mClosed || mJobs.size() >= mOptions.queueCapacity) return false;
    mJobs.push_back(std::move(job));
    mCv.notify_all();
    return true;
}

void WorkerPool::worker(int number) {
    for (;;) {
        DownloadJob job;
        {
            std::unique_lock lock(mMu);
            mCv.wait(lock, [&] { return mClosed || !mJobs.empty(); });
            if (mClosed) {
                // The first worker to see the close logs and clears the remaining jobs; later
                // workers find the deque empty.
                for (const auto& j : mJobs) common::logf("download of {} dropped: the agent stops", j.Filename);
                mJobs.clear();
                mCv.notify_all();
                return;
            }
            job = std::move(mJobs.front());
            mJobs.pop_front();
            // mBusy counts running jobs, so waitIdle does not report idle between popping a job
            // and finishing it.
            ++mBusy;
            mCv.notify_all();  // room for a waiting command
        }
        common::printf("Worker {} downloading: {}", number, job.Filename);
        common::Status st;
        try {
            // Runs without the lock, so enqueue, queued and Close proceed during a transfer.
            // mCancel is how Close reaches a running job.
            st = mRun(job, mCancel);
        } catch (const std::exception& e) {
            st = Error::format("unexpected failure: {}", e.what());
        }
        if (!st) {
            common::printf("Worker {} failed: {}", number, st.error().message());
            // A dropped job's part file goes with it: left behind it would hold the space that a
            // full disk lacked, and every later download would fail the same way.
            std::string name = job.Filename, local = job.LocalFile;
            // With maxRetries 5, Retry 0 through 4 are requeued as 1 through 5. A job failing with
            // Retry 5 is dropped and logged as after 6 attempts.
            if (job.Retry < mOptions.maxRetries) {
                ++job.Retry;
                // requeue takes the job by value, so name and local were copied beforehand for the
                // log line and the unlink.
                if (!requeue(std::move(job))) {
                    common::logf("download of {} dropped: the queue is full or closed", name);
                    ::unlink(local.c_str());
                }
            } else {
                common::logf("download of {} dropped after {} attempts", name, job.Retry + 1);
                ::unlink(local.c_str());
            }
        }
        std::lock_guard lock(mMu);
        --mBusy;
        mCv.notify_all();
    }
}

void WorkerPool::Close() {
    {
        std::lock_guard lock(mMu);
        mClosed = true;
        // Set under the lock together with mClosed. The running Runner receives it and can end its
        // transfer.
        mCancel = true;
        mCv.notify_all();
    }
    // Destroying each std::jthread requests stop and joins it, so Close returns only after every
    // worker has left its loop. A second call finds the vector empty.
    mWorkers.clear();  // joins
}

size_t WorkerPool::queued() const {
    std::lock_guard lock(mMu);
    return mJobs.size();
}

bool WorkerPool::waitIdle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mMu);
    return mCv.wait_for(lock, limit, [&] { return mJobs.empty() && mBusy == 0; });
}

} // namespace vostrel
