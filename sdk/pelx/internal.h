// Inner state of the connection library: sessions over TCP streams and their reliable channels.
#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PELXAPIs.h"
#include "RDTAPIs.h"

namespace pelx {

using Clock = std::chrono::steady_clock;

inline constexpr char kMagic[4] = {'P', 'L', 'X', '1'};
inline constexpr size_t kFrameHeader = 8;
inline constexpr size_t kMaxDataFrame = 16 * 1024;
inline constexpr size_t kMaxBatch = 512 * 1024;  // wire bytes gathered for one write
inline constexpr int kPingEveryMs = 1000;
inline constexpr int kSilentLimitMs = 6000;

enum FrameType : uint8_t {
    kPing = 1,
    kClose = 2,
    kRdtOpen = 3,
    kRdtData = 4,
    kRdtAck = 5,
    kRdtClose = 6,
};

struct FrameHeader {
    uint8_t type = 0;
    uint8_t channel = 0;
    uint32_t length = 0;
};

// Checks an 8-byte header: a known type, a channel below 32, a bounded payload length that fits
// the type. False for anything else (the caller then ends the session).
bool ParseFrameHeader(const uint8_t* bytes, FrameHeader& out);
void EncodeFrame(std::string& out, uint8_t type, uint8_t channel, const void* payload, size_t size);

struct Session;

// One reliable channel. Guarded by its session's mutex.
struct Rdt {
    int id = -1;
    int channel = 0;
    std::shared_ptr<Session> session;
    bool remoteOpen = false;
    bool remoteClosed = false;   // the peer's close for this channel arrived
    bool exitRequested = false;
    int endReason = 0;           // 0 open; else the RDT_ER_* code reads report once drained
    std::string sendQ;           // bytes written and not yet put on the wire
    size_t sendOff = 0;
    uint64_t inflight = 0;       // on the wire, not yet acknowledged
    std::string recvQ;
    size_t recvOff = 0;
    uint32_t readNotAcked = 0;
    bool keyed = false;          // server side of a keyed create: check the peer's key
    std::string key;
    bool keyRefused = false;
    size_t Queued() const { return sendQ.size() - sendOff; }
    size_t Received() const { return recvQ.size() - recvOff; }
};

struct PendingOpen {
    bool present = false;
    std::string key;
};

struct Session {
    int sid = -1;
    int fd = -1;
    bool isDevice = false;
    uint8_t mode = PELX_MODE_LAN;
    std::string remoteIp;
    uint16_t remotePort = 0;
    std::string udid;
    uint32_t peerVersion = 0;
    Clock::time_point started = Clock::now();

    std::mutex mu;
    std::condition_variable cv;          // every change of the session or its channels
    // The writer thread's own wake-up: only work for the writer (bytes or frames to send, the
    // stream free again, the end) rings it, so that data and acknowledgements that other threads
    // handle themselves do not wake it for nothing.
    std::condition_variable writerCv;
    bool writerWaitsForStream = false;   // the writer waits for another thread's send to end
    int status = 0;                      // 0 alive, else the negative PELX code
    bool closing = false;
    Clock::time_point lastRecv = Clock::now();
    std::string ctrl;                    // control frames waiting for the writer
    std::string out;                     // wire bytes taken from the queues, not yet sent
    bool sending = false;                // a thread is writing to the stream (outside mu)
    std::array<std::shared_ptr<Rdt>, RDT_MAX_CHANNELS> channels{};
    std::array<PendingOpen, RDT_MAX_CHANNELS> pendingOpens{};
    // Channel numbers closed here while the peer still had them open: the peer's close is still
    // to come and belongs to the old channel, so the number is not used again before it arrives.
    std::array<bool, RDT_MAX_CHANNELS> awaitingClose{};
    PELXSessionStatusFn statusFn = nullptr;
    void* statusArg = nullptr;

    std::thread reader;
    std::thread writer;

    // Marks the session gone with the code; the caller holds mu.
    void FailLocked(int code);
    // Wakes every waiter, the writer included (after control frames were queued, and the like).
    void NotifyAll() {
        cv.notify_all();
        writerCv.notify_one();
    }
};

// Library-wide state.
struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool initialized = false;
    bool rdtInitialized = false;
    int maxSessions = 10;
    // Slot states: nullptr free; a session object (maybe still connecting) otherwise.
    std::array<std::shared_ptr<Session>, PELX_MAX_SESSIONS> sessions{};
    std::array<bool, PELX_MAX_SESSIONS> reserved{};          // client: drawn, not connected yet
    std::array<std::atomic<bool>, PELX_MAX_SESSIONS> stopConnect{};
    std::array<std::shared_ptr<Rdt>, RDT_MAX_IDS> rdts{};
    std::string relayOverride;
    PELXDeviceUdidFn udidResolver = nullptr;
    PELXClientUdidFn clientResolver = nullptr;
    // Client objects whose PELX_Client_Connect_By_Sablo is making a session, and its number.
    std::vector<std::pair<void*, int>> clientConnects;
};

State& G();

// Moves what may go on the wire now (control frames, then channel data within each window)
// into the session's out buffer; the caller holds mu.
void CollectLocked(Session& s);
// Called by a thread that queued something, holding mu through lk: when no other thread is
// writing, sends what may go now itself (without waiting for the stream) and leaves what the
// stream does not take to the writer. Saves the hand-off to the writer thread.
void FlushLocked(Session& s, std::unique_lock<std::mutex>& lk);
// Sends the pieces without waiting for the stream, with mu released meanwhile and the session
// marked as being written; what the stream does not take is kept in out for the writer.
void SendNowLocked(Session& s, const iovec* iov, size_t count, std::unique_lock<std::mutex>& lk);
// Starts the reader and writer of a session whose greeting is done and puts it in slot sid.
void StartSession(const std::shared_ptr<Session>& s);
// Ends a session: sends a close frame, stops its threads, frees its slot and its channels.
void EndSession(int sid);
// Used on a stream right after the greeting; returns a session in slot sid, or a code.
int AdoptStream(int fd, int sid, bool isDevice, uint8_t mode, const std::string& udid,
                uint32_t peerVersion);
std::string RelayAddress();
// Called by the reader for each frame; false ends the session (a peer that lies about lengths,
// overruns the window or breaks the protocol). The caller wakes the session's waiters once after
// the frames it read together.
bool HandleFrame(Session& s, const FrameHeader& h, const uint8_t* payload);
// Device side teardown (logout).
void DeviceShutdown();
void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pelx
