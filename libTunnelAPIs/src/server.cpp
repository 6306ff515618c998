// Server role: start, the session-accepting thread, the login exchange and the session thread.
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "log.h"
#include "state.h"

namespace tunnel {

namespace {

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Maps the session mode for the log line: 0 gives "P2P", 1 gives "RLY", and any other value gives
// "LAN".
const char* ModeName(int mode) { return mode == 0 ? "P2P" : mode == 1 ? "RLY" : "LAN"; }

// Attach mode is attachMode equal to 1. In that mode no accept thread runs, and the application
// hands each session in through P2PTunnelServer_Listen.
bool Attach() { return L().attachMode.load() == 1; }

// Reads the login request: the whole header and payload within the time-out. 1 read, 0 a
// time-out or read error, -1 a first message of another type or a malformed request.
int ReadLogin(int rdtId, int timeoutMs, LoginRequest& out) {
    // The buffer holds the header plus the largest payload allowed, so the length check below
    // keeps the payload read inside it.
    uint8_t buf[kHeaderSize + kMaxPayload];
    // Both reads share one deadline, so the whole request must arrive within timeoutMs in total,
    // not timeoutMs for each part.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto readAll = [&](uint8_t* p, size_t n) { return ReadBefore(rdtId, p, n, deadline); };
    if (!readAll(buf, kHeaderSize)) return 0;
    Header h = DecodeHeader(buf);
    // A wrong first message type, or a length over kMaxPayload, is rejected before any payload is
    // read.
    if (h.type != kWake || h.length > kMaxPayload) return -1;
    // A zero-length payload skips the second read, and the parser is given an empty input.
    if (h.length > 0 && !readAll(buf + kHeaderSize, h.length)) return 0;
    return ParseLoginRequest(buf + kHeaderSize, h.length, out) ? 1 : -1;
}

// A finished reader left on the slot is joined first, because assigning a new thread to a joinable
// std::thread calls std::terminate.
void StartReader(int sid) {
    auto& s = L().sessions[sid];
    if (s.readerThread.joinable()) s.readerThread.join();
    s.readerThread = std::thread(SocketReaderLoop, sid);
}

// The end of a server session (its thread, or an attach-mode message thread).
void EndServerSession(int sid, bool closeSession) {
    auto& s = L().sessions[sid];
    // The slot is marked free and not running before the teardown starts.
    s.inUse = 0;
    s.threadRunning = false;
    // The reader is not joined when it is the calling thread, because a thread joining itself
    // throws std::system_error.
    if (s.readerThread.joinable() && s.readerThread.get_id() != std::this_thread::get_id())
        s.readerThread.join();
    // Channels are released while the reliable channel id is still held; only then is the id taken
    // and aborted.
    ReleaseAllChannels(s);
    // The atomic exchange hands the id to exactly one caller, so two paths ending the same session
    // abort it only once.
    int rdt = s.rdtId.exchange(-1);
    if (rdt >= 0) P().RDT_Abort(rdt);
    ResetSession(s);
    // Only the accepted-session path passes true. The attach-mode message thread passes false, so
    // the session the application handed in stays open.
    if (closeSession) {
        Sleep(1000);
        P().PELX_Session_CheckCb(sid, nullptr, nullptr);
        P().PELX_Session_Close(sid);
    }
}

// Runs detached for each accepted session. It makes a reliable channel on channel 0 with a 30000
// ms time-out, keyed when a key context was given at start, then logs the peer in and runs
// MessageLoop on this thread. Every exit path decrements helperThreads exactly once, matching the
// increment AcceptLoop made before starting the thread.
void SessionThread(int sid) {
    Library& l = L();
    auto& s = l.sessions[sid];
    // The key context is read once, when the thread starts; a later Start that stores another one
    // does not affect this session.
    const void* keyCtx = l.startKeyCtx;
    int rdt;
    if (keyCtx != nullptr)
        rdt = P().RDT_Server_Create(sid, 0, static_cast<const st_RDT_KeyContext*>(keyCtx), nullptr, 30000);
    else
        rdt = P().RDT_Create(sid, 30000, 0);
    // On failure the slot is freed and the session closed here, because EndServerSession is never
    // reached on this path.
    if (rdt < 0) {
        TLOG_WARN("[%s] SID[%d] no reliable channel (%d)", __func__, sid, rdt);
        s.inUse = 0;
        s.threadRunning = false;
        P().PELX_Session_Close(sid);
        --l.helperThreads;
        return;
    }
    RegisterStatusCallback(sid);
    if (ServerLogin(sid, rdt) == 0) {
        // rdtId is published only after a pass, so Listen_Abort and EndServerSession see no
        // channel while the login is still running.
        s.rdtId = rdt;
        try {
            StartReader(sid);
            MessageLoop(sid, true);
        } catch (...) {
            TLOG_ERROR("[%s] SID[%d] cannot start the socket-reading thread", __func__, sid);
        }
    } else {
        // rdtId was never set on this path, so EndServerSession finds -1 and does not abort; the
        // channel is destroyed here instead.
        P().RDT_Destroy(rdt);
    }
    EndServerSession(sid, true);
    --l.helperThreads;
}

}  // namespace

// Reads and decides the login request on a new reliable channel and answers it. 0 after a pass;
// a negative result after a rejection or a failed read (the caller then ends the session).
int ServerLogin(int sid, int rdtId) {
    Library& l = L();
    LoginRequest req;
    // The peer has 90000 ms to deliver the whole login request.
    int got = ReadLogin(rdtId, 90000, req);
    if (got <= 0) {
        TLOG_WARN("[%s] invalid client, SID[%d] RDT_ID[%d],return @%d", __func__, sid, rdtId, __LINE__);
        // ReadLogin's 0 (time-out or read error) becomes TUNNEL_ER_TIMEOUT and its -1 (wrong type
        // or malformed request) becomes TUNNEL_ER_REMOTE_PORT_MISMATCH. The peer gets no answer in
        // either case.
        return got == 0 ? TUNNEL_ER_TIMEOUT : TUNNEL_ER_REMOTE_PORT_MISMATCH;
    }
    st_PELXSessionInfoEx info{};
    info.size = sizeof info;
    // A session that is gone by now ends the login with TUNNEL_ER_INVALID_SID, and no answer is
    // written.
    if (P().PELX_Session_Check_Ex(sid, &info) < 0) return TUNNEL_ER_INVALID_SID;
    TLOG_INFO("[%s] recv TUNNEL_CMD_LOGIN_AUTH SID[%d] RDT_ID[%d]", __func__, sid, rdtId);
    sP2PTunnelSessionInfo record{};
    record.nSID = sid;
    record.nMode = info.mode;
    record.nNatType = info.natType;
    record.nRemotePort = info.remotePort;
    std::memcpy(record.szRemoteIP, info.remoteIp, sizeof record.szRemoteIP);
    // The terminator is forced in, so a remoteIp that fills the whole field loses its last
    // character instead of running past the field.
    record.szRemoteIP[sizeof record.szRemoteIP - 1] = '\0';
    record.nP2PVersion = info.version;
    record.nAgentVersion = req.version;
    record.nAuthDataLen = uint32_t(req.authData.size());
    // pAuthData points into req, which lives only until ServerLogin returns. A callback that needs
    // the data later must copy it.
    record.pAuthData = req.authData.empty() ? nullptr : req.authData.data();

    tunnelSessionInfoExCB notice;
    tunnelSessionInfoCB check;
    void *noticeArg, *checkArg;
    {
        // The callbacks and their arguments are copied under callbackMu and called after the lock
        // is released. A callback can therefore call a register function, which takes the same
        // non-recursive mutex, without deadlocking.
        std::lock_guard lk(l.callbackMu);
        notice = l.loginNotice;
        noticeArg = l.loginNoticeArg;
        check = l.loginCheck;
        checkArg = l.loginCheckArg;
    }
    // A request without data is decided like one with empty data: the check always runs.
    bool pass = true;
    int result = 0;
    // The Ex notice set at start takes precedence and only informs: the login passes with result
    // 0. Otherwise loginCheck decides, and a negative value such as -1 rejects and is sent back in
    // the answer. With neither callback set, every login passes.
    if (notice != nullptr) {
        TLOG_INFO("[%s]server session EX callback SID[%d] RDT_ID[%d]", __func__, sid, rdtId);
        notice(&record, noticeArg);
    } else if (check != nullptr) {
        result = check(&record, checkArg);
        pass = result >= 0;
        TLOG_INFO("[%s]server session callback[%d] SID[%d] RDT_ID[%d]", __func__, result, sid, rdtId);
    } else {
        TLOG_INFO("[%s]server session no callback SID[%d] RDT_ID[%d]", __func__, sid, rdtId);
    }
    bool portVerify, serviceVerify;
    {
        std::lock_guard lk(l.callbackMu);
        // The verify flags only report whether a check callback is registered at the moment of
        // this login; a later registration affects only later logins.
        portVerify = l.portCheck != nullptr;
        serviceVerify = l.serviceCheck != nullptr;
    }
    std::string answer = EncodeLoginAnswer(pass, result, portVerify, l.lanDirect != 0, serviceVerify);
    if (pass)
        TLOG_INFO("[%s] send TUNNEL_CMD_LOGIN_PASS SID[%d] RDT_ID[%d] port_verify[%d] enable_proxy[%d] "
                  "service_verify[%d]", __func__, sid, rdtId, portVerify, l.lanDirect, serviceVerify);
    else
        TLOG_INFO("[%s] send TUNNEL_CMD_LOGIN_REJECT SID[%d] RDT_ID[%d]", __func__, sid, rdtId);
    // The answer is written even on rejection so the peer learns the outcome. A write error on
    // that path is ignored, because the rejection code is returned anyway.
    int rc = P().RDT_Write(rdtId, answer.data(), int(answer.size()));
    if (!pass) return TUNNEL_ER_AUTH_FAILED;  // a rejected peer gets no session
    // On a pass, a failed write is still a failure: it is mapped through TranslateRdtError, and
    // the caller ends the session.
    return rc < 0 ? TranslateRdtError(rc) : 0;
}

void AcceptLoop() {
    Library& l = L();
    // listenRunning is checked again each time a listen call returns with 1000 passed as the wait.
    // Stop also calls PELX_Listen_Exit outside attach mode.
    while (l.listenRunning) {
        int sid = l.startDevice != nullptr ? P().PELX_Device_Listen_By_Sablo(l.startDevice, 1000)
                                           : P().PELX_Listen(1000);
        if (sid < 0) {
            // At the session limit the loop waits 2000 ms so it does not spin; any other negative
            // result retries at once.
            if (sid == PELX_ER_EXCEED_MAX_SESSION) Sleep(2000);
            continue;
        }
        st_PELXSessionInfoEx info{};
        info.size = sizeof info;
        // Out-of-range ids, sessions whose info cannot be read, and slots still busy from an
        // earlier session (inUse or threadRunning) are refused by closing the new session.
        if (!SessionInRange(sid) || P().PELX_Session_Check_Ex(sid, &info) < 0 || l.sessions[sid].inUse ||
            l.sessions[sid].threadRunning) {
            P().PELX_Session_Close(sid);
            continue;
        }
        TLOG_INFO("[%s]Client from %s:%d, Mode=%s", __func__, info.remoteIp, info.remotePort,
                  ModeName(info.mode));
        auto& s = l.sessions[sid];
        // The slot is claimed and helperThreads raised before the thread starts. If starting it
        // throws, all three are undone and the session is closed.
        ResetSession(s);
        s.inUse = 1;
        s.threadRunning = true;
        ++l.helperThreads;
        try {
            std::thread(SessionThread, sid).detach();
        } catch (...) {
            --l.helperThreads;
            s.inUse = 0;
            s.threadRunning = false;
            P().PELX_Session_Close(sid);
        }
    }
}

// Shared by the three public start calls. Each call overwrites the stored device, key context and
// Ex notice, so a plain Start clears an earlier notice with null. Listening is set up once until
// Stop clears listenStarted; in attach mode only the flags are set. The device is then logged in,
// except in attach mode.
static int StartInternal(const char* uid, void* device, const void* keyCtx,
                         tunnelSessionInfoExCB cb, void* arg) {
    Library& l = L();
    if (!l.initialized || !l.isServer) return TUNNEL_ER_NOT_INITIALIZED;
    {
        std::lock_guard lk(l.callbackMu);
        l.startDevice = device;
        l.startKeyCtx = keyCtx;
        l.loginNotice = cb;
        l.loginNoticeArg = arg;
    }
    if (!l.listenStarted) {
        l.listenRunning = 1;
        if (!Attach()) {
            try {
                // A previous accept thread is joined before a new one is assigned to the same
                // std::thread.
                if (l.acceptThread.joinable()) l.acceptThread.join();
                l.acceptThread = std::thread(AcceptLoop);
            } catch (...) {
                return TUNNEL_ER_FAIL_CREATE_THREAD;
            }
        }
        l.listenStarted = true;
    }
    if (Attach()) return 0;
    int rc;
    if (device != nullptr) {
        rc = P().PELX_Device_Login_By_Sablo(device);
        TLOG_INFO("[%s]PELX_Device_Login_By_Sablo() ret = %d", "P2PTunnelServer_Start_Internal", rc);
    } else {
        rc = P().PELX_Device_Login(uid);
        TLOG_INFO("[%s]PELX_Device_Login() ret = %d, UID[%s]", "P2PTunnelServer_Start_Internal", rc,
                  uid != nullptr ? uid : "");
    }
    // PELX_ER_ALREADY_LOGGED_IN counts as success, so calling Start again returns 0. Any other
    // negative code is returned as the PELX code, untranslated.
    return rc < 0 && rc != PELX_ER_ALREADY_LOGGED_IN ? rc : 0;
}

}  // namespace tunnel

using namespace tunnel;

extern "C" {

TUNNEL_API int P2PTunnelServer_Start(const char* szUID) {
    // The null-UID check applies only once the library is initialized; before that, StartInternal
    // reports TUNNEL_ER_NOT_INITIALIZED.
    if (L().initialized && szUID == nullptr) return TUNNEL_ER_INVALID_ARG;
    return StartInternal(szUID, nullptr, nullptr, nullptr, nullptr);
}

TUNNEL_API int P2PTunnelServer_Start_Ex(const char* szUID, const void* keyCtx,
                                        tunnelSessionInfoExCB cb, void* arg) {
    if (!L().initialized) return TUNNEL_ER_NOT_INITIALIZED;
    // The keyed start needs both a key context and a UID; a null callback is allowed.
    if (keyCtx == nullptr || szUID == nullptr) return TUNNEL_ER_INVALID_ARG;
    return StartInternal(szUID, nullptr, keyCtx, cb, arg);
}

TUNNEL_API int P2PTunnelServer_Start_By_Sablo(void* device, tunnelSessionInfoExCB cb, void* arg) {
    if (!L().initialized) return TUNNEL_ER_NOT_INITIALIZED;
    if (device == nullptr) return TUNNEL_ER_INVALID_ARG;
    return StartInternal(nullptr, device, nullptr, cb, arg);
}

// The attach-mode counterpart of AcceptLoop plus SessionThread. It runs channel creation and the
// login on the caller's thread, so it can block through the 90000 ms login read. It needs attach
// mode, an earlier Start and a channel from 0 to 31. After a pass, the message loop runs on the
// session's messageThread and ends without closing the session.
TUNNEL_API int P2PTunnelServer_Listen(int nSID, int nChannel) {
    Library& l = L();
    if (!l.initialized) return TUNNEL_ER_NOT_INITIALIZED;
    if (!Attach() || !l.listenStarted) return TUNNEL_ER_ATTACH_MODE;
    if (nChannel < 0 || nChannel > 31 || !SessionInRange(nSID)) return TUNNEL_ER_INVALID_ARG;
    auto& s = l.sessions[nSID];
    if (s.listenAborted) return TUNNEL_ER_LISTEN_ABORTED;
    if (s.inUse) return TUNNEL_ER_INVALID_SID;
    ResetSession(s);
    s.inUse = 1;
    s.attachChannel = nChannel;
    s.listenAttached = 1;
    // Unlike SessionThread, rdtId is published before the login. Listen_Abort can then abort a
    // login blocked on the read; before the channel exists, Listen_Abort calls RDT_Create_Exit
    // instead.
    int rdt = l.startKeyCtx != nullptr
                  ? P().RDT_Server_Create(nSID, nChannel, static_cast<const st_RDT_KeyContext*>(l.startKeyCtx),
                                          nullptr, 30000)
                  : P().RDT_Create(nSID, 30000, nChannel);
    if (rdt < 0) {
        s.inUse = 0;
        s.listenAttached = 0;
        return TranslateRdtError(rdt);
    }
    s.rdtId = rdt;
    RegisterStatusCallback(nSID);
    int rc = ServerLogin(nSID, rdt);
    // An abort that arrives during the login wins even over a pass, and the call returns
    // TUNNEL_ER_LISTEN_ABORTED.
    if (rc != 0 || s.listenAborted) {
        s.rdtId = -1;
        P().RDT_Destroy(rdt);
        s.inUse = 0;
        s.listenAttached = 0;
        return s.listenAborted ? TUNNEL_ER_LISTEN_ABORTED : rc;
    }
    s.threadRunning = true;
    try {
        StartReader(nSID);
        // Any earlier message thread on this slot is joined before the new one is assigned.
        if (s.messageThread.joinable()) s.messageThread.join();
        s.messageThread = std::thread([nSID] {
            MessageLoop(nSID, true);
            EndServerSession(nSID, false);
        });
    } catch (...) {
        s.inUse = 0;
        return TUNNEL_ER_FAIL_CREATE_THREAD;
    }
    return 0;
}

TUNNEL_API int P2PTunnelServer_Listen_Abort(int nSID, int nChannel) {
    Library& l = L();
    if (!l.initialized) return TUNNEL_ER_NOT_INITIALIZED;
    if (!SessionInRange(nSID) || nChannel < 0 || nChannel > 32) return TUNNEL_ER_INVALID_ARG;
    auto& s = l.sessions[nSID];
    // The flag makes a Listen in progress or a later Listen on this slot return
    // TUNNEL_ER_LISTEN_ABORTED. It is set before the abort so the flag is already visible when the
    // login fails.
    s.listenAborted = 1;
    int rdt = s.rdtId;
    if (rdt >= 0) P().RDT_Abort(rdt);
    else P().RDT_Create_Exit(nSID, nChannel);
    return 0;
}

TUNNEL_API int P2PTunnelServer_Stop(void) {
    Library& l = L();
    if (!l.initialized) return TUNNEL_ER_NOT_INITIALIZED;
    // Listening stops and the accept thread is joined. Sessions already running are not ended
    // here.
    l.listenRunning = 0;
    if (!Attach()) P().PELX_Listen_Exit();
    if (l.acceptThread.joinable()) l.acceptThread.join();
    // listenStarted is cleared so the next Start sets listening up again. The 1000 ms pause
    // happens only when listening had been started.
    bool was = l.listenStarted.exchange(false);
    if (was) Sleep(1000);
    return 0;
}

TUNNEL_API int P2PTunnelServer_Disconnect(int nSID) {
    Library& l = L();
    if (!l.initialized) return TUNNEL_ER_NOT_INITIALIZED;
    if (!l.listenStarted) return TUNNEL_ER_SERVER_NOT_STARTED;
    if (!SessionInRange(nSID)) return TUNNEL_ER_INVALID_ARG;
    auto& s = l.sessions[nSID];
    if (!s.inUse) return TUNNEL_ER_INVALID_SID;
    // Disconnect itself only clears the slot's flags. Outside attach mode it then reports
    // TUNNEL_ER_INVALID_SID if the session status check fails, with the flags already cleared.
    s.inUse = 0;
    s.threadRunning = false;
    if (!Attach() && P().PELX_Check_Session_Status(nSID) < 0) return TUNNEL_ER_INVALID_SID;
    return 0;
}

// Registers the status callback rather than reading a status. It works before initialization, and
// null clears it.
TUNNEL_API int P2PTunnelServer_GetStatus(tunnelStatusCB cb, void* arg) {
    std::lock_guard lk(L().callbackMu);
    L().statusCb = cb;
    L().statusArg = arg;
    return 0;
}

// Registers the login check that ServerLogin uses only when no Ex notice was given at start.
TUNNEL_API int P2PTunnelServer_GetSessionInfo(tunnelSessionInfoCB cb, void* arg) {
    std::lock_guard lk(L().callbackMu);
    L().loginCheck = cb;
    L().loginCheckArg = arg;
    return 0;
}

TUNNEL_API int P2PTunnelServer_Register_Port_Verify(tunnelPortVerifyCB cb, void* arg) {
    if (!L().initialized) return TUNNEL_ER_NOT_INITIALIZED;
    std::lock_guard lk(L().callbackMu);
    L().portCheck = cb;
    L().portCheckArg = arg;
    return 0;
}

TUNNEL_API int P2PTunnelServer_Register_Service_Verify(tunnelServiceVerifyCB cb, void* arg) {
    if (!L().initialized) return TUNNEL_ER_NOT_INITIALIZED;
    std::lock_guard lk(L().callbackMu);
    L().serviceCheck = cb;
    L().serviceCheckArg = arg;
    return 0;
}

}  // extern "C"
