// One download attempt and the job queue, against real servers on loopback: nginx (honouring
// and ignoring "Range") and a raw server that cuts, stalls or lies about the range.
#include "http_servers.h"

#include "common/clock.h"
#include "common/log.h"
#include "pki.h"
#include "vostrel/downloader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace printjobtest {
namespace {

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::writeFile;

// Filename is always "part.gcode", whatever the URL serves, so the log lines and the
// checksum-mismatch message in these tests name part.gcode even for a.gcode.
vostrel::DownloadJob jobFor(const std::string& url, const std::string& local, const std::string& checksum) {
    vostrel::DownloadJob job;
    job.URL = url;
    job.Filename = "part.gcode";
    job.LocalFile = local;
    job.Checksum = checksum;
    return job;
}

// Serves `data`, honouring "Range: bytes=N-"; the first answer is cut after `cut` bytes.
RawHttpServer::Handler rangeServer(const std::string& data, std::optional<size_t> cut) {
    // data and cut are captured by value because the server's connection threads call the handler
    // later. For "bytes=1000000-", substr(6) gives "1000000-" and stoul stops at the '-', so from
    // is 1000000. With 2,500,000 bytes the reply is 206 with length 1,500,000 and "bytes
    // 1000000-2499999/2500000".
    return [data, cut](const RawRequest& r, size_t index) {
        RawReply reply;
        std::string range = r.header("range");
        // A prefix test. A missing header reads as "", so a first request without a range gets the
        // whole file with 200.
        if (range.rfind("bytes=", 0) == 0) {
            size_t from = std::stoul(range.substr(6));
            reply.head = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(data.size() - from) +
                         "\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                         std::to_string(data.size() - 1) + "/" + std::to_string(data.size());
            reply.body = data.substr(from);
        } else {
            reply.head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size());
            reply.body = data;
        }
        // Only the first connection is cut, so the resumed request gets its full answer.
        if (index == 0) reply.cutAfter = cut;
        return reply;
    };
}

// The first attempt must fail and keep its 1,000,000 bytes. The second must ask from that size and
// end with the whole file verified.
TEST(Download, CutAfterAMillionBytesResumesWithRangeAndVerifiesTheWholeFile) {
    testsupport::TempDir dir;
    std::string data = patternBytes(2'500'000);
    RawHttpServer server(rangeServer(data, 1'000'000));
    common::FakeClock clock;
    auto job = jobFor(server.url(), dir.file("dl/part.gcode_1"), sha256Hex(data));

    auto first = vostrel::downloadWithResume(job, clock, {});
    ASSERT_FALSE(first);
    EXPECT_EQ(std::filesystem::file_size(job.LocalFile), 1'000'000u);

    // The capture starts after the first attempt, so the two log checks see only the resumed
    // attempt.
    common::LogCapture logs;
    auto second = vostrel::downloadWithResume(job, clock, {});
    ASSERT_TRUE(second) << second.error().message();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("range"), "");
    EXPECT_EQ(requests[1].header("range"), "bytes=1000000-");
    EXPECT_EQ(readFile(job.LocalFile), data);
    EXPECT_TRUE(logs.contains("Download complete: part.gcode"));
    EXPECT_TRUE(logs.contains("Checksum verified for part.gcode"));
}

// Both locations get the same Range request from a 1,200,000-byte partial file. One answers 206
// and one sends the whole file with 200. The check on size and content then requires the whole
// body to replace the partial bytes instead of being appended after them.
TEST(Download, NginxResumesWithRangeAndAServerIgnoringItStillYieldsTheRightFile) {
    testsupport::TempDir dir;
    Nginx nginx(dir.file("web"));
    ASSERT_TRUE(nginx.running());
    std::string data = patternBytes(3'000'000, 3);
    writeFile(nginx.filesDir() + "/part.gcode", data);
    common::FakeClock clock;

    struct Case {
        const char* location;
        const char* expectedRange;
    } cases[] = {{"range", "bytes=1200000-"}, {"norange", "bytes=1200000-"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        std::string local = dir.file(std::string(c.location) + "/part.gcode_1");
        std::filesystem::create_directories(dir.file(c.location));
        writeFile(local, data.substr(0, 1'200'000));  // a partial file from an earlier attempt
        auto st = vostrel::downloadWithResume(jobFor(nginx.url(c.location, "part.gcode"), local, sha256Hex(data)),
                                              clock, {});
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(readFile(local).size(), data.size());
        EXPECT_TRUE(readFile(local) == data);
        // ranges().back() is the Range header of the last request nginx saw, so it is checked per
        // case.
        EXPECT_EQ(nginx.ranges().back(), c.expectedRange);
    }
}

// Each server ignores the request and sends a fixed head with the last 4000 bytes. The 1000-byte
// partial file makes the attempt ask from offset 1000. A 404 or 500, a Content-Range starting at
// 0, and a missing Content-Range must each fail with its own message and leave the partial file
// unchanged.
TEST(Download, RefusedAnswersFailTheAttempt) {
    testsupport::TempDir dir;
    std::string data = patternBytes(5000);
    struct Case {
        const char* name;
        std::string head;
        std::string expected;
    } cases[] = {
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0", "unexpected status: 404 Not Found"},
        {"server error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5",
         "unexpected status: 500 Internal Server Error"},
        {"range elsewhere", "HTTP/1.1 206 Partial Content\r\nContent-Length: 4000\r\nContent-Range: bytes 0-3999/5000",
         "unexpected Content-Range \"bytes 0-3999/5000\" for offset 1000"},
        {"range missing", "HTTP/1.1 206 Partial Content\r\nContent-Length: 4000",
         "unexpected Content-Range \"\" for offset 1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server lives inside the loop body, so its destructor joins its threads before c
        // changes. That makes capturing c and data by reference last long enough.
        RawHttpServer server([&](const RawRequest&, size_t) { return RawReply{c.head, data.substr(1000)}; });
        std::string local = dir.file(std::string(c.name) + ".part");
        writeFile(local, data.substr(0, 1000));
        common::FakeClock clock;
        auto st = vostrel::downloadWithResume(jobFor(server.url(), local, sha256Hex(data)), clock, {});
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.expected);
        EXPECT_EQ(readFile(local), data.substr(0, 1000)) << "the partial file stays as it was";
    }
}

// An uppercase expected hash must still match the lowercase digest. A wrong hash must fail and
// delete the downloaded file.
TEST(Download, ChecksumIsComparedWithoutRegardToCaseAndAMismatchRemovesTheFile) {
    testsupport::TempDir dir;
    Nginx nginx(dir.file("web"));
    ASSERT_TRUE(nginx.running());
    std::string data = patternBytes(70'000, 9);
    writeFile(nginx.filesDir() + "/a.gcode", data);
    common::FakeClock clock;

    std::string upper = sha256Hex(data);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto ok = vostrel::downloadWithResume(jobFor(nginx.url("range", "a.gcode"), dir.file("up"), upper), clock, {});
    EXPECT_TRUE(ok) << ok.error().message();

    auto bad = vostrel::downloadWithResume(
        jobFor(nginx.url("range", "a.gcode"), dir.file("bad"), sha256Hex("something else")), clock, {});
    ASSERT_FALSE(bad);
    // The message names part.gcode because jobFor sets Filename, not because of the served
    // a.gcode.
    EXPECT_EQ(bad.error().message(), "checksum mismatch for part.gcode");
    EXPECT_FALSE(std::filesystem::exists(dir.file("bad")));

    // validChecksum must accept 64 uppercase hex digits and reject both 63 characters and a
    // non-hex 'g'.
    EXPECT_TRUE(vostrel::validChecksum(upper));
    EXPECT_FALSE(vostrel::validChecksum(upper.substr(1)));
    EXPECT_FALSE(vostrel::validChecksum(std::string(63, 'a') + "g"));
}

// The local file already has all 40,000 bytes, so the resumed request starts at the end of the
// served file. The attempt must still succeed and must not change the file.
TEST(Download, AnAlreadyWholeFileIsVerifiedWhenTheServerHasNothingLeft) {
    testsupport::TempDir dir;
    Nginx nginx(dir.file("web"));
    ASSERT_TRUE(nginx.running());
    std::string data = patternBytes(40'000, 4);
    writeFile(nginx.filesDir() + "/w.gcode", data);
    writeFile(dir.file("w"), data);  // downloaded before, its upload failed
    common::FakeClock clock;
    auto st = vostrel::downloadWithResume(jobFor(nginx.url("range", "w.gcode"), dir.file("w"), sha256Hex(data)),
                                          clock, {});
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(readFile(dir.file("w")), data);
}

// The server sends 1000 of 100,000 bytes and then stalls until released.
TEST(Download, AStalledTransferEndsTheAttemptAfterSixtySecondsWithoutData) {
    testsupport::TempDir dir;
    std::string data = patternBytes(100'000);
    RawHttpServer server([&](const RawRequest&, size_t) {
        RawReply r{"HTTP/1.1 200 OK\r\nContent-Length: 100000", data};
        r.stallAfter = 1000;
        return r;
    });
    // With autoAdvance off, the clock moves only through advance(), so the loop below controls the
    // time the agent sees.
    common::FakeClock clock(1700000000000, /*autoAdvance=*/false);
    std::optional<common::Status> result;
    std::thread attempt([&] { result = vostrel::downloadWithResume(jobFor(server.url(), dir.file("s"), sha256Hex(data)), clock, {}); });
    ASSERT_TRUE(server.waitForRequests(1));
    // Time passes on the agent's clock while the server sends nothing more.
    for (int i = 0; i < 400 && !result; ++i) {
        std::this_thread::sleep_for(10ms);
        // Every 20 passes, about 200 ms of real time, the clock jumps 15 s. The fourth jump
        // reaches 60 s. The 400-pass limit allows up to 20 jumps, or 300 s.
        if (i % 20 == 19) clock.advance(15s);
    }
    attempt.join();
    // Releasing lets the stalled connection thread finish. The attempt has already ended on its
    // own.
    server.release();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), "no data for 60 s, giving up the attempt");
    // The 1000 bytes received before the stall stay on disk.
    EXPECT_EQ(std::filesystem::file_size(dir.file("s")), 1000u);
}

// --- the queue ---------------------------------------------------------------------------------

TEST(DownloadQueue, AFailingJobIsTriedSixTimesThenDropped) {
    // The worker stub records each job's Retry and always fails. Neither the port-9 URL nor the
    // missing path is ever opened.
    common::FakeClock clock;
    std::atomic<int> runs{0};
    std::vector<int> retries;
    std::mutex mu;
    vostrel::WorkerPool pool(clock, {}, [&](const vostrel::DownloadJob& job, const std::atomic<bool>&) -> common::Status {
        std::lock_guard l(mu);
        retries.push_back(job.Retry);
        ++runs;
        return common::Error("refused");
    });
    common::LogCapture logs;
    pool.start(1);
    ASSERT_TRUE(pool.enqueue(jobFor("http://127.0.0.1:9/x", "/nonexistent/x", ""), 0ms));
    ASSERT_TRUE(pool.waitIdle(10s));
    // The pool must run the job six times, with Retry 0 through 5, and then drop it with an empty
    // queue.
    EXPECT_EQ(runs, 6);
    EXPECT_EQ(retries, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(pool.queued(), 0u);
    EXPECT_EQ(logs.count("Worker 1 failed: refused"), 6u);
    EXPECT_TRUE(logs.contains("Worker 1 downloading: part.gcode"));
    EXPECT_TRUE(logs.contains("download of part.gcode dropped after 6 attempts"));
}

TEST(DownloadQueue, ARetryIntoAFullQueueIsDroppedWithoutWaiting) {
    common::FakeClock clock;
    vostrel::DownloadOptions options;
    // Capacity 2 is the number of queued jobs. The running job has already left the queue, as
    // shown by waiting for its "downloading" log before filling the queue.
    options.queueCapacity = 2;
    std::mutex gate;
    // The test holds gate, so the first run blocks on it until hold.unlock().
    std::unique_lock hold(gate);
    std::atomic<int> runs{0};
    vostrel::WorkerPool pool(clock, options, [&](const vostrel::DownloadJob&, const std::atomic<bool>&) -> common::Status {
        // runs++ == 0 holds only on the first call. The lock_guard blocks until the test unlocks,
        // then lets go at once.
        if (runs++ == 0) std::lock_guard wait(gate);  // the first attempt waits until the queue is full
        return common::Error("refused");
    });
    common::LogCapture logs;
    pool.start(1);
    ASSERT_TRUE(pool.enqueue(jobFor("u", "l", ""), 0ms));
    ASSERT_TRUE(logs.waitFor("Worker 1 downloading"));
    ASSERT_TRUE(pool.enqueue(jobFor("u", "l", ""), 0ms));
    ASSERT_TRUE(pool.enqueue(jobFor("u", "l", ""), 0ms));
    // The third extra job finds both slots taken. After its 1 s wait, enqueue returns false.
    EXPECT_FALSE(pool.enqueue(jobFor("u", "l", ""), 1s)) << "a command gives up after its wait";
    hold.unlock();
    // When the blocked first attempt fails, its retry meets the full queue and is dropped at once
    // instead of waiting.
    ASSERT_TRUE(logs.waitFor("dropped: the queue is full or closed"));
    pool.Close();
    // After Close, enqueue fails even with room and no wait.
    EXPECT_FALSE(pool.enqueue(jobFor("u", "l", ""), 0ms));
}

} // namespace
} // namespace printjobtest
