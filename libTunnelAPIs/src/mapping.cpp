// Agent side: port and service mappings with their checks, the listening threads, the rest of
// released channels and LAN-direct channels.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "log.h"
#include "state.h"

namespace tunnel {

namespace {

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One generator is seeded once and guarded by its own mutex; adding wall seconds and taking the
// remainder by 65535 keeps ids in 0..65534.
uint16_t NewRequestId() {
    static std::mt19937 rng{std::random_device{}()};
    static std::mutex mu;
    std::lock_guard lk(mu);
    return uint16_t((rng() + WallSeconds()) % 65535);
}

// One check exchange: send the request, poll for the answer. 0 when the remote end accepts.
int CheckRemote(TunnelSession& s, uint8_t type, uint16_t port, const std::string& serviceId,
                int polls) {
    Verify v;
    v.port = port;
    v.serviceId = serviceId;
    {
        // Only one check per session may wait at a time. The request id and the waiting flag are
        // set before the request goes out, so the wait state already matches when an answer comes.
        std::lock_guard lk(s.verify.mu);
        if (s.verify.waiting) return TUNNEL_ER_VERIFY_BUSY;
        v.requestId = NewRequestId();
        s.verify.waiting = true;
        s.verify.answered = false;
        s.verify.requestId = v.requestId;
    }
    int rc = TUNNEL_ER_TIMEOUT;
    if (WriteMessage(s, EncodeVerify(type, v)) < 0) {
        rc = TUNNEL_ER_NETWORK_UNREACHABLE;
    } else {
        // Each poll waits 100 ms, so 50 polls allow about 5 seconds and 10 polls about 1 second.
        // The loop also stops when the session leaves use, which leaves TUNNEL_ER_TIMEOUT.
        for (int i = 0; i < polls && s.inUse; ++i) {
            Sleep(100);
            std::lock_guard lk(s.verify.mu);
            if (!s.verify.answered) continue;
            // A port answer naming another port is a mismatch, and a service answer must carry the
            // same service id. Otherwise the valid flag picks between 0 and
            // TUNNEL_ER_REMOTE_REFUSED.
            if (type == kPortVerifyReq) {
                rc = s.verify.port != port ? TUNNEL_ER_REMOTE_PORT_MISMATCH
                     : s.verify.valid      ? 0
                                           : TUNNEL_ER_REMOTE_REFUSED;
            } else if (s.verify.serviceId != serviceId) {
                rc = TUNNEL_ER_REMOTE_PORT_MISMATCH;
                TLOG_WARN("[%s] ServiceId[%s][%s] not match, return %d @%d", __func__,
                          serviceId.c_str(), s.verify.serviceId.c_str(), rc, __LINE__);
            } else {
                rc = s.verify.valid ? 0 : TUNNEL_ER_REMOTE_REFUSED;
            }
            break;
        }
    }
    // The wait state is cleared on every path so the next check can start.
    std::lock_guard lk(s.verify.mu);
    s.verify.waiting = false;
    s.verify.answered = false;
    return rc;
}

// A direct connection to the device's LAN address for a LAN-direct channel; -1 on failure.
int ConnectDirect(TunnelSession& s, uint16_t port) {
    int rc = TUNNEL_ER_VERIFY_BUSY;
    // Retries at most three times, 500 ms apart, and only while another check holds the session;
    // any other result ends the loop at once. Without portVerify no check is made.
    for (int attempt = 0; attempt < 3 && rc == TUNNEL_ER_VERIFY_BUSY; ++attempt) {
        if (attempt > 0) Sleep(500);
        rc = s.portVerify ? CheckRemote(s, kPortVerifyReq, port, "", 10) : 0;
    }
    if (rc != 0) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr = s.peerLanAddress;
    // The socket is non-blocking, so connect usually reports EINPROGRESS. Success then means a
    // writable socket within 1000 ms and a zero SO_ERROR.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (errno != EINPROGRESS || poll(&p, 1, 1000) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

// Runs on the mapping's listen thread, so the next accept waits until this connection has a
// channel or has been dropped.
void ServeAccepted(PortMapping& m, int fd) {
    Library& l = L();
    TunnelSession& s = l.sessions[m.sid];
    int chosen = -1;
    while (m.running && s.inUse) {
        {
            std::lock_guard lk(l.channelMu);
            // Round robin from the channel after the last one chosen, skipping channel 0: with
            // lastChosen 3 it tries 4, 5 and so on, wrapping back to 1. Setting state 1 under
            // channelMu keeps other mappings of the session from taking the same channel.
            for (int k = 1; k < kChannels && chosen < 0; ++k) {
                int c = (s.lastChosen + k) % kChannels;
                if (c != 0 && s.channels[c].state == 0) chosen = c;
            }
            if (chosen >= 0) {
                s.lastChosen = chosen;
                s.channels[chosen].state = 1;  // claimed; filled below
            }
        }
        if (chosen >= 0) break;
        TLOG_WARN("[%s] SID[%d] RDTID[%d] No More free CH", __func__, m.sid, s.rdtId.load());
        // While every channel is busy it retries every 500 ms until the mapping stops or the
        // session leaves use, and then closes the accepted socket.
        Sleep(500);
    }
    if (chosen < 0) {
        close(fd);
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    uint32_t rcvbuf = l.tcpRecvBufSize.load();
    if (rcvbuf != 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    auto& ch = s.channels[chosen];
    // LAN-direct is used only for port mappings (kind 1). ConnectDirect runs without channelMu
    // because it may sleep and poll for seconds.
    if (s.lanDirectPossible && s.lanDirectWanted && m.kind == 1) {
        int direct = ConnectDirect(s, m.remotePort);
        std::lock_guard lk(l.channelMu);
        ResetChannel(ch);
        if (direct < 0) {
            TLOG_WARN("[%s] LAN direct remote port verify fail[%d] @%d", __func__, m.remotePort, __LINE__);
            close(fd);
            ch.state = 0;
            return;
        }
        ch.channelNo = uint8_t(chosen);
        ch.lanDirect = 1;
        ch.internalSocket = fd;
        // LanDirectLoop then copies between the accepted socket and the direct socket, since it
        // serves state-1 channels that have lanDirect set.
        ch.externalSocket = direct;
        ch.state = 1;
        s.lastIoTime = WallSeconds();
        return;
    }
    {
        std::lock_guard lk(l.channelMu);
        ResetChannel(ch);
        ch.channelNo = uint8_t(chosen);
        ch.state = 1;
        if (!SocketBuffer_Initialize(&ch.sendBuffer, 0)) {
            close(fd);
            ch.state = 0;
            return;
        }
        ch.socket = fd;
        // Data the peer sends back is taken at once, but nothing is read from the socket before
        // the setup message is on its way: the peer drops data for a channel it has not set up.
        ch.setupPending = true;
        s.lastIoTime = WallSeconds();
    }
    std::string setup = EncodeSetup(m.remotePort, m.serviceId);
    // Written outside channelMu because the write may take time. A failed write releases the
    // channel, and a successful one clears setupPending so the socket can be read.
    bool sent = WriteMessage(s, Encode(kSetupService, uint8_t(chosen), setup.data(), setup.size())) >= 0;
    std::lock_guard lk(l.channelMu);
    if (ch.socket != fd) return;  // released meanwhile (the session ended)
    if (sent) ch.setupPending = false;
    else ReleaseChannelLocked(ch);
    // Wakes the session's reader after the channel's setup state has changed.
    s.readerWake.Wake();
}

void ListenLoop(PortMapping* m) {
    while (m->running) {
        pollfd p{m->listenFd, POLLIN, 0};
        // The 500 ms poll lets the loop notice running turning false, so StopMapping's join never
        // waits on a blocking accept.
        if (poll(&p, 1, 500) != 1) continue;
        int fd = accept4(m->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (!L().sessions[m->sid].inUse) {
            close(fd);
            continue;
        }
        ServeAccepted(*m, fd);
    }
}

// Returns the mapping index (0 or more) or a negative error. The remote check runs before
// mappingMu is taken, since it can wait about 5 seconds.
int MappingInternal(int sid, uint16_t localPort, uint16_t remotePort, const char* serviceId) {
    Library& l = L();
    if (!l.initialized || l.isServer) return TUNNEL_ER_NOT_INITIALIZED;
    if (!SessionInRange(sid)) return TUNNEL_ER_INVALID_ARG;
    std::string service;
    if (serviceId != nullptr) {
        service = serviceId;
        if (service.empty() || service.size() > TUNNEL_SERVICE_ID_LEN) return TUNNEL_ER_INVALID_ARG;
    }
    TunnelSession& s = l.sessions[sid];
    if (!s.inUse) return TUNNEL_ER_INVALID_SID;
    int rc = 0;
    if (serviceId == nullptr && s.portVerify) rc = CheckRemote(s, kPortVerifyReq, remotePort, "", 50);
    if (serviceId != nullptr && s.serviceVerify) rc = CheckRemote(s, kServiceVerifyReq, 0, service, 50);
    if (rc != 0) return rc;
    std::lock_guard lk(l.mappingMu);
    int index = -1;
    for (int i = 0; i < TUNNEL_MAX_MAPPINGS && index < 0; ++i)
        if (l.mappings[i].listenFd < 0 && !l.mappings[i].thread.joinable()) index = i;
    if (index < 0) return TUNNEL_ER_EXCEED_MAX_SERVICE;
    PortMapping& m = l.mappings[index];
    m.localPort = localPort;
    m.kind = serviceId != nullptr ? 2 : 1;
    m.remotePort = remotePort;
    m.serviceId = service;
    m.sid = sid;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(localPort);
    // Binds to the loopback address only, so only programs on this host can connect to the
    // mapping.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        return TUNNEL_ER_BIND_LOCAL_SERVICE;
    }
    if (listen(fd, 20) != 0) {
        close(fd);
        return TUNNEL_ER_LISTEN_LOCAL_SERVICE;
    }
    m.listenFd = fd;
    m.running = true;
    try {
        m.thread = std::thread(ListenLoop, &m);
    } catch (...) {
        close(fd);
        m.listenFd = -1;
        m.running = false;
        return TUNNEL_ER_FAIL_CREATE_THREAD;
    }
    return index;
}

// Holds mappingMu while joining, so a slot cannot be reused until its thread has left. Indexes out
// of range are ignored, and stopping the same index twice does nothing more.
void StopMapping(unsigned index) {
    Library& l = L();
    if (index >= TUNNEL_MAX_MAPPINGS) return;
    std::lock_guard lk(l.mappingMu);
    PortMapping& m = l.mappings[index];
    m.running = false;
    if (m.thread.joinable()) m.thread.join();
    if (m.listenFd >= 0) close(m.listenFd);
    m.listenFd = -1;
    m.kind = 0;
    m.serviceId.clear();
    m.sid = -1;
}

// Copies what one side offers to the other, keeping what the receiver did not take.
// False when the copy failed; sets done when the source reached its end.
bool CopyDirection(int from, int to, std::string& pending, bool& done) {
    char buf[16384];
    // Data left from the last pass goes first, and nothing new is read until all of it is sent, so
    // a slow receiver holds back reading from the source.
    if (!pending.empty()) {
        ssize_t n = send(to, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (n > 0) pending.erase(0, size_t(n));
        if (!pending.empty()) return true;
    }
    if (done) return true;
    ssize_t n = recv(from, buf, sizeof buf, MSG_DONTWAIT);
    // End of input from the source becomes a half-close of the other side, so the opposite
    // direction keeps flowing.
    if (n == 0) {
        done = true;
        shutdown(to, SHUT_WR);
        return true;
    }
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    ssize_t sent = send(to, buf, size_t(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    // Keeps the unsent tail: 16384 bytes read with 10000 sent leaves 6384 pending. A send that
    // would block counts as 0 sent and keeps the whole chunk.
    pending.assign(buf + std::max<ssize_t>(sent, 0), size_t(n - std::max<ssize_t>(sent, 0)));
    return true;
}

}  // namespace

// Channels in state 2 or more are counted up once per second and set free after reaching 30;
// starting from 2, that takes 29 ticks.
void DelayLoop() {
    Library& l = L();
    int64_t last = NowMs();
    while (l.delayRunning) {
        Sleep(50);
        int64_t now = NowMs();
        // last moves in steps of exactly 1000, so a late wake-up after 3.2 seconds gives three
        // ticks at once and no drift builds up.
        while (now - last >= 1000) {
            last += 1000;
            std::lock_guard lk(l.channelMu);
            for (int sid = 0; sid < l.maxSessions; ++sid)
                for (auto& ch : l.sessions[sid].channels)
                    if (ch.state >= 2) ch.state = ch.state >= 30 ? 0 : uint8_t(ch.state + 1);
        }
    }
}

void LanDirectLoop() {
    Library& l = L();
    std::vector<pollfd> fds;
    std::vector<std::pair<int, int>> owners;
    while (l.delayRunning) {
        // The poll set is built under channelMu and polled without it; entries 2i and 2i+1 are the
        // internal and external sockets of owners[i]. A side with pending data waits for POLLOUT,
        // so pending bytes are flushed before more is read.
        fds.clear();
        owners.clear();
        {
            std::lock_guard lk(l.channelMu);
            for (int sid = 0; sid < l.maxSessions; ++sid)
                for (int c = 0; c < kChannels; ++c) {
                    auto& ch = l.sessions[sid].channels[c];
                    if (ch.state != 1 || !ch.lanDirect) continue;
                    fds.push_back({ch.internalSocket, short(ch.toExternal.empty() ? POLLIN : POLLOUT), 0});
                    fds.push_back({ch.externalSocket, short(ch.toInternal.empty() ? POLLIN : POLLOUT), 0});
                    owners.emplace_back(sid, c);
                }
        }
        if (fds.empty()) {
            Sleep(100);
            continue;
        }
        poll(fds.data(), fds.size(), 1000);
        for (size_t i = 0; i < owners.size(); ++i) {
            if (fds[2 * i].revents == 0 && fds[2 * i + 1].revents == 0) continue;
            auto [sid, c] = owners[i];
            TunnelSession& s = l.sessions[sid];
            bool failed = false, ended = false;
            {
                std::lock_guard lk(l.channelMu);
                auto& ch = s.channels[c];
                // The channel may have been released while polling, so its state is checked again
                // under the lock.
                if (ch.state != 1 || !ch.lanDirect) continue;
                failed = !CopyDirection(ch.internalSocket, ch.externalSocket, ch.toExternal, ch.inDone) ||
                         !CopyDirection(ch.externalSocket, ch.internalSocket, ch.toInternal, ch.outDone);
                ended = ch.inDone && ch.outDone && ch.toExternal.empty() && ch.toInternal.empty();
                if (ended) TLOG_INFO("[%s] all direction closed", __func__);
                if (failed || ended) ReleaseChannelLocked(ch);
                else s.lastIoTime = WallSeconds();
            }
            // The close notice is sent after channelMu is released, carrying channel number c and
            // reason byte 1.
            if (failed || ended) {
                uint8_t reason = 1;
                WriteMessage(s, Encode(kDataClose, uint8_t(c), &reason, 1));
            }
        }
    }
}

void StopAllMappings() {
    for (unsigned i = 0; i < TUNNEL_MAX_MAPPINGS; ++i) StopMapping(i);
}

// An out-of-range session or channel gives 0, the free state.
uint8_t ChannelState(int sid, int channel) {
    std::lock_guard lk(L().channelMu);
    if (!SessionInRange(sid) || channel < 0 || channel >= kChannels) return 0;
    return L().sessions[sid].channels[channel].state;
}

uint64_t ChannelBuffered(int sid, int channel) {
    std::lock_guard lk(L().channelMu);
    if (!SessionInRange(sid) || channel < 0 || channel >= kChannels) return 0;
    auto& ch = L().sessions[sid].channels[channel];
    // bufferLock is taken inside channelMu, always in that order.
    std::lock_guard bl(ch.bufferLock);
    return ch.sendBuffer.data != nullptr ? SocketBuffer_Size(&ch.sendBuffer) : 0;
}

}  // namespace tunnel

using namespace tunnel;

extern "C" {

TUNNEL_API int P2PTunnelAgent_PortMapping(int nSID, unsigned short nLocalPort, unsigned short nRemotePort) {
    return MappingInternal(nSID, nLocalPort, nRemotePort, nullptr);
}

TUNNEL_API int P2PTunnelAgent_ServiceMapping(int nSID, unsigned short nLocalPort, const char* serviceId) {
    // A null service id is an argument error only once the library is initialised; an empty id is
    // rejected in MappingInternal.
    if (serviceId == nullptr) return L().initialized ? TUNNEL_ER_INVALID_ARG : TUNNEL_ER_NOT_INITIALIZED;
    return MappingInternal(nSID, nLocalPort, 0, serviceId);
}

TUNNEL_API void P2PTunnelAgent_StopPortMapping(unsigned int nMapping) { StopMapping(nMapping); }
TUNNEL_API void P2PTunnelAgent_StopServiceMapping(unsigned int nMapping) { StopMapping(nMapping); }

TUNNEL_API void P2PTunnelAgent_StopPortMapping_byIndexArray(const unsigned int* indexes, unsigned int count) {
    if (indexes == nullptr) return;
    // A count above TUNNEL_MAX_MAPPINGS rejects the whole array; single out-of-range entries are
    // skipped by StopMapping.
    if (count > TUNNEL_MAX_MAPPINGS) {
        TLOG_WARN("[%s] Port mapping counter might be out of range or not valid %u", __func__, count);
        return;
    }
    for (unsigned i = 0; i < count; ++i) StopMapping(indexes[i]);
}

}  // extern "C"
