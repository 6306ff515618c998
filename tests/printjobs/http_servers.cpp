/*
 * Test helpers: a fixed byte pattern, its lowercase SHA-256 hex, and a scripted HTTP server on a
 * loopback port the kernel picks. The constructor starts an accept thread that polls every 50 ms
 * so it can see mStop, and it starts one thread per connection running serve. serve reads the
 * request head, records it under mMu and signals mCv for waitForRequests, then asks the handler
 * for a reply by arrival index. Held or stalled replies wait on the same mCv until release or
 * stop. The destructor stops and releases, then joins the accept thread and then every connection
 * thread.
 */
#include "http_servers.h"

#include "pki.h"

#include <openssl/sha.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace printjobtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A xorshift generator that keeps the low byte of each step, so the same size and seed always give
// the same bytes.
std::string patternBytes(size_t size, unsigned seed) {
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x & 0xff);
    }
    return out;
}

// The digits are lowercase, which lets the checksum test build an uppercase variant by changing
// case.
std::string sha256Hex(const std::string& data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// --- the raw server ----------------------------------------------------------------------------

std::string RawRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

RawHttpServer::RawHttpServer(Handler handler) : mHandler(std::move(handler)) {
    // The address keeps port 0, so bind gets a free port, and getsockname then reads the port
    // actually given.
    mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(mListen, 16);
    socklen_t len = sizeof a;
    getsockname(mListen, reinterpret_cast<sockaddr*>(&a), &len);
    mPort = ntohs(a.sin_port);
    // The 50 ms poll timeout lets the loop see mStop without a pending connection.
    mAccept = std::thread([this] {
        while (!mStop) {
            pollfd p{mListen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // mThreads is guarded because the destructor swaps it out under mMu.
            std::lock_guard l(mMu);
            mThreads.emplace_back([this, fd] { serve(fd); });
        }
    });
}

// mStop and release() wake any serve thread waiting in waitRelease. The accept thread is joined
// first so no new thread is added after the swap.
RawHttpServer::~RawHttpServer() {
    mStop = true;
    release();
    mAccept.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard l(mMu);
        threads.swap(mThreads);
    }
    for (auto& t : threads) t.join();
    ::close(mListen);
}

std::string RawHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(mPort) + path;
}

std::vector<RawRequest> RawHttpServer::requests() const {
    std::lock_guard l(mMu);
    return mRequests;
}

// Returns false if fewer than n requests arrive within limit.
bool RawHttpServer::waitForRequests(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock l(mMu);
    return mCv.wait_for(l, limit, [&] { return mRequests.size() >= n; });
}

void RawHttpServer::release() {
    std::lock_guard l(mMu);
    mReleased = true;
    mCv.notify_all();
}

// Reads until the blank line, 64 KiB, a closed peer, or stop. Any request body is never read.
void RawHttpServer::serve(int fd) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536 && !mStop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
    }
    RawRequest req;
    // If no blank line arrived, find gives npos and the whole input is parsed.
    std::istringstream lines(in.substr(0, in.find("\r\n\r\n")));
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    req.line = line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[name] = value;
    }
    size_t index;
    {
        std::lock_guard l(mMu);
        // The index is the arrival order from 0, which rangeServer uses to cut only the first
        // answer.
        index = mRequests.size();
        mRequests.push_back(req);
        mCv.notify_all();
    }
    RawReply reply = mHandler(req, index);
    // mReleased is never reset, so after one release every later hold or stall passes straight
    // through.
    auto waitRelease = [&] {
        std::unique_lock l(mMu);
        mCv.wait(l, [&] { return mReleased || mStop.load(); });
    };
    if (reply.hold) waitRelease();
    auto sendAll = [&](const char* p, size_t n) {
        while (n > 0) {
            ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    };
    // Connection: close and the blank line are added here, so handlers give the head without them.
    std::string head = reply.head + "\r\nConnection: close\r\n\r\n";
    size_t limit = reply.body.size();
    if (reply.cutAfter) limit = std::min(limit, *reply.cutAfter);
    if (sendAll(head.data(), head.size())) {
        // A stall applies only below the send limit. With stallAfter 1000 and a 100,000-byte body,
        // 1000 bytes go out, and after release the connection closes without the rest.
        if (reply.stallAfter && *reply.stallAfter < limit) {
            sendAll(reply.body.data(), *reply.stallAfter);
            waitRelease();
        } else {
            sendAll(reply.body.data(), limit);
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

} // namespace printjobtest
