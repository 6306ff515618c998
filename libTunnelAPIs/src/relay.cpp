// What travels inside a session: reading local sockets, the message loop, the sender with flow
// control, and the release of channels.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "log.h"
#include "state.h"

namespace tunnel {

namespace {

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void SetTcpOptions(int fd) {
    uint32_t size = L().tcpRecvBufSize.load();
    // A size of 0 leaves the system's default receive buffer.
    if (size != 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// The pause and resume rule: pause the peer above the pause threshold, resume it below the
// resume threshold. Decided under the flow lock so the two threads that apply it agree.
void ApplyFlow(TunnelSession& s, TunnelChannel& ch, uint64_t queued) {
    std::lock_guard lk(L().flowMu);
    // pausedPeer changes only when the message was written, so after a failed write the next call
    // tries again.
    if (queued > s.pauseThreshold && !ch.pausedPeer) {
        if (WriteMessage(s, Encode(kPause, ch.channelNo, nullptr, 0)) >= 0) ch.pausedPeer = 1;
    } else if (queued < s.resumeThreshold && ch.pausedPeer) {
        if (WriteMessage(s, Encode(kResume, ch.channelNo, nullptr, 0)) >= 0) ch.pausedPeer = 0;
    }
}

}  // namespace

int WriteBytes(TunnelSession& s, const char* p, size_t n) {
    // A negative rdtId means the session has no reliable channel. RDT errors are mapped to tunnel
    // codes; otherwise the count RDT_Write reported is returned.
    int rdt = s.rdtId;
    if (rdt < 0) return TUNNEL_ER_INVALID_SID;
    int rc = P().RDT_Write(rdt, p, int(n));
    return rc < 0 ? TranslateRdtError(rc) : rc;
}

int WriteMessage(TunnelSession& s, const std::string& m) { return WriteBytes(s, m.data(), m.size()); }

bool ReadBefore(int rdtId, uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline) {
    while (n > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        // Each read waits the time left, but at most a second, so the deadline is rechecked after
        // every timeout: with 2500 ms left, the waits are 1000, 1000 and 500 ms. Any other error
        // or a zero return gives false.
        int rc = P().RDT_Read(rdtId, reinterpret_cast<char*>(p), int(n), int(std::min<long>(left, 1000)));
        if (rc == RDT_ER_TIMEOUT) continue;
        if (rc <= 0) return false;
        p += rc;
        n -= size_t(rc);
    }
    return true;
}

void WakeSender() {
    PELX_Condition_Lock(&L().senderWake);
    L().senderPending = true;  // a wake-up that comes while the sender is busy is not lost
    PELX_Condition_Signal(&L().senderWake);
    PELX_Condition_Unlock(&L().senderWake);
}

// Returns a channel to its idle values without touching its sockets or send buffer;
// ReleaseChannelLocked closes those.
void ResetChannel(TunnelChannel& ch) {
    ch.state = 0;
    ch.isRecvEnd = ch.isSendEnd = 0;
    ch.peerFinished = 0;
    ch.closeAfterFlush = false;
    ch.setupPending = false;
    ch.pausedPeer = 0;
    ch.readGate = 0;
    ch.lanDirect = 0;
    ch.sentTotal = 0;
    ch.lastWakeMs = 0;
    ch.toExternal.clear();
    ch.toInternal.clear();
    ch.inDone = ch.outDone = false;
}

// Caller holds channelMu. Each owned socket is shut down, closed and set to -1, so a second
// release skips it. An open channel (state 1) becomes state 2, both directions count as ended, and
// the send buffer is freed under bufferLock.
void ReleaseChannelLocked(TunnelChannel& ch) {
    for (int* fd : {&ch.socket, &ch.internalSocket, &ch.externalSocket}) {
        if (*fd >= 0) {
            shutdown(*fd, SHUT_RDWR);
            close(*fd);
            *fd = -1;
        }
    }
    if (ch.state == 1) ch.state = 2;
    ch.isRecvEnd = ch.isSendEnd = 1;
    ch.lanDirect = 0;
    ch.toExternal.clear();
    ch.toInternal.clear();
    std::lock_guard bl(ch.bufferLock);
    SocketBuffer_Deinitialize(&ch.sendBuffer);
}

void ReleaseAllChannels(TunnelSession& s) {
    std::lock_guard lk(L().channelMu);
    // Releases only channels that are open or still hold a socket.
    for (auto& ch : s.channels)
        if (ch.state == 1 || ch.socket >= 0 || ch.internalSocket >= 0) ReleaseChannelLocked(ch);
}

// Per-session settings go back to their defaults, then every channel is reset under channelMu.
void ResetSession(TunnelSession& s) {
    s.lastIoTime = 0;
    s.pauseThreshold = kDefaultPause;
    s.resumeThreshold = kDefaultResume;
    s.lanDirectPossible = s.lanDirectWanted = 0;
    s.peerLanAddress = in_addr{};
    s.statusReported = 0;
    s.portVerify = s.serviceVerify = 0;
    s.pendingData.clear();
    s.lastServed = 0;
    s.lastChosen = 0;
    std::lock_guard lk(L().channelMu);
    for (auto& ch : s.channels) ResetChannel(ch);
}

namespace {
// Given to PELX_Session_CheckCb. Copies the user callback and its argument under callbackMu, then
// reports the disconnect on a detached thread, so user code does not run on the caller's thread.
// helperThreads counts these threads, and the count is undone when starting the thread throws.
void StatusTrampoline(int sid, int, void*) {
    Library& l = L();
    tunnelStatusCB cb;
    void* arg;
    {
        std::lock_guard lk(l.callbackMu);
        cb = l.statusCb;
        arg = l.statusArg;
    }
    if (cb == nullptr || !l.initialized || !SessionInRange(sid)) return;
    ++l.helperThreads;
    try {
        std::thread([sid, cb, arg] {
            // Set before the callback runs, which makes ChannelReader::Ensure stop reading for
            // this session.
            L().sessions[sid].statusReported = 1;
            TLOG_INFO("[%s] invoke callback SID=%d", "SessionStatus", sid);
            cb(TUNNEL_ER_DISCONNECTED, sid, arg);
            --L().helperThreads;
        }).detach();
    } catch (...) {
        --l.helperThreads;
    }
}
}  // namespace

void RegisterStatusCallback(int sid) { P().PELX_Session_CheckCb(sid, StatusTrampoline, nullptr); }

// Ends the session from one of its threads: every channel released, the session not in use.
static void EndFromThread(TunnelSession& s) {
    ReleaseAllChannels(s);
    // Cleared after the release, so the loops that test inUse stop at their next check.
    s.inUse = 0;
}

// Chunks of kMaxChunk read from a freely readable socket at once.
constexpr size_t kReadChunks = 16;
// One slot is a four-byte data header plus up to kMaxChunk payload bytes; sixteen slots make the
// reader's buffer 131136 bytes.
constexpr size_t kSlot = kHeaderSize + kMaxChunk;

// Reads up to `chunks` chunks from the socket straight into data messages laid out one after
// the other in buf (a header before every kMaxChunk bytes); the bytes of those messages, or
// what recvmsg returned (0 or negative).
static ssize_t ReadAsMessages(int fd, uint8_t channel, char* buf, size_t chunks) {
    iovec iov[kReadChunks];
    // Each iovec starts past its slot's header, leaving room to write the header after the read.
    for (size_t i = 0; i < chunks; ++i) iov[i] = iovec{buf + i * kSlot + kHeaderSize, kMaxChunk};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = chunks;
    ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT);
    // recvmsg's 0 or negative result is passed on, with errno as recvmsg left it.
    if (n <= 0) return n;
    size_t left = size_t(n), i = 0;
    // Only the last chunk can be short, so the messages lie back to back from buf[0]. A 20000-byte
    // read fills two chunks and 3616 bytes of a third; headers of 8192, 8192 and 3616 are written,
    // and 20012 is returned.
    for (; left > 0; ++i) {
        size_t k = std::min(kMaxChunk, left);
        char* h = buf + i * kSlot;
        h[0] = char(kData);
        h[1] = char(channel);
        // Length written little-endian, as DecodeHeader reads it.
        h[2] = char(k & 0xff);
        h[3] = char(k >> 8);
        left -= k;
    }
    return n + ssize_t(i * kHeaderSize);
}

// One thread per session. Each pass first resends held-back data, then polls the readable channels
// starting after the last one served. It reads each channel's bytes into data messages, writes
// them to the reliable channel, and then waits while that channel's send queue is long.
static void SocketReaderPasses(int sid) {
    TunnelSession& s = L().sessions[sid];
    std::vector<char> buf(kReadChunks * kSlot);
    std::vector<pollfd> fds;
    std::vector<int> chans;
    while (s.inUse) {
        // Held-back messages go out before any new read, which keeps the byte order; while writing
        // them fails, the loop waits 10 ms and reads no socket.
        if (!s.pendingData.empty()) {
            if (WriteMessage(s, s.pendingData) < 0) {
                Sleep(10);
                continue;
            }
            s.pendingData.clear();
        }
        fds.clear();
        chans.clear();
        {
            std::lock_guard lk(L().channelMu);
            for (int k = 1; k <= kChannels; ++k) {
                // Starting after lastServed, the channel served last is polled last: if lastServed
                // is 5, the order runs 6, 7, … around to 5.
                int c = (s.lastServed + k) % kChannels;
                auto& ch = s.channels[c];
                // Skipped: channels carried directly over the LAN, channels still waiting on
                // setup, channels whose input has ended, and channels gated after a pause
                // (readGate 3 or 4).
                if (ch.state == 1 && ch.socket >= 0 && !ch.lanDirect && !ch.setupPending && !ch.isRecvEnd &&
                    ch.readGate < 3) {
                    fds.push_back(pollfd{ch.socket, POLLIN, 0});
                    chans.push_back(c);
                }
            }
        }
        // Waits for a readable socket, at most 100 ms; a resumed or new channel ends the wait.
        fds.push_back(pollfd{s.readerWake.fd, POLLIN, 0});
        poll(fds.data(), fds.size(), 100);
        // Clears the wake signal so the next poll can wait again.
        if (fds.back().revents != 0) s.readerWake.Drain();
        fds.pop_back();
        st_RDT_Status st{};
        // When the reliable channel's status cannot be read, this thread ends the session itself.
        if (P().RDT_Private_Status_Check(s.rdtId, RDT_PRIVATE_ACCESS, &st) < 0) {
            TLOG_WARN("[%s] SID[%d] reliable channel gone, ending the session", __func__, sid);
            EndFromThread(s);
            break;
        }
        bool sentData = false;
        for (size_t i = 0; i < fds.size() && s.inUse; ++i) {
            if (fds[i].revents == 0) continue;
            int c = chans[i];
            auto& ch = s.channels[c];
            std::string message;
            size_t dataBytes = 0;  // data messages in buf
            bool ending = false;
            {
                std::lock_guard lk(L().channelMu);
                // Rechecked under the lock: since poll, the channel may have been released, or
                // reopened with another socket, which the fd comparison catches.
                if (ch.state != 1 || ch.socket != fds[i].fd || ch.setupPending || ch.isRecvEnd ||
                    ch.readGate >= 3)
                    continue;
                // readGate 0 or 1 reads freely (0 means no read yet). A pause adds 2, so a channel
                // that has read (1) stops at 3, while one that has not (0) gets one last chunk at
                // 2. A wake sets 2 for exactly one chunk, after which the channel stays at 3 until
                // a resume sets 0.
                if (ch.readGate == 0) ch.readGate = 1;
                else if (ch.readGate == 2) ch.readGate = 3;
                // While the peer lets this socket be read freely, take up to sixteen chunks in one
                // read (each its own message); after a wake, exactly one.
                ssize_t n = ReadAsMessages(ch.socket, uint8_t(c), buf.data(), ch.readGate < 2 ? kReadChunks : 1);
                if (n > 0) {
                    s.lastIoTime = WallSeconds();
                    dataBytes = size_t(n);
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ch.isRecvEnd = 1;
                    ending = true;
                    // If the other direction has already ended, the whole channel closes with
                    // reason 1; otherwise the peer learns only that this direction ended.
                    if (ch.isSendEnd) {
                        uint8_t reason = 1;
                        message = Encode(kDataClose, uint8_t(c), &reason, 1);
                        ReleaseChannelLocked(ch);
                    } else {
                        message = Encode(kDataEnd, uint8_t(c), nullptr, 0);
                    }
                } else {
                    continue;
                }
            }
            // The next pass starts its round after this channel.
            s.lastServed = c;
            int written = dataBytes > 0 ? WriteBytes(s, buf.data(), dataBytes) : WriteMessage(s, message);
            if (written < 0) {
                if (!ending) {
                    // dataBytes includes the headers, so pendingData holds complete messages that
                    // the next pass sends unchanged.
                    s.pendingData.assign(buf.data(), dataBytes);
                    break;
                }
                // When an end or close message cannot be written, the channel is dropped and the
                // session stops.
                std::lock_guard lk(L().channelMu);
                ReleaseChannelLocked(ch);
                s.inUse = 0;
                break;
            }
            if (!ending) sentData = true;
        }
        // Keep the reliable channel's queue below 3.6 MiB.
        while (sentData && s.inUse) {
            st_RDT_Status q{};
            // Runs only after a pass that sent data, and stops once the queue is below
            // kRdtQueueLimit or the status call fails.
            if (P().RDT_Status_Check(s.rdtId, &q) < 0 || q.bufSizeInSendQueue < kRdtQueueLimit) break;
            Sleep(q.mode == 2 ? 10 : 5);
        }
    }
}

namespace {

// The session's reliable channel read in large pieces; messages are handled where they lie in
// the buffer.
struct ChannelReader {
    std::vector<uint8_t> buf = std::vector<uint8_t>(256 * 1024);
    // Bytes before pos are consumed; bytes from pos up to len are read but not yet handled.
    size_t pos = 0, len = 0;

    // Makes n bytes (n <= a message's size) lie whole at Data(), reading in pieces of at most
    // 100 ms: 1 done, 0 the session stopped, -1 a read error.
    int Ensure(TunnelSession& s, size_t n) {
        if (len - pos >= n) return 1;
        // Unconsumed bytes move to the front so the rest of a message lands right after them.
        // LengthFits keeps n within the header plus kMaxChunk, which fits the buffer.
        if (pos > 0) {
            std::memmove(buf.data(), buf.data() + pos, len - pos);
            len -= pos;
            pos = 0;
        }
        while (len < n) {
            // Stops when the session ends, its thread is told to stop, or the disconnect has been
            // reported.
            if (!s.inUse || !s.threadRunning || s.statusReported) return 0;
            // Reads as much as the buffer has room for, so one call may bring several messages.
            int rc = P().RDT_Read(s.rdtId, reinterpret_cast<char*>(buf.data() + len), int(buf.size() - len), 100);
            if (rc == RDT_ER_TIMEOUT) continue;
            if (rc <= 0) return -1;
            len += size_t(rc);
        }
        return 1;
    }
    const uint8_t* Data() const { return buf.data() + pos; }
    size_t Buffered() const { return len - pos; }
    void Take(size_t n) { pos += n; }
};

void Refuse(TunnelSession& s, uint8_t channel, uint8_t reason) {
    WriteMessage(s, Encode(kDataClose, channel, &reason, 1));
}

// Opens the server side of a channel: the checks, then a connection to 127.0.0.1:port.
void HandleSetup(TunnelSession& s, uint8_t c, const uint8_t* p, size_t n) {
    Library& l = L();
    Setup su;
    // A malformed setup is refused with reason 2, as is a rejected port below; local failures use
    // reason 1.
    if (!ParseSetup(p, n, su)) return Refuse(s, c, 2);
    int port = su.port;
    {
        std::unique_lock lk(l.callbackMu);
        // A service identifier is mapped to a port by the service callback; with no callback the
        // port is 0 and the setup is refused. A plain port is put to the port callback, and a
        // negative answer zeroes it. Each callback runs after callbackMu is released.
        if (!su.serviceId.empty()) {
            auto check = l.serviceCheck;
            auto arg = l.serviceCheckArg;
            lk.unlock();
            port = check != nullptr ? check(su.serviceId.c_str(), arg) : 0;
        } else if (port != 0) {
            auto check = l.portCheck;
            auto arg = l.portCheckArg;
            lk.unlock();
            if (check != nullptr && check(port, arg) < 0) port = 0;
        }
    }
    if (port <= 0 || port > 65535) return Refuse(s, c, 2);
    auto& ch = s.channels[c];
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
        std::lock_guard lk(l.channelMu);
        // A channel with this number that is still open is torn down first, its socket half-closed
        // for writing before the release.
        if (ch.state == 1) {
            if (ch.socket >= 0) shutdown(ch.socket, SHUT_WR);
            ReleaseChannelLocked(ch);
        }
        ResetChannel(ch);
        // If the socket or the send buffer cannot be made, the channel is left at state 2 and the
        // peer is refused.
        if (fd < 0 || !SocketBuffer_Initialize(&ch.sendBuffer, 0)) {
            if (fd >= 0) close(fd);
            ch.state = 2;
            return Refuse(s, c, 1);
        }
        // Marked open before the blocking connect, but socket stays -1 until connect succeeds, so
        // the reader, the sender and HandleData skip the channel meanwhile.
        ch.state = 1;
        s.lastIoTime = WallSeconds();
    }
    s.readerWake.Wake();
    TLOG_INFO("[%s] connecting to 127.0.0.1:%d with fd %d", __func__, port, fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        TLOG_ERROR("[%s] Error!! CH=%d, socket[%d] connect to 127.0.0.1 error %d, please make sure "
                   "loopback interface is opened!!! @%d", __func__, c, fd, errno, __LINE__);
        close(fd);
        std::lock_guard lk(l.channelMu);
        ReleaseChannelLocked(ch);
        return Refuse(s, c, 1);
    }
    // Non-blocking only after connect, so the connect itself blocks while all later reads and
    // writes do not.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    SetTcpOptions(fd);
    std::lock_guard lk(l.channelMu);
    // A close or release during connect moves the state off 1; the new socket is then closed
    // instead of attached.
    if (ch.state == 1) ch.socket = fd;
    else close(fd);
}

// The payloads of consecutive data messages of one channel.
struct DataPieces {
    // The same 64-piece limit bounds merging in MessagePasses.
    static constexpr int kMax = 64;
    iovec iov[kMax];
    int count = 0;
    size_t total = 0;
    void Add(const uint8_t* p, size_t n) {
        // The pointers point into ChannelReader's buffer and stay valid only until its next
        // Ensure.
        iov[count++] = iovec{const_cast<uint8_t*>(p), n};
        total += n;
    }
};

// Delivers a run of data messages to the channel's local socket: sent directly if nothing is
// queued, the rest queued for the sender. Flow control is applied afterwards, outside channelMu.
void HandleData(TunnelSession& s, uint8_t c, DataPieces& d) {
    auto& ch = s.channels[c];
    uint64_t queued = 0;
    {
        std::lock_guard lk(L().channelMu);
        if (ch.state != 1 || ch.socket < 0 || ch.isSendEnd) return;  // dropped
        bool overrun = false;
        bool pushed = true;
        {
            std::lock_guard bl(ch.bufferLock);
            size_t skip = 0;  // bytes the socket took
            // A null data pointer means a release has freed the buffer, so everything goes through
            // the push checks instead.
            if (ch.sendBuffer.data != nullptr && SocketBuffer_Size(&ch.sendBuffer) == 0) {
                // Nothing waits before these bytes: offer them to the socket at once, in one
                // call, and queue only what it does not take (errors are left to the sender).
                msghdr mh{};
                mh.msg_iov = d.iov;
                mh.msg_iovlen = size_t(d.count);
                // MSG_NOSIGNAL keeps a closed local socket from raising SIGPIPE.
                ssize_t sent = sendmsg(ch.socket, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0) {
                    skip = size_t(sent);
                    ch.sentTotal += uint64_t(sent);
                }
            }
            // The limit is tested against what the direct send left over: with an empty buffer,
            // 20000 bytes offered and 12000 taken, 8000 bytes count against kChannelBufferLimit.
            overrun = SocketBuffer_Size(&ch.sendBuffer) + (d.total - skip) > kChannelBufferLimit;
            for (int i = 0; i < d.count && pushed && !overrun; ++i) {
                size_t n = d.iov[i].iov_len;
                // skip is used up across pieces: with pieces of 8192 and 8192 and 10000 bytes
                // sent, the first piece is skipped whole and the last 6384 bytes of the second are
                // pushed.
                if (skip >= n) {
                    skip -= n;
                    continue;
                }
                pushed = SocketBuffer_Push(&ch.sendBuffer, static_cast<uint8_t*>(d.iov[i].iov_base) + skip,
                                           n - skip) == 0;
                skip = 0;
            }
            pushed = pushed && !overrun;
            queued = SocketBuffer_Size(&ch.sendBuffer);
        }
        if (!pushed) {
            TLOG_WARN("[%s] CH=%d: %s, closing it", __func__, c,
                      overrun ? "the peer ignores pause" : "no memory");
            ReleaseChannelLocked(ch);
        } else {
            s.lastIoTime = WallSeconds();
        }
        // UINT64_MAX marks the failure, so the refusal happens after channelMu is released.
        if (!pushed) queued = UINT64_MAX;
    }
    if (queued == UINT64_MAX) return Refuse(s, c, 1);
    ApplyFlow(s, ch, queued);
    // The sender is woken only when bytes remain queued.
    if (queued > 0) WakeSender();
}

void HandleClose(TunnelSession& s, uint8_t c, uint8_t reason) {
    auto& ch = s.channels[c];
    std::lock_guard lk(L().channelMu);
    if (ch.state != 1) return;
    bool pending = false;
    {
        std::lock_guard bl(ch.bufferLock);
        pending = ch.sendBuffer.data != nullptr && SocketBuffer_Size(&ch.sendBuffer) > 0;
    }
    // A reason-1 close with bytes still queued is deferred until they are written; any other
    // close, or an empty queue, closes at once.
    if (reason == 1 && pending && !ch.isSendEnd) {
        // What the peer sent before its close is written first; the sender releases afterwards.
        ch.peerFinished = 1;
        ch.closeAfterFlush = true;
        WakeSender();
        return;
    }
    // The half-close gives the local program its end of stream before the socket is closed.
    if (ch.socket >= 0) shutdown(ch.socket, SHUT_WR);
    ReleaseChannelLocked(ch);
}

void HandleVerifyRequest(TunnelSession& s, uint8_t type, const uint8_t* p, size_t n) {
    Verify v;
    if (!ParseVerify(type, p, n, v)) return;
    Library& l = L();
    std::unique_lock lk(l.callbackMu);
    if (type == kPortVerifyReq) {
        auto check = l.portCheck;
        auto arg = l.portCheckArg;
        lk.unlock();
        // With no port callback, every port counts as valid.
        v.valid = check == nullptr || check(v.port, arg) >= 0;
        WriteMessage(s, EncodeVerify(kPortVerifyResp, v));
    } else {
        auto check = l.serviceCheck;
        auto arg = l.serviceCheckArg;
        lk.unlock();
        // An empty identifier, a missing callback or a port outside 1..65535 gives an invalid
        // answer.
        v.valid = false;
        if (!v.serviceId.empty() && check != nullptr) {
            int port = check(v.serviceId.c_str(), arg);
            v.valid = port > 0 && port <= 65535;
            if (!v.valid) TLOG_INFO("invalid port[%d], reject", port);
        }
        WriteMessage(s, EncodeVerify(kServiceVerifyResp, v));
    }
}

void HandleVerifyAnswer(TunnelSession& s, uint8_t type, const uint8_t* p, size_t n) {
    Verify v;
    if (!ParseVerify(type, p, n, v)) return;
    std::lock_guard lk(s.verify.mu);
    // Only the answer to the request being waited on is taken; a stale or unexpected id is
    // dropped.
    if (!s.verify.waiting || s.verify.requestId != v.requestId) return;
    s.verify.port = v.port;
    s.verify.serviceId = v.serviceId;
    s.verify.valid = v.valid;
    s.verify.answered = true;
}

}  // namespace

// One thread per session reads the reliable channel message by message: it checks each header's
// length, reads the whole payload, and dispatches by type. The server side alone handles setups
// and verify requests, the client side alone verify answers.
static void MessagePasses(int sid, bool server) {
    TunnelSession& s = L().sessions[sid];
    ChannelReader reader;
    DataPieces pieces;
    while (s.inUse && s.threadRunning) {
        int rc = reader.Ensure(s, kHeaderSize);
        if (rc <= 0) break;
        Header h = DecodeHeader(reader.Data());
        // Checked before the payload is read, so a lying header can never make Ensure wait for
        // more than a message's largest size.
        if (!LengthFits(h)) {
            TLOG_WARN("[%s] SID[%d] message type %d claims %d bytes, ending the session", __func__,
                      sid, h.type, h.length);
            break;
        }
        if (reader.Ensure(s, kHeaderSize + h.length) <= 0) break;
        const uint8_t* p = reader.Data() + kHeaderSize;
        // p stays valid after Take until the next Ensure, which may move the buffer.
        reader.Take(kHeaderSize + h.length);
        if (h.type == kData) {
            // Data messages of the same channel that follow whole in the buffer go out together.
            pieces.count = 0;
            pieces.total = 0;
            pieces.Add(p, h.length);
            // Merging stops at another type or channel, at a message not yet whole in the buffer,
            // or at 64 pieces; it never reads, so it never waits.
            while (pieces.count < DataPieces::kMax && reader.Buffered() >= kHeaderSize) {
                Header next = DecodeHeader(reader.Data());
                if (next.type != kData || next.channel != h.channel || !LengthFits(next) ||
                    reader.Buffered() < kHeaderSize + next.length)
                    break;
                pieces.Add(reader.Data() + kHeaderSize, next.length);
                reader.Take(kHeaderSize + next.length);
            }
            HandleData(s, h.channel, pieces);
            continue;
        }
        auto& ch = s.channels[h.channel];
        switch (h.type) {
            case kSetupService:
                if (server) HandleSetup(s, h.channel, p, h.length);
                break;
            case kDataEnd: {
                std::lock_guard lk(L().channelMu);
                // The sender half-closes or releases the channel once its queue is empty.
                if (ch.state == 1) ch.peerFinished = 1;
                WakeSender();
                break;
            }
            case kDataClose:
                HandleClose(s, h.channel, p[0]);
                break;
            case kPause: {
                std::lock_guard lk(L().channelMu);
                // A pause adds 2, capped at 4; see the readGate rule in the socket reader.
                ch.readGate = uint8_t(std::min(ch.readGate + 2, 4));
                break;
            }
            case kResume: {
                std::lock_guard lk(L().channelMu);
                ch.readGate = 0;
                s.readerWake.Wake();
                break;
            }
            case kWake: {
                std::lock_guard lk(L().channelMu);
                ch.readGate = 2;
                s.readerWake.Wake();
                break;
            }
            case kPortVerifyReq:
            case kServiceVerifyReq:
                if (server) HandleVerifyRequest(s, h.type, p, h.length);
                break;
            case kPortVerifyResp:
            case kServiceVerifyResp:
                if (!server) HandleVerifyAnswer(s, h.type, p, h.length);
                break;
            default:
                // Other types, login messages among them, were already skipped by Take; the loop
                // only pauses 100 ms.
                Sleep(100);
                break;
        }
    }
}

// Peer-driven threads catch what they throw: the session ends, the process does not.
void SocketReaderLoop(int sid) {
    try {
        SocketReaderPasses(sid);
    } catch (const std::exception& e) {
        TLOG_ERROR("[%s] SID[%d] %s", __func__, sid, e.what());
        // An exception ends only this session.
        EndFromThread(L().sessions[sid]);
    }
}

void MessageLoop(int sid, bool server) {
    try {
        MessagePasses(sid, server);
    } catch (const std::exception& e) {
        TLOG_ERROR("[%s] SID[%d] %s", __func__, sid, e.what());
    }
    // The session is ended however the loop returns: error, stop or exception.
    EndFromThread(L().sessions[sid]);
}

// One thread serves all sessions. It wakes on WakeSender or every 100 ms, then pushes each open
// channel's queued bytes to its local socket, finishes channels whose peer is done, and applies
// flow control.
void SenderLoop() {
    Library& l = L();
    std::vector<std::pair<uint8_t, std::string>> out;
    while (l.senderRunning) {
        PELX_Condition_Lock(&l.senderWake);
        // senderPending is tested under the condition lock, so a wake posted during a round skips
        // the wait.
        if (!l.senderPending) PELX_Condition_TimedWait(&l.senderWake, 100);
        l.senderPending = false;
        PELX_Condition_Unlock(&l.senderWake);
        for (int sid = 0; sid < l.maxSessions && l.senderRunning; ++sid) {
            TunnelSession& s = l.sessions[sid];
            if (!s.inUse) continue;
            for (auto& ch : s.channels) {
                std::string message;
                uint64_t queued = 0;
                bool flow = false;
                {
                    std::lock_guard lk(l.channelMu);
                    if (ch.state != 1 || ch.lanDirect || ch.socket < 0) continue;
                    int64_t sent;
                    {
                        std::lock_guard bl(ch.bufferLock);
                        sent = SocketBuffer_Send(&ch.sendBuffer, ch.socket);
                        queued = SocketBuffer_Size(&ch.sendBuffer);
                    }
                    if (sent < 0) {
                        // Would-block and interrupts are tried again in a later round.
                        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                        // On a write error, a channel whose input has also ended closes fully;
                        // otherwise only sending is marked ended, and HandleData then drops
                        // further data.
                        if (ch.isRecvEnd) {
                            uint8_t reason = 1;
                            message = Encode(kDataClose, ch.channelNo, &reason, 1);
                            ReleaseChannelLocked(ch);
                        } else {
                            ch.isSendEnd = 1;
                        }
                    } else {
                        if (sent > 0) {
                            s.lastIoTime = WallSeconds();
                            ch.sentTotal += uint64_t(sent);
                        }
                        // Once the queue is empty and the peer is done, the channel is released if
                        // input has ended or a close was deferred; otherwise only writing is shut.
                        if (queued == 0 && ch.peerFinished) {
                            if (ch.isRecvEnd || ch.closeAfterFlush) {
                                ReleaseChannelLocked(ch);
                            } else {
                                ch.isSendEnd = 1;
                                shutdown(ch.socket, SHUT_WR);
                            }
                        } else {
                            flow = true;
                            // A stalled channel below the pause threshold lets the peer deliver
                            // one more chunk, at most once a second.
                            int64_t now = NowMs();
                            if (sent == 0 && ch.sentTotal > 8196 && queued > s.resumeThreshold &&
                                queued <= s.pauseThreshold && ch.pausedPeer &&
                                now - ch.lastWakeMs >= 1000) {
                                ch.lastWakeMs = now;
                                message = Encode(kWake, ch.channelNo, nullptr, 0);
                            }
                        }
                    }
                }
                // Written after channelMu is released.
                if (!message.empty()) WriteMessage(s, message);
                // ApplyFlow takes flowMu, outside channelMu.
                if (flow) ApplyFlow(s, ch, queued);
            }
        }
    }
}

}  // namespace tunnel
