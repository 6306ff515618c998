/*
 * Wraps POSIX sockets in blocking TCP helpers for parsing "host:port", resolving names, connecting
 * with a bounded wait, listening, and reading or writing exact byte counts. ConnectTcp and
 * ListenTcp both use Resolve and take only its first address. The sockets they return are
 * blocking, so RecvAll and RecvLine bound each wait with WaitReadable before calling recv.
 * RecvLine reads through RecvAll one byte at a time. A descriptor is a plain int, with -1 meaning
 * none, and CloseFd sets it back to -1 after closing.
 */
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelx::net {

// Splits at the last colon, so "::1:80" gives host "::1" and port 80. An empty host (":80") and an
// empty port ("a:") are both rejected. The port is checked after each digit, so "a:65536" fails on
// its final digit and long digit strings cannot overflow. Leading zeros pass ("a:0080" gives 80),
// and port 0 is accepted.
bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
    unsigned long value = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
        if (value > 65535) return false;
    }
    host = text.substr(0, colon);
    port = static_cast<uint16_t>(value);
    return true;
}

// AF_UNSPEC admits IPv4 or IPv6, and AI_NUMERICSERV matches the decimal service string. Only the
// first result is copied; sockaddr_storage can hold any family's address.
static bool Resolve(const std::string& host, uint16_t port, sockaddr_storage& out, socklen_t& len) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) return false;
    std::memcpy(&out, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    freeaddrinfo(res);
    return true;
}

// The socket starts non-blocking so that connect can return EINPROGRESS and poll can bound the
// wait. A connect that succeeds at once skips the wait. Afterwards the socket is made blocking
// again and Nagle's delay is turned off.
int ConnectTcp(const std::string& host, uint16_t port, int timeoutMs) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!Resolve(host, port, addr, len)) return -1;
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    if (rc != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    if (rc != 0) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t elen = sizeof err;
        // A poll time-out (0), a poll error, or a nonzero SO_ERROR (for example, a refused
        // connection) each close the descriptor and give -1.
        if (poll(&p, 1, timeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 ||
            err != 0) {
            close(fd);
            return -1;
        }
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// SO_REUSEADDR is set before bind so a recently used port can be bound again. With port 0 the
// kernel picks a port, and getsockname reports it through boundPort.
int ListenTcp(const std::string& host, uint16_t port, uint16_t& boundPort, int backlog) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!Resolve(host, port, addr, len)) return -1;
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
    boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return fd;
}

// An interrupted poll counts as a time-out (0), so callers treat it like silence and simply wait
// again. POLLIN also reports a hang-up or error as readable; the recv that follows then sees the
// end.
int WaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, timeoutMs);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    return rc == 0 ? 0 : 1;
}

// MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE. A partial send
// advances through the buffer, and size 0 returns true at once.
bool SendAll(int fd, const void* data, size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// timeoutMs bounds each wait, not the whole read. A recv of 0 (the peer closed) fails. Bytes
// already read stay in data even when the call fails.
bool RecvAll(int fd, void* data, size_t size, int timeoutMs) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        if (WaitReadable(fd, timeoutMs) != 1) return false;
        ssize_t n = recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The '\n' is not stored, and a '\r' before it is kept. With maxLen 3, "abc\n" succeeds but "abcd"
// fails when the 'd' arrives.
bool RecvLine(int fd, std::string& line, size_t maxLen, int timeoutMs) {
    line.clear();
    for (;;) {
        char c = 0;
        if (!RecvAll(fd, &c, 1, timeoutMs)) return false;
        if (c == '\n') return true;
        if (line.size() >= maxLen) return false;
        line.push_back(c);
    }
}

// When getpeername fails or the family is neither IPv4 nor IPv6, ip is left empty and port is 0.
void PeerAddress(int fd, std::string& ip, uint16_t& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    }
    ip = text;
}

// Setting fd to -1 makes a second call a no-op.
void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace pelx::net
