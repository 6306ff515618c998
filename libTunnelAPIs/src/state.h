// The tunnel library's process-wide state: sessions, channels, mappings, threads and locks.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "P2PTunnelAPIs.h"
#include "message.h"
#include "p2p.h"

namespace tunnel {

inline constexpr int kChannels = 256;
inline constexpr uint32_t kDefaultPause = 512000;
inline constexpr uint32_t kDefaultResume = 409600;
inline constexpr uint32_t kRdtQueueLimit = 3774873;        // 3.6 MiB queued in the reliable channel
inline constexpr uint64_t kChannelBufferLimit = 16u << 20;  // a peer that ignores pause is cut off
inline constexpr int kConnectTableSize = 16;

struct TunnelChannel {
    uint8_t channelNo = 0;
    uint8_t state = 0;            // 0 free, 1 in use, 2..30 resting
    uint8_t isRecvEnd = 0;
    uint8_t isSendEnd = 0;
    int socket = -1;
    int peerFinished = 0;
    bool closeAfterFlush = false; // the peer closed with data still to write: release once written
    bool setupPending = false;    // agent: the setup message is not sent yet; the socket is not read
    SocketBuffer sendBuffer{};
    std::mutex bufferLock;
    uint8_t pausedPeer = 0;
    uint8_t readGate = 0;
    uint8_t lanDirect = 0;
    int internalSocket = -1;
    int externalSocket = -1;
    uint64_t sentTotal = 0;       // bytes the sender wrote to the socket
    int64_t lastWakeMs = 0;
    // LAN-direct copying: bytes read and not yet taken, per direction, and the ends seen.
    std::string toExternal, toInternal;
    bool inDone = false, outDone = false;
};

struct VerifyExchange {
    std::mutex mu;
    bool waiting = false;
    bool answered = false;
    uint16_t requestId = 0;
    uint16_t port = 0;
    std::string serviceId;
    bool valid = false;
};

struct TunnelSession {
    std::atomic<int> inUse{0};
    std::atomic<int> rdtId{-1};
    std::array<TunnelChannel, kChannels> channels;
    std::atomic<uint32_t> lastIoTime{0};
    std::atomic<uint32_t> resumeThreshold{kDefaultResume};
    std::atomic<uint32_t> pauseThreshold{kDefaultPause};
    uint8_t lanDirectPossible = 0;
    uint8_t lanDirectWanted = 0;
    in_addr peerLanAddress{};
    std::atomic<int> statusReported{0};
    uint8_t portVerify = 0;
    uint8_t serviceVerify = 0;
    VerifyExchange verify;
    std::atomic<uint8_t> listenAttached{0};
    std::atomic<uint8_t> listenAborted{0};
    int attachChannel = 0;

    // Per-session thread record.
    std::atomic<bool> threadRunning{false};
    std::thread messageThread;    // agent role, and the attach-mode server listen
    std::thread readerThread;     // socket-reading thread (both roles)
    std::string pendingData;      // a data message whose write failed, retried first
    int lastServed = 0;
    int lastChosen = 0;           // agent: the channel chosen last
};

struct PortMapping {
    int listenFd = -1;
    std::atomic<bool> running{false};
    uint16_t localPort = 0;
    uint8_t kind = 0;             // 1 port, 2 service
    uint16_t remotePort = 0;
    std::string serviceId;
    int sid = -1;
    std::thread thread;
};

struct ConnectEntry {
    bool inUse = false;
    std::string uid;
    void* client = nullptr;
    int sid = -1;
    int rdtId = -1;
    int givenSid = -1;
    int channel = 0;
    bool stopRequested = false;  // a stop came while the session was being made
};

struct Library {
    std::atomic<int> initialized{0};
    bool isServer = false;
    int maxSessions = 1;
    uint8_t lanDirect = 0;
    std::atomic<uint32_t> attachMode{0};
    std::atomic<int> senderRunning{0};
    std::atomic<int> listenRunning{0};
    std::atomic<bool> listenStarted{false};
    std::atomic<int> deinitBusy{0};
    std::atomic<uint32_t> tcpRecvBufSize{0};

    std::mutex callbackMu;
    tunnelSessionInfoCB loginCheck = nullptr;
    void* loginCheckArg = nullptr;
    tunnelSessionInfoExCB loginNotice = nullptr;
    void* loginNoticeArg = nullptr;
    tunnelStatusCB statusCb = nullptr;
    void* statusArg = nullptr;
    tunnelPortVerifyCB portCheck = nullptr;
    void* portCheckArg = nullptr;
    tunnelServiceVerifyCB serviceCheck = nullptr;
    void* serviceCheckArg = nullptr;
    void* startDevice = nullptr;
    const void* startKeyCtx = nullptr;

    std::array<ConnectEntry, kConnectTableSize> connectTable;
    std::unique_ptr<TunnelSession[]> sessions;
    std::array<PortMapping, TUNNEL_MAX_MAPPINGS> mappings;

    std::mutex channelMu;   // every channel state change and socket
    std::mutex flowMu;      // pause and resume decisions
    std::mutex connectMu;   // connectTable
    std::mutex mappingMu;
    PELX_Condition senderWake{};
    bool senderPending = false;         // guarded by senderWake's mutex
    std::thread senderThread, acceptThread, delayThread, lanThread;
    std::atomic<int> helperThreads{0};  // detached session threads and status notices running
    std::atomic<int> delayRunning{0};
};

Library& L();
// Milliseconds of the clock the channel rest is counted on (tests can replace it).
int64_t NowMs();
void SetClock(int64_t (*now)());
uint32_t WallSeconds();

int TranslateRdtError(int code);
int TranslatePelxError(int code);
bool SessionInRange(int sid);

// Channel activities (relay.cpp).
int WriteMessage(TunnelSession& s, const std::string& message);
int WriteBytes(TunnelSession& s, const char* p, size_t n);
// Reads exactly n bytes from a reliable channel before the deadline; false on time-out or error.
bool ReadBefore(int rdtId, uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline);
void ReleaseChannelLocked(TunnelChannel& ch);   // caller holds channelMu
void ReleaseAllChannels(TunnelSession& s);
void ResetChannel(TunnelChannel& ch);
void WakeSender();
void SenderLoop();
void SocketReaderLoop(int sid);
void MessageLoop(int sid, bool server);
void ResetSession(TunnelSession& s);
void RegisterStatusCallback(int sid);

// Agent side (agent.cpp, mapping.cpp).
void DelayLoop();
void LanDirectLoop();
void StopAllMappings();
// The state of one channel (0 free, 1 in use, 2..30 resting); for tests.
uint8_t ChannelState(int sid, int channel);
// Bytes held for the channel's local socket; for tests.
uint64_t ChannelBuffered(int sid, int channel);

// Server side (server.cpp).
void AcceptLoop();
int ServerLogin(int sid, int rdtId);

}  // namespace tunnel
