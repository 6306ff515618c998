// Library state, the two initialisers and de-initialisers, options, versions, error codes.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "log.h"
#include "state.h"

#ifndef TUNNEL_SOURCE_REVISION
#define TUNNEL_SOURCE_REVISION "dev"
#endif
#ifndef TUNNEL_TARGET
#define TUNNEL_TARGET "unknown"
#endif

namespace tunnel {

namespace {
// Built at compile time by string-literal concatenation from the revision and target macros, which
// fall back to "dev" and "unknown" when the build leaves them undefined. The same text is logged
// at each initialisation and returned by P2PTunnel_Version_String.
const char kVersionText[] = "4.3.6.1-" TUNNEL_SOURCE_REVISION "_openssl_" TUNNEL_TARGET;
std::atomic<int64_t (*)()> clockFn{nullptr};
std::mutex lifecycleMu;  // initialisers and de-initialisers never overlap
}  // namespace

// A function-local static, so the one Library is built on first use from any thread, and every
// file reaches the shared state through it.
Library& L() {
    static Library library;
    return library;
}

// Uses the function installed by SetClock when there is one, otherwise the steady clock in
// milliseconds, which does not jump with wall-clock changes; passing nullptr to SetClock goes back
// to the steady clock.
int64_t NowMs() {
    auto fn = clockFn.load();
    if (fn != nullptr) return fn();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SetClock(int64_t (*now)()) { clockFn = now; }

// Wall-clock seconds truncated to 32 bits; used for session last-I/O times and mixed into request
// ids.
uint32_t WallSeconds() { return static_cast<uint32_t>(std::time(nullptr)); }

// Also false until initialisation has allocated the sessions array, so a small id is still
// rejected before initialisation and after teardown.
bool SessionInRange(int sid) { return sid >= 0 && sid < L().maxSessions && L().sessions; }

// Maps codes from the RDT layer onto the tunnel's own codes; any code not listed, including 0 and
// positive results, comes back unchanged.
int TranslateRdtError(int code) {
    switch (code) {
        case -10002: return -30040;
        case -10003: return -30022;
        case -10004: return -30004;
        case -10006: return -30044;
        case -10007: return -30030;
        case -10008: return -30043;
        case -10009: return -30045;
        case -10010: return -30039;
        case -10012: return -30041;
        case -10015: return -30037;
        case -10016: return -30038;
        case -10021: return -30042;
        case -10023: return -30028;
        case -10024: return -30029;
        case -22: return -30031;
        case -23: return -30032;
        default: return code;
    }
}

// Same scheme as TranslateRdtError for the PELX layer, with a shorter list.
int TranslatePelxError(int code) {
    switch (code) {
        case -14: return -30010;
        case -22: return -30031;
        case -23: return -30032;
        default: return code;
    }
}

namespace {

// In attach mode (attachMode 1) the lower layers may already be running. ALREADY_INITIALIZED from
// PELX or RDT is then accepted, the session limit is left untouched and PELX is not shut down when
// RDT fails.
int CommonInitialize(unsigned maxSessions, int lanDirect) {
    Library& l = L();
    TLOG_INFO("[%s] version %s", __func__, kVersionText);
    if (!Bind()) return TUNNEL_ER_INITIALIZE_FAIL;
    bool attach = l.attachMode.load() == 1;
    if (!attach) P().PELX_Set_Max_Session_Number(static_cast<int>(maxSessions));
    int rc = P().PELX_Initialize2(0);
    if (rc < 0 && !(attach && rc == PELX_ER_ALREADY_INITIALIZED)) return TUNNEL_ER_INITIALIZE_FAIL;
    rc = P().RDT_Initialize();
    if (rc < 0 && !(attach && rc == RDT_ER_ALREADY_INITIALIZED)) {
        if (!attach) P().PELX_DeInitialize();
        return TUNNEL_ER_INITIALIZE_FAIL;
    }
    // Every session gets kChannels channels whose channelNo equals their index.
    l.sessions = std::make_unique<TunnelSession[]>(maxSessions);
    for (unsigned i = 0; i < maxSessions; ++i)
        for (int c = 0; c < kChannels; ++c) l.sessions[i].channels[c].channelNo = uint8_t(c);
    PELX_Condition_Initialize(&l.senderWake);
    l.maxSessions = static_cast<int>(maxSessions);
    l.lanDirect = lanDirect ? 1 : 0;
    // senderRunning and initialized are set before the sender thread starts, so SenderLoop sees a
    // running library from its first pass.
    l.senderRunning = 1;
    l.initialized = 1;
    try {
        l.senderThread = std::thread(SenderLoop);
    } catch (...) {
        return TUNNEL_ER_FAIL_CREATE_THREAD;
    }
    return 0;
}

// The sender is stopped and joined first because it reads the sessions freed below. Channels are
// released and reset before the array is dropped, and RDT goes down before PELX, which attach mode
// leaves running.
void CommonDeinitialize() {
    Library& l = L();
    l.senderRunning = 0;
    WakeSender();
    if (l.senderThread.joinable()) l.senderThread.join();
    for (int sid = 0; sid < l.maxSessions; ++sid) {
        ReleaseAllChannels(l.sessions[sid]);
        std::lock_guard lk(l.channelMu);
        for (auto& ch : l.sessions[sid].channels) ResetChannel(ch);
    }
    l.initialized = 0;
    l.sessions.reset();
    PELX_Condition_Deinitialize(&l.senderWake);
    P().RDT_DeInitialize();
    if (l.attachMode.load() != 1) P().PELX_DeInitialize();
}

// Waits for detached session threads and status notices, at most a few seconds.
void WaitHelpers() {
    // 1000 sleeps of 10 ms bound the wait to about 10 seconds; teardown goes on when the time runs
    // out.
    for (int i = 0; i < 1000 && L().helperThreads.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

}  // namespace tunnel

using namespace tunnel;

extern "C" {

TUNNEL_API int P2PTunnelServerInitialize2(unsigned int nMaxAgentConnection, int nLanDirect) {
    TLOG_INFO("[%s] start, nMaxAgentConnection[%u]", __func__, nMaxAgentConnection);
    std::lock_guard lk(lifecycleMu);
    // Holding lifecycleMu makes the check and the initialisation one step, so two racing calls
    // cannot both initialise.
    if (L().initialized) return TUNNEL_ER_ALREADY_INITIALIZED;
    // Accepts 1 through PELX_MAX_SESSIONS sessions.
    if (nMaxAgentConnection < 1 || nMaxAgentConnection > PELX_MAX_SESSIONS) return TUNNEL_ER_INVALID_ARG;
    L().isServer = true;
    return CommonInitialize(nMaxAgentConnection, nLanDirect);
}

TUNNEL_API int P2PTunnelServerInitialize(unsigned int n) { return P2PTunnelServerInitialize2(n, 0); }

TUNNEL_API int P2PTunnelServerDeInitialize(void) {
    Library& l = L();
    // deinitBusy lets only one de-initialisation run. A call made while another is in progress
    // returns TUNNEL_ER_NOT_INITIALIZED at once instead of waiting on lifecycleMu.
    if (l.deinitBusy.exchange(1) != 0) return TUNNEL_ER_NOT_INITIALIZED;
    std::lock_guard lk(lifecycleMu);
    // The server de-initialiser does nothing after an agent initialisation, and the agent one does
    // nothing after a server initialisation.
    if (!l.initialized || !l.isServer) {
        l.deinitBusy = 0;
        return TUNNEL_ER_NOT_INITIALIZED;
    }
    P2PTunnelServer_Stop();
    // Clearing threadRunning and inUse tells the per-session threads to leave before they are
    // joined below.
    for (int sid = 0; sid < l.maxSessions; ++sid) {
        l.sessions[sid].threadRunning = false;
        l.sessions[sid].inUse = 0;
    }
    WaitHelpers();
    for (int sid = 0; sid < l.maxSessions; ++sid) {
        auto& s = l.sessions[sid];
        if (s.messageThread.joinable()) s.messageThread.join();
        if (s.readerThread.joinable()) s.readerThread.join();
    }
    CommonDeinitialize();
    l.deinitBusy = 0;
    return 0;
}

TUNNEL_API int P2PTunnelAgentInitialize2(unsigned int nMaxConnection, int nLanDirect) {
    TLOG_INFO("[%s] start, nMaxConnection[%u]", __func__, nMaxConnection);
    std::lock_guard lk(lifecycleMu);
    Library& l = L();
    if (l.initialized) return TUNNEL_ER_ALREADY_INITIALIZED;
    if (nMaxConnection < 1 || nMaxConnection > PELX_MAX_SESSIONS) return TUNNEL_ER_INVALID_ARG;
    l.isServer = false;
    int rc = CommonInitialize(nMaxConnection, nLanDirect);
    if (rc != 0) return rc;
    // The delay and LAN-direct threads both loop on delayRunning, so it is set before either
    // starts.
    l.delayRunning = 1;
    try {
        l.delayThread = std::thread(DelayLoop);
        l.lanThread = std::thread(LanDirectLoop);
    } catch (...) {
        return TUNNEL_ER_FAIL_CREATE_THREAD;
    }
    return 0;
}

TUNNEL_API int P2PTunnelAgentInitialize(unsigned int n) { return P2PTunnelAgentInitialize2(n, 0); }

TUNNEL_API int P2PTunnelAgentDeInitialize(void) {
    Library& l = L();
    if (l.deinitBusy.exchange(1) != 0) return TUNNEL_ER_NOT_INITIALIZED;
    std::lock_guard lk(lifecycleMu);
    if (!l.initialized || l.isServer) {
        l.deinitBusy = 0;
        return TUNNEL_ER_NOT_INITIALIZED;
    }
    // Mappings stop first so no new connection claims a channel. Then the delay and LAN threads
    // are joined, and every session still in use or holding a message thread is disconnected.
    StopAllMappings();
    l.delayRunning = 0;
    if (l.delayThread.joinable()) l.delayThread.join();
    if (l.lanThread.joinable()) l.lanThread.join();
    for (int sid = 0; sid < l.maxSessions; ++sid)
        if (l.sessions[sid].inUse || l.sessions[sid].messageThread.joinable())
            P2PTunnelAgent_Disconnect(sid);
    WaitHelpers();
    CommonDeinitialize();
    l.deinitBusy = 0;
    return 0;
}

TUNNEL_API int P2PTunnel_SetBufSize(int nSID, int nPauseThreshold) {
    if (!L().initialized) return TUNNEL_ER_NOT_INITIALIZED;
    if (!SessionInRange(nSID) || nPauseThreshold < 1) return TUNNEL_ER_INVALID_ARG;
    auto& s = L().sessions[nSID];
    if (!s.inUse) return TUNNEL_ER_INVALID_SID;
    s.pauseThreshold = uint32_t(nPauseThreshold);
    // The resume level is four fifths of the pause level, computed in 64 bits so large thresholds
    // do not overflow: 1000 gives 800, and 7 gives 5.
    s.resumeThreshold = uint32_t(uint64_t(nPauseThreshold) * 4 / 5);
    return 0;
}

TUNNEL_API int P2PTunnel_LastIOTime(int nSID) {
    if (!L().initialized) return TUNNEL_ER_NOT_INITIALIZED;
    if (!SessionInRange(nSID)) return TUNNEL_ER_INVALID_ARG;
    auto& s = L().sessions[nSID];
    if (!s.inUse) return TUNNEL_ER_INVALID_SID;
    // Wall-clock seconds of the session's last traffic, cast to int.
    return int(s.lastIoTime.load());
}

// A value of 0 leaves the receive buffer size of accepted sockets as the system sets it.
TUNNEL_API void P2PTunnel_SetTcpRecvBufSize(unsigned int nSize) { L().tcpRecvBufSize = nSize; }

TUNNEL_API int P2PTunnelSetConnectionOption(unsigned int nAttachMode) {
    // Only 0 and 1 are stored; larger values are ignored and the call still returns 0. Mode 1 is
    // the attach mode that CommonInitialize and the de-initialisers check.
    if (nAttachMode <= 1) L().attachMode = nAttachMode;
    return 0;
}

TUNNEL_API int P2PTunnel_Set_Log_Attr(const void* attr) {
    return YOTRA_Set_Module_Log_Attr(TUNNEL_LOG_MODULE, static_cast<const YOTRA_LOG_ATTR*>(attr));
}

TUNNEL_API int P2PTunnelAgent_Set_Log_Path(const char* path, int nMaxSize) {
    // Logs at INFO level to the given path; a size of zero or less is passed as 0.
    YOTRA_LOG_ATTR attr{path, YOTRA_LOG_INFO, nMaxSize > 0 ? unsigned(nMaxSize) : 0u};
    return YOTRA_Set_Module_Log_Attr(TUNNEL_LOG_MODULE, &attr);
}

TUNNEL_API int P2PTunnel_Version(void) { return int(TUNNEL_VERSION); }
TUNNEL_API const char* P2PTunnel_Version_String(void) { return kVersionText; }

}  // extern "C"
