// Sessions: the frame stream over one TCP connection, its reader and writer threads, checks and
// close.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "internal.h"
#include "net.h"

namespace pelx {

// A function-local static, constructed on first use; C++ guarantees that this initialization runs
// once across threads.
State& G() {
    static State state;
    return state;
}

namespace {
std::mutex logMu;
std::string logPath;
}  // namespace

// Opens, appends and closes the file for each message, under logMu. Nothing is written while no
// path is set.
void Log(const char* fmt, ...) {
    std::lock_guard lk(logMu);
    if (logPath.empty()) return;
    FILE* f = std::fopen(logPath.c_str(), "a");
    if (f == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    std::fputc('\n', f);
    std::fclose(f);
}

// Bytes 01 02 00 00 give 0x0201, which is 513.
static uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A header is type, channel, two zero bytes and a little-endian length. Each type bounds its
// length here, before ReaderLoop waits for that many payload bytes, and unknown types are
// rejected.
bool ParseFrameHeader(const uint8_t* b, FrameHeader& out) {
    out.type = b[0];
    out.channel = b[1];
    out.length = Le32(b + 4);
    if (b[2] != 0 || b[3] != 0 || out.channel >= RDT_MAX_CHANNELS) return false;
    switch (out.type) {
        case kPing:
        case kClose:
            return out.length == 0;
        case kRdtOpen:
            return out.length <= RDT_MAX_KEY_LEN;
        case kRdtData:
            return out.length >= 1 && out.length <= kMaxDataFrame;
        case kRdtAck:
            return out.length == 4;
        case kRdtClose:
            return out.length == 1;
        default:
            return false;
    }
}

void EncodeFrame(std::string& out, uint8_t type, uint8_t channel, const void* payload, size_t size) {
    // The size is truncated to 32 bits. payload is read only when size is nonzero, so it may be
    // null for empty frames.
    uint8_t h[kFrameHeader] = {type, channel, 0, 0, uint8_t(size), uint8_t(size >> 8),
                               uint8_t(size >> 16), uint8_t(size >> 24)};
    out.append(reinterpret_cast<const char*>(h), sizeof h);
    if (size > 0) out.append(static_cast<const char*>(payload), size);
}

// The first failure code wins. shutdown wakes the reader and the writer blocked on the socket
// while the descriptor stays valid until EndSession closes it. Every channel not yet ended gets
// RDT_ER_SESSION_CLOSED.
void Session::FailLocked(int code) {
    if (status != 0) return;
    status = code;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    for (auto& r : channels)
        if (r && r->endReason == 0) r->endReason = RDT_ER_SESSION_CLOSED;
    NotifyAll();
}

// Runs under the session mutex, called from ReaderLoop; returning false ends the session as a
// protocol violation. A repeated open on a channel that is already open is ignored.
bool HandleFrame(Session& s, const FrameHeader& h, const uint8_t* payload) {
    auto& rdt = s.channels[h.channel];
    switch (h.type) {
        case kPing:
            return true;
        case kClose:
            s.FailLocked(PELX_ER_SESSION_CLOSE_BY_REMOTE);
            return true;
        case kRdtOpen: {
            std::string key(reinterpret_cast<const char*>(payload), h.length);
            if (rdt && !rdt->remoteOpen) {
                rdt->remoteOpen = true;
                rdt->key = key;
            } else if (!rdt) {
                s.pendingOpens[h.channel] = PendingOpen{true, key};
            }
            return true;
        }
        case kRdtData:
            if (!rdt || !rdt->remoteOpen) return true;  // data of a channel ended here: dropped
            if (rdt->Received() + h.length > RDT_WINDOW) return false;  // overran the window
            // The receive queue is compacted only once it has been fully read, so unread bytes
            // never move.
            if (rdt->recvOff > 0 && rdt->recvOff == rdt->recvQ.size()) {
                rdt->recvQ.clear();
                rdt->recvOff = 0;
            }
            rdt->recvQ.append(reinterpret_cast<const char*>(payload), h.length);
            return true;
        case kRdtAck: {
            if (!rdt) return true;
            uint32_t n = Le32(payload);
            if (n > rdt->inflight) return false;  // acknowledges bytes never sent
            rdt->inflight -= n;
            return true;
        }
        case kRdtClose:
            if (s.awaitingClose[h.channel]) {
                s.awaitingClose[h.channel] = false;  // the answer to our close of the old channel
                return true;
            }
            if (rdt) rdt->remoteClosed = true;
            if (rdt && rdt->endReason == 0) {
                // 0 means an orderly end, 2 a refused key, and any other value an abort.
                rdt->endReason = payload[0] == 0   ? RDT_ER_RCV_DATA_END
                                 : payload[0] == 2 ? RDT_ER_NO_PERMISSION
                                                   : RDT_ER_REMOTE_ABORT;
                if (payload[0] == 2) rdt->keyRefused = true;
            } else if (!rdt) {
                // A close for a channel never created here cancels that channel's pending open.
                s.pendingOpens[h.channel] = PendingOpen{};
            }
            return true;
        default:
            return false;
    }
}

namespace {

// Reads what the stream offers (at least one byte) while the session lives; watches for
// silence. False ends the reader.
bool ReadSome(Session& s, uint8_t* p, size_t room, size_t& got) {
    // Polls for 500 ms at a time, so status and silence are checked regularly even when no data
    // comes.
    for (bool first = true;; first = false) {
        // What the stream holds already is taken without waiting for it first.
        int w = first ? 1 : net::WaitReadable(s.fd, 500);
        {
            std::lock_guard lk(s.mu);
            if (w < 0) {
                s.FailLocked(PELX_ER_SESSION_CLOSE_BY_REMOTE);
                return false;
            }
            if (s.status != 0) return false;
            if (w == 0) {
                if (Clock::now() - s.lastRecv > std::chrono::milliseconds(kSilentLimitMs)) {
                    s.FailLocked(PELX_ER_REMOTE_TIMEOUT_DISCONNECT);
                    return false;
                }
                continue;
            }
        }
        // The stream is this thread's to read; the session's lock is not held while copying.
        ssize_t n = recv(s.fd, p, room, MSG_DONTWAIT);
        // MSG_DONTWAIT makes an empty stream return EAGAIN, and the loop goes back to poll.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        std::lock_guard lk(s.mu);
        if (n <= 0) {
            s.FailLocked(PELX_ER_SESSION_CLOSE_BY_REMOTE);
            return false;
        }
        s.lastRecv = Clock::now();
        got = static_cast<size_t>(n);
        return true;
    }
}

// Bytes of an incomplete frame stay in `in` across reads. off counts what the batch consumed, and
// the rest is moved to the front afterwards. When the loop ends, the status callback runs outside
// the lock, unless EndSession is closing the session.
void ReaderLoop(std::shared_ptr<Session> s) {
    // Room for several of the largest frames; frames are handled straight from this buffer.
    std::vector<uint8_t> in(4 * (kFrameHeader + PELX_MAX_FRAME_PAYLOAD));
    size_t have = 0;
    for (;;) {
        size_t off = 0;
        bool ended = false;
        bool acked = false;
        bool handled = false;  // frames changed what waiters wait for: woken once per batch
        {
            std::unique_lock lk(s->mu);
            while (have - off >= kFrameHeader) {
                FrameHeader h;
                if (!ParseFrameHeader(in.data() + off, h)) {
                    Log("session %d: bad frame header, ending it", s->sid);
                    s->FailLocked(PELX_ER_SESSION_CLOSE_BY_REMOTE);
                    ended = true;
                    break;
                }
                // Stops when only part of the payload has arrived; the header is parsed again on
                // the next pass.
                if (have - off < kFrameHeader + h.length) break;
                if (!HandleFrame(*s, h, in.data() + off + kFrameHeader)) {
                    Log("session %d: protocol violation (type %d), ending it", s->sid, h.type);
                    s->FailLocked(PELX_ER_SESSION_CLOSE_BY_REMOTE);
                    ended = true;
                    break;
                }
                off += kFrameHeader + h.length;
                acked = acked || h.type == kRdtAck;
                handled = true;
            }
            // Acknowledgements opened the window: send what waits for it from here.
            if (acked && !ended) FlushLocked(*s, lk);
            ended = ended || s->status != 0;
        }
        // Woken after the lock is released, so woken threads do not block on it at once.
        if (handled) s->cv.notify_all();
        if (ended) break;
        std::memmove(in.data(), in.data() + off, have - off);
        have -= off;
        size_t got = 0;
        if (!ReadSome(*s, in.data() + have, in.size() - have, got)) break;
        have += got;
    }
    PELXSessionStatusFn fn = nullptr;
    void* arg = nullptr;
    int status = 0;
    {
        std::lock_guard lk(s->mu);
        if (!s->closing) {
            fn = s->statusFn;
            arg = s->statusArg;
            status = s->status;
        }
    }
    if (fn != nullptr) fn(s->sid, status, arg);
}

// Queues a ping on schedule, collects control frames and channel data into out, and sends them
// outside the lock with sending set, so FlushLocked and SendDirectLocked do not write at the same
// time.
void WriterLoop(std::shared_ptr<Session> s) {
    std::string batch;
    auto nextPing = Clock::now();
    std::unique_lock lk(s->mu);
    while (s->status == 0) {
        if (s->sending) {  // another thread writes; it leaves the rest in out
            // Lets SendNowLocked wake this thread as soon as the stream is free, instead of
            // waiting until the next ping.
            s->writerWaitsForStream = true;
            s->writerCv.wait_until(lk, nextPing);
            s->writerWaitsForStream = false;
            continue;
        }
        auto now = Clock::now();
        if (now >= nextPing) {
            EncodeFrame(s->ctrl, kPing, 0, nullptr, 0);
            nextPing = now + std::chrono::milliseconds(kPingEveryMs);
        }
        CollectLocked(*s);
        if (s->out.empty()) {
            if (s->closing) break;
            s->writerCv.wait_until(lk, nextPing);
            continue;
        }
        batch.swap(s->out);
        s->out.clear();
        s->sending = true;
        lk.unlock();
        bool ok = net::SendAll(s->fd, batch.data(), batch.size());
        lk.lock();
        s->sending = false;
        s->cv.notify_all();
        if (!ok) s->FailLocked(PELX_ER_SESSION_CLOSE_BY_REMOTE);
        // While closing, the writer exits only once nothing is left to send, so the close frame
        // queued by EndSession goes out first.
        if (s->closing && s->ctrl.empty() && s->out.empty()) break;
    }
}

}  // namespace

void CollectLocked(Session& s) {
    // kMaxBatch is checked before each frame, so out can exceed it by one frame. Lower channel
    // numbers are filled first within a batch.
    if (s.out.size() >= kMaxBatch) return;
    s.out += s.ctrl;
    s.ctrl.clear();
    bool tookData = false;
    for (auto& r : s.channels) {
        if (!r || !r->remoteOpen) continue;
        while (r->Queued() > 0 && r->inflight < RDT_WINDOW && s.out.size() < kMaxBatch) {
            size_t n = std::min<size_t>(std::min<size_t>(r->Queued(), RDT_WINDOW - r->inflight), kMaxDataFrame);
            EncodeFrame(s.out, kRdtData, uint8_t(r->channel), r->sendQ.data() + r->sendOff, n);
            r->sendOff += n;
            r->inflight += n;
            tookData = true;
        }
        if (r->sendOff == r->sendQ.size()) {
            r->sendQ.clear();
            r->sendOff = 0;
        } else if (r->sendOff > 1024 * 1024) {
            r->sendQ.erase(0, r->sendOff);
            r->sendOff = 0;
        }
    }
    if (tookData) s.cv.notify_all();  // writers waiting for room in the send queue
}

// A non-blocking sendmsg runs outside the lock with sending set. Example: iovecs of 8 and 100
// bytes, and 50 bytes sent. The first 8 are skipped, 42 of the second are skipped, and the last 58
// go into out. On EAGAIN everything goes into out; on a hard error nothing does.
void SendNowLocked(Session& s, const iovec* iov, size_t count, std::unique_lock<std::mutex>& lk) {
    s.sending = true;
    lk.unlock();
    msghdr mh{};
    mh.msg_iov = const_cast<iovec*>(iov);
    mh.msg_iovlen = count;
    ssize_t n = sendmsg(s.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    int err = errno;
    lk.lock();
    s.sending = false;
    if (n < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
        s.FailLocked(PELX_ER_SESSION_CLOSE_BY_REMOTE);
    } else {
        // What the stream did not take goes on in order through the writer.
        size_t skip = n > 0 ? size_t(n) : 0;
        for (size_t i = 0; i < count; ++i) {
            size_t len = iov[i].iov_len;
            if (skip >= len) {
                skip -= len;
                continue;
            }
            s.out.append(static_cast<const char*>(iov[i].iov_base) + skip, len - skip);
            skip = 0;
        }
    }
    // The stream is free again: for the writer when it has bytes left or waits for the stream,
    // for a closing session that waits for the last send to end.
    if (!s.out.empty() || s.writerWaitsForStream) s.writerCv.notify_one();
    if (s.closing) s.cv.notify_all();
}

// When the stream is busy or out already holds bytes, sending here could reorder frames, so the
// writer is left to send. The batch is thread_local because SendNowLocked releases the lock, and
// the batch must stay usable until then.
void FlushLocked(Session& s, std::unique_lock<std::mutex>& lk) {
    if (s.sending || s.status != 0 || !s.out.empty()) {
        s.writerCv.notify_one();  // the writer sends it once the stream is free
        return;
    }
    CollectLocked(s);
    if (s.out.empty()) return;
    thread_local std::string batch;
    batch.swap(s.out);
    s.out.clear();
    iovec one{batch.data(), batch.size()};
    SendNowLocked(s, &one, 1, lk);
    if (batch.capacity() > 4 * kMaxBatch) std::string().swap(batch);
}

void StartSession(const std::shared_ptr<Session>& s) {
    // Without this time-out, the writer's blocking send on a stalled peer could wait indefinitely
    // and hold EndSession's join.
    timeval tv{5, 0};  // a peer that stops reading cannot hold the writer for ever
    setsockopt(s->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Silence is counted from the start of the session. Each thread holds a shared_ptr copy, so
    // the session lives until both threads exit.
    s->lastRecv = Clock::now();
    s->started = Clock::now();
    s->reader = std::thread(ReaderLoop, s);
    s->writer = std::thread(WriterLoop, s);
}

int AdoptStream(int fd, int sid, bool isDevice, uint8_t mode, const std::string& udid,
                uint32_t peerVersion) {
    auto s = std::make_shared<Session>();
    s->sid = sid;
    s->fd = fd;
    s->isDevice = isDevice;
    s->mode = mode;
    s->udid = udid;
    s->peerVersion = peerVersion;
    // The session owns fd from here on; EndSession closes it.
    net::PeerAddress(fd, s->remoteIp, s->remotePort);
    {
        std::lock_guard lk(G().mu);
        G().sessions[sid] = s;
        G().reserved[sid] = false;
    }
    StartSession(s);
    return sid;
}

// The order is needed. The slot is removed so lookups stop. closing is set and a close frame
// queued. The writer is joined so that frame gets sent. FailLocked then shuts the socket so the
// reader exits, and the reader is joined. Last, any in-progress direct send is waited out before
// the close. closing also suppresses the status callback.
void EndSession(int sid) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lk(G().mu);
        if (sid < 0 || sid >= PELX_MAX_SESSIONS) return;
        s = G().sessions[sid];
        G().sessions[sid].reset();
        G().reserved[sid] = false;
        G().cv.notify_all();
    }
    if (!s) return;
    {
        std::lock_guard lk(s->mu);
        s->closing = true;
        if (s->status == 0) EncodeFrame(s->ctrl, kClose, 0, nullptr, 0);
        s->NotifyAll();
    }
    auto self = std::this_thread::get_id();
    if (s->writer.joinable()) {
        // Joining the calling thread itself would throw, as when this runs from the status
        // callback on the reader thread, so that thread is detached instead.
        if (s->writer.get_id() == self) s->writer.detach();
        else s->writer.join();
    }
    {
        std::lock_guard lk(s->mu);
        s->FailLocked(PELX_ER_INVALID_SID);
    }
    if (s->reader.joinable()) {
        if (s->reader.get_id() == self) s->reader.detach();
        else s->reader.join();
    }
    std::unique_lock lk(s->mu);
    // A thread that writes to the stream itself is done before its descriptor is closed.
    s->cv.wait(lk, [&] { return !s->sending; });
    net::CloseFd(s->fd);
}

}  // namespace pelx

using namespace pelx;

extern "C" {

PELX_API unsigned PELX_Get_Version(void) { return PELX_VERSION; }
PELX_API const char* PELX_Get_Version_String(void) { return "4.3.6.1"; }

PELX_API int PELX_Set_Log_Attr(const st_PELXLogAttr* attr) {
    if (attr == nullptr) return PELX_ER_INVALID_ARG;
    std::lock_guard lk(logMu);
    // A null path turns logging off.
    logPath = attr->path != nullptr ? attr->path : "";
    return 0;
}

PELX_API int PELX_Set_Relay_Address(const char* hostPort) {
    std::string host;
    uint16_t port = 0;
    // Invalid text is rejected before the lock is taken; a null pointer clears the override.
    if (hostPort != nullptr && !net::SplitHostPort(hostPort, host, port)) return PELX_ER_INVALID_ARG;
    std::lock_guard lk(G().mu);
    G().relayOverride = hostPort != nullptr ? hostPort : "";
    return 0;
}

PELX_API int PELX_Set_Device_Udid_Resolver(PELXDeviceUdidFn fn) {
    std::lock_guard lk(G().mu);
    G().udidResolver = fn;
    return 0;
}

PELX_API int PELX_Set_Client_Udid_Resolver(PELXClientUdidFn fn) {
    std::lock_guard lk(G().mu);
    G().clientResolver = fn;
    return 0;
}

PELX_API int PELX_Set_Max_Session_Number(int n) {
    if (n < 1 || n > PELX_MAX_SESSIONS) return PELX_ER_INVALID_ARG;
    std::lock_guard lk(G().mu);
    G().maxSessions = n;
    return 0;
}

PELX_API int PELX_Initialize2(int) {
    std::lock_guard lk(G().mu);
    if (G().initialized) return PELX_ER_ALREADY_INITIALIZED;
    G().initialized = true;
    return 0;
}

PELX_API int PELX_DeInitialize(void) {
    {
        std::lock_guard lk(G().mu);
        if (!G().initialized) return PELX_ER_NOT_INITIALIZED;
    }
    // Devices stop first, then every session ends. Clearing reserved and notifying wakes threads
    // waiting for a slot.
    DeviceShutdown();
    for (int sid = 0; sid < PELX_MAX_SESSIONS; ++sid) EndSession(sid);
    std::lock_guard lk(G().mu);
    G().initialized = false;
    G().reserved = {};
    G().cv.notify_all();
    return 0;
}

static std::shared_ptr<Session> Find(int sid) {
    std::lock_guard lk(G().mu);
    if (!G().initialized || sid < 0 || sid >= PELX_MAX_SESSIONS) return nullptr;
    return G().sessions[sid];
}

PELX_API int PELX_Session_Check_Ex(int sid, st_PELXSessionInfoEx* info) {
    auto s = Find(sid);
    if (!s) return PELX_ER_INVALID_SID;
    std::lock_guard lk(s->mu);
    if (info != nullptr) {
        std::memset(info, 0, sizeof *info);
        info->size = sizeof *info;
        std::snprintf(info->remoteIp, sizeof info->remoteIp, "%s", s->remoteIp.c_str());
        info->remotePort = s->remotePort;
        info->mode = s->mode;
        info->isDevice = s->isDevice ? 1 : 0;
        info->version = s->peerVersion;
        info->ageSeconds = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - s->started).count());
        std::snprintf(info->udid, sizeof info->udid, "%s", s->udid.c_str());
    }
    // 0 while the session lives, otherwise the first failure code. snprintf truncates a long
    // address or udid to fit the field.
    return s->status;
}

PELX_API int PELX_Check_Session_Status(int sid) { return PELX_Session_Check_Ex(sid, nullptr); }

PELX_API int PELX_Session_CheckCb(int sid, PELXSessionStatusFn fn, void* arg) {
    auto s = Find(sid);
    if (!s) return PELX_ER_INVALID_SID;
    std::lock_guard lk(s->mu);
    // Replaces any earlier callback. It runs once, on the reader thread, when the session fails,
    // but not after a local close.
    s->statusFn = fn;
    s->statusArg = arg;
    return 0;
}

PELX_API int PELX_Session_Close(int sid) {
    if (!Find(sid)) {
        std::lock_guard lk(G().mu);
        // A slot that is reserved but has no session yet is simply released.
        if (sid >= 0 && sid < PELX_MAX_SESSIONS && G().reserved[sid]) {
            G().reserved[sid] = false;
            return 0;
        }
        return PELX_ER_INVALID_SID;
    }
    EndSession(sid);
    return 0;
}

}  // extern "C"
