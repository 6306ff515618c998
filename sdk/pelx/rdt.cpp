// Reliable data channels on a session: create, read, write with a window, status, abort, destroy.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "internal.h"

namespace pelx {
namespace {

// Returns a shared_ptr copy taken under the global mutex, so the channel object stays alive for
// the caller even if FreeId clears its slot at the same time. Yields null once RDT is
// deinitialized.
std::shared_ptr<Rdt> FindRdt(int id) {
    std::lock_guard lk(G().mu);
    if (!G().rdtInitialized || id < 0 || id >= RDT_MAX_IDS) return nullptr;
    return G().rdts[id];
}

// Clears only the global id slot. Removing the channel from its session's table is DetachLocked's
// job.
void FreeId(int id) {
    std::lock_guard lk(G().mu);
    if (id >= 0 && id < RDT_MAX_IDS) G().rdts[id].reset();
}

// Sends the close of a channel; while the peer still has it open, its own close is awaited
// before the number is used again (the caller holds the session's mutex).
void SendCloseLocked(Session& s, const Rdt& r, uint8_t reason) {
    // The reason byte becomes, at the peer, an orderly end (0), a key refusal (2) or an abort (any
    // other value). The frame only waits in ctrl until the next flush or collect. HandleFrame
    // clears awaitingClose when the answer arrives, and Create waits on that flag.
    EncodeFrame(s.ctrl, kRdtClose, uint8_t(r.channel), &reason, 1);
    if (r.remoteOpen && !r.remoteClosed) s.awaitingClose[r.channel] = true;
}

// Takes the channel off its session (the caller holds the session's mutex).
void DetachLocked(Rdt& r, uint8_t reason) {
    // The slot is reset only if it still holds this object, because a later Create may already
    // have put a new channel at that number. The close frame is queued only while the session
    // lives. Destroy passes reason 0 and Abort passes 1.
    Session& s = *r.session;
    if (s.channels[r.channel].get() == &r) {
        s.channels[r.channel].reset();
        if (s.status == 0) SendCloseLocked(s, r, reason);
    }
    // Setting endReason releases every thread still waiting in RDT_Read, RDT_Write or Destroy on
    // this object.
    if (r.endReason == 0) r.endReason = RDT_ER_LOCAL_ABORT;
    s.NotifyAll();
}

// When nothing waits before them, puts as many of the caller's bytes as the window allows on
// the wire from where they lie (no copy into the queues); what the stream does not take waits in
// the session's out buffer. The bytes taken from buf. The caller holds the session's mutex.
size_t SendDirectLocked(Session& s, Rdt& r, const char* buf, size_t size, std::unique_lock<std::mutex>& lk) {
    // Bypasses the queues only when nothing sent earlier could be overtaken: the stream is free,
    // out is empty and this channel has no queued bytes. Otherwise it returns 0 and RDT_Write
    // queues the whole buffer.
    if (s.sending || s.status != 0 || !s.out.empty() || !r.remoteOpen || r.Queued() > 0 ||
        r.inflight >= RDT_WINDOW)
        return 0;
    size_t take = std::min<size_t>(size, RDT_WINDOW - r.inflight);
    // One frame more than a full window needs, for a partial last frame. Each frame uses two
    // iovecs, plus one for pending control frames: 2.5 frames of data become 3 frames and 7
    // iovecs.
    constexpr size_t kMaxFrames = RDT_WINDOW / kMaxDataFrame + 1;
    uint8_t headers[kMaxFrames][kFrameHeader];
    iovec iov[2 * kMaxFrames + 1];
    size_t count = 0;
    thread_local std::string ctrl;
    // Pending control frames go out ahead of the data so frames keep their order. They are moved
    // out of the session because SendNowLocked releases the lock while sending, and it copies
    // whatever the stream did not take into out before it returns.
    ctrl.swap(s.ctrl);
    s.ctrl.clear();
    if (!ctrl.empty()) {
        iov[count++] = iovec{ctrl.data(), ctrl.size()};
    }
    for (size_t off = 0, f = 0; off < take; off += kMaxDataFrame, ++f) {
        size_t n = std::min(kMaxDataFrame, take - off);
        uint8_t* h = headers[f];
        h[0] = kRdtData;
        h[1] = uint8_t(r.channel);
        h[2] = h[3] = 0;
        // The length is written little-endian into bytes 4 to 7, the same layout EncodeFrame
        // writes and Le32 reads.
        for (int i = 0; i < 4; ++i) h[4 + i] = uint8_t(n >> (8 * i));
        iov[count++] = iovec{h, kFrameHeader};
        iov[count++] = iovec{const_cast<char*>(buf + off), n};
    }
    // All of take counts as in flight, even the part that ends up in out, because out will send it
    // before anything else.
    r.inflight += take;
    SendNowLocked(s, iov, count, lk);
    if (ctrl.capacity() > 64 * 1024) std::string().swap(ctrl);
    return take;
}

// Compares two keys in time independent of where they differ.
bool SameKey(const std::string& a, const std::string& b) {
    // Keys of different lengths return at once; only the contents are compared in constant time.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Claims a global id first, under the global mutex, then works under the session mutex; every
// failure path releases the id with FreeId. The first wait is for an earlier close of this number
// to be answered, the second for the peer's open. Each wait may use the full timeoutMs, so the
// call can take up to twice that long. A plain or client channel sends its open, carrying its key,
// at once. A keyed server waits for the client's open, compares the key, then answers with an
// empty open or with close reason 2.
int Create(int sid, int channel, int timeoutMs, bool keyed, const std::string& key) {
    if (channel < 0 || channel >= RDT_MAX_CHANNELS || timeoutMs < 0) return RDT_ER_INVALID_ARG;
    std::shared_ptr<Session> s;
    auto r = std::make_shared<Rdt>();
    {
        std::lock_guard lk(G().mu);
        if (!G().rdtInitialized) return RDT_ER_NOT_INITIALIZED;
        if (sid < 0 || sid >= PELX_MAX_SESSIONS || !G().sessions[sid]) return RDT_ER_SESSION_CLOSED;
        s = G().sessions[sid];
        for (int i = 0; i < RDT_MAX_IDS && r->id < 0; ++i)
            if (!G().rdts[i]) r->id = i;
        if (r->id < 0) return RDT_ER_EXCEED_MAX_CHANNEL;
        G().rdts[r->id] = r;
    }
    r->channel = channel;
    r->session = s;
    r->keyed = keyed;
    std::unique_lock lk(s->mu);
    // A number closed a moment ago is free again once the peer's close of the old channel came.
    s->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
        return !s->awaitingClose[channel] || s->status != 0;
    });
    if (s->awaitingClose[channel] && s->status == 0) {
        lk.unlock();
        FreeId(r->id);
        return RDT_ER_TIMEOUT;
    }
    if (s->status != 0 || s->channels[channel]) {
        int rc = s->status != 0 ? RDT_ER_SESSION_CLOSED : RDT_ER_CHANNEL_OCCUPIED;
        lk.unlock();
        FreeId(r->id);
        return rc;
    }
    s->channels[channel] = r;
    // An open that arrived before this side created the channel is taken over here, key included.
    auto& pending = s->pendingOpens[channel];
    if (pending.present) {
        r->remoteOpen = true;
        r->key = pending.key;
        pending = PendingOpen{};
    }
    // A keyed server answers only once it has seen and accepted the client's key.
    if (!keyed) EncodeFrame(s->ctrl, kRdtOpen, uint8_t(channel), key.data(), key.size());
    s->NotifyAll();
    bool opened = s->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
        return r->remoteOpen || r->exitRequested || r->endReason != 0 || s->status != 0;
    });
    int rc = r->id;
    // The order of these checks matters. keyRefused comes before the session check because a
    // refusal also sets endReason in HandleFrame.
    if (r->exitRequested) rc = RDT_ER_LOCAL_EXIT;
    else if (!opened) rc = RDT_ER_TIMEOUT;
    else if (r->keyRefused) rc = RDT_ER_NO_PERMISSION;
    else if (s->status != 0 || r->endReason != 0) rc = RDT_ER_SESSION_CLOSED;
    else if (keyed) {
        if (!SameKey(r->key, key)) {
            uint8_t reason = 2;
            EncodeFrame(s->ctrl, kRdtClose, uint8_t(channel), &reason, 1);
            rc = RDT_ER_NO_PERMISSION;
        } else {
            EncodeFrame(s->ctrl, kRdtOpen, uint8_t(channel), nullptr, 0);
        }
        s->NotifyAll();
    }
    // A failed channel leaves the table and its peer is told with reason 1. This is skipped for a
    // refusal, where a close with reason 2 has already been sent or received.
    if (rc < 0) {
        if (s->channels[channel] == r) s->channels[channel].reset();
        if (rc != RDT_ER_NO_PERMISSION && s->status == 0) {
            SendCloseLocked(*s, *r, 1);
            s->NotifyAll();
        }
        lk.unlock();
        FreeId(r->id);
    }
    return rc;
}

}  // namespace

}  // namespace pelx

using namespace pelx;

extern "C" {

PELX_API int RDT_Initialize(void) {
    std::lock_guard lk(G().mu);
    if (G().rdtInitialized) return RDT_ER_ALREADY_INITIALIZED;
    G().rdtInitialized = true;
    return 0;
}

// Aborts every live id before clearing the flag, because FindRdt stops finding channels once the
// flag is false.
PELX_API int RDT_DeInitialize(void) {
    for (int id = 0; id < RDT_MAX_IDS; ++id)
        if (FindRdt(id)) RDT_Abort(id);
    std::lock_guard lk(G().mu);
    if (!G().rdtInitialized) return RDT_ER_NOT_INITIALIZED;
    G().rdtInitialized = false;
    return 0;
}

PELX_API int RDT_Create(int sid, int timeoutMs, int channel) {
    // RDT_Create takes timeoutMs before channel, while Create takes channel first.
    return Create(sid, channel, timeoutMs, false, "");
}

PELX_API int RDT_Server_Create(int sid, int channel, const st_RDT_KeyContext* ctx, void*,
                               int timeoutMs) {
    // The length limit matches the largest open payload that ParseFrameHeader accepts.
    if (ctx == nullptr || ctx->key == nullptr || std::strlen(ctx->key) > RDT_MAX_KEY_LEN)
        return RDT_ER_INVALID_ARG;
    return Create(sid, channel, timeoutMs, true, ctx->key);
}

PELX_API int RDT_Client_Create(int sid, int channel, const st_RDT_KeyContext*, const char* key,
                               int timeoutMs) {
    if (key == nullptr || std::strlen(key) > RDT_MAX_KEY_LEN) return RDT_ER_INVALID_ARG;
    return Create(sid, channel, timeoutMs, false, key);
}

// Only a channel still waiting for its peer's open can be cancelled. Its pending Create wakes and
// returns RDT_ER_LOCAL_EXIT.
PELX_API int RDT_Create_Exit(int sid, int channel) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lk(G().mu);
        if (!G().rdtInitialized) return RDT_ER_NOT_INITIALIZED;
        if (sid < 0 || sid >= PELX_MAX_SESSIONS || channel < 0 || channel >= RDT_MAX_CHANNELS)
            return RDT_ER_INVALID_ARG;
        s = G().sessions[sid];
    }
    if (!s) return RDT_ER_SESSION_CLOSED;
    std::lock_guard lk(s->mu);
    auto& r = s->channels[channel];
    if (!r || r->remoteOpen) return RDT_ER_INVALID_ARG;
    r->exitRequested = true;
    s->cv.notify_all();
    return 0;
}

PELX_API int RDT_Read(int rdtId, char* buf, int size, int timeoutMs) {
    auto r = FindRdt(rdtId);
    if (!r) return RDT_ER_INVALID_RDT_ID;
    if (buf == nullptr || size <= 0 || timeoutMs < 0) return RDT_ER_INVALID_ARG;
    Session& s = *r->session;
    std::unique_lock lk(s.mu);
    s.cv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                  [&] { return r->Received() > 0 || r->endReason != 0; });
    // Data still queued is handed out even after the channel ended; the end reason is reported
    // only once the queue is empty.
    if (r->Received() == 0) return r->endReason != 0 ? r->endReason : RDT_ER_TIMEOUT;
    size_t n = std::min<size_t>(size_t(size), r->Received());
    std::memcpy(buf, r->recvQ.data() + r->recvOff, n);
    r->recvOff += n;
    if (r->recvOff == r->recvQ.size()) {
        r->recvQ.clear();
        r->recvOff = 0;
    }
    // The ack carries the count of bytes consumed, and the peer subtracts it from inflight. With
    // window W, an ack goes out every W/16 bytes read, or as soon as the queue drains, so a short
    // message is acknowledged right away.
    r->readNotAcked += uint32_t(n);
    // Acknowledge in steps of a sixteenth of the window, or once everything was read.
    if (r->endReason == 0 && s.status == 0 &&
        (r->readNotAcked >= RDT_WINDOW / 16 || r->Received() == 0)) {
        uint8_t ack[4];
        for (int i = 0; i < 4; ++i) ack[i] = uint8_t(r->readNotAcked >> (8 * i));
        EncodeFrame(s.ctrl, kRdtAck, uint8_t(r->channel), ack, sizeof ack);
        r->readNotAcked = 0;
        FlushLocked(s, lk);
    }
    return int(n);
}

PELX_API int RDT_Write(int rdtId, const char* buf, int size) {
    auto r = FindRdt(rdtId);
    if (!r) return RDT_ER_INVALID_RDT_ID;
    if (buf == nullptr || size < 0) return RDT_ER_INVALID_ARG;
    Session& s = *r->session;
    std::unique_lock lk(s.mu);
    // Rechecks every second, and on each wake-up, until queued plus in-flight bytes drop below
    // RDT_MAX_SEND_QUEUE or the channel ends.
    while (r->endReason == 0 && r->Queued() + r->inflight >= RDT_MAX_SEND_QUEUE)
        s.cv.wait_for(lk, std::chrono::seconds(1));
    // An orderly end by the peer is reported to a writer as RDT_ER_REMOTE_EXIT.
    if (r->endReason != 0) return r->endReason == RDT_ER_RCV_DATA_END ? RDT_ER_REMOTE_EXIT : r->endReason;
    size_t direct = SendDirectLocked(s, *r, buf, size_t(size), lk);
    // The rest is appended after the direct part. When the direct send took nothing because
    // earlier bytes were queued, this keeps the bytes in order.
    if (direct < size_t(size)) r->sendQ.append(buf + direct, size_t(size) - direct);
    FlushLocked(s, lk);
    // The whole buffer is always accepted: it is either on the wire, in out or in sendQ.
    return size;
}

PELX_API int RDT_Private_Status_Check(int rdtId, uint32_t access, st_RDT_Status* status) {
    if (access != RDT_PRIVATE_ACCESS) return RDT_ER_NO_PERMISSION;
    return RDT_Status_Check(rdtId, status);
}

PELX_API int RDT_Status_Check(int rdtId, st_RDT_Status* status) {
    auto r = FindRdt(rdtId);
    if (!r) return RDT_ER_INVALID_RDT_ID;
    if (status == nullptr) return RDT_ER_INVALID_ARG;
    Session& s = *r->session;
    std::lock_guard lk(s.mu);
    std::memset(status, 0, sizeof *status);
    status->bufSizeInSendQueue = uint32_t(r->Queued() + r->inflight);
    status->bufSizeInRecvQueue = uint32_t(r->Received());
    // LAN maps to 0, relay to 2, and any other mode to 1.
    status->mode = s.mode == PELX_MODE_LAN ? 0 : s.mode == PELX_MODE_RLY ? 2 : 1;
    // The end reason is returned only once the receive queue is empty, so buffered data can still
    // be read.
    if (r->endReason != 0 && r->Received() == 0) return r->endReason;
    return 0;
}

PELX_API int RDT_Abort(int rdtId) {
    auto r = FindRdt(rdtId);
    if (!r) return RDT_ER_INVALID_RDT_ID;
    {
        std::lock_guard lk(r->session->mu);
        // Unsent bytes are dropped; the peer then sees reason 1 as RDT_ER_REMOTE_ABORT.
        r->sendQ.clear();
        r->sendOff = 0;
        DetachLocked(*r, 1);
    }
    FreeId(rdtId);
    return 0;
}

PELX_API int RDT_Destroy(int rdtId) {
    auto r = FindRdt(rdtId);
    if (!r) return RDT_ER_INVALID_RDT_ID;
    Session& s = *r->session;
    {
        std::unique_lock lk(s.mu);
        // Waits up to 5 seconds for the send queue to empty, then closes with reason 0, which the
        // peer reads as RDT_ER_RCV_DATA_END. In-flight bytes that are not yet acknowledged are not
        // waited for.
        s.cv.wait_for(lk, std::chrono::seconds(5),
                      [&] { return r->Queued() == 0 || r->endReason != 0 || s.status != 0; });
        DetachLocked(*r, 0);
    }
    FreeId(rdtId);
    return 0;
}

}  // extern "C"
