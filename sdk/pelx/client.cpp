// Client role: finding a device through the relay, direct connection first, relayed otherwise.
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "net.h"

namespace pelx {
namespace {

// The direct attempt is skipped only when PELX_DIRECT is exactly "0"; an unset variable or any
// other value allows it.
bool DirectAllowed() {
    const char* v = std::getenv("PELX_DIRECT");
    return v == nullptr || std::strcmp(v, "0") != 0;
}

// Greets the device; its session number or a negative code.
int Hello(int fd, const std::string& udid, uint32_t& version) {
    // The greeting is the magic, PELX_VERSION as four little-endian bytes, one length byte, then
    // the UDID; the answer is the magic followed by a signed little-endian 32-bit value, the
    // device's session number or its negative code.
    std::string hello(kMagic, 4);
    for (int i = 0; i < 4; ++i) hello.push_back(char(PELX_VERSION >> (8 * i)));
    hello.push_back(char(udid.size()));
    hello += udid;
    uint8_t answer[8];
    // A failed send, no full answer within 5 s, or a wrong magic all give
    // PELX_ER_FAIL_SETUP_RELAY, which Connect takes as "try the relay".
    if (!net::SendAll(fd, hello.data(), hello.size()) ||
        !net::RecvAll(fd, answer, sizeof answer, 5000) || std::memcmp(answer, kMagic, 4) != 0)
        return PELX_ER_FAIL_SETUP_RELAY;
    // The answer carries no version, so the local one is reported.
    version = PELX_VERSION;
    // Example: answer bytes EE FF FF FF read as 0xFFFFFFEE, which as int32 is -18.
    return int32_t(uint32_t(answer[4]) | uint32_t(answer[5]) << 8 | uint32_t(answer[6]) << 16 |
                   uint32_t(answer[7]) << 24);
}

// "ERR -24" gives -24; a line without the "ERR " prefix, or a number that is not negative, gives
// PELX_ER_FAIL_SETUP_RELAY, so an error reply never turns into 0 or a session number.
int ParseErr(const std::string& line) {
    if (line.rfind("ERR ", 0) != 0) return PELX_ER_FAIL_SETUP_RELAY;
    int code = std::atoi(line.c_str() + 4);
    return code < 0 ? code : PELX_ER_FAIL_SETUP_RELAY;
}

// Asks the relay once; the connected stream after "OK" (or the greeting answer), or a code.
int RelayRequest(const std::string& request, std::string& reply, int timeoutMs) {
    // One TCP connection per request. On success the socket stays open and the caller owns it;
    // codes are negative, so callers tell the two apart by sign.
    std::string host;
    uint16_t port = 0;
    if (!net::SplitHostPort(RelayAddress(), host, port)) return PELX_ER_FAIL_RESOLVE_HOSTNAME;
    int fd = net::ConnectTcp(host, port, 2000);
    if (fd < 0) return PELX_ER_SERVER_NOT_RESPONSE;
    if (!net::SendAll(fd, request.data(), request.size()) ||
        !net::RecvLine(fd, reply, 255, timeoutMs)) {
        net::CloseFd(fd);
        return PELX_ER_SERVER_NOT_RESPONSE;
    }
    return fd;
}

int Connect(const std::string& udid, int sid) {
    // Blocking network steps cannot be interrupted, so the stop flag is checked between the steps
    // instead.
    auto stopped = [sid] { return G().stopConnect[sid].load(); };
    std::string reply;
    int fd = RelayRequest("FIND " + udid + "\n", reply, 3000);
    if (fd < 0) return fd;
    // FIND needs only the reply line, so that stream is closed at once.
    net::CloseFd(fd);
    if (reply.rfind("AT ", 0) != 0) return ParseErr(reply);
    char ip[64] = {};
    unsigned port = 0;
    // %63s keeps within ip; port 0 or above 65535 is refused before the 16-bit cast.
    if (std::sscanf(reply.c_str(), "AT %63s %u", ip, &port) != 2 || port == 0 || port > 65535)
        return PELX_ER_FAIL_SETUP_RELAY;
    uint32_t version = 0;
    if (DirectAllowed() && !stopped()) {
        fd = net::ConnectTcp(ip, static_cast<uint16_t>(port), 1000);
        if (fd >= 0) {
            int peerSid = Hello(fd, udid, version);
            if (peerSid >= 0) return AdoptStream(fd, sid, false, PELX_MODE_LAN, udid, version);
            net::CloseFd(fd);
            // A definite answer from the device, such as being turned away, ends the attempt; only
            // a failed greeting falls through to the relay.
            if (peerSid != PELX_ER_FAIL_SETUP_RELAY) return peerSid;
        }
    }
    if (stopped()) return PELX_ER_CONNECT_STOPPED;
    // On "OK" the same stream carries the greeting; the 8 s wait is longer than FIND's 3 s.
    fd = RelayRequest("RELAY " + udid + "\n", reply, 8000);
    // A stop that arrives while a step fails is reported as PELX_ER_CONNECT_STOPPED rather than
    // the step's own code.
    if (fd < 0) return stopped() ? PELX_ER_CONNECT_STOPPED : fd;
    if (reply != "OK" || stopped()) {
        net::CloseFd(fd);
        return stopped() ? PELX_ER_CONNECT_STOPPED : ParseErr(reply);
    }
    int peerSid = Hello(fd, udid, version);
    if (peerSid < 0 || stopped()) {
        net::CloseFd(fd);
        return stopped() ? PELX_ER_CONNECT_STOPPED : peerSid;
    }
    return AdoptStream(fd, sid, false, PELX_MODE_RLY, udid, version);
}

}  // namespace
}  // namespace pelx

using namespace pelx;

extern "C" {

// Takes the first slot with neither a session nor a reservation and reserves it under G().mu, so
// concurrent callers get distinct numbers. Example: with slots 0 and 1 in use, 2 is returned.
PELX_API int PELX_Get_SessionID(void) {
    std::lock_guard lk(G().mu);
    if (!G().initialized) return PELX_ER_NOT_INITIALIZED;
    for (int i = 0; i < G().maxSessions; ++i) {
        if (!G().sessions[i] && !G().reserved[i]) {
            G().reserved[i] = true;
            G().stopConnect[i] = false;
            return i;
        }
    }
    return PELX_ER_EXCEED_MAX_SESSION;
}

PELX_API int PELX_Connect_ByUID_Parallel(const char* udid, int sid) {
    // The UDID travels inside space-separated relay lines such as "FIND x\n", so spaces and line
    // breaks are refused.
    if (udid == nullptr || *udid == '\0' || std::strlen(udid) > PELX_MAX_UDID_LEN ||
        std::strpbrk(udid, " \r\n") != nullptr)
        return PELX_ER_INVALID_ARG;
    {
        std::lock_guard lk(G().mu);
        if (!G().initialized) return PELX_ER_NOT_INITIALIZED;
        if (sid < 0 || sid >= G().maxSessions || G().sessions[sid]) return PELX_ER_INVALID_SID;
        // A slot already reserved keeps its stop flag, so a stop issued between PELX_Get_SessionID
        // and this call still takes effect.
        if (!G().reserved[sid]) G().stopConnect[sid] = false;
        G().reserved[sid] = true;
    }
    int rc = Connect(udid, sid);
    // On failure the reservation is dropped so the number can be drawn again.
    if (rc < 0) {
        std::lock_guard lk(G().mu);
        G().reserved[sid] = false;
    }
    return rc;
}

PELX_API int PELX_Connect_ByUID(const char* udid) {
    int sid = PELX_Get_SessionID();
    if (sid < 0) return sid;
    return PELX_Connect_ByUID_Parallel(udid, sid);
}

PELX_API int PELX_Connect_Stop_BySID(int sid) {
    if (sid < 0 || sid >= PELX_MAX_SESSIONS) return PELX_ER_INVALID_SID;
    // The flag is atomic, so no lock is taken; the running Connect sees it at its next check.
    G().stopConnect[sid] = true;
    return 0;
}

// Reaches the device a client object stands for: the host's resolver names its UDID, then the
// session is made as by UID (directly first, else through the relay). The token and realm go to
// the resolver only; the device's own login check still decides who gets in.
PELX_API int PELX_Client_Connect_By_Sablo(void* client, const char* token, const char* realm) {
    // The token may be NULL; it is only passed to the resolver.
    if (client == nullptr || realm == nullptr) return PELX_ER_INVALID_ARG;
    PELXClientUdidFn fn = nullptr;
    {
        std::lock_guard lk(G().mu);
        fn = G().clientResolver;
    }
    char udid[PELX_MAX_UDID_LEN + 1] = {};
    if (fn == nullptr || fn(client, token, realm, udid, sizeof udid) != 0) return PELX_ER_NOT_SUPPORTED;
    // Terminates the text even if the resolver filled the whole buffer.
    udid[sizeof udid - 1] = '\0';
    int sid = PELX_Get_SessionID();
    if (sid < 0) return sid;
    {
        std::lock_guard lk(G().mu);
        // Recorded so that PELX_Client_Connect_Stop_By_Sablo can find this number while the
        // connect runs.
        G().clientConnects.emplace_back(client, sid);
    }
    int rc = PELX_Connect_ByUID_Parallel(udid, sid);
    // The record is removed whatever the result; only the first matching pair is erased.
    std::lock_guard lk(G().mu);
    auto& pending = G().clientConnects;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->first == client && it->second == sid) {
            pending.erase(it);
            break;
        }
    }
    return rc;
}

// Stops every pending connect of the object; PELX_ER_NOT_SUPPORTED when none is pending.
PELX_API int PELX_Client_Connect_Stop_By_Sablo(void* client) {
    if (client == nullptr) return PELX_ER_INVALID_ARG;
    std::lock_guard lk(G().mu);
    int found = PELX_ER_NOT_SUPPORTED;
    for (auto& [object, sid] : G().clientConnects) {
        if (object != client) continue;
        G().stopConnect[sid] = true;
        found = 0;
    }
    return found;
}

}  // extern "C"
