// Connection operations and the socket work of the manager's thread: set-up, accept, connect,
// TLS handshake, reading, writing and failure.
#include "conn_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace yconn {
namespace {

// Holds a socket address with room for IPv4 or IPv6, together with the length that bind, connect
// and sendto need for the family actually stored.
struct Addr {
    sockaddr_storage ss{};
    socklen_t len = 0;
};

// Numeric IPv4 or IPv6 address (NULL or empty: the IPv4 wildcard).
bool makeAddr(const char* text, uint16_t port, Addr& a) {
    // Cleared first so the unused tail of the storage is zero whichever family is filled in below.
    std::memset(&a.ss, 0, sizeof a.ss);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    if (!text || !text[0]) {
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        v4->sin_port = port;
        a.len = sizeof *v4;
        return true;
    }
    // IPv4 is tried first, then IPv6. Host names are not resolved, so a name fails here and
    // callers return YOTRA_ER_INVALID_ARG.
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = port;
        a.len = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = port;
        a.len = sizeof *v6;
        return true;
    }
    return false;
}

// Fills ip and port from an address the kernel reported. For any family other than IPv4 or IPv6,
// ip becomes empty and port keeps whatever the caller set.
void describe(const sockaddr_storage& ss, std::string& ip, uint16_t& port) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
        port = v4->sin_port;
    } else if (ss.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
        port = v6->sin6_port;
    }
    ip = buf;
}

// Asks the kernel which port the socket ended up bound to, so a request for port 0 reports the
// port actually chosen. Returns 0 if getsockname fails.
uint16_t boundPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    std::string ip;
    uint16_t port = 0;
    describe(ss, ip, port);
    return port;
}

// Turns a boolean socket option on. The result is ignored, so a platform that lacks the option
// simply goes without it.
void setFlag(int fd, int level, int name) {
    int one = 1;
    setsockopt(fd, level, name, &one, sizeof one);
}

// Hands received bytes to the receive callback only while the connection is Open, so data read
// after a close or failure is dropped. The callback is copied under the lock and called after
// releasing it, so it may call send, close or a register function on this connection without
// deadlocking.
void deliver(TConnection* c, const unsigned char* data, size_t len, const std::string& ip,
             uint16_t port) {
    TConnRecvCb cb;
    void* arg;
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (c->state != ConnState::Open) return;
        cb = c->onRecv;
        arg = c->recvArg;
    }
    if (cb) cb(c, ip.c_str(), port, data, len, arg);
}

// Moves a connection to Open after its connect or handshake, re-registers its events and clears
// the setup deadline. It then reports the connection: an outgoing one through its success
// callback, an accepted one through the listener's accept callback.
void becomeOpen(TConnection* c) {
    TConnOutcomeCb ok = nullptr;
    TConnAcceptCb accept = nullptr;
    void* arg = nullptr;
    TConnection* listener = nullptr;
    {
        std::lock_guard<std::mutex> g(c->lock);
        // A close requested meanwhile wins: the connection is not reopened and no callback runs.
        if (c->state == ConnState::Closed) return;
        c->state = ConnState::Open;
        c->deadline = 0;
        rearm(c);
        if (c->accepted) {
            accept = c->onAccept;
            arg = c->acceptArg;
            // For accepted connections outcomeArg holds the listener. It is used only while the
            // registry still maps the parent id to that same record, since a closed listener may
            // already have been deleted.
            listener = static_cast<TConnection*>(c->outcomeArg);
            if (findConn(c->mgr, c->parentId) != listener) listener = nullptr;
        } else {
            ok = c->onOk;
            arg = c->outcomeArg;
        }
    }
    if (ok) ok(c, arg);
    // An accepted connection whose listener no longer exists is closed instead of being reported
    // to nobody.
    if (c->accepted && !listener) {
        TConnManager_close(c->mgr, c);  // its listener is gone
        return;
    }
    if (accept) accept(listener, c, arg);
}

// Starts a TLS session when a pre-shared key is configured, or opens the connection at once when
// none is. With TLS, the first handshake step is driven right away, so a client's hello goes out
// without waiting for an event.
void startSession(TConnection* c, int fd, bool server) {
    SSL* ssl = nullptr;
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (c->psk.kind == 0) {
            ssl = nullptr;
        } else {
            ssl = tlsNewSession(c, fd, server);
            if (ssl) {
                c->ssl = ssl;
                c->state = ConnState::Handshaking;
                rearm(c);
            }
        }
    }
    if (c->psk.kind == 0) return becomeOpen(c);
    // A session that could not be created fails the connection like any other setup error.
    if (!ssl) return failConnection(c, YOTRA_ER_INTERNAL);
    handleEvent(c, EPOLLOUT);
}

// Accepts at most 64 pending connections per readiness event, so one busy listener cannot hold the
// thread. The rest stay queued, and the still-readable listening socket is reported again by the
// next epoll_wait.
void acceptAll(TConnection* l, int lfd) {
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Any accept error, including EAGAIN once the backlog is empty, ends this round.
        if (fd < 0) return;
        TConnection* c = TConnManager_createNewConnection(l->mgr, YOTRA_CONN_STREAM, 0, l->option);
        // If no record can be made, the accepted socket is closed and the peer sees its connection
        // end.
        if (!c) {
            close(fd);
            continue;
        }
        {
            // The listener is locked before the child. The child copies the listener's callbacks,
            // pre-shared-key settings and local port, so later changes on the listener affect only
            // connections accepted afterwards.
            std::lock_guard<std::mutex> g(l->lock);
            std::lock_guard<std::mutex> g2(c->lock);
            c->accepted = true;
            c->parentId = l->id;
            c->fd = fd;
            c->onAccept = l->onAccept;
            c->acceptArg = l->acceptArg;
            c->outcomeArg = l;
            c->onRecv = l->onRecv;
            c->recvArg = l->recvArg;
            c->onErr = l->onErr;
            c->errArg = l->errArg;
            c->psk = l->psk;
            c->localPort = l->localPort;
            // The connect timeout also bounds the TLS handshake of an accepted connection;
            // checkDeadline fails it once the deadline passes.
            c->deadline = nowMs() + static_cast<uint64_t>(l->mgr->connectTimeoutMs.load());
            describe(ss, c->peerIp, c->peerPort);
        }
        startSession(c, fd, true);
    }
}

// Runs when a non-blocking connect reports writable. SO_ERROR tells whether it succeeded; a
// refused connect, for example, lands here as YOTRA_ER_SOCKET.
void finishConnect(TConnection* c, int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
        return failConnection(c, YOTRA_ER_SOCKET);
    startSession(c, fd, false);
}

// Reads up to 16 datagrams per event, each into a 64 KiB buffer that fits any UDP payload, and
// delivers each with its sender's address. The loop ends at the first error, normally EAGAIN.
void readDatagrams(TConnection* c, int fd) {
    unsigned char buf[65536];
    for (int i = 0; i < 16; ++i) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n < 0) return;
        std::string ip;
        uint16_t port = 0;
        describe(ss, ip, port);
        deliver(c, buf, static_cast<size_t>(n), ip, port);
    }
}

// Delivers each chunk with the peer address captured once before the loop. A plain read of 0 bytes
// means the peer closed. A TLS read returns 0 only for would-block and a negative value for a
// closed or failed session. Both kinds of end go to failConnection with YOTRA_ER_CLOSED.
void readStream(TConnection* c, int fd, SSL* ssl) {
    unsigned char buf[65536];
    std::string ip;
    uint16_t port;
    {
        std::lock_guard<std::mutex> g(c->lock);
        ip = c->peerIp;
        port = c->peerPort;
    }
    for (;;) {  // until the socket (and the TLS session's own buffer) is drained
        long n = ssl ? tlsRead(c, ssl, buf, sizeof buf) : read(fd, buf, sizeof buf);
        if (!ssl && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (ssl && n == 0) return;
        if (n <= 0) return failConnection(c, YOTRA_ER_CLOSED);
        deliver(c, buf, static_cast<size_t>(n), ip, port);
    }
}

// Writes what is queued; false when the connection failed.
bool flush(TConnection* c) {
    // The connection stays locked for the whole drain, which is why tlsWrite must not take the
    // lock again.
    std::lock_guard<std::mutex> g(c->lock);
    while (!c->out.empty() && c->fd >= 0) {
        // Writes at most 64 KiB per call. For example, 150,000 queued bytes go out as 65,536,
        // 65,536 and 18,928 while the socket keeps accepting them.
        size_t chunk = c->out.size() < 65536 ? c->out.size() : 65536;
        long n = c->ssl ? tlsWrite(c, c->ssl, c->out.data(), chunk)
                        : send(c->fd, c->out.data(), chunk, MSG_NOSIGNAL);
        if (!c->ssl && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        if (c->ssl && n == 0) break;
        // Any other error, or a negative TLS result, means the connection failed; handleEvent then
        // runs failConnection.
        if (n < 0) return false;
        // Only the bytes actually written are removed, so a partial write leaves the rest at the
        // front of the queue for the next writable event.
        c->out.erase(0, static_cast<size_t>(n));
    }
    // Re-registering drops EPOLLOUT once the queue is empty, so an idle connection is not woken on
    // every loop.
    rearm(c);
    return true;
}

// A negative result fails the connection. A result of 0 means OpenSSL is waiting on the socket,
// and rearm asks for EPOLLOUT only if OpenSSL last wanted to write.
void continueHandshake(TConnection* c, SSL* ssl) {
    int rc = tlsHandshake(c, ssl);
    if (rc < 0) return failConnection(c, YOTRA_ER_INTERNAL);
    if (rc == 0) {
        std::lock_guard<std::mutex> g(c->lock);
        rearm(c);
        return;
    }
    becomeOpen(c);
}

// The socket family follows the parsed address, so IPv6 text gives an IPv6 socket. Sockets are
// non-blocking and are not inherited across exec.
int openSocket(int type, const Addr& a) {
    return socket(a.ss.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// Binds a datagram socket and opens it at once, since there is nothing to connect. *port carries
// the requested port in and the bound port out; passing 0 returns the kernel-chosen port.
int setupDatagram(TConnection* c, const char* addr, uint16_t* port) {
    Addr a;
    if (!makeAddr(addr, *port, a)) return YOTRA_ER_INVALID_ARG;
    int fd = openSocket(SOCK_DGRAM, a);
    if (fd < 0) return YOTRA_ER_SOCKET;
    // The shared option lets several sockets bind the same address and port, and allows sending to
    // broadcast addresses.
    if (c->option & YOTRA_CONN_OPT_SHARED_DGRAM) {
        setFlag(fd, SOL_SOCKET, SO_REUSEADDR);
        setFlag(fd, SOL_SOCKET, SO_REUSEPORT);
        setFlag(fd, SOL_SOCKET, SO_BROADCAST);
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0) {
        close(fd);
        return YOTRA_ER_SOCKET;
    }
    c->fd = fd;
    c->localPort = boundPort(fd);
    c->state = ConnState::Open;
    rearm(c);
    *port = c->localPort;
    return 0;
}

// Starts a non-blocking connect and leaves the connection Connecting with a deadline. EINPROGRESS
// is the normal result; the outcome arrives later through finishConnect or checkDeadline. A
// missing address or port 0 is rejected.
int setupClient(TConnection* c, const char* addr, uint16_t port) {
    Addr a;
    if (!addr || !port || !makeAddr(addr, port, a)) return YOTRA_ER_INVALID_ARG;
    int fd = openSocket(SOCK_STREAM, a);
    if (fd < 0) return YOTRA_ER_SOCKET;
    // Disables Nagle's algorithm so small writes go out without waiting to be coalesced.
    setFlag(fd, IPPROTO_TCP, TCP_NODELAY);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0 && errno != EINPROGRESS) {
        close(fd);
        return YOTRA_ER_SOCKET;
    }
    c->fd = fd;
    c->peerIp = addr;
    c->peerPort = port;
    c->state = ConnState::Connecting;
    c->deadline = nowMs() + static_cast<uint64_t>(c->mgr->connectTimeoutMs.load());
    rearm(c);
    c->localPort = boundPort(fd);
    return 0;
}

}  // namespace

// Sets the connection's epoll interest from its state, keyed by its id, so events for a record
// released in the meantime are dropped by the registry lookup. Idle, Broken and Closed leave the
// registration untouched.
void rearm(TConnection* c) {
    if (c->fd < 0) return;
    epoll_event ev{};
    ev.data.u64 = c->id;
    // EPOLLOUT is requested only when bytes are queued or TLS is blocked on writing. Without this,
    // the level-triggered writable event would fire on every loop.
    bool wantsOut = !c->out.empty() || c->sslWantsWrite;
    switch (c->state) {
    case ConnState::Connecting: ev.events = EPOLLOUT; break;
    case ConnState::Handshaking: ev.events = EPOLLIN | (c->sslWantsWrite ? EPOLLOUT : 0u); break;
    case ConnState::Open: ev.events = EPOLLIN | (wantsOut ? EPOLLOUT : 0u); break;
    case ConnState::Listening: ev.events = EPOLLIN; break;
    default: return;
    }
    // The first call for a new socket finds it absent (ENOENT) and adds it instead of modifying
    // it.
    if (epoll_ctl(c->mgr->ep, EPOLL_CTL_MOD, c->fd, &ev) != 0 && errno == ENOENT)
        epoll_ctl(c->mgr->ep, EPOLL_CTL_ADD, c->fd, &ev);
}

// Binds and listens on bindAddr and localPort with a backlog of 64, then writes the real port back
// into localPort. It is also used to reopen a listener after a reset.
int openListener(TConnection* c) {
    Addr a;
    if (!makeAddr(c->bindAddr.c_str(), c->localPort, a)) return YOTRA_ER_INVALID_ARG;
    int fd = openSocket(SOCK_STREAM, a);
    if (fd < 0) return YOTRA_ER_SOCKET;
    // Address reuse is set only with the stream option; it lets a restarted listener bind a port
    // still held by connections in TIME_WAIT.
    if (c->option & YOTRA_CONN_OPT_STREAM) setFlag(fd, SOL_SOCKET, SO_REUSEADDR);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return YOTRA_ER_SOCKET;
    }
    c->fd = fd;
    c->localPort = boundPort(fd);
    c->state = ConnState::Listening;
    rearm(c);
    return 0;
}

// Reports each failure once: a connection already Closed or Broken is ignored. In every other case
// the socket is detached.
void failConnection(TConnection* c, int err) {
    TConnOutcomeCb fail = nullptr;
    TConnErrCb onErr = nullptr;
    void* arg = nullptr;
    bool dropSilently = false;
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (c->state == ConnState::Closed || c->state == ConnState::Broken) return;
        bool settingUp = c->state == ConnState::Connecting || c->state == ConnState::Handshaking;
        detachSocket(c);
        // Accepted connections are never reported while still setting up, since their owner learns
        // of them only on accept. These, and accepted connections with no error callback, are
        // closed quietly.
        if (c->accepted && (settingUp || !c->onErr)) {
            dropSilently = true;
        } else if (settingUp) {
            c->state = ConnState::Idle;  // may be set up again
            // A failed setup is reported through the fail callback with the setup argument. An
            // open connection instead becomes Broken and gets the error callback with err.
            fail = c->onFail;
            arg = c->outcomeArg;
        } else {
            c->state = ConnState::Broken;
            onErr = c->onErr;
            arg = c->errArg;
        }
    }
    // The close and the callbacks run after the lock is released, because each of them locks the
    // connection again.
    if (dropSilently) TConnManager_close(c->mgr, c);
    if (fail) fail(c, arg);
    if (onErr) onErr(c, err, arg);
}

// Dispatches one epoll event by state, using the fd, session and state copied under the lock, so
// the work below runs unlocked and callbacks can re-enter. A detached connection (fd -1) ignores
// the event.
void handleEvent(TConnection* c, uint32_t events) {
    int fd;
    SSL* ssl;
    ConnState state;
    {
        std::lock_guard<std::mutex> g(c->lock);
        fd = c->fd;
        ssl = c->ssl;
        state = c->state;
    }
    if (fd < 0) return;
    switch (state) {
    case ConnState::Listening: return acceptAll(c, fd);
    case ConnState::Connecting: return finishConnect(c, fd);
    case ConnState::Handshaking: return continueHandshake(c, ssl);
    case ConnState::Open: break;
    default: return;
    }
    if (c->type == YOTRA_CONN_DATAGRAM) return readDatagrams(c, fd);
    // Queued bytes are written before reading. A failed write ends the event here without reading.
    if ((events & EPOLLOUT) && !flush(c)) return failConnection(c, YOTRA_ER_SOCKET);
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readStream(c, fd, ssl);
}

// A deadline of 0 means none, and connections past setup never time out here.
void checkDeadline(TConnection* c, uint64_t now) {
    bool expired;
    {
        std::lock_guard<std::mutex> g(c->lock);
        expired = (c->state == ConnState::Connecting || c->state == ConnState::Handshaking) &&
                  c->deadline != 0 && now >= c->deadline;
    }
    if (expired) failConnection(c, YOTRA_ER_TIMEOUT);
}

}  // namespace yconn

using namespace yconn;

extern "C" {

// Only an Idle connection can be set up; any other state is refused with YOTRA_ER_INVALID_ARG.
// Datagram sockets and listeners are ready at once, and their success callback is posted to the
// manager's thread rather than called here. A client returns after starting its connect and later
// hears back from becomeOpen or failConnection.
int TConnection_setup(TConnection* c, const char* addr, uint16_t* port, TConnOutcomeCb on_ok,
                      TConnOutcomeCb on_fail, void* arg) {
    if (!c || !port) return YOTRA_ER_INVALID_ARG;
    int rc;
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (c->state != ConnState::Idle) return YOTRA_ER_INVALID_ARG;
        c->onOk = on_ok;
        c->onFail = on_fail;
        c->outcomeArg = arg;
        if (c->type == YOTRA_CONN_DATAGRAM) {
            rc = setupDatagram(c, addr, port);
        } else if (c->listen) {
            // Kept so a reset listener can be reopened on the same address. A null address binds
            // the IPv4 wildcard.
            c->bindAddr = addr ? addr : "";
            c->localPort = *port;
            rc = openListener(c);
            if (rc == 0) *port = c->localPort;
        } else {
            return setupClient(c, addr, *port);
        }
    }
    if (rc == 0 && on_ok) postJob(c->mgr, [c, on_ok, arg] { on_ok(c, arg); });
    return rc;
}

// Only stream connections accept. On a listener, the callback is copied into each connection
// accepted after this call.
int TConnection_registerAcceptCb(TConnection* c, TConnAcceptCb cb, void* arg) {
    if (!c || c->type != YOTRA_CONN_STREAM) return YOTRA_ER_INVALID_ARG;
    std::lock_guard<std::mutex> g(c->lock);
    c->onAccept = cb;
    c->acceptArg = arg;
    return 0;
}

int TConnection_registerRecvMessageCb(TConnection* c, TConnRecvCb cb, void* arg) {
    if (!c) return YOTRA_ER_INVALID_ARG;
    std::lock_guard<std::mutex> g(c->lock);
    c->onRecv = cb;
    c->recvArg = arg;
    return 0;
}

int TConnection_registerErrHandlingCB(TConnection* c, TConnErrCb cb, void* arg) {
    if (!c) return YOTRA_ER_INVALID_ARG;
    std::lock_guard<std::mutex> g(c->lock);
    c->onErr = cb;
    c->errArg = arg;
    return 0;
}

// For the fixed kind, value is a NUL-terminated key; for the callback kinds, value is the callback
// function itself. Only Idle or Listening connections take new settings, so a handshake in
// progress never sees them change.
int TConnection_setAttribute(TConnection* c, int attr, const void* value, void* ctx) {
    if (!c || !value || c->type != YOTRA_CONN_STREAM) return YOTRA_ER_INVALID_ARG;
    PskConfig psk;
    psk.kind = attr;
    psk.ctx = ctx;
    if (attr == YOTRA_CONN_ATTR_PSK_FIXED) {
        psk.key = static_cast<const char*>(value);
        // For a fixed key, ctx, when given, is the identity string a client sends.
        psk.identity = ctx ? static_cast<const char*>(ctx) : "yotra";
        // The identity must leave room for its terminating NUL, hence >= against its limit, while
        // the key may use its full length.
        if (psk.key.empty() || psk.key.size() > YOTRA_PSK_MAX_KEY_LEN ||
            psk.identity.size() >= YOTRA_PSK_MAX_IDENTITY_LEN)
            return YOTRA_ER_INVALID_ARG;
    } else if (attr == YOTRA_CONN_ATTR_PSK_SERVER_CB) {
        psk.server = reinterpret_cast<TConnPskServerCb>(const_cast<void*>(value));
    } else if (attr == YOTRA_CONN_ATTR_PSK_CLIENT_CB) {
        psk.client = reinterpret_cast<TConnPskClientCb>(const_cast<void*>(value));
    } else {
        return YOTRA_ER_INVALID_ARG;
    }
    std::lock_guard<std::mutex> g(c->lock);
    // The settings are checked before locking; the lock is held only to swap in the finished copy.
    if (c->state != ConnState::Idle && c->state != ConnState::Listening) return YOTRA_ER_INVALID_ARG;
    c->psk = psk;
    return 0;
}

// Datagrams go straight to sendto at addr and port, and a would-block returns 0 with nothing
// taken. Streams queue bytes for the manager's thread up to kMaxOutstanding (16 MiB) in total.
// *taken tells how many bytes were accepted, so the caller resends the rest.
int TConnection_send(TConnection* c, const char* addr, uint16_t port, const void* data, size_t len,
                     size_t* taken) {
    if (!c || (!data && len > 0) || !taken) return YOTRA_ER_INVALID_ARG;
    *taken = 0;
    std::lock_guard<std::mutex> g(c->lock);
    if (c->fd < 0 || c->state == ConnState::Closed) return YOTRA_ER_CLOSED;
    if (c->type == YOTRA_CONN_DATAGRAM) {
        Addr a;
        if (!addr || !makeAddr(addr, port, a)) return YOTRA_ER_INVALID_ARG;
        ssize_t n = sendto(c->fd, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a.ss),
                           a.len);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : YOTRA_ER_SOCKET;
        *taken = static_cast<size_t>(n);
        return 0;
    }
    if (c->state != ConnState::Open) return YOTRA_ER_CLOSED;
    // Nothing queued before these bytes on a plain stream: write what the socket takes at once
    // from the caller's thread, sparing the hand-over to the manager's thread (a failure here is
    // left to the manager, which meets it again when it writes the rest).
    size_t direct = 0;
    if (c->out.empty() && !c->ssl && len > 0) {
        ssize_t n = ::send(c->fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) direct = static_cast<size_t>(n);
    }
    // Example: with 16,777,000 bytes already queued, room is 216, so a 1,000-byte send with no
    // direct write reports taken 216.
    size_t room = c->out.size() < kMaxOutstanding ? kMaxOutstanding - c->out.size() : 0;
    size_t rest = len - direct;
    size_t n = rest < room ? rest : room;
    try {
        c->out.append(static_cast<const char*>(data) + direct, n);
    } catch (...) {
        return YOTRA_ER_MEM_INSUFFICIENT;
    }
    // Rearming adds EPOLLOUT so the manager's thread drains the queue. When the queue is full and
    // n is 0, nothing changes.
    if (n > 0) rearm(c);
    *taken = direct + n;
    return 0;
}

// Returns the port set during setup, or 0 before a socket is bound.
uint16_t TConnection_getLocalPort(TConnection* c) {
    if (!c) return 0;
    std::lock_guard<std::mutex> g(c->lock);
    return c->localPort;
}

}  // extern "C"
