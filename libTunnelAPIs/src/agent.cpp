// Agent role: connecting to a device in its several forms, logging in, stopping and ending.
#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "log.h"
#include "state.h"

namespace tunnel {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Connects the agent to a device and logs it in, in four forms (by UID, on a chosen session,
// through a Sablo client object, or on a channel of an existing session), and stops or ends those
// connections. Every public connect call builds a ConnectRequest and goes through ConnectInternal.
// ConnectInternal validates the request, claims a connectTable slot under connectMu, gets the
// session, checks it, creates the reliable channel, sends the login request and reads the answer.
// On a pass it fills the session slot and starts its message and reader threads. The slot lets the
// stop calls find a connection still being made, and every return after the claim frees it. In
// attach mode sessions belong to the caller and are never closed here.
bool Attach() { return L().attachMode.load() == 1; }

enum class Form { Uid, Parallel, Sablo, Attach };

// One request for every form; the fields a form does not use keep these defaults. keyed selects
// the key-context channel and a login with no authentication data.
struct ConnectRequest {
    Form form = Form::Uid;
    const char* uid = nullptr;
    int sid = -1;
    int channel = 0;
    void* client = nullptr;
    const char* token = nullptr;
    const char* realm = nullptr;
    unsigned timeoutMs = 0;
    const void* auth = nullptr;
    int authLen = 0;
    int* errOut = nullptr;
    const void* keyCtx = nullptr;
    const char* key = nullptr;
    bool keyed = false;
};

// Builds the request for the authentication-data forms; timeoutMs stays 0, which gives each step
// its own 30 s.
ConnectRequest WithAuth(Form form, const char* uid, int sid, int channel, const void* auth, int len,
                        int* errOut) {
    ConnectRequest r;
    r.form = form;
    r.uid = uid;
    r.sid = sid;
    r.channel = channel;
    r.auth = auth;
    r.authLen = len;
    r.errOut = errOut;
    return r;
}

int WithKey(Form form, const char* uid, int sid, int channel, const void* keyCtx, const char* key);

// Takes the first free slot, or returns -1 when all kConnectTableSize slots are busy, which the
// caller reports as TUNNEL_ER_MEM_INSUFFICIENT. A null UID is stored as "", which is what the
// attach stop matches on. givenSid keeps the caller's number for the parallel stop; the UID form
// records -1 until a session is drawn.
int ClaimEntry(const ConnectRequest& r) {
    std::lock_guard lk(L().connectMu);
    for (int i = 0; i < kConnectTableSize; ++i) {
        auto& e = L().connectTable[i];
        if (e.inUse) continue;
        e = ConnectEntry{};
        e.inUse = true;
        e.uid = r.uid != nullptr ? r.uid : "";
        e.client = r.client;
        e.givenSid = r.sid;
        e.sid = r.form == Form::Uid ? -1 : r.sid;
        e.channel = r.channel;
        return i;
    }
    return -1;
}

void ClearEntry(int i) {
    std::lock_guard lk(L().connectMu);
    L().connectTable[i] = ConnectEntry{};
}

// Records the session a connection has made; false when a stop came while it was being made.
bool SetSessionUnlessStopped(int i, int sid) {
    // StopWhere sets stopRequested under this same mutex, so a stop either already sees the
    // session number or is reported here.
    std::lock_guard lk(L().connectMu);
    L().connectTable[i].sid = sid;
    return !L().connectTable[i].stopRequested;
}

// -2 leaves a field unchanged, since -1 is a real value meaning no session or no channel.
void SetEntry(int i, int sid, int rdt) {
    std::lock_guard lk(L().connectMu);
    if (sid != -2) L().connectTable[i].sid = sid;
    if (rdt != -2) L().connectTable[i].rdtId = rdt;
}

// Reads the login answer; 1 with the answer, 0 on time-out or error, -1 another message type.
int ReadAnswer(int rdt, int timeoutMs, Header& h, LoginAnswer& answer) {
    // Room for the header and up to 16 payload bytes; an answer longer than 12 bytes is refused
    // before its payload is read.
    uint8_t buf[kHeaderSize + 16];
    // One deadline covers both reads, so the header and payload together get timeoutMs.
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    auto readAll = [&](uint8_t* p, size_t n) { return ReadBefore(rdt, p, n, deadline); };
    if (!readAll(buf, kHeaderSize)) return 0;
    h = DecodeHeader(buf);
    if (h.length > 12) return -1;
    if (h.length > 0 && !readAll(buf + kHeaderSize, h.length)) return 0;
    if (h.type != kLoginPass && h.type != kLoginReject) return -1;
    // An unparsable payload still counts as an answer with zeroed fields; the caller decides by
    // the type alone.
    if (!ParseLoginAnswer(buf + kHeaderSize, h.length, answer)) {
        answer = LoginAnswer{};
        if (h.type == kLoginReject) return 1;
        TLOG_WARN("[%s] unknow login_pass len[%u]", __func__, h.length);
        return 1;
    }
    if (!answer.haveFlags && h.type == kLoginPass)
        TLOG_WARN("[%s] unknow login_pass len[%u]", __func__, h.length);
    return 1;
}

int ConnectInternal(const ConnectRequest& r) {
    Library& l = L();
    const char* fn = "P2PTunnelAgent_Connect_Internal";
    if (!l.initialized || l.isServer) return TUNNEL_ER_NOT_INITIALIZED;
    if (Attach() != (r.form == Form::Attach)) return TUNNEL_ER_ATTACH_MODE;
    // The authentication pointer and length must be both set or both empty; for example, a
    // non-null pointer with length 0 is refused. Keyed requests skip this because they send no
    // data.
    if (!r.keyed && ((r.auth == nullptr) != (r.authLen == 0) || r.authLen < 0 || r.authLen > TUNNEL_MAX_AUTH_LEN))
        return TUNNEL_ER_INVALID_ARG;
    if (r.form == Form::Sablo && (r.client == nullptr || r.realm == nullptr)) return TUNNEL_ER_INVALID_ARG;
    if ((r.form == Form::Uid || r.form == Form::Parallel) && r.uid == nullptr) return TUNNEL_ER_INVALID_ARG;
    if ((r.form == Form::Parallel || r.form == Form::Attach) && !SessionInRange(r.sid))
        return TUNNEL_ER_INVALID_ARG;
    if (r.form == Form::Attach && (r.channel < 0 || r.channel > 31)) return TUNNEL_ER_INVALID_ARG;
    auto start = SteadyClock::now();
    // With timeoutMs 0 this is always 30000, so the overall-deadline checks never fire. Otherwise
    // it is the time left: 5000 ms requested and 1200 ms spent gives 3800.
    auto remaining = [&]() -> long {
        if (r.timeoutMs == 0) return 30000;
        return long(r.timeoutMs) - long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              SteadyClock::now() - start).count());
    };
    // An attach connection runs on the caller's session, so fail never closes it.
    bool ownSession = r.form != Form::Attach;
    int entry = ClaimEntry(r);
    if (entry < 0) return TUNNEL_ER_MEM_INSUFFICIENT;
    auto fail = [&](int sid, int code) {
        if (sid >= 0 && ownSession) P().PELX_Session_Close(sid);
        ClearEntry(entry);
        return code;
    };
    int sid = r.sid;
    int rc = 0;
    if (r.form == Form::Uid) {
        // The drawn number is recorded at once so a stop by UID can reach the connect in progress.
        sid = P().PELX_Get_SessionID();
        if (sid < 0) {
            ClearEntry(entry);
            return sid == PELX_ER_EXCEED_MAX_SESSION ? TUNNEL_ER_EXCEED_MAX_SESSION : sid;
        }
        SetEntry(entry, sid, -2);
    }
    if (r.form == Form::Uid || r.form == Form::Parallel) rc = P().PELX_Connect_ByUID_Parallel(r.uid, sid);
    else if (r.form == Form::Sablo) rc = P().PELX_Client_Connect_By_Sablo(r.client, r.token, r.realm);
    // A Sablo session has no number until the call returns. If a stop came meanwhile, any session
    // that was made is closed and PELX_ER_CONNECT_STOPPED is returned.
    if (r.form == Form::Sablo && !SetSessionUnlessStopped(entry, rc >= 0 ? rc : -1))
        return fail(rc, PELX_ER_CONNECT_STOPPED);
    if (rc < 0) {
        if (r.form == Form::Uid) P().PELX_Session_Close(sid);  // gives the drawn number back
        ClearEntry(entry);
        if (rc == PELX_ER_EXCEED_MAX_SESSION) return TUNNEL_ER_EXCEED_MAX_SESSION;
        // Only these codes are translated, some just for one form; any other negative result is
        // passed through unchanged.
        if (rc >= -8 && rc <= -6) return TUNNEL_ER_MEM_INSUFFICIENT;
        if (rc == -46 && r.form == Form::Sablo) return TUNNEL_ER_INVALID_ARG;
        if (rc == -90 && r.form != Form::Sablo) return TUNNEL_ER_UID_NO_PERMISSION;
        return rc;
    }
    if (r.form == Form::Sablo) sid = rc;
    SetEntry(entry, sid, -2);
    if (!SessionInRange(sid)) return fail(sid, TUNNEL_ER_INVALID_ARG);
    if (r.timeoutMs != 0 && remaining() <= 0) return fail(sid, TUNNEL_ER_TIMEOUT);
    st_PELXSessionInfoEx info{};
    info.size = sizeof info;
    rc = P().PELX_Session_Check_Ex(sid, &info);
    if (rc < 0) return fail(sid, TranslatePelxError(rc));
    if (info.mode == 255) return fail(sid, TUNNEL_ER_INVALID_SID);
    TLOG_INFO("[%s]Connect to %s:%d, Mode=%s, SID=%d", fn, info.remoteIp, info.remotePort,
              info.mode == 0 ? "P2P" : info.mode == 1 ? "RLY" : "LAN", sid);
    // Channel creation gets at most 30 s and never more than the time left.
    int timeout = int(std::min<long>(30000, remaining()));
    if (timeout <= 0) return fail(sid, TUNNEL_ER_TIMEOUT);
    int channel = r.form == Form::Attach ? r.channel : 0;
    int rdt = r.keyed ? P().RDT_Client_Create(sid, channel, static_cast<const st_RDT_KeyContext*>(r.keyCtx),
                                              r.key, timeout)
                      : P().RDT_Create(sid, timeout, channel);
    if (rdt < 0) return fail(sid, TranslateRdtError(rdt));
    SetEntry(entry, -2, rdt);
    // A keyed login always sends length 0, the empty-authentication case.
    std::string login = EncodeLoginRequest(r.auth, uint32_t(r.keyed ? 0 : r.authLen));
    Header h;
    LoginAnswer answer;
    int got = 0;
    if (P().RDT_Write(rdt, login.data(), int(login.size())) >= 0)
        got = ReadAnswer(rdt, int(std::max<long>(1, std::min<long>(30000, remaining()))), h, answer);
    // The device's result reaches the caller even when the answer is a rejection.
    if (got == 1 && r.errOut != nullptr) *r.errOut = answer.result;
    // Anything but a pass destroys the channel. The overall deadline having passed wins; otherwise
    // no answer gives a time-out, while a rejection or an unexpected type gives
    // TUNNEL_ER_AUTH_FAILED.
    if (got != 1 || h.type != kLoginPass) {
        P().RDT_Destroy(rdt);
        if (r.timeoutMs != 0 && remaining() <= 0) return fail(sid, TUNNEL_ER_TIMEOUT);
        return fail(sid, got == 0 ? TUNNEL_ER_TIMEOUT : TUNNEL_ER_AUTH_FAILED);
    }
    auto& s = l.sessions[sid];
    // Threads left from an earlier use of this slot are joined first, because assigning to a
    // joinable std::thread terminates the process.
    if (s.messageThread.joinable()) s.messageThread.join();
    if (s.readerThread.joinable()) s.readerThread.join();
    ResetSession(s);
    // Without flags in the answer, the verify settings keep the values ResetSession gave.
    if (answer.haveFlags) {
        s.portVerify = answer.portVerify;
        s.serviceVerify = answer.serviceVerify;
    }
    RegisterStatusCallback(sid);
    s.rdtId = rdt;
    s.inUse = 1;
    s.lanDirectWanted = l.lanDirect;
    // Direct LAN use needs this side's option, the device's flag, a local-network session and a
    // peer address that parses as IPv4.
    if (l.lanDirect && answer.lanDirect && info.mode == PELX_MODE_LAN &&
        inet_pton(AF_INET, info.remoteIp, &s.peerLanAddress) == 1)
        s.lanDirectPossible = 1;
    // EndAgentSession clears this flag before joining the threads.
    s.threadRunning = true;
    try {
        s.messageThread = std::thread(MessageLoop, sid, false);
        s.readerThread = std::thread(SocketReaderLoop, sid);
    } catch (...) {
        s.inUse = 0;
        return fail(sid, TUNNEL_ER_FAIL_CREATE_THREAD);
    }
    // The session is now tracked in sessions; the connect slot is no longer needed.
    ClearEntry(entry);
    return sid;
}

// A null key is refused before validation, reporting not-initialised first when the library is
// down.
int WithKey(Form form, const char* uid, int sid, int channel, const void* keyCtx, const char* key) {
    if (key == nullptr) return L().initialized ? TUNNEL_ER_INVALID_ARG : TUNNEL_ER_NOT_INITIALIZED;
    ConnectRequest r = WithAuth(form, uid, sid, channel, nullptr, 0, nullptr);
    r.keyed = true;
    r.keyCtx = keyCtx;
    r.key = key;
    return ConnectInternal(r);
}

// Stops the connection of one connectTable entry. A client object's session has no number before
// it exists: the connection library is asked to end it, and the connection ends once its session
// call returns, whichever comes first.
int StopEntry(ConnectEntry e) {
    // While a Sablo connect has no session yet, the stop is handed to the connection library.
    // stopRequested, set by StopWhere, makes ConnectInternal close whatever session the call then
    // returns.
    if (e.sid < 0 && e.client != nullptr) {
        P().PELX_Client_Connect_Stop_By_Sablo(e.client);
        return 0;
    }
    if (e.sid < 0) return TUNNEL_ER_NO_SUCH_CONNECTION;
    // With a session but no channel yet, channel creation is exited when the session status check
    // returns 0; otherwise the session connect is stopped.
    if (e.rdtId < 0) {
        if (P().PELX_Check_Session_Status(e.sid) == 0) P().RDT_Create_Exit(e.sid, e.channel);
        else P().PELX_Connect_Stop_BySID(e.sid);
        return 0;
    }
    // Once the channel exists, aborting it ends the login read; the session is closed too unless
    // in attach mode.
    P().RDT_Abort(e.rdtId);
    if (!Attach()) P().PELX_Session_Close(e.sid);
    return 0;
}

// Copies the first matching in-use slot under the lock and stops it after releasing the lock. Only
// that one connection is stopped; with no match the result is TUNNEL_ER_NO_SUCH_CONNECTION.
template <typename Match>
int StopWhere(Match match) {
    if (!L().initialized) return TUNNEL_ER_NOT_INITIALIZED;
    ConnectEntry found;
    {
        std::lock_guard lk(L().connectMu);
        for (auto& e : L().connectTable) {
            if (e.inUse && match(e)) {
                if (e.sid < 0 && e.client != nullptr) e.stopRequested = true;
                found = e;
                break;
            }
        }
    }
    if (!found.inUse) return TUNNEL_ER_NO_SUCH_CONNECTION;
    return StopEntry(found);
}

// The threads are stopped and joined before the channel is released. exchange(-1) hands the
// channel id to exactly one caller, so it is destroyed or aborted once; channels and the slot are
// reset, then the session is closed unless in attach mode.
int EndAgentSession(int sid, bool abort) {
    Library& l = L();
    if (!l.initialized) return TUNNEL_ER_NOT_INITIALIZED;
    if (!SessionInRange(sid)) return TUNNEL_ER_INVALID_ARG;
    auto& s = l.sessions[sid];
    if (!Attach()) P().PELX_Session_CheckCb(sid, nullptr, nullptr);
    s.inUse = 0;
    s.threadRunning = false;
    if (s.messageThread.joinable()) s.messageThread.join();
    if (s.readerThread.joinable()) s.readerThread.join();
    int rdt = s.rdtId.exchange(-1);
    if (rdt >= 0) abort ? P().RDT_Abort(rdt) : P().RDT_Destroy(rdt);
    ReleaseAllChannels(s);
    ResetSession(s);
    if (!Attach()) P().PELX_Session_Close(sid);
    return 0;
}

}  // namespace
}  // namespace tunnel

using namespace tunnel;

extern "C" {

TUNNEL_API int P2PTunnelAgent_Connect(const char* szUID, const void* authData, int nAuthDataLen,
                                      int* pnErrFromDevice) {
    return ConnectInternal(WithAuth(Form::Uid, szUID, -1, 0, authData, nAuthDataLen, pnErrFromDevice));
}

TUNNEL_API int P2PTunnelAgent_Connect_Ex(const char* szUID, const void* keyCtx, const char* key) {
    return WithKey(Form::Uid, szUID, -1, 0, keyCtx, key);
}

TUNNEL_API int P2PTunnelAgent_Connect_By_Sablo(void* client, const char* token, const char* realm,
                                               unsigned int nTimeoutMs) {
    ConnectRequest r;
    r.form = Form::Sablo;
    r.client = client;
    r.token = token;
    r.realm = realm;
    r.timeoutMs = nTimeoutMs;
    return ConnectInternal(r);
}

TUNNEL_API int P2PTunnelAgent_Connect_Parallel(const char* szUID, int nSID, const void* authData,
                                               int nAuthDataLen, int* pnErrFromDevice) {
    return ConnectInternal(WithAuth(Form::Parallel, szUID, nSID, 0, authData, nAuthDataLen, pnErrFromDevice));
}

TUNNEL_API int P2PTunnelAgent_Connect_Parallel_Ex(const char* szUID, int nSID, const void* keyCtx,
                                                  const char* key) {
    return WithKey(Form::Parallel, szUID, nSID, 0, keyCtx, key);
}

TUNNEL_API int P2PTunnelAgent_Attach_Connect(int nSID, int nChannel, const void* authData,
                                             int nAuthDataLen, int* pnErrFromDevice) {
    return ConnectInternal(WithAuth(Form::Attach, nullptr, nSID, nChannel, authData, nAuthDataLen,
                                    pnErrFromDevice));
}

TUNNEL_API int P2PTunnelAgent_Attach_Connect_Ex(int nSID, int nChannel, const void* keyCtx,
                                                const char* key) {
    return WithKey(Form::Attach, nullptr, nSID, nChannel, keyCtx, key);
}

TUNNEL_API int P2PTunnelAgent_Connect_Stop(const char* szUID) {
    if (L().initialized && Attach()) return TUNNEL_ER_ATTACH_MODE;
    if (szUID == nullptr) return TUNNEL_ER_INVALID_ARG;
    std::string uid = szUID;
    // Matches UID-form and parallel connections alike, stopping the first one found with this UID.
    return StopWhere([&](const ConnectEntry& e) { return e.client == nullptr && e.uid == uid; });
}

TUNNEL_API int P2PTunnelAgent_Connect_Stop_Parallel(const char* szUID, int nSID) {
    if (szUID == nullptr) return TUNNEL_ER_INVALID_ARG;
    std::string uid = szUID;
    // Uid-form slots keep givenSid -1, so an nSID of -1 matches those.
    return StopWhere([&](const ConnectEntry& e) { return e.uid == uid && e.givenSid == nSID; });
}

TUNNEL_API int P2PTunnelAgent_Connect_Stop_By_Sablo(void* client) {
    if (client == nullptr) return TUNNEL_ER_INVALID_ARG;
    return StopWhere([&](const ConnectEntry& e) { return e.client == client; });
}

TUNNEL_API int P2PTunnelAgent_Attach_Connect_Stop(int nSID, int nChannel) {
    return StopWhere([&](const ConnectEntry& e) {
        // Only attach slots have an empty UID and no client object.
        return e.uid.empty() && e.client == nullptr && e.sid == nSID && e.channel == nChannel;
    });
}

TUNNEL_API int P2PTunnelAgent_GetFreeSession(void) {
    if (!L().initialized) return TUNNEL_ER_NOT_INITIALIZED;
    int sid = P().PELX_Get_SessionID();
    // Every negative draw result becomes TUNNEL_ER_NO_FREE_SESSION.
    return sid >= 0 ? sid : TUNNEL_ER_NO_FREE_SESSION;
}

TUNNEL_API int P2PTunnelAgent_Disconnect(int nSID) { return EndAgentSession(nSID, false); }
TUNNEL_API int P2PTunnelAgent_Abort(int nSID) { return EndAgentSession(nSID, true); }

TUNNEL_API int P2PTunnelAgent_GetStatus(tunnelStatusCB cb, void* arg) {
    // Replaces any earlier callback; it works whether or not the library is initialised.
    std::lock_guard lk(L().callbackMu);
    L().statusCb = cb;
    L().statusArg = arg;
    return 0;
}

}  // extern "C"
