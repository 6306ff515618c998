/*
 * Simulates, on loopback, the bridge that devices log in to and apps talk through, plus the HTTPS
 * gateway and binding servers around it. FakeBridgeServer::start opens a device listener, an app
 * listener and a wake pipe, then loop() on its own thread accepts sockets and feeds their bytes to
 * onBytes, which cuts framed packets and has onPacket dispatch them by type and connection kind.
 * Each handler records what it saw and any protocol violation in state guarded by mMu, and
 * notifies mCv so the test thread's wait methods return. App requests are rewritten with a bridge
 * serial and remembered in mRelays, so the device's answer is sent back to that app with the app's
 * own serial. The two HTTPS fakes answer from queued answers first and from configured defaults
 * after that; a binding login with the right PIN pushes a bindSuccess request to the device
 * through the bridge.
 */
#include "fake_bridge.h"
#include "lan_app.h"

#include "sealing.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace sandbox {

namespace {

// Largest payload a header may announce; onBytes shuts down a connection that announces more
// instead of buffering toward it.
constexpr size_t kMaxPayload = 64u << 20;

// Types 16 and 17 carry a four-byte length, giving a six-byte header; every other type has a
// two-byte length and a four-byte header.
bool isBig(uint8_t type) { return type == 16 || type == 17; }

// Both bridge listeners are non-blocking so that loop() can call accept4 repeatedly until it fails
// with no connection pending.
int listenOn(int port, int* bound) { return listenLoopback(port, bound, true); }

// Callers compare this vector with exact expected vectors, so a missing, extra or differently
// ordered key (in the order the Json type iterates) counts as a mismatch.
std::vector<std::string> keysOf(const Json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Accepts 1 to 10 ASCII digits whose value fits in 32 bits: "4294967295" passes, "4294967296", "",
// "-1" and "1.0" fail, and "007" passes. The length check keeps stoull from overflowing.
bool decimal(const std::string& s) {
    if (s.empty() || s.size() > 10) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return std::stoull(s) <= 0xFFFFFFFFull;
}

// The members of a JSON object as spans of its text, for relaying packets without building and
// printing a document (a real bridge routes on a few members and passes the rest on unchanged).
struct Member {
    // Raw text between the key's quotes; scanObject rejects keys with escapes, so this is the key
    // itself.
    std::string key;
    size_t begin = 0, end = 0;            // the whole member, "key": value
    size_t valueBegin = 0, valueEnd = 0;  // the value's text
    bool isString = false;                // a string value without escapes: its text is [valueBegin+1, valueEnd-1)
};

// Skips only the four whitespace characters JSON allows.
size_t skipSpace(const std::string& t, size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    return i;
}

// End of the string starting at t[i] == '"' (one past the closing quote), or npos.
size_t skipString(const std::string& t, size_t i, bool* escaped) {
    // Starts just after the opening quote.
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\') {
            *escaped = true;
            // A backslash consumes the next character, so \" does not end the string; the raw text
            // then differs from the decoded value, hence the flag.
            ++i;
        } else if (t[i] == '"') {
            return i + 1;
        } else if (static_cast<unsigned char>(t[i]) < 0x20) {
            // An unescaped control character is not allowed inside a JSON string.
            return std::string::npos;
        }
    }
    return std::string::npos;
}

// End of the value starting at t[i], or npos. Nested values are skipped by their brackets and
// checked in full by the caller's parser when it needs them.
size_t skipValue(const std::string& t, size_t i, bool* plainString) {
    *plainString = false;
    // A member with nothing after its colon has no value.
    if (i >= t.size()) return std::string::npos;
    if (t[i] == '"') {
        bool escaped = false;
        size_t e = skipString(t, i, &escaped);
        *plainString = e != std::string::npos && !escaped;
        return e;
    }
    // Counts brackets of both kinds together rather than matching pairs; strings are skipped whole
    // so brackets inside them are not counted.
    if (t[i] == '{' || t[i] == '[') {
        int depth = 0;
        for (; i < t.size(); ++i) {
            if (t[i] == '"') {
                bool escaped = false;
                i = skipString(t, i, &escaped);
                if (i == std::string::npos) return i;
                // Steps back one because skipString returns one past the closing quote and the
                // loop increments again.
                --i;
            } else if (t[i] == '{' || t[i] == '[') {
                // Nesting deeper than 64 makes the whole object unscannable, so callers fall back
                // or report it.
                if (++depth > 64) return std::string::npos;
            } else if ((t[i] == '}' || t[i] == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return std::string::npos;
    }
    // Numbers, true, false and null are taken as a run of letters, digits, signs and dots without
    // further checking; an empty run is an error.
    size_t e = i;
    while (e < t.size() && (std::isalnum(static_cast<unsigned char>(t[e])) || t[e] == '-' || t[e] == '+' || t[e] == '.')) ++e;
    return e > i ? e : std::string::npos;
}

// The members of a top-level object whose keys carry no escapes; nullopt for anything else.
std::optional<std::vector<Member>> scanObject(const std::string& t) {
    std::vector<Member> members;
    size_t i = skipSpace(t, 0);
    if (i >= t.size() || t[i] != '{') return std::nullopt;
    i = skipSpace(t, i + 1);
    // An empty object followed only by whitespace yields an empty member list.
    if (i < t.size() && t[i] == '}') return skipSpace(t, i + 1) == t.size() ? std::optional(members) : std::nullopt;
    for (;;) {
        Member m;
        m.begin = i;
        bool escaped = false;
        // Every member must start with a quoted key.
        if (i >= t.size() || t[i] != '"') return std::nullopt;
        size_t k = skipString(t, i, &escaped);
        if (k == std::string::npos || escaped) return std::nullopt;
        // Removes both quotes: key text runs from i+1 to k-2.
        m.key = t.substr(i + 1, k - i - 2);
        i = skipSpace(t, k);
        if (i >= t.size() || t[i] != ':') return std::nullopt;
        m.valueBegin = skipSpace(t, i + 1);
        m.valueEnd = skipValue(t, m.valueBegin, &m.isString);
        if (m.valueEnd == std::string::npos) return std::nullopt;
        // A member's span ends at its value, so trailing whitespace before a comma is not part of
        // it.
        m.end = m.valueEnd;
        members.push_back(std::move(m));
        // Reads the end through members.back() because m was moved into the vector.
        i = skipSpace(t, members.back().end);
        if (i < t.size() && t[i] == ',') {
            i = skipSpace(t, i + 1);
            continue;
        }
        // The object must close with a brace followed only by whitespace; any trailing text
        // rejects the whole payload. Duplicate keys are kept in order.
        if (i < t.size() && t[i] == '}' && skipSpace(t, i + 1) == t.size()) return members;
        return std::nullopt;
    }
}

// Linear search returning the first member with that key, or nullptr.
const Member* findMember(const std::vector<Member>& members, const std::string& key) {
    for (const auto& m : members)
        if (m.key == key) return &m;
    return nullptr;
}

// Strips the quotes from a string value's text; callers use it only on members with isString set,
// where this text equals the decoded string.
std::string stringValue(const std::string& t, const Member& m) {
    return t.substr(m.valueBegin + 1, m.valueEnd - m.valueBegin - 2);
}

} // namespace

int listenLoopback(int port, int* bound, bool nonBlocking) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    int one = 1;
    // SO_REUSEADDR lets a restarted fake bind a port still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        close(fd);
        // The socket is closed before throwing, so a failed call leaks no descriptor.
        throw std::runtime_error("sandbox: cannot listen on port " + std::to_string(port));
    }
    socklen_t len = sizeof a;
    // Reads back the bound port, needed when the caller passed 0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *bound = ntohs(a.sin_port);
    return fd;
}

// Header is version, type, then a big-endian length of 4 bytes for types 16 and 17 or 2 bytes
// otherwise. A 300-byte type 3 payload with version 3 gets 03 03 01 2C.
std::string framePacket(uint8_t type, const std::string& payload, uint8_t version) {
    std::string out;
    out += static_cast<char>(version);
    out += static_cast<char>(type);
    const uint32_t n = static_cast<uint32_t>(payload.size());
    if (isBig(type)) {
        for (int shift : {24, 16, 8, 0}) out += static_cast<char>((n >> shift) & 0xFF);
    } else {
        out += static_cast<char>((n >> 8) & 0xFF);
        out += static_cast<char>(n & 0xFF);
    }
    return out + payload;
}

// One accepted socket: app marks connections from the app port, in buffers bytes not yet forming a
// whole packet, udid is set by a device's login.
struct FakeBridgeServer::Conn {
    int fd = -1;
    bool app = false;
    std::string in;
    std::string udid;
};

FakeBridgeServer::FakeBridgeServer(std::string token) : mToken(std::move(token)) {}

FakeBridgeServer::~FakeBridgeServer() { stop(); }

// Order matters: both listeners and the wake pipe exist before the thread starts polling them.
// Returns the device port; the app port is kept in mAppPort.
int FakeBridgeServer::start(int port, int appPort) {
    mListen = listenOn(port, &mPort);
    mAppListen = listenOn(appPort, &mAppPort);
    // A non-blocking pipe lets loop() drain it until empty and keeps wake() from blocking.
    if (pipe2(mWake, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("fake bridge: pipe");
    mRunning = true;
    mThread = std::thread([this] { loop(); });
    return mPort;
}

// Clears mRunning under the lock and wakes the loop so it exits without waiting out its poll
// timeout; descriptors are closed only after the join, when no thread is polling them.
void FakeBridgeServer::stop() {
    if (!mRunning) return;
    {
        std::lock_guard<std::mutex> g(mMu);
        mRunning = false;
    }
    wake();
    mThread.join();
    for (auto& [fd, c] : mConns) close(fd);
    mConns.clear();
    for (int fd : {mListen, mAppListen, mWake[0], mWake[1]})
        if (fd >= 0) close(fd);
    mListen = mAppListen = mWake[0] = mWake[1] = -1;
}

// One byte makes the pipe readable and ends the loop's poll; a failed write is ignored because a
// full pipe is already readable.
void FakeBridgeServer::wake() {
    char b = 1;
    ssize_t n = write(mWake[1], &b, 1);
    (void)n;
}

// Codes are consumed first in, first out by onLogin, one per login with the right token; with none
// queued the reply is 200.
void FakeBridgeServer::queueLoginCodes(std::vector<int> codes) {
    std::lock_guard<std::mutex> g(mMu);
    mLoginCodes.insert(mLoginCodes.end(), codes.begin(), codes.end());
}

void FakeBridgeServer::setSilent(bool silent) {
    std::lock_guard<std::mutex> g(mMu);
    mSilent = silent;
}

void FakeBridgeServer::setPeerVersion(uint8_t version) {
    std::lock_guard<std::mutex> g(mMu);
    mVersion = version;
}

std::vector<Json> FakeBridgeServer::logins() const {
    std::lock_guard<std::mutex> g(mMu);
    return mLogins;
}

// True once at least count logins are recorded, false on timeout; onLogin notifies mCv after each
// one.
bool FakeBridgeServer::waitForLogins(size_t count, int ms) const {
    std::unique_lock<std::mutex> l(mMu);
    return mCv.wait_for(l, std::chrono::milliseconds(ms), [&] { return mLogins.size() >= count; });
}

bool FakeBridgeServer::deviceConnected(const std::string& udid) const {
    std::lock_guard<std::mutex> g(mMu);
    return mDevices.count(udid) > 0;
}

// Counts device connections only, including ones that have not logged in.
size_t FakeBridgeServer::connectionCount() const {
    std::lock_guard<std::mutex> g(mMu);
    size_t n = 0;
    for (auto& [fd, c] : mConns) n += !c->app;
    return n;
}

std::vector<std::string> FakeBridgeServer::violations() const {
    std::lock_guard<std::mutex> g(mMu);
    return mViolations;
}

void FakeBridgeServer::violation(const std::string& what) {
    std::lock_guard<std::mutex> g(mMu);
    mViolations.push_back(what);
}

// The single static mutex serialises writes from the loop thread and from test threads calling
// forward or sendRaw, so packets are not interleaved on a socket. A full socket is polled 5 ms at
// a time for at most 2000 rounds, and a hard error returns with the packet possibly part-sent.
void FakeBridgeServer::sendTo(int fd, const std::string& bytes) {
    static std::mutex writeLock;  // packets stay whole on each connection
    std::lock_guard<std::mutex> g(writeLock);
    size_t at = 0;
    for (int spins = 0; at < bytes.size() && spins < 2000;) {
        ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            at += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 5);
        ++spins;
    }
}

// Returns 0 when no device with that udid is logged in, otherwise the request's serial or 0. The
// device fd and version are copied under the lock and the write happens outside it.
uint32_t FakeBridgeServer::forward(const std::string& udid, const ForwardRequest& r) {
    const std::string payload = forwardPayload(r);
    int fd;
    uint8_t version;
    {
        std::lock_guard<std::mutex> g(mMu);
        auto it = mDevices.find(udid);
        if (it == mDevices.end()) return 0;
        fd = it->second;
        version = mVersion;
    }
    sendTo(fd, framePacket(r.big ? 16 : 3, payload, version));
    return r.serial.value_or(0);
}

// Sends bytes unframed, so the caller supplies any header itself; unknown udids are ignored.
void FakeBridgeServer::sendRaw(const std::string& udid, const std::string& bytes) {
    int fd;
    {
        std::lock_guard<std::mutex> g(mMu);
        auto it = mDevices.find(udid);
        if (it == mDevices.end()) return;
        fd = it->second;
    }
    sendTo(fd, bytes);
}

// shutdown rather than close: loop() then reads end of stream and does the closing and removal, so
// only the loop thread ever erases connections. App connections stay open.
void FakeBridgeServer::dropConnections() {
    std::lock_guard<std::mutex> g(mMu);
    for (auto& [fd, c] : mConns)
        if (!c->app) shutdown(fd, SHUT_RDWR);
}

// Takes the first queued response with this serial and removes it, so each response is returned
// once; responses without a serial never match. The content is opened after the lock is released.
std::optional<ForwardResponse> FakeBridgeServer::waitResponse(uint32_t serial, const std::string& psk, int ms) {
    std::unique_lock<std::mutex> l(mMu);
    std::optional<ForwardResponse> found;
    mCv.wait_for(l, std::chrono::milliseconds(ms), [&] {
        for (auto it = mResponses.begin(); it != mResponses.end(); ++it) {
            if (it->serial == serial) {
                found = *it;
                mResponses.erase(it);
                return true;
            }
        }
        return false;
    });
    if (!found) return found;
    // A non-string content is used as is; a content that fails to open or parse leaves inner as
    // null.
    const Json& content = found->outer["content"];
    if (content.is_string()) {
        bool compressed = found->outer.value("compressed", false);
        size_t originalLen = found->outer.value("originalLen", 0u);
        auto text = openContent(psk, content.get<std::string>(), compressed, originalLen);
        found->inner = text ? Json::parse(*text, nullptr, false) : Json();
    } else {
        found->inner = content;
    }
    return found;
}

size_t FakeBridgeServer::responseCount() const {
    std::lock_guard<std::mutex> g(mMu);
    return mResponses.size();
}

void FakeBridgeServer::loop() {
    for (;;) {
        // Slots 0 to 2 are the wake pipe, device listener and app listener; connections follow
        // from index 3.
        std::vector<pollfd> fds{{mWake[0], POLLIN, 0}, {mListen, POLLIN, 0}, {mAppListen, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> g(mMu);
            if (!mRunning) return;
            // Snapshots the connection list under the lock; connections accepted during this pass
            // are polled on the next one.
            for (auto& [fd, c] : mConns) fds.push_back({fd, POLLIN, 0});
        }
        // The 100 ms timeout bounds how long a stop goes unnoticed if a wake byte is missed.
        if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return;
        if (fds[0].revents) {
            char buf[64];
            // Drains every wake byte so the pipe does not stay readable and spin the loop.
            while (read(mWake[0], buf, sizeof buf) > 0) {
            }
        }
        for (int k = 1; k <= 2; ++k) {
            if (!(fds[k].revents & POLLIN)) continue;
            for (;;) {
                // Accepts until the non-blocking listener has none left.
                int fd = accept4(fds[k].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                int one = 1;
                // TCP_NODELAY sends small packets at once instead of batching them.
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto c = std::make_unique<Conn>();
                c->fd = fd;
                c->app = k == 2;
                std::lock_guard<std::mutex> g(mMu);
                mConns[fd] = std::move(c);
            }
        }
        for (size_t i = 3; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            Conn* c;
            {
                std::lock_guard<std::mutex> g(mMu);
                auto it = mConns.find(fds[i].fd);
                if (it == mConns.end()) continue;
                c = it->second.get();
            }
            char buf[65536];
            // Reading outside the lock is possible because the Conn pointer stays valid: only this
            // thread erases connections.
            ssize_t n = recv(c->fd, buf, sizeof buf, 0);
            if (n > 0) {
                onBytes(*c, buf, static_cast<size_t>(n));
                continue;
            }
            // EAGAIN and EINTR are retried on a later pass; end of stream and other errors close
            // the connection.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            std::lock_guard<std::mutex> g(mMu);
            // The udid mapping is removed only if it still points to this socket, since a later
            // login of the same udid on another connection replaces it.
            if (!c->udid.empty() && mDevices.count(c->udid) && mDevices[c->udid] == c->fd) mDevices.erase(c->udid);
            close(c->fd);
            mConns.erase(c->fd);
        }
    }
}

// Appends the new bytes, handles every whole packet in the buffer and erases the consumed prefix
// once at the end. With 03 03 00 05 plus five bytes one packet is handled; with only seven bytes
// it waits for more.
void FakeBridgeServer::onBytes(Conn& c, const char* data, size_t n) {
    c.in.append(data, n);
    size_t at = 0;
    while (c.in.size() - at >= 2) {
        const auto* p = reinterpret_cast<const unsigned char*>(c.in.data() + at);
        const size_t hs = isBig(p[1]) ? 6 : 4;
        if (c.in.size() - at < hs) break;
        const size_t len = isBig(p[1]) ? (size_t{p[2]} << 24 | size_t{p[3]} << 16 | size_t{p[4]} << 8 | p[5])
                                       : (size_t{p[2]} << 8 | p[3]);
        if (len > kMaxPayload) {
            violation("packet of " + std::to_string(len) + " bytes announced");
            // After the shutdown the loop's next recv ends the connection.
            shutdown(c.fd, SHUT_RDWR);
            c.in.clear();
            return;
        }
        if (c.in.size() - at < hs + len) break;
        onPacket(c, p[0], p[1], c.in.substr(at + hs, len));
        at += hs + len;
    }
    c.in.erase(0, at);
}

void FakeBridgeServer::onPacket(Conn& c, uint8_t version, uint8_t type, const std::string& payload) {
    // A version other than 3 is recorded but the packet is still handled.
    if (version != 3) violation("packet version " + std::to_string(version));
    if (c.app) {
        // App connections may send only requests, types 3 and 16; devices send login 1, responses
        // 4 and 17, and long sleep 14.
        if (type == 3 || type == 16) onAppRequest(c, payload);
        else violation("app sent type " + std::to_string(type));
    } else if (type == 1) {
        onLogin(c, version, payload);
    } else if (type == 4 || type == 17) {
        onResponse(c, type, payload);
    } else if (type == 14) {
        onLongSleep(c, payload);
    } else {
        violation("device sent type " + std::to_string(type));
    }
}

// Members must be exactly udid, brgToken, secretId with an optional trailing lastwill, the udid
// must be 106 characters and the token must match. A wrong token is answered 401 and consumes no
// queued code.
void FakeBridgeServer::onLogin(Conn& c, uint8_t, const std::string& payload) {
    Json login = Json::parse(payload, nullptr, false);
    std::vector<std::string> keys = login.is_object() ? keysOf(login) : std::vector<std::string>{};
    const std::vector<std::string> plain{"udid", "brgToken", "secretId"};
    const std::vector<std::string> withWill{"udid", "brgToken", "secretId", "lastwill"};
    if (keys != plain && keys != withWill) violation("login members: " + payload);
    if (login.is_object() && (!login["udid"].is_string() || login["udid"].get<std::string>().size() != 106))
        violation("login udid: " + payload);
    const bool tokenOk = login.is_object() && login.value("brgToken", "") == mToken;
    if (!tokenOk) violation("login token: " + payload);
    int code = tokenOk ? 200 : 401;
    uint8_t version;
    {
        std::lock_guard<std::mutex> g(mMu);
        // The udid is registered to this socket even when the token is wrong, as long as it is a
        // string.
        if (login.is_object() && login["udid"].is_string()) {
            c.udid = login["udid"].get<std::string>();
            mDevices[c.udid] = c.fd;
        }
        mLogins.push_back(login);
        if (tokenOk && !mLoginCodes.empty()) {
            code = mLoginCodes.front();
            mLoginCodes.pop_front();
        }
        version = mVersion;
        mCv.notify_all();
        // In silent mode the login is recorded and waiters are woken, but no type 2 answer is
        // sent.
        if (mSilent) return;
    }
    sendTo(c.fd, framePacket(2, Json{{"code", code}}.dump(), version));
}

void FakeBridgeServer::queueSleepAnswer(std::optional<Json> answer) {
    std::lock_guard<std::mutex> g(mMu);
    mSleepAnswers.push_back(std::move(answer));
}

std::vector<Json> FakeBridgeServer::sleepRequests() const {
    std::lock_guard<std::mutex> g(mMu);
    return mSleepRequests;
}

bool FakeBridgeServer::waitForSleepRequests(size_t count, int ms) const {
    std::unique_lock<std::mutex> l(mMu);
    return mCv.wait_for(l, std::chrono::milliseconds(ms), [&] { return mSleepRequests.size() >= count; });
}

// Accepts the five UDP members or those plus three TCP members, in order. The pattern must be
// non-empty, even-length uppercase hex and periodOfTime an integer from 0 to 6.
void FakeBridgeServer::onLongSleep(Conn& c, const std::string& payload) {
    Json req = Json::parse(payload, nullptr, false);
    if (!req.is_object()) return violation("long sleep is not JSON");
    const std::vector<std::string> udp{"udid", "brgToken", "secretId", "pattern", "periodOfTime"};
    std::vector<std::string> tcp = udp;
    tcp.insert(tcp.end(), {"enableTcpKeepalive", "tcpKeepaliveIdleTime", "enableTcpReconnect"});
    const std::vector<std::string> keys = keysOf(req);
    const bool isTcp = keys == tcp;
    if (keys != udp && !isTcp) violation("long sleep members: " + payload);
    if (req.value("brgToken", "") != mToken) violation("long sleep token: " + payload);
    if (!req["udid"].is_string() || req["udid"].get<std::string>().size() != 106) violation("long sleep udid");
    const std::string pattern = req.value("pattern", "");
    if (pattern.empty() || pattern.size() % 2 || pattern.find_first_not_of("0123456789ABCDEF") != std::string::npos)
        violation("long sleep pattern: " + pattern);
    const int64_t hours = req["periodOfTime"].is_number_integer() ? req["periodOfTime"].get<int64_t>() : -1;
    if (hours < 0 || hours > 6) violation("long sleep periodOfTime: " + payload);
    if (isTcp && (!req["enableTcpKeepalive"].is_boolean() || !req["enableTcpReconnect"].is_boolean() ||
                  !req["tcpKeepaliveIdleTime"].is_number_integer()))
        violation("long sleep TCP members: " + payload);
    // The default answer names the sleep port under a key that depends on whether the TCP members
    // were sent.
    std::optional<Json> answer = Json{{"code", 200}, {"statusMsg", "OK"}, {"sleepID", "sleep-" + mToken},
                                      {isTcp ? "sleepTcpPort" : "sleepUdpPort", std::to_string(sleepPort())}};
    uint8_t version;
    {
        std::lock_guard<std::mutex> g(mMu);
        mSleepRequests.push_back(req);
        // A queued answer replaces the default; a queued nullopt suppresses the type 15 reply for
        // this request.
        if (!mSleepAnswers.empty()) {
            answer = mSleepAnswers.front();
            mSleepAnswers.pop_front();
        }
        version = mVersion;
        mCv.notify_all();
    }
    if (answer) sendTo(c.fd, framePacket(15, answer->dump(), version));
}

// The members a device's response carries, in order.
bool responseMembersOk(const std::vector<std::string>& keys, bool hasSerial, bool compressed) {
    std::vector<std::string> expected{"identity"};
    if (hasSerial) expected.push_back("serialNum");
    expected.push_back("content");
    expected.push_back("compressed");
    if (compressed) expected.push_back("originalLen");
    return keys == expected;
}

void FakeBridgeServer::onResponse(Conn& c, uint8_t type, const std::string& payload) {
    (void)c;
    if (type == 4 && payload.size() > 0xFFFF) violation("normal packet above 65535 bytes");
    // A response to a relayed app request goes back to the app with the app's serial in place of
    // the bridge's; its text is otherwise passed on as it came.
    if (auto members = scanObject(payload)) {
        const Member* serial = findMember(*members, "serialNum");
        const std::string serialText = serial && serial->isString ? stringValue(payload, *serial) : "";
        std::optional<std::pair<int, std::string>> relay;
        // Only a decimal serial other than 0 can match a relay; any other response falls through
        // to the queue.
        if (decimal(serialText) && serialText != "0") {
            std::lock_guard<std::mutex> g(mMu);
            auto it = mRelays.find(static_cast<uint32_t>(std::stoul(serialText)));
            if (it != mRelays.end()) {
                relay = it->second;
                // Each relay is used once; a second response with the same serial goes to the
                // queue.
                mRelays.erase(it);
            }
        }
        if (relay) {
            std::vector<std::string> keys;
            for (const auto& m : *members) keys.push_back(m.key);
            const Member* compressed = findMember(*members, "compressed");
            // Compression counts only when the value text is exactly true.
            const bool isCompressed =
                compressed && payload.compare(compressed->valueBegin, compressed->valueEnd - compressed->valueBegin, "true") == 0;
            if (!responseMembersOk(keys, true, isCompressed)) violation("response members: " + payload.substr(0, 200));
            // Splices the app's serial, as a JSON string, over the bridge serial's text and keeps
            // every other byte; "serialNum":"7" becomes "serialNum":"1" for an app that sent 1.
            std::string back = payload.substr(0, serial->valueBegin) + Json(relay->second).dump() + payload.substr(serial->valueEnd);
            sendTo(relay->first, framePacket(type, back));
            return;
        }
    }
    // Responses that are not relayed are parsed in full, checked and queued for waitResponse.
    Json outer = Json::parse(payload, nullptr, false);
    if (!outer.is_object()) return violation("response is not JSON");
    if (!responseMembersOk(keysOf(outer), outer.contains("serialNum"), outer.value("compressed", false)))
        violation("response members: " + payload.substr(0, 200));
    ForwardResponse r;
    r.type = type;
    r.outer = outer;
    if (outer.contains("serialNum")) {
        r.hasSerial = true;
        const std::string s = outer["serialNum"].is_string() ? outer["serialNum"].get<std::string>() : "";
        // A bad serial leaves hasSerial true but r.serial unset, so waitResponse cannot find this
        // response by serial.
        if (!decimal(s) || s == "0") violation("response serialNum: " + s);
        else r.serial = static_cast<uint32_t>(std::stoul(s));
    }
    std::lock_guard<std::mutex> g(mMu);
    mResponses.push_back(r);
    mCv.notify_all();
}

// An app's request: {"udid": target, ...the forward request...}. It goes to the device without
// "udid" and with a serial of the bridge's own; the rest of its text is passed on as it came.
void FakeBridgeServer::onAppRequest(Conn& c, const std::string& payload) {
    auto members = scanObject(payload);
    const Member* udidMember = members ? findMember(*members, "udid") : nullptr;
    // A payload that does not scan, or whose udid is missing or escaped, is recorded and dropped.
    if (!udidMember || !udidMember->isString) return violation("app request without udid");
    const std::string udid = stringValue(payload, *udidMember);
    const Member* serialMember = findMember(*members, "serialNum");
    // An app that sends no plain-string serial gets "1" back in the answer.
    const std::string appSerial = serialMember && serialMember->isString ? stringValue(payload, *serialMember) : "1";
    int deviceFd = -1;
    uint32_t serial;
    uint8_t version;
    {
        std::lock_guard<std::mutex> g(mMu);
        auto it = mDevices.find(udid);
        // A request for a device that is not logged in is dropped without any reply to the app.
        if (it == mDevices.end()) return;
        deviceFd = it->second;
        // Bridge serials start at 1 and count up; mRelays maps each to the app's socket and serial
        // for onResponse.
        serial = ++mNextSerial;
        mRelays[serial] = {c.fd, appSerial};
        version = mVersion;
    }
    const std::string serialMemberText = "\"serialNum\":\"" + std::to_string(serial) + "\"";
    std::string out = "{";
    // Copies members in their order, skipping udid and replacing the serial's whole member:
    // {"udid":"U","identity":"I","content":"C"} becomes
    // {"identity":"I","content":"C","serialNum":"5"} when the next serial is 5.
    for (const auto& m : *members) {
        if (&m == udidMember) continue;
        if (out.size() > 1) out += ',';
        if (&m == serialMember) out += serialMemberText;
        else out.append(payload, m.begin, m.end - m.begin);
    }
    if (!serialMember) out += (out.size() > 1 ? "," : "") + serialMemberText;
    out += '}';
    // A request carrying originalLen is sent as a type 16 packet with a four-byte length.
    sendTo(deviceFd, framePacket(findMember(*members, "originalLen") ? 16 : 3, out, version));
}

// ---- gateway ----

FakeGateway::FakeGateway(const std::string& certFile, const std::string& keyFile)
    : mServer(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {
    if (!mServer->is_valid()) throw std::runtime_error("fake gateway: cannot load " + certFile);
    // Records the query target and wakes waiters. A query with a code parameter gets the redirect
    // body when one is set, otherwise a queued answer, otherwise the default; an empty body sends
    // no content.
    mServer->Get(R"(/api/v1/sablo/gateway/bridge/([^/?]+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> g(mMu);
        mBridgeQueries.push_back(req.target);
        mCv.notify_all();
        HttpAnswer a{200, mDefault.dump()};
        if (req.has_param("code") && mRedirect) a.body = mRedirect->dump();
        else if (!mBridgeAnswers.empty()) {
            a = mBridgeAnswers.front();
            mBridgeAnswers.pop_front();
        }
        res.status = a.status;
        if (!a.body.empty()) res.set_content(a.body, "application/json");
    });
    // Same answer order as the bridge lookup without the redirect case, and it notifies no
    // waiters.
    mServer->Get(R"(/api/v1/sablo/gateway/binding/([^/?]+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> g(mMu);
        mBindingQueries.push_back(req.target);
        HttpAnswer a{200, mBinding.dump()};
        if (!mBindingAnswers.empty()) {
            a = mBindingAnswers.front();
            mBindingAnswers.pop_front();
        }
        res.status = a.status;
        if (!a.body.empty()) res.set_content(a.body, "application/json");
    });
}

FakeGateway::~FakeGateway() { stop(); }

std::string FakeGateway::start(int port) {
    // Port 0 binds any free port; a named port that cannot be bound becomes -1, and both failures
    // throw.
    mPort = port ? (mServer->bind_to_port("127.0.0.1", port) ? port : -1) : mServer->bind_to_any_port("127.0.0.1");
    if (mPort <= 0) throw std::runtime_error("fake gateway: cannot listen");
    mThread = std::thread([this] { mServer->listen_after_bind(); });
    // Waits up to about a second for the server to run, so callers can connect as soon as start
    // returns.
    for (int i = 0; i < 500 && !mServer->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return "127.0.0.1:" + std::to_string(mPort);
}

void FakeGateway::stop() {
    if (!mThread.joinable()) return;
    mServer->stop();
    mThread.join();
}

void FakeGateway::setBridge(const std::string& token, int port, const std::string& slaveToken, int slavePort) {
    std::lock_guard<std::mutex> g(mMu);
    mDefault = Json{{"server", token + "@127.0.0.1 " + std::to_string(port)},
                    {"slave", slaveToken + "@127.0.0.1 " + std::to_string(slavePort)}};
}

// Copies the current default, so the redirect keeps the slave set by an earlier setBridge.
void FakeGateway::setRedirectTarget(const std::string& token, int port) {
    std::lock_guard<std::mutex> g(mMu);
    Json j = mDefault;
    j["server"] = token + "@127.0.0.1 " + std::to_string(port);
    mRedirect = j;
}

void FakeGateway::queueBridgeAnswer(HttpAnswer answer) {
    std::lock_guard<std::mutex> g(mMu);
    mBridgeAnswers.push_back(std::move(answer));
}

void FakeGateway::setBindingServer(const std::string& ip, const std::string& port) {
    std::lock_guard<std::mutex> g(mMu);
    mBinding = Json{{"serverIP", ip}, {"serverPort", port}};
}

void FakeGateway::queueBindingAnswer(HttpAnswer answer) {
    std::lock_guard<std::mutex> g(mMu);
    mBindingAnswers.push_back(std::move(answer));
}

std::vector<std::string> FakeGateway::bridgeQueries() const {
    std::lock_guard<std::mutex> g(mMu);
    return mBridgeQueries;
}

size_t FakeGateway::bridgeQueryCount() const {
    std::lock_guard<std::mutex> g(mMu);
    return mBridgeQueries.size();
}

bool FakeGateway::waitForBridgeQueries(size_t count, int ms) const {
    std::unique_lock<std::mutex> l(mMu);
    return mCv.wait_for(l, std::chrono::milliseconds(ms), [&] { return mBridgeQueries.size() >= count; });
}

std::vector<std::string> FakeGateway::bindingQueries() const {
    std::lock_guard<std::mutex> g(mMu);
    return mBindingQueries;
}

// ---- binding server ----

FakeBindingServer::FakeBindingServer(const std::string& certFile, const std::string& keyFile)
    : mServer(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {
    if (!mServer->is_valid()) throw std::runtime_error("fake binding server: cannot load " + certFile);
    // Members must be exactly udid, psk, identity, secretID, pinCode, authKey, avToken in order,
    // with identity admin and avToken equal to psk; every login is recorded whether or not it
    // passes.
    mServer->Post("/api/v1/binding/udid/login", [this](const httplib::Request& req, httplib::Response& res) {
        Json body = Json::parse(req.body, nullptr, false);
        const std::vector<std::string> expected{"udid", "psk", "identity", "secretID", "pinCode", "authKey", "avToken"};
        FakeBridgeServer* bridge = nullptr;
        HttpAnswer a;
        {
            std::lock_guard<std::mutex> g(mMu);
            if (!body.is_object() || keysOf(body) != expected) mViolations.push_back("login members: " + req.body);
            else if (body["identity"] != "admin" || body["avToken"] != body["psk"])
                mViolations.push_back("login values: identity or avToken");
            mLogins.push_back(body);
            // A queued answer takes precedence over the PIN check and never triggers bindSuccess.
            if (!mAnswers.empty()) {
                a = mAnswers.front();
                mAnswers.pop_front();
            } else if (body.is_object() && body.value("pinCode", "") == mPin) {
                a = {200, R"({"result":"ok"})"};
                bridge = mBridge;
            } else {
                a = {403, R"({"err_code":1003})"};
            }
        }
        res.status = a.status;
        if (!a.body.empty()) res.set_content(a.body, "application/json");
        // The forward runs outside the lock, inside the handler before it returns, with serial 1.
        if (bridge) {
            ForwardRequest r;
            r.identity = "admin";
            r.psk = body.value("psk", "");
            r.json = R"({"func":"bindSuccess"})";
            r.serial = 1;
            bridge->forward(body.value("udid", ""), r);
        }
    });
}

FakeBindingServer::~FakeBindingServer() { stop(); }

int FakeBindingServer::start(int port) {
    // Same binding rules as the gateway's start, but returns the port number.
    mPort = port ? (mServer->bind_to_port("127.0.0.1", port) ? port : -1) : mServer->bind_to_any_port("127.0.0.1");
    if (mPort <= 0) throw std::runtime_error("fake binding server: cannot listen");
    mThread = std::thread([this] { mServer->listen_after_bind(); });
    for (int i = 0; i < 500 && !mServer->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return mPort;
}

void FakeBindingServer::stop() {
    if (!mThread.joinable()) return;
    mServer->stop();
    mThread.join();
}

void FakeBindingServer::setPin(const std::string& pin) {
    std::lock_guard<std::mutex> g(mMu);
    mPin = pin;
}

void FakeBindingServer::queueAnswer(HttpAnswer answer) {
    std::lock_guard<std::mutex> g(mMu);
    mAnswers.push_back(std::move(answer));
}

void FakeBindingServer::setBridge(FakeBridgeServer* bridge) {
    std::lock_guard<std::mutex> g(mMu);
    mBridge = bridge;
}

std::vector<Json> FakeBindingServer::logins() const {
    std::lock_guard<std::mutex> g(mMu);
    return mLogins;
}

std::vector<std::string> FakeBindingServer::violations() const {
    std::lock_guard<std::mutex> g(mMu);
    return mViolations;
}

} // namespace sandbox
