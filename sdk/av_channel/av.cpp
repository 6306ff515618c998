// AV servers and clients on reliable channels. Each started end has one reader thread that
// splits the channel's bytes into messages: a server's reader answers JSON requests through the
// registered handler; a client's reader keeps HELLO, received frames (at most
// AV_CLIENT_MAX_FRAMES, the oldest dropped) and the answers to pending requests. Writes to a
// channel go under its send lock, so a frame's two writes are never split by an answer.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AvChannelAPIs.h"
#include "RDTAPIs.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;

constexpr int kReadSliceMs = 100; // how often a reader looks at its stop flag
// Each read takes at most 64 KiB; a longer message is assembled across reads by MessageReader.
constexpr size_t kReadBuffer = 64 * 1024;

// One started AV end, shared by its table slot and its reader thread through shared_ptr. It
// therefore outlives Release while the reader still runs.
struct Channel {
    bool server = false;
    int avIndex = -1;
    int sid = -1;
    int channel = 0;
    int rdt = -1; // under sendMu; -1 once the reliable channel is gone
    // Set last, under the library mutex. Find skips entries that are not ready, so a half-started
    // index is never handed to an API call.
    bool ready = false;
    std::atomic<bool> stop{false};
    // Limits both the frame size and the send-queue level. It is announced in HELLO at start;
    // avServSetResendSize changes only the local value afterwards.
    std::atomic<uint32_t> maxFrame{AV_DEFAULT_RESEND_KB * 1024u};
    avJsonRequestFn jsonFn = nullptr;
    std::mutex sendMu;
    // Advanced only after a successful write, so a frame that failed to send leaves its number to
    // the next frame.
    uint32_t frameNumber = 0; // under sendMu
    std::thread reader;

    // Under mu: the end reason, HELLO, received frames and answers.
    std::mutex mu;
    std::condition_variable cv;
    int endReason = 0;
    bool hello = false;
    uint32_t helloResend = 0, helloTwoWay = 0, helloMaxFrame = 0;
    std::deque<av::Message> frames;
    // Request ids start at 1 and skip 0 on wrap-around.
    uint32_t nextRequest = 1;
    // An answer is stored only for an id still pending, so an answer that arrives after its
    // request gave up is dropped.
    std::set<uint32_t> pending;
    std::map<uint32_t, std::pair<int, std::string>> answers;

    // The first non-zero reason is kept; later calls only wake the waiters again.
    void End(int reason) {
        std::lock_guard lk(mu);
        if (endReason == 0) endReason = reason;
        cv.notify_all();
    }
    int EndReason() {
        std::lock_guard lk(mu);
        return endReason;
    }
};

struct Library {
    std::mutex mu;
    bool initialized = false;
    // True only when avInitialize itself initialized RDT, so avDeInitialize does not tear down an
    // RDT someone else set up.
    bool ownsRdt = false;
    std::vector<std::shared_ptr<Channel>> table;
    std::string logPath;
    std::mutex logMu;
};

Library& L() {
    static Library lib;
    return lib;
}

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Opens, appends one line and closes the file each time, under logMu; an empty path disables
// logging. The "e" mode flag is glibc's close-on-exec.
void Log(const char* fmt, ...) {
    std::lock_guard lk(L().logMu);
    if (L().logPath.empty()) return;
    FILE* f = fopen(L().logPath.c_str(), "ae");
    if (f == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fputc('\n', f);
    fclose(f);
}

// Example: RDT_ER_INVALID_ARG becomes AV_ER_INVALID_SID. Every code not listed, including ones
// this switch does not know, becomes AV_ER_SESSION_CLOSE_BY_REMOTE.
int FromRdt(int rc) {
    switch (rc) {
    case RDT_ER_TIMEOUT:
        return AV_ER_TIMEOUT;
    case RDT_ER_LOCAL_EXIT:
        return AV_ER_STOPPED;
    case RDT_ER_NOT_INITIALIZED:
        return AV_ER_NOT_INITIALIZED;
    case RDT_ER_INVALID_ARG:
        return AV_ER_INVALID_SID;
    case RDT_ER_CHANNEL_OCCUPIED:
        return AV_ER_INVALID_ARG;
    default:
        return AV_ER_SESSION_CLOSE_BY_REMOTE;
    }
}

// Reserves a free AV index for ch; AV_ER_* when none.
int Reserve(const std::shared_ptr<Channel>& ch) {
    std::lock_guard lk(L().mu);
    if (!L().initialized) return AV_ER_NOT_INITIALIZED;
    // Takes the lowest free slot and records the index on the channel while the lock is held.
    for (size_t i = 0; i < L().table.size(); ++i) {
        if (!L().table[i]) {
            L().table[i] = ch;
            ch->avIndex = int(i);
            return int(i);
        }
    }
    return AV_ER_EXCEED_MAX_CHANNEL;
}

void Release(int avIndex) {
    std::lock_guard lk(L().mu);
    if (avIndex >= 0 && size_t(avIndex) < L().table.size()) L().table[size_t(avIndex)].reset();
}

std::shared_ptr<Channel> Find(int avIndex, bool server) {
    std::lock_guard lk(L().mu);
    if (avIndex < 0 || size_t(avIndex) >= L().table.size()) return nullptr;
    auto ch = L().table[size_t(avIndex)];
    // Only ready channels of the asked role are returned. A server index passed to a client call
    // therefore yields AV_ER_INVALID_AVINDEX.
    if (!ch || !ch->ready || ch->server != server) return nullptr;
    return ch;
}

// Writes one whole message (header and body parts) under the send lock.
int WriteLocked(Channel& ch, av::MsgType type, uint16_t infoLen, const std::string& head,
                const char* tail = nullptr, size_t tailLen = 0) {
    // The caller holds sendMu. The header length covers head plus tail, and the tail goes in a
    // second write; a frame is header plus number and info, then the data. Any failed write ends
    // the channel with AV_ER_SESSION_CLOSE_BY_REMOTE.
    if (ch.rdt < 0) return AV_ER_SESSION_CLOSE_BY_REMOTE;
    std::string msg(av::kHeaderSize, '\0');
    av::EncodeHeader(reinterpret_cast<uint8_t*>(msg.data()), type, infoLen,
                     uint32_t(head.size() + tailLen));
    msg += head;
    int rc = RDT_Write(ch.rdt, msg.data(), int(msg.size()));
    if (rc >= 0 && tailLen > 0) rc = RDT_Write(ch.rdt, tail, int(tailLen));
    if (rc < 0) {
        ch.End(AV_ER_SESSION_CLOSE_BY_REMOTE);
        return AV_ER_SESSION_CLOSE_BY_REMOTE;
    }
    return 0;
}

void AnswerRequest(Channel& ch, const av::Message& m) {
    av::JsonRequest req;
    // Every request gets an answer: 400 when the request is malformed or no handler is set, 500
    // when the handler throws, otherwise the handler's status.
    int status = 400;
    std::string text;
    if (!av::DecodeJsonRequest(m.body, req)) {
        Log("avIndex[%d] malformed JSON request", ch.avIndex);
    } else if (ch.jsonFn == nullptr) {
        Log("avIndex[%d] no handler for [%s]", ch.avIndex, req.func.c_str());
    } else {
        YOTRA_Json_Obj* response = nullptr;
        try {
            status = ch.jsonFn(ch.avIndex, req.func.c_str(), req.args, &response);
        } catch (...) {
            Log("avIndex[%d] handler of [%s] failed", ch.avIndex, req.func.c_str());
            status = 500;
        }
        if (response != nullptr) {
            const char* s = YOTRA_Json_Obj_To_String(response);
            // Text longer than AV_MAX_JSON_LEN is dropped, but the status is still sent.
            if (s != nullptr && strlen(s) <= AV_MAX_JSON_LEN) text = s;
            YOTRA_Json_Obj_Release(response);
        }
    }
    std::string head;
    // The id comes from the decoded request; when it is 0, the first four body bytes are used.
    av::PutU32(head, req.id != 0 ? req.id : av::GetU32(m.body.data()));
    av::PutU32(head, uint32_t(status));
    head += text;
    std::lock_guard lk(ch.sendMu);
    WriteLocked(ch, av::kJsonResponse, 0, head);
}

// Handles one message; false when the channel ends with it.
bool Handle(Channel& ch, av::Message& m) {
    if (m.type == av::kBye) {
        ch.End(AV_ER_SESSION_CLOSE_BY_REMOTE);
        return false;
    }
    if (ch.server) {
        // A server accepts only JSON requests; anything else ends the channel with AV_ER_PROTOCOL.
        if (m.type != av::kJsonRequest) return ch.End(AV_ER_PROTOCOL), false;
        AnswerRequest(ch, m);
        return true;
    }
    std::lock_guard lk(ch.mu);
    switch (m.type) {
    case av::kHello:
        ch.hello = true;
        // HELLO carries four 32-bit values. Offsets 0, 4 and 12 are kept; the authentication type
        // at offset 8 is not.
        ch.helloResend = av::GetU32(m.body.data());
        ch.helloTwoWay = av::GetU32(m.body.data() + 4);
        ch.helloMaxFrame = av::GetU32(m.body.data() + 12);
        break;
    case av::kFrame:
        if (ch.frames.size() >= AV_CLIENT_MAX_FRAMES) ch.frames.pop_front();
        ch.frames.push_back(std::move(m));
        break;
    // A JSON response is the 4-byte id, a 4-byte status read as signed, then the answer text.
    case av::kJsonResponse: {
        uint32_t id = av::GetU32(m.body.data());
        if (ch.pending.count(id) != 0)
            ch.answers[id] = {int32_t(av::GetU32(m.body.data() + 4)),
                              std::string(m.body.begin() + 8, m.body.end())};
        break;
    }
    default:
        // mu is already held here, so the reason is set directly; calling End would lock the same
        // mutex again and deadlock.
        if (ch.endReason == 0) ch.endReason = AV_ER_PROTOCOL;
        ch.cv.notify_all();
        return false;
    }
    ch.cv.notify_all();
    return true;
}

void AbortChannel(Channel& ch) {
    // Taking sendMu waits out any write in progress. Setting -1 makes later writes fail with
    // AV_ER_SESSION_CLOSE_BY_REMOTE.
    std::lock_guard lk(ch.sendMu);
    if (ch.rdt >= 0) RDT_Abort(ch.rdt);
    ch.rdt = -1;
}

void ReadLoop(std::shared_ptr<Channel> ch) {
    std::vector<uint8_t> buf(kReadBuffer);
    av::MessageReader reader;
    int rdt;
    {
        // The id is copied once. Stop paths join this thread before clearing rdt, except when a
        // channel is stopped from this thread itself.
        std::lock_guard lk(ch->sendMu);
        rdt = ch->rdt;
    }
    while (!ch->stop.load()) {
        int n = RDT_Read(rdt, reinterpret_cast<char*>(buf.data()), int(buf.size()), kReadSliceMs);
        if (n == RDT_ER_TIMEOUT) continue;
        // A return of 0 or any error other than the time-out ends the channel.
        if (n <= 0) {
            ch->End(AV_ER_SESSION_CLOSE_BY_REMOTE);
            return;
        }
        size_t off = 0;
        while (off < size_t(n)) {
            // Feed may take only part of the bytes, so the loop repeats until all n bytes are fed,
            // draining each complete message in between.
            off += reader.Feed(buf.data() + off, size_t(n) - off);
            av::Message m;
            while (reader.Next(m))
                if (!Handle(*ch, m)) return;
            if (reader.Failed()) {
                Log("avIndex[%d] malformed message, channel ended", ch->avIndex);
                ch->End(AV_ER_PROTOCOL);
                // A malformed stream also aborts the reliable channel so the peer sees the end.
                AbortChannel(*ch);
                return;
            }
        }
    }
}

// Stops a started end: its reader first, then the reliable channel.
int StopChannel(int avIndex, bool server) {
    auto ch = Find(avIndex, server);
    if (!ch) return AV_ER_INVALID_AVINDEX;
    // The index is released first, so no new call can find this channel while it stops.
    Release(avIndex);
    if (!server) {
        // A client sends BYE before its reader stops, so the server learns the end.
        std::lock_guard lk(ch->sendMu);
        WriteLocked(*ch, av::kBye, 0, "");
    }
    ch->stop = true;
    if (ch->reader.joinable()) {
        // When the stop comes from the reader thread, for example from a JSON handler, the thread
        // is detached, because joining itself would throw.
        if (ch->reader.get_id() == std::this_thread::get_id())
            ch->reader.detach();
        else
            ch->reader.join();
    }
    {
        std::lock_guard lk(ch->sendMu);
        // A server drops what is queued (frames are worth nothing late); a client lets its BYE out.
        if (ch->rdt >= 0) server ? RDT_Abort(ch->rdt) : RDT_Destroy(ch->rdt);
        ch->rdt = -1;
    }
    // Wakes anyone waiting for frames or answers; an earlier end reason stays in place.
    ch->End(AV_ER_STOPPED);
    Log("%s[%d] stopped", server ? "avServStop" : "avClientStop", avIndex);
    return 0;
}

int StartCommon(const std::shared_ptr<Channel>& ch, int sid, int channel, uint32_t timeoutSec) {
    if (channel < 0 || channel > AV_MAX_CHANNEL) return AV_ER_INVALID_ARG;
    // The index is reserved before the channel is created, so with no free index no RDT channel is
    // made.
    int avIndex = Reserve(ch);
    if (avIndex < 0) return avIndex;
    ch->sid = sid;
    ch->channel = channel;
    // A time-out of 0 means 30 s; 5 gives 5000 ms.
    int rdt = RDT_Create(sid, int((timeoutSec ? timeoutSec : 30) * 1000), channel);
    if (rdt < 0) {
        Release(avIndex);
        return FromRdt(rdt);
    }
    ch->rdt = rdt;
    return avIndex;
}

int StartReader(const std::shared_ptr<Channel>& ch) {
    try {
        // The thread gets its own shared_ptr copy, which keeps the channel alive while it runs.
        ch->reader = std::thread(ReadLoop, ch);
    } catch (...) {
        return AV_ER_FAIL_CREATE_THREAD;
    }
    return 0;
}

} // namespace

extern "C" {

AV_API const char* avGetAVApiVersionString(void) {
    return "4.3.6.0";
}

AV_API int AV_Set_Log_Attr(const AVLogAttr* attr) {
    if (attr == nullptr) return AV_ER_INVALID_ARG;
    std::lock_guard lk(L().logMu);
    // A null path disables logging.
    L().logPath = attr->path ? attr->path : "";
    return 0;
}

AV_API int avInitialize(int maxChannels) {
    if (maxChannels < 1 || maxChannels > AV_MAX_INDEXES) return AV_ER_INVALID_ARG;
    std::lock_guard lk(L().mu);
    if (L().initialized) return AV_ER_ALREADY_INITIALIZED;
    int rc = RDT_Initialize();
    // An RDT someone else already initialized is accepted; ownsRdt stays false.
    if (rc != 0 && rc != RDT_ER_ALREADY_INITIALIZED) return AV_ER_NOT_INITIALIZED;
    L().ownsRdt = rc == 0;
    L().table.assign(size_t(maxChannels), nullptr);
    L().initialized = true;
    return 0;
}

AV_API int avDeInitialize(void) {
    std::vector<std::pair<int, bool>> started;
    {
        std::lock_guard lk(L().mu);
        if (!L().initialized) return AV_ER_NOT_INITIALIZED;
        for (auto& ch : L().table)
            if (ch && ch->ready) started.emplace_back(ch->avIndex, ch->server);
    }
    // Stopping happens outside the library mutex, because StopChannel's Find and Release lock it
    // and std::mutex is not recursive.
    for (auto [index, server] : started)
        StopChannel(index, server);
    std::lock_guard lk(L().mu);
    L().initialized = false;
    L().table.clear();
    if (L().ownsRdt) RDT_DeInitialize();
    L().ownsRdt = false;
    return 0;
}

AV_API int avServStartEx(const AVServStartInConfig* in, AVServStartOutConfig* out) {
    // The config structs must match these sizes at compile time, and callers must set cb to the
    // struct size.
    static_assert(sizeof(AVServStartInConfig) == 112 && sizeof(AVServStartOutConfig) == 272);
    static_assert(sizeof(AvFrameInfo) == 16);
    if (in == nullptr || out == nullptr || in->cb != sizeof *in || out->cb != sizeof *out)
        return AV_ER_INVALID_ARG;
    auto ch = std::make_shared<Channel>();
    ch->server = true;
    ch->jsonFn = in->json_request;
    int avIndex = StartCommon(ch, int(in->sid), in->channel, in->timeout_sec);
    if (avIndex < 0) {
        Log("avServStartEx SID[%u] failed %d", in->sid, avIndex);
        return avIndex;
    }
    // The four values are resend, two-way, authentication type and max frame, at the offsets the
    // client's Handle reads.
    std::string hello;
    av::PutU32(hello, in->resend ? 1 : 0);
    av::PutU32(hello, 0); // no two-way audio in this build
    av::PutU32(hello, 0); // authentication type: the session's own
    av::PutU32(hello, ch->maxFrame.load());
    int rc;
    {
        std::lock_guard lk(ch->sendMu);
        rc = WriteLocked(*ch, av::kHello, 0, hello);
    }
    // The reader starts only after HELLO is out.
    if (rc == 0) rc = StartReader(ch);
    if (rc != 0) {
        AbortChannel(*ch);
        Release(avIndex);
        return rc;
    }
    out->resend = in->resend ? 1 : 0;
    out->two_way_streaming = 0;
    out->auth_type = 0;
    out->max_frame_size = ch->maxFrame.load();
    {
        std::lock_guard lk(L().mu);
        // ready is set last, under the library mutex, so Find sees the channel only when fully
        // started.
        ch->ready = true;
    }
    Log("avServStartEx SID[%u] avIndex[%d]", in->sid, avIndex);
    return avIndex;
}

AV_API int avServExit(int sid, int channel) {
    int rc = RDT_Create_Exit(sid, channel);
    // 0 passes through as 0; any other code is mapped by FromRdt.
    return rc == 0 ? 0 : FromRdt(rc);
}

AV_API int avServSetResendSize(int avIndex, unsigned int sizeKB) {
    auto ch = Find(avIndex, true);
    if (!ch) return AV_ER_INVALID_AVINDEX;
    // The size must be from 1 up to AV_MAX_FRAME_LIMIT / 1024, so sizeKB * 1024 stays within the
    // limit.
    if (sizeKB == 0 || sizeKB > AV_MAX_FRAME_LIMIT / 1024) return AV_ER_INVALID_ARG;
    ch->maxFrame = sizeKB * 1024u;
    return 0;
}

AV_API int avSendFrameData(int avIndex, const char* data, int size, const void* info,
                           int infoSize) {
    auto ch = Find(avIndex, true);
    if (!ch) return AV_ER_INVALID_AVINDEX;
    if (data == nullptr || size <= 0 || infoSize < 0 || infoSize > AV_MAX_FRAME_INFO ||
        (infoSize > 0 && info == nullptr))
        return AV_ER_INVALID_ARG;
    const uint32_t limit = ch->maxFrame.load();
    if (uint32_t(size) > limit) return AV_ER_EXCEED_MAX_SIZE;
    // A channel already ended reports its end reason before any write is tried.
    if (int reason = ch->EndReason(); reason != 0) return reason;
    std::lock_guard lk(ch->sendMu);
    if (ch->rdt < 0) return AV_ER_SESSION_CLOSE_BY_REMOTE;
    st_RDT_Status st{};
    if (RDT_Status_Check(ch->rdt, &st) != 0) {
        ch->End(AV_ER_SESSION_CLOSE_BY_REMOTE);
        return AV_ER_SESSION_CLOSE_BY_REMOTE;
    }
    // A frame is refused while the RDT send queue already holds at least maxFrame bytes. With a
    // 256 KiB limit and 300 KiB queued, the call returns AV_ER_SEND_QUEUE_FULL.
    if (st.bufSizeInSendQueue >= limit) return AV_ER_SEND_QUEUE_FULL;
    std::string head;
    av::PutU32(head, ch->frameNumber);
    head.append(static_cast<const char*>(info), size_t(infoSize));
    int rc = WriteLocked(*ch, av::kFrame, uint16_t(infoSize), head, data, size_t(size));
    if (rc == 0) ++ch->frameNumber;
    return rc;
}

AV_API int avServStop(int avIndex) {
    return StopChannel(avIndex, true);
}

AV_API int avClientStartEx(const AVClientStartInConfig* in, AVClientStartOutConfig* out) {
    if (in == nullptr || out == nullptr || in->cb != sizeof *in || out->cb != sizeof *out)
        return AV_ER_INVALID_ARG;
    auto ch = std::make_shared<Channel>();
    // The same time-out, with 0 meaning 30 s, applies to channel creation and to the wait for
    // HELLO.
    const uint32_t timeoutSec = in->timeout_sec ? in->timeout_sec : 30;
    int avIndex = StartCommon(ch, int(in->sid), in->channel, timeoutSec);
    if (avIndex < 0) return avIndex;
    int rc = StartReader(ch);
    if (rc == 0) {
        std::unique_lock lk(ch->mu);
        ch->cv.wait_for(lk, std::chrono::seconds(timeoutSec),
                        [&] { return ch->hello || ch->endReason != 0; });
        // Neither HELLO nor an end within the time-out gives AV_ER_TIMEOUT.
        rc = ch->hello ? 0 : ch->endReason != 0 ? ch->endReason : AV_ER_TIMEOUT;
    }
    if (rc != 0) {
        ch->stop = true;
        // The reader is joined here; this thread cannot be the reader.
        if (ch->reader.joinable()) ch->reader.join();
        AbortChannel(*ch);
        Release(avIndex);
        return rc;
    }
    out->server_type = 0;
    out->resend = int32_t(ch->helloResend);
    out->two_way_streaming = int32_t(ch->helloTwoWay);
    out->max_frame_size = ch->helloMaxFrame;
    std::lock_guard lk(L().mu);
    ch->ready = true;
    return avIndex;
}

AV_API int avClientStop(int avIndex) {
    return StopChannel(avIndex, false);
}

AV_API int avSendJSONCtrlRequest(int avIndex, const char* request, char** response,
                                 unsigned int timeoutSec) {
    // The output is cleared first, so every error return leaves it null.
    if (response) *response = nullptr;
    auto ch = Find(avIndex, false);
    if (!ch) return AV_ER_INVALID_AVINDEX;
    size_t len = request ? strlen(request) : 0;
    if (len == 0 || len > AV_MAX_JSON_LEN) return AV_ER_INVALID_ARG;
    uint32_t id;
    {
        std::lock_guard lk(ch->mu);
        // The id is registered as pending before the write, so an answer that arrives before the
        // wait begins is kept.
        id = ch->nextRequest++;
        if (ch->nextRequest == 0) ch->nextRequest = 1;
        ch->pending.insert(id);
    }
    std::string head;
    av::PutU32(head, id);
    head.append(request, len);
    int rc;
    {
        std::lock_guard lk(ch->sendMu);
        rc = WriteLocked(*ch, av::kJsonRequest, 0, head);
    }
    std::unique_lock lk(ch->mu);
    if (rc == 0) {
        // A time-out of 0 means 30 s. On an answer the server's status is returned, and the text
        // is copied with strdup, to be freed with avFreeJSONResponse; empty text leaves the output
        // null.
        ch->cv.wait_for(lk, std::chrono::seconds(timeoutSec ? timeoutSec : 30),
                        [&] { return ch->answers.count(id) != 0 || ch->endReason != 0; });
        auto it = ch->answers.find(id);
        if (it == ch->answers.end()) {
            rc = ch->endReason != 0 ? ch->endReason : AV_ER_TIMEOUT;
        } else {
            rc = it->second.first;
            if (response && !it->second.second.empty())
                *response = strdup(it->second.second.c_str());
            ch->answers.erase(it);
        }
    }
    // The id leaves pending on every path, so a late answer is dropped.
    ch->pending.erase(id);
    return rc;
}

AV_API void avFreeJSONResponse(char* response) {
    free(response);
}

AV_API int avRecvFrameData2(int avIndex, char* frame, int frameMax, int* frameSize, char* info,
                            int infoMax, int* infoSize, unsigned int* frameNumber, int timeoutMs) {
    auto ch = Find(avIndex, false);
    if (!ch) return AV_ER_INVALID_AVINDEX;
    if (frame == nullptr || frameMax <= 0 || timeoutMs < 0) return AV_ER_INVALID_ARG;
    std::unique_lock lk(ch->mu);
    // A time-out of 0 polls. Queued frames are still delivered after the channel ends; the end
    // reason is returned only once the queue is empty.
    ch->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                    [&] { return !ch->frames.empty() || ch->endReason != 0; });
    if (ch->frames.empty()) {
        if (ch->endReason != 0) return ch->endReason;
        return timeoutMs == 0 ? AV_ER_DATA_NOREADY : AV_ER_TIMEOUT;
    }
    // The frame leaves the queue before the buffer checks, so AV_ER_BUFPARA_MAXSIZE_INSUFF still
    // consumes it. The sizes written first tell the caller how much room was needed.
    av::Message m = std::move(ch->frames.front());
    ch->frames.pop_front();
    lk.unlock();
    const size_t infoLen = m.infoLen;
    // The body is a 4-byte frame number, then the info, then the data. A 1020-byte body with 16
    // info bytes gives 1000 data bytes.
    const size_t dataLen = m.body.size() - 4 - infoLen;
    if (frameSize) *frameSize = int(dataLen);
    if (infoSize) *infoSize = int(infoLen);
    if (frameNumber) *frameNumber = av::GetU32(m.body.data());
    // A null info buffer skips the info copy and its size check.
    if (dataLen > size_t(frameMax) ||
        (info != nullptr && infoLen > size_t(infoMax > 0 ? infoMax : 0)))
        return AV_ER_BUFPARA_MAXSIZE_INSUFF;
    if (info != nullptr && infoLen > 0) memcpy(info, m.body.data() + 4, infoLen);
    memcpy(frame, m.body.data() + 4 + infoLen, dataLen);
    return int(dataLen);
}

} // extern "C"
