// The download servers of the print-job tests, all on loopback: the sandbox's nginx
// (tools/sandbox/fileserver), and RawHttpServer, a small server that answers each request with
// a scripted reply, and can cut the body after an exact byte count, stall after a byte count
// until released, or hold the reply until released.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nginx.h"

namespace printjobtest {

using sandbox::Nginx;

struct RawRequest {
    std::string line;                            // "GET /x HTTP/1.1"
    std::map<std::string, std::string> headers;  // names in lower case
    std::string header(const std::string& name) const;
};

struct RawReply {
    RawReply() = default;
    RawReply(std::string h, std::string b) : head(std::move(h)), body(std::move(b)) {}
    std::string head;            // status line and headers, without the blank line
    std::string body;
    std::optional<size_t> cutAfter;    // close the connection after this many body bytes
    std::optional<size_t> stallAfter;  // stop sending after this many bytes until released
    bool hold = false;                 // send nothing until released
};

class RawHttpServer {
public:
    using Handler = std::function<RawReply(const RawRequest&, size_t index)>;
    explicit RawHttpServer(Handler handler);
    ~RawHttpServer();
    int port() const { return mPort; }
    std::string url(const std::string& path = "/file.gcode") const;
    std::vector<RawRequest> requests() const;
    bool waitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Lets held and stalled replies go on.
    void release();

private:
    void serve(int fd);

    Handler mHandler;
    int mListen = -1;
    int mPort = 0;
    mutable std::mutex mMu;
    mutable std::condition_variable mCv;
    std::vector<RawRequest> mRequests;
    bool mReleased = false;
    std::atomic<bool> mStop{false};
    std::vector<std::thread> mThreads;
    std::thread mAccept;
};

// A file's bytes: a deterministic pattern of `size` bytes.
std::string patternBytes(size_t size, unsigned seed = 7);
std::string sha256Hex(const std::string& data);

} // namespace printjobtest
