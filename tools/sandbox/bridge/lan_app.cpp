/*
 * Builds and reads the payloads of forward requests and responses, and plays an app on the local
 * network. forwardPayload makes the JSON a request packet carries, and the caller frames it with
 * framePacket and sends it through LanTcpClient::sendBytes. readResponse cuts whole frames out of
 * the bytes it has buffered and hands each payload to decodeResponse, which opens the content with
 * the key. LanUdp sends discovery probes and reads framed advertisements along with the address
 * each datagram was sent to. LanTcpClient needs connect (TLS) or connectPlain (raw TCP) before it
 * sends or reads, and close() resets it for the next connection.
 */
#include "lan_app.h"

#include "sealing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace sandbox {

namespace {

// Steady-clock milliseconds, so loops that wait several times can share one deadline.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A negative budget becomes 0, so a deadline that has already passed gives an immediate check
// instead of poll's endless wait.
bool waitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms < 0 ? 0 : ms) > 0;
}

void setFlag(int fd, int level, int name) {
    int one = 1;
    setsockopt(fd, level, name, &one, sizeof one);
}

} // namespace

// rawContent wins even when sealed is set; unsealed requests carry json as plain text; sealed ones
// use psk. serialNum goes out as a decimal string.
std::string forwardPayload(const ForwardRequest& r) {
    Json outer;
    outer["identity"] = r.identity;
    std::string content;
    if (r.rawContent) content = *r.rawContent;
    else if (!r.sealed) content = r.json;
    else content = r.compressed ? sealCompressed(r.psk, r.json) : sealContent(r.psk, r.json);
    outer["content"] = content;
    if (r.serial) outer["serialNum"] = std::to_string(*r.serial);
    if (r.big) {
        outer["compressed"] = r.compressed;
        // Without the override this is the length of the plain JSON: {"func":"getProfile"} gives
        // 21.
        outer["originalLen"] = r.originalLenOverride ? *r.originalLenOverride : static_cast<int64_t>(r.json.size());
    }
    return outer.dump();
}

// Parsing does not throw; any payload that is not a JSON object yields nullopt.
std::optional<ForwardResponse> decodeResponse(uint8_t type, const std::string& payload, const std::string& psk) {
    ForwardResponse r;
    r.type = type;
    r.outer = Json::parse(payload, nullptr, false);
    if (!r.outer.is_object()) return std::nullopt;
    if (r.outer.contains("serialNum") && r.outer["serialNum"].is_string()) {
        r.hasSerial = true;
        r.serial = static_cast<uint32_t>(std::stoul(r.outer["serialNum"].get<std::string>()));
    }
    // operator[] on the non-const outer adds a null "content" when it is absent, so inner then
    // stays null.
    const Json& content = r.outer["content"];
    if (content.is_string()) {
        // The flags default to uncompressed and length 0 when the response omits them; content
        // that does not open leaves inner null.
        auto text = openContent(psk, content.get<std::string>(), r.outer.value("compressed", false),
                                r.outer.value("originalLen", 0u));
        r.inner = text ? Json::parse(*text, nullptr, false) : Json();
    } else {
        r.inner = content;
    }
    return r;
}

// When the socket or the bind fails, mFd stays -1 and ok() reports it. IP_PKTINFO makes each
// datagram carry the address it was sent to, which next() and nextAdvert() read.
LanUdp::LanUdp(const std::string& addr, int port) {
    mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) return;
    setFlag(mFd, SOL_SOCKET, SO_REUSEADDR);
    setFlag(mFd, SOL_SOCKET, SO_REUSEPORT);
    setFlag(mFd, SOL_SOCKET, SO_BROADCAST);
    setFlag(mFd, IPPROTO_IP, IP_PKTINFO);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (::bind(mFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(mFd);
        mFd = -1;
    }
}

LanUdp::~LanUdp() {
    if (mFd >= 0) ::close(mFd);
}

// After a bind to port 0 this asks the kernel which port it chose.
int LanUdp::localPort() const {
    sockaddr_in sa{};
    socklen_t n = sizeof sa;
    getsockname(mFd, reinterpret_cast<sockaddr*>(&sa), &n);
    return ntohs(sa.sin_port);
}

// True only when the whole datagram went out.
bool LanUdp::sendTo(const std::string& ip, int port, const std::string& bytes) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    return ::sendto(mFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
           static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> LanUdp::next(int ms, std::string* to) {
    const int64_t end = nowMs() + ms;
    if (!waitReadable(mFd, static_cast<int>(end - nowMs()))) return std::nullopt;
    char buf[65536];
    char control[256];
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(mFd, &m, 0);
    if (n < 0) return std::nullopt;
    // The loop runs only when the caller passed `to`; otherwise the ancillary data is ignored.
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c && to; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            char ip[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &info.ipi_addr, ip, sizeof ip);
            *to = ip;
        }
    }
    return std::string(buf, static_cast<size_t>(n));
}

// Skips datagrams until an advertisement arrives or the shared deadline runs out. A frame has its
// type in byte 1 (0 for adverts) and a big-endian length in bytes 2 and 3; bytes 0x01 0x2C mean a
// 300-byte payload, which must fit in the n-4 bytes received.
std::optional<LanAdvert> LanUdp::nextAdvert(int ms) {
    const int64_t end = nowMs() + ms;
    for (;;) {
        std::string to;
        sockaddr_in from{};
        const int left = static_cast<int>(end - nowMs());
        if (left <= 0 || !waitReadable(mFd, left)) return std::nullopt;
        char buf[65536], control[256];
        iovec iov{buf, sizeof buf};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(mFd, &m, 0);
        // This check also covers a failed recvmsg (negative n), and it comes before any buffer
        // byte is read.
        if (n < 4 || buf[1] != 0) continue;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                char ip[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &info.ipi_addr, ip, sizeof ip);
                to = ip;
            }
        }
        const size_t len = (static_cast<size_t>(static_cast<unsigned char>(buf[2])) << 8) |
                           static_cast<unsigned char>(buf[3]);
        if (len > static_cast<size_t>(n) - 4) continue;
        Json j = Json::parse(std::string(buf + 4, len), nullptr, false);
        if (!j.is_object()) continue;
        LanAdvert a;
        // Members that are missing keep their defaults (empty, 0).
        a.publicUdid = j.value("public_udid", "");
        a.intervalMs = j.value("cast_interval_ms", int64_t{0});
        a.port = j.value("port", 0);
        char ip[INET_ADDRSTRLEN];
        // The sender comes from msg_name, the destination from the packet info above.
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        a.from = ip;
        a.to = to;
        return a;
    }
}

std::string discoveryProbe(const std::string& publicUdid) {
    return framePacket(1, Json{{"public_udid", publicUdid}}.dump());
}

LanTcpClient::~LanTcpClient() {
    close();
    if (mCtx) SSL_CTX_free(mCtx);
}

// The SSL context stays for the next connection. mIn is cleared so bytes left from an earlier
// connection never join a new frame.
void LanTcpClient::close() {
    if (mSsl) SSL_free(mSsl);
    mSsl = nullptr;
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
    mIn.clear();
}

// A non-blocking connect lets poll bound the wait to `ms`: POLLOUT signals completion and SO_ERROR
// gives its outcome. The socket goes back to blocking for the SSL calls.
bool LanTcpClient::connectPlain(const std::string& ip, int port, int ms) {
    close();
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (mFd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    if (::connect(mFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) return false;
    pollfd p{mFd, POLLOUT, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    int err = 0;
    socklen_t n = sizeof err;
    getsockopt(mFd, SOL_SOCKET, SO_ERROR, &err, &n);
    if (err != 0) return false;
    fcntl(mFd, F_SETFL, fcntl(mFd, F_GETFL) & ~O_NONBLOCK);
    return true;
}

bool LanTcpClient::connect(const std::string& ip, int port, const std::string& identity, const std::string& psk,
                           int ms) {
    if (!connectPlain(ip, port, ms)) return false;
    // The context is built once and allows only TLS 1.2 with PSK GCM suites. The callback finds
    // this client through the app data set below. It copies the identity with its terminator, so
    // the identity must be shorter than maxId; returning 0 makes the handshake fail.
    if (!mCtx) {
        mCtx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(mCtx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(mCtx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(mCtx, "PSK-AES256-GCM-SHA384:PSK-AES128-GCM-SHA256");
        SSL_CTX_set_psk_client_callback(mCtx, [](SSL* ssl, const char*, char* id, unsigned maxId, unsigned char* key,
                                                 unsigned maxKey) -> unsigned {
            auto* self = static_cast<LanTcpClient*>(SSL_get_app_data(ssl));
            if (self->mIdentity.size() >= maxId || self->mPsk.size() > maxKey) return 0;
            std::memcpy(id, self->mIdentity.c_str(), self->mIdentity.size() + 1);
            std::memcpy(key, self->mPsk.data(), self->mPsk.size());
            return static_cast<unsigned>(self->mPsk.size());
        });
    }
    // These are set before the handshake because the callback reads them during SSL_connect.
    mIdentity = identity;
    mPsk = psk;
    mSsl = SSL_new(mCtx);
    SSL_set_app_data(mSsl, this);
    SSL_set_fd(mSsl, mFd);
    // SO_RCVTIMEO bounds the handshake's blocking reads, and it stays in force for later reads.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return SSL_connect(mSsl) == 1;
}

bool LanTcpClient::sendBytes(const std::string& bytes) {
    // Once a handshake has run, the data goes through TLS; MSG_NOSIGNAL turns a write to a closed
    // peer into a failure instead of SIGPIPE.
    if (mSsl) return SSL_write(mSsl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    return mFd >= 0 && ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads what arrives within `ms`; false when the peer closed (or the read failed).
bool LanTcpClient::readSome(std::string& into, int ms) {
    if (mFd < 0) return false;
    // OpenSSL may already hold decrypted bytes that do not make the socket readable, so
    // SSL_pending is checked first. A timeout returns true with nothing added.
    if (!(mSsl && SSL_pending(mSsl) > 0) && !waitReadable(mFd, ms)) return true;
    char buf[16384];
    int n = mSsl ? SSL_read(mSsl, buf, sizeof buf) : static_cast<int>(::recv(mFd, buf, sizeof buf, 0));
    if (n <= 0) {
        if (mSsl) {
            int err = SSL_get_error(mSsl, n);
            // WANT_READ, such as a receive timeout, counts as no data yet, not as a close.
            if (err == SSL_ERROR_WANT_READ) return true;
        }
        return false;
    }
    into.append(buf, static_cast<size_t>(n));
    return true;
}

// Byte 1 is the type. Type 17 has a 6-byte header with a 32-bit length, and other types have 4
// bytes with a 16-bit length: 03 04 00 10 is type 4 with a 16-byte payload, 20 bytes in all. Bytes
// past the frame stay in mIn for the next call. It returns nullopt at the deadline or when the
// peer closes.
std::optional<ForwardResponse> LanTcpClient::readResponse(const std::string& psk, int ms) {
    const int64_t end = nowMs() + ms;
    for (;;) {
        if (mIn.size() >= 2) {
            const auto* p = reinterpret_cast<const unsigned char*>(mIn.data());
            const bool big = p[1] == 17;
            const size_t hs = big ? 6 : 4;
            if (mIn.size() >= hs) {
                const size_t len = big ? (size_t{p[2]} << 24 | size_t{p[3]} << 16 | size_t{p[4]} << 8 | p[5])
                                       : (size_t{p[2]} << 8 | p[3]);
                if (mIn.size() >= hs + len) {
                    const uint8_t type = p[1];
                    std::string payload = mIn.substr(hs, len);
                    mIn.erase(0, hs + len);
                    return decodeResponse(type, payload, psk);
                }
            }
        }
        const int left = static_cast<int>(end - nowMs());
        if (left <= 0 || !readSome(mIn, left)) return std::nullopt;
    }
}

// A single read that bypasses mIn, so bytes already buffered for readResponse are not returned.
std::string LanTcpClient::readRaw(int ms) {
    std::string got;
    readSome(got, ms);
    return got;
}

// Received data is discarded and reading goes on; only a close or a read failure before the
// deadline counts as true.
bool LanTcpClient::closedByPeer(int ms) {
    const int64_t end = nowMs() + ms;
    std::string sink;
    while (nowMs() < end) {
        if (!readSome(sink, static_cast<int>(end - nowMs()))) return true;
    }
    return false;
}

} // namespace sandbox
