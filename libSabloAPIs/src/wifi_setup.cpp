// The Wi-Fi-setup local channel, device role: search and TCP requests over encrypted datagrams,
// then IOCtrl messages over one pre-shared-key TCP connection keyed by the password.
#include "wifi_setup.h"

#include "SabloAPIs.h"
#include "library.h"
#include "sablo_guard.h"
#include "sablo_log.h"
#include "yotra_crypto.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One framed message queued by SabloWifiIoctrlReceive and popped by Sablo_Recv_IOCtrl_From_LAN.
struct IoctrlMessage {
    uint16_t type;
    std::vector<unsigned char> payload;
};

// Per-address state: TCP requests are ignored until `until`, `delay` doubles on each wrong
// password, and `lastMs` picks the entry to evict.
struct Backoff {
    uint32_t until = 0;
    uint32_t delay = 0;
    uint32_t lastMs = 0;
};

// Key text used until Sablo_WiFi_Setup_Set_Channel_Key replaces it.
const char kDefaultKeyText[] = "hestavo-sablo-wifi-setup-channel";

// Single state shared by the API calls and the manager's callbacks. `state` and `boundPort` are
// atomic so poll loops read them without the lock.
struct Channel {
    std::mutex lock;  // everything below but the atomics
    std::string keyText = kDefaultKeyText;
    // SHA-256 of `keyText`, recomputed at each start, so a new key text applies only from the next
    // start.
    unsigned char key[YOTRA_AES_KEY_LEN] = {};
    unsigned char searchId[32] = {};
    char publicUdid[SABLO_PUBLIC_UDID_LEN + 1] = {};
    char password[65] = {};
    char name[129] = {};
    // Stays -1 until a listener is created. It is sent in the TCP answer.
    int tcpPort = -1;
    int searchable = 0;
    // Role 0 handles datagrams; role 1 drops them after decryption.
    int role = 0;
    std::atomic<int> state{SABLO_WIFI_IDLE};
    TConnManager* mgr = nullptr;
    TConnection* udp = nullptr;
    TConnection* listener = nullptr;
    TConnection* tcp = nullptr;
    // Holds the bytes of an unfinished IOCtrl frame between receives. `bufLen` of them are valid.
    unsigned char buf[SABLO_WIFI_IOCTRL_BUFFER] = {};
    size_t bufLen = 0;
    std::deque<IoctrlMessage> queue;
    std::map<std::string, Backoff> backoff;
    // UDP port bound by a role-0 start. It is set without the lock and used at the next start.
    uint16_t devicePort = SABLO_WIFI_UDP_PORT;
    std::atomic<uint16_t> boundPort{0};
};

Channel& channel() {
    static Channel* c = new Channel;  // lives for the process: callbacks may still run at exit
    return *c;
}

// The datagram header uses big-endian words; payload size fields are little-endian. For example,
// bytes 00 00 00 10 read as 16 with be32.
uint32_t be32(const unsigned char* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint32_t le32(const unsigned char* p) { return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]; }
void putBe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
void putLe32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Compares without stopping at the first difference.
bool sameText(const char* a, const char* b) {
    const size_t la = std::strlen(a), lb = std::strlen(b);
    // A length difference alone marks a mismatch, so "ab" against "abc" differs although the loop
    // compares only 2 bytes.
    unsigned char diff = la != lb;
    for (size_t i = 0; i < la && i < lb; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Builds, encrypts and sends one datagram to ip:port (port in network order).
void sendDatagram(Channel& c, uint32_t type, const unsigned char* payload, size_t len, const char* ip, uint16_t port) {
    // Header words, all big-endian: header size, a random number 0..9999, 1, and the type.
    unsigned char plain[SABLO_WIFI_MAX_DATAGRAM];
    putBe32(plain, SABLO_WIFI_HEADER_SIZE);
    putBe32(plain + 4, yotra_platform_Rand() % 10000);
    putBe32(plain + 8, 1);
    putBe32(plain + 12, type);
    std::memcpy(plain + SABLO_WIFI_HEADER_SIZE, payload, len);
    unsigned char out[YOTRA_AES_OUT_LEN(SABLO_WIFI_MAX_DATAGRAM)];
    const int n = YOTRA3rdAESEncrypt(YOTRA_AES_MODE_CBC, plain, static_cast<int>(SABLO_WIFI_HEADER_SIZE + len), c.key,
                                     nullptr, out, sizeof out);
    size_t taken = 0;
    // A non-positive result from the encryption is treated as the error and logged, like a failed
    // send.
    const int rc = n > 0 ? TConnection_send(c.udp, ip, port, out, static_cast<size_t>(n), &taken) : n;
    if (rc != 0) SABLO_LOG(SABLO_ERROR, "[%s]  Error in _Lans_sendMSG() %d - %s @%d", "_Lans_sendMSG", rc, "send", __LINE__);
}

void handleSearch(Channel& c, const unsigned char* p, size_t len, const char* ip, uint16_t port) {
    // A search payload is exactly 36 bytes: a little-endian size of 36, then a 32-byte search ID.
    if (len < 36 || le32(p) != 36) {
        SABLO_LOG(SABLO_WARN, "[%s] search request of %u bytes, dropped @%d", "handleMSGSearchDeviceUDIDReq",
                  static_cast<unsigned>(len), __LINE__);
        return;
    }
    std::lock_guard<std::mutex> g(c.lock);
    // A first ID byte other than 0 asks for a specific device and must match `searchId`. An ID
    // starting with 0 is answered only when the channel is searchable.
    if (p[4] != 0) {
        if (std::memcmp(p + 4, c.searchId, sizeof c.searchId) != 0) {
            SABLO_LOG(SABLO_INFO, "[%s] handleMSGSearchDeviceUDIDReq invalid search_id[%s] @%d",
                      "handleMSGSearchDeviceUDIDReq", "(set)", __LINE__);
            return;
        }
    } else if (!c.searchable) {
        SABLO_LOG(SABLO_INFO, "[%s] handleMSGSearchDeviceUDIDReq searchable[%d] @%d", "handleMSGSearchDeviceUDIDReq",
                  c.searchable, __LINE__);
        return;
    }
    // The public UDID is empty from start until Sablo_Device_Listen_On_LAN sets it, so searches go
    // unanswered before then.
    if (std::strlen(c.publicUdid) != SABLO_PUBLIC_UDID_LEN) {
        SABLO_LOG(SABLO_INFO, "[%s] handleMSGSearchDeviceUDIDReq invalid public udid[%s] @%d",
                  "handleMSGSearchDeviceUDIDReq", c.publicUdid, __LINE__);
        return;
    }
    SABLO_LOG(SABLO_INFO, "handleMSGSearchDeviceUDIDReq @%d", __LINE__);
    // Answer layout: little-endian size, UDID, a zero, then the name. The array is zero-filled, so
    // the name stays terminated.
    unsigned char out[176] = {};
    putLe32(out, 176);
    std::memcpy(out + 4, c.publicUdid, SABLO_PUBLIC_UDID_LEN);
    std::memcpy(out + 4 + SABLO_PUBLIC_UDID_LEN + 1, c.name, std::strlen(c.name));
    sendDatagram(c, SABLO_WIFI_SEARCH_RESP, out, sizeof out, ip, port);
}

// Whether `ip` is still waiting out a back-off (c.lock held).
bool backingOff(Channel& c, const std::string& ip, uint32_t now) {
    auto it = c.backoff.find(ip);
    // The signed difference keeps the test right across the 32-bit millisecond clock's wrap. For
    // example, until 5 and now 0xFFFFFFF0 gives 21, so the address is still backing off.
    return it != c.backoff.end() && static_cast<int32_t>(it->second.until - now) > 0;
}

void noteWrongPassword(Channel& c, const std::string& ip, uint32_t now) {
    // The table is capped at SABLO_WIFI_BACKOFF_ADDRESSES. When it is full and the address is new,
    // the entry whose last failure is oldest is evicted.
    if (c.backoff.size() >= SABLO_WIFI_BACKOFF_ADDRESSES && !c.backoff.count(ip)) {
        auto oldest = c.backoff.begin();
        for (auto it = c.backoff.begin(); it != c.backoff.end(); ++it)
            if (now - it->second.lastMs > now - oldest->second.lastMs) oldest = it;
        c.backoff.erase(oldest);
    }
    Backoff& b = c.backoff[ip];
    // The first failure waits SABLO_WIFI_BACKOFF_FIRST_MS, then the delay doubles each time up to
    // SABLO_WIFI_BACKOFF_MAX_MS.
    b.delay = b.delay == 0 ? SABLO_WIFI_BACKOFF_FIRST_MS : std::min(b.delay * 2, SABLO_WIFI_BACKOFF_MAX_MS);
    b.until = now + b.delay;
    b.lastMs = now;
}

void onTcpRecv(TConnection* conn, const char*, uint16_t, const unsigned char* data, size_t len, void*) {
    SabloGuardVoid("TcpDataSplit", [&] {
        Channel& c = channel();
        {
            std::lock_guard<std::mutex> g(c.lock);
            // Bytes from a connection that is no longer the current one are dropped.
            if (conn != c.tcp) return;
        }
        // The lock is released before this call because SabloWifiIoctrlReceive takes `c.lock`
        // itself, and std::mutex is not recursive.
        if (SabloWifiIoctrlReceive(data, len) != 0) {
            // A framing error ends the connection. Listen, Send and Recv see TCP_FAILED.
            c.state = SABLO_WIFI_TCP_FAILED;
            std::lock_guard<std::mutex> g(c.lock);
            if (c.tcp == conn) {
                TConnManager_close(c.mgr, conn);
                c.tcp = nullptr;
            }
        }
    });
}

void onTcpError(TConnection*, int err, void*) {
    SABLO_LOG(SABLO_WARN, "[%s] tcp error %d", "OnTCPDeviceLanConnectionError", err);
    // Any TCP error sets TCP_FAILED. Listen turns this into SABLO_ER_RETRY, and Send and Recv into
    // SABLO_ER_SOCKET_ERROR.
    channel().state = SABLO_WIFI_TCP_FAILED;
}

void onTcpAccept(TConnection*, TConnection* conn, void*) {
    SabloGuardVoid("OnTCPDeviceLanConnectionSetupSuccess", [&] {
        Channel& c = channel();
        std::lock_guard<std::mutex> g(c.lock);
        int expected = SABLO_WIFI_LISTENING;
        // The compare-exchange moves LISTENING to CONNECTED in one step. A connection that arrives
        // in any other state, or a second one, is closed.
        if (c.tcp || !c.state.compare_exchange_strong(expected, SABLO_WIFI_CONNECTED)) {
            TConnManager_close(c.mgr, conn);  // one app per channel
            return;
        }
        c.tcp = conn;
        // Clears any partial frame left from an earlier connection.
        c.bufLen = 0;
    });
}

// The TCP listener on a random port from 1,024 to 19,999 keyed by the password (c.lock held).
int createDeviceTcpConnection(Channel& c) {
    // Tries up to 8 random ports, closing each failed listener before the next try. The port range
    // comes from 1024 + rand % 18976.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const uint16_t port = static_cast<uint16_t>(1024 + yotra_platform_Rand() % (20000 - 1024));
        TConnection* l = TConnManager_createNewConnection(c.mgr, YOTRA_CONN_STREAM, 1, YOTRA_CONN_OPT_STREAM);
        if (!l) {
            SABLO_LOG(SABLO_ERROR, "[%s] Fail to createNewConnection[%d] @%d", "createDevcieTCPConnection", -1, __LINE__);
            return SABLO_ER_RESOURCE_ERROR;
        }
        int rc = TConnection_registerRecvMessageCb(l, onTcpRecv, nullptr);
        if (rc == 0) rc = TConnection_registerErrHandlingCB(l, onTcpError, nullptr);
        if (rc == 0) rc = TConnection_registerAcceptCb(l, onTcpAccept, nullptr);
        // The password set by Listen becomes the listener's pre-shared-key attribute.
        if (rc == 0) rc = TConnection_setAttribute(l, YOTRA_CONN_ATTR_PSK_FIXED, c.password, nullptr);
        uint16_t p = htons(port);
        // The port is passed in network order.
        if (rc == 0) rc = TConnection_setup(l, nullptr, &p, nullptr, nullptr, nullptr);
        if (rc == 0) {
            c.listener = l;
            c.tcpPort = port;
            return 0;
        }
        SABLO_LOG(SABLO_WARN, "[%s] Fail to setup connection[%d] @%d", "createDevcieTCPConnection", rc, __LINE__);
        TConnManager_close(c.mgr, l);
    }
    return SABLO_ER_RESOURCE_ERROR;
}

void handleTcpRequest(Channel& c, const unsigned char* p, size_t len, const char* ip, uint16_t port) {
    // payload size, UDID (40), a zero, the password (zero-terminated, at most 64), padding
    if (len < 112 || le32(p) != 112 || p[44] != 0 || !std::memchr(p + 45, 0, 65)) {
        SABLO_LOG(SABLO_WARN, "[%s] TCP request of %u bytes, dropped @%d", "handleMSGCreateTCPWithUDIDReq",
                  static_cast<unsigned>(len), __LINE__);
        return;
    }
    // A null address shares the back-off entry keyed by "".
    const std::string from = ip ? ip : "";
    const uint32_t now = yotra_platform_GetTimeMs();
    std::lock_guard<std::mutex> g(c.lock);
    // During a back-off even a correct password is ignored.
    if (backingOff(c, from, now)) {
        SABLO_LOG(SABLO_WARN, "[%s] request from [%s] ignored during its back-off @%d", "handleMSGCreateTCPWithUDIDReq",
                  from.c_str(), __LINE__);
        return;
    }
    const bool udidOk = std::memcmp(p + 4, c.publicUdid, SABLO_PUBLIC_UDID_LEN) == 0;
    const bool passwordOk = sameText(reinterpret_cast<const char*>(p + 45), c.password);
    // Only a wrong password with a matching UDID starts or lengthens a back-off, and a matching
    // pair clears it. A UDID mismatch leaves the table alone.
    if (udidOk && !passwordOk) noteWrongPassword(c, from, now);
    if (udidOk && passwordOk) c.backoff.erase(from);
    // The request is also refused once the UDP connection is closed after connecting, or when the
    // channel is not IDLE. The log code is 0 for both matching, -2 for a wrong password, -1 for a
    // wrong UDID.
    if (!udidOk || !passwordOk || !c.udp || c.state.load() != SABLO_WIFI_IDLE) {
        SABLO_LOG(SABLO_WARN, "[%s] handle error :ret [%d] glan_ctx.state[%d] @%d", "handleMSGCreateTCPWithUDIDReq",
                  udidOk ? (passwordOk ? 0 : -2) : -1, c.state.load(), __LINE__);
        return;
    }
    const int rc = createDeviceTcpConnection(c);
    // The answer is sent even when no listener was made. The state then ends as TCP_FAILED, and
    // the port field carries `tcpPort` (0xFFFFFFFF when it is still -1).
    c.state = SABLO_WIFI_LISTENING;
    unsigned char out[8];
    putLe32(out, 176);
    putLe32(out + 4, static_cast<uint32_t>(c.tcpPort));
    sendDatagram(c, SABLO_WIFI_TCP_RESP, out, sizeof out, ip, port);
    if (rc != 0) c.state = SABLO_WIFI_TCP_FAILED;
}

void onDatagram(TConnection*, const char* ip, uint16_t port, const unsigned char* data, size_t len, void*) {
    // Forwards each datagram under the guard. All checks live in SabloWifiHandleDatagram.
    SabloGuardVoid("LanSearchRecv", [&] { SabloWifiHandleDatagram(ip, port, data, len); });
}

void onUdpError(TConnection*, int err, void*) {
    SABLO_LOG(SABLO_ERROR, "[%s] udp error %d", "OnLanConnectionError", err);
    // Listen turns this state into SABLO_ER_SOCKET_ERROR.
    channel().state = SABLO_WIFI_UDP_FAILED;
}

// Closes the channel's connections and manager (host thread).
void shutDown(Channel& c) {
    TConnManager* mgr;
    {
        std::lock_guard<std::mutex> g(c.lock);
        mgr = c.mgr;
        c.mgr = nullptr;
        c.udp = c.listener = c.tcp = nullptr;
        c.queue.clear();
        c.bufLen = 0;
    }
    if (mgr) TConnManager_destroy(mgr);  // closes every connection and ends its thread
    c.boundPort = 0;
}

bool stopped(int state) { return state == SABLO_WIFI_STOPPED; }

// The 10 ms polling step of Listen and Recv.
void shortPause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

}  // namespace

void SabloWifiSetDevicePort(uint16_t port) { channel().devicePort = port; }
uint16_t SabloWifiBoundPort(void) { return channel().boundPort.load(); }
int SabloWifiState(void) { return channel().state.load(); }

// Fixed sizes per type. Type 4 needs a multiple of 34 (68 passes, 70 fails) and type 20 a multiple
// of 36. Other types accept 1..65535.
bool SabloWifiIoctrlSizeAllowed(unsigned type, unsigned size) {
    switch (type) {
    case 1: case 9: case 13: case 15: case 17: return size == 4;
    case 3: case 7: case 8: case 12: case 16: case 19: return size == 1;
    case 2: return size == 50;
    case 4: return size % 34 == 0;
    case 5: return size == 67;
    case 6: return size == 34;
    case 11: return size == 51;
    case 20: return size % 36 == 0;
    default: return size >= 1 && size <= 0xFFFF;
    }
}

void SabloWifiHandleDatagram(const char* ip, uint16_t port, const unsigned char* data, size_t len) {
    Channel& c = channel();
    // Ciphertext must be a nonzero multiple of the 16-byte AES block and no larger than
    // SABLO_WIFI_MAX_DATAGRAM.
    if (len == 0 || len > SABLO_WIFI_MAX_DATAGRAM || len % 16 != 0) {
        SABLO_LOG(SABLO_WARN, "[%s] datagram of %u bytes dropped @%d", "LanSearchRecv", static_cast<unsigned>(len), __LINE__);
        return;
    }
    // Key and role are copied under the lock so the decryption runs without holding it.
    unsigned char key[YOTRA_AES_KEY_LEN];
    int role;
    {
        std::lock_guard<std::mutex> g(c.lock);
        std::memcpy(key, c.key, sizeof key);
        role = c.role;
    }
    unsigned char plain[SABLO_WIFI_MAX_DATAGRAM + 16];
    const int n = YOTRA3rdAESDecrypt(YOTRA_AES_MODE_CBC, data, static_cast<int>(len), key, nullptr, plain, sizeof plain);
    // A datagram under another key, or a damaged one, fails here when it is too short or its first
    // big-endian word is not the header size.
    if (n < SABLO_WIFI_HEADER_SIZE || be32(plain) != SABLO_WIFI_HEADER_SIZE) {
        SABLO_LOG(SABLO_WARN, "[%s] datagram that does not open, dropped @%d", "LanSearchRecv", __LINE__);
        return;
    }
    const uint32_t type = be32(plain + 12);
    const unsigned char* payload = plain + SABLO_WIFI_HEADER_SIZE;
    const size_t payloadLen = static_cast<size_t>(n) - SABLO_WIFI_HEADER_SIZE;
    if (role != 0) return;
    if (type == SABLO_WIFI_SEARCH_REQ) handleSearch(c, payload, payloadLen, ip, port);
    else if (type == SABLO_WIFI_TCP_REQ) handleTcpRequest(c, payload, payloadLen, ip, port);
}

// A frame is a 2-byte big-endian type, a 2-byte big-endian size and the payload. For example, 00
// 05 00 02 AA BB queues type 5 with payload AA BB. Input is copied into `buf` in pieces; after
// each piece the complete frames are queued and the rest is kept.
int SabloWifiIoctrlReceive(const unsigned char* data, size_t len) {
    Channel& c = channel();
    std::lock_guard<std::mutex> g(c.lock);
    while (len > 0) {
        // Copies only what fits in `buf`, so long input is handled over several passes of the
        // outer loop.
        const size_t take = std::min(len, sizeof c.buf - c.bufLen);
        std::memcpy(c.buf + c.bufLen, data, take);
        c.bufLen += take;
        data += take;
        len -= take;
        size_t at = 0;
        while (c.bufLen - at >= 4) {
            const unsigned type = unsigned{c.buf[at]} << 8 | c.buf[at + 1];
            const size_t size = size_t{c.buf[at + 2]} << 8 | c.buf[at + 3];
            // A size of 0 or above SABLO_WIFI_IOCTRL_MAX_PAYLOAD discards the buffer and returns
            // -1, and the caller then closes the connection.
            if (size == 0 || size > SABLO_WIFI_IOCTRL_MAX_PAYLOAD) {
                SABLO_LOG(SABLO_ERROR, "[%s] IOCtrl message of %u bytes refused, connection dropped @%d", "TcpDataSplit",
                          static_cast<unsigned>(size), __LINE__);
                c.bufLen = 0;
                return -1;
            }
            if (c.bufLen - at - 4 < size) break;
            SABLO_LOG(SABLO_INFO, "type [%d], size[%d]", type, static_cast<int>(size));
            // With the queue full the frame is consumed and lost, not kept for later.
            if (c.queue.size() >= SABLO_WIFI_MAX_QUEUED) {
                SABLO_LOG(SABLO_WARN, "[%s] %d IOCtrl messages waiting, type %u dropped @%d", "Handleioctrl",
                          SABLO_WIFI_MAX_QUEUED, type, __LINE__);
            } else {
                c.queue.push_back({static_cast<uint16_t>(type),
                                   std::vector<unsigned char>(c.buf + at + 4, c.buf + at + 4 + size)});
                SABLO_LOG(SABLO_TRACE, "Handleioctrl done");
            }
            at += 4 + size;
        }
        // Moves the unfinished frame to the start of the buffer.
        std::memmove(c.buf, c.buf + at, c.bufLen - at);
        c.bufLen -= at;
    }
    return 0;
}

extern "C" {

SABLO_API int Sablo_WiFi_Setup_Set_Channel_Key(const char* key_text) {
    return SabloGuard(__func__, [&] {
        if (!key_text || !key_text[0]) return SABLO_ER_INVALID_ARG;
        Channel& c = channel();
        std::lock_guard<std::mutex> g(c.lock);
        // Only stored here; Start hashes it into the key.
        c.keyText = key_text;
        return 0;
    });
}

SABLO_API void Sablo_WiFi_Setup_Stop_On_LAN(void) {
    SabloGuardVoid(__func__, [&] {
        SABLO_LOG(SABLO_INFO, "Sablo_WiFi_Setup_Stop_On_LAN is call");
        Channel& c = channel();
        // STOPPED is set before the shutdown so a waiting Listen returns SABLO_ER_FORCE_STOP. The
        // state stays STOPPED until the next start sets IDLE.
        c.state = SABLO_WIFI_STOPPED;
        shutDown(c);
    });
}

SABLO_API int Sablo_WiFi_Setup_Start_On_LAN(int role, int searchable) {
    return SabloGuard(__func__, [&] {
        SABLO_LOG(SABLO_INFO, "Sablo_WiFi_Setup_Start_On_LAN is call");
        if (role < 0 || role > 1) return SABLO_ER_INVALID_ARG;
        Channel& c = channel();
        // Any open channel is shut down before the new one is set up. On a setup failure the
        // channel stays shut down with its earlier state.
        shutDown(c);  // a channel still open from an earlier start
        TConnManager* mgr = nullptr;
        int rc = TConnManager_create(&mgr);
        if (rc != 0) {
            SABLO_LOG(SABLO_ERROR, "[%s] TConnManager_create faile [%d] @%d", __func__, rc, __LINE__);
            return SABLO_ER_RESOURCE_ERROR;
        }
        rc = TConnManager_setTimeout(mgr, 500);
        TConnection* udp = rc == 0 ? TConnManager_createNewConnection(mgr, YOTRA_CONN_DATAGRAM, 1, 0) : nullptr;
        // Role 0 binds `devicePort`; role 1 passes port 0.
        uint16_t port = htons(role == 0 ? c.devicePort : 0);
        if (udp) rc = TConnection_registerRecvMessageCb(udp, onDatagram, nullptr);
        if (udp && rc == 0) rc = TConnection_registerErrHandlingCB(udp, onUdpError, nullptr);
        if (udp && rc == 0) rc = TConnection_setup(udp, nullptr, &port, nullptr, nullptr, nullptr);
        if (!udp || rc != 0) {
            SABLO_LOG(SABLO_ERROR, "[%s] Fail to setup[%d] @%d", __func__, rc, __LINE__);
            TConnManager_destroy(mgr);
            return SABLO_ER_RESOURCE_ERROR;
        }
        // Fields are reset only after setup succeeded. UDID, password and name are cleared, so
        // Listen must follow.
        std::lock_guard<std::mutex> g(c.lock);
        std::memset(c.searchId, 0, sizeof c.searchId);
        c.publicUdid[0] = c.password[0] = c.name[0] = '\0';
        c.role = role;
        c.searchable = searchable;
        c.tcpPort = -1;
        c.backoff.clear();
        c.mgr = mgr;
        c.udp = udp;
        c.boundPort = ntohs(port);
        YOTRA3rdSHA256(reinterpret_cast<const unsigned char*>(c.keyText.data()), c.keyText.size(), c.key);
        c.state = SABLO_WIFI_IDLE;
        return 0;
    });
}

// Stores UDID, password and name, then polls the state every 10 ms until connect, TCP failure,
// stop, UDP failure or time-out.
SABLO_API int Sablo_Device_Listen_On_LAN(const char* udid, const char* password, const char* name,
                                         unsigned int timeout_ms) {
    return SabloGuard(__func__, [&] {
        Channel& c = channel();
        if (!udid) {
            SABLO_LOG(SABLO_ERROR, "[%s] Sablo_Device_Listen_On_LAN udid is NULL,return SABLO_ER_INVALID_ARG @%d",
                      __func__, __LINE__);
            return SABLO_ER_INVALID_ARG;
        }
        if (c.state.load() == SABLO_WIFI_CONNECTED) return SABLO_ER_TCP_ALREADY_CONNECTED;
        const size_t ul = std::strlen(udid);
        // The UDID may be the public or the full length, and only the first SABLO_PUBLIC_UDID_LEN
        // characters are kept. The time-out is at most 65535 ms.
        if ((ul != SABLO_PUBLIC_UDID_LEN && ul != SABLO_UDID_LEN) || (password && std::strlen(password) > 64) ||
            (name && std::strlen(name) > 128) || timeout_ms > 65535) {
            SABLO_LOG(SABLO_ERROR, "[%s] invalid udid, password, name or time-out, return SABLO_ER_INVALID_ARG @%d",
                      __func__, __LINE__);
            return SABLO_ER_INVALID_ARG;
        }
        {
            std::lock_guard<std::mutex> g(c.lock);
            // Requires a started channel.
            if (!c.mgr) return SABLO_ER_RESOURCE_ERROR;
            std::memcpy(c.publicUdid, udid, SABLO_PUBLIC_UDID_LEN);
            c.publicUdid[SABLO_PUBLIC_UDID_LEN] = '\0';
            std::snprintf(c.password, sizeof c.password, "%s", password ? password : "");
            std::snprintf(c.name, sizeof c.name, "%s", name ? name : "");
        }
        SABLO_LOG(SABLO_INFO, "Sablo_Device_Listen_On_LAN UID[%s]", c.publicUdid);
        const uint32_t start = yotra_platform_GetTimeMs();
        for (;;) {
            const int state = c.state.load();
            if (state == SABLO_WIFI_CONNECTED) break;
            // After a TCP failure the listener and connection are closed and the state goes back
            // to IDLE, so the app's next TCP request can be served.
            if (state == SABLO_WIFI_TCP_FAILED) {
                SABLO_LOG(SABLO_ERROR, "[%s] Error in Listen() %d - %s @%d", __func__, state, "tcp failed", __LINE__);
                std::lock_guard<std::mutex> g(c.lock);
                if (c.listener) TConnManager_close(c.mgr, c.listener);
                if (c.tcp) TConnManager_close(c.mgr, c.tcp);
                c.listener = c.tcp = nullptr;
                c.state = SABLO_WIFI_IDLE;
                return SABLO_ER_RETRY;
            }
            if (stopped(state)) {
                SABLO_LOG(SABLO_ERROR, "[%s] Force return by calling stop API @%d", __func__, __LINE__);
                return SABLO_ER_FORCE_STOP;
            }
            if (state == SABLO_WIFI_UDP_FAILED) {
                SABLO_LOG(SABLO_ERROR, "[%s] udp socket error %d - %s @%d", __func__, state, "udp failed", __LINE__);
                return SABLO_ER_SOCKET_ERROR;
            }
            // Unsigned subtraction stays right across the clock's wrap. A time-out of 0 returns
            // SABLO_ER_TIMEOUT on the first pass unless the state has already settled.
            if (yotra_platform_GetTimeMs() - start >= timeout_ms) {
                std::lock_guard<std::mutex> g(c.lock);
                // The time-out closes only the listener and returns to IDLE.
                if (c.listener) TConnManager_close(c.mgr, c.listener);
                c.listener = nullptr;
                c.state = SABLO_WIFI_IDLE;
                SABLO_LOG(SABLO_ERROR, "[%s] SABLO_ER_TIMEOUT @%d", __func__, __LINE__);
                return SABLO_ER_TIMEOUT;
            }
            shortPause();
        }
        std::lock_guard<std::mutex> g(c.lock);  // connected: the device stops answering searches
        if (c.udp) TConnManager_close(c.mgr, c.udp);
        c.udp = nullptr;
        return 0;
    });
}

// Frames the payload as SabloWifiIoctrlReceive expects it and returns the payload size on success.
// Checks run in order: connection, then arguments, then TCP failure, then the size table.
SABLO_API int Sablo_Send_IOCtrl_On_LAN(unsigned int type, const void* payload, unsigned int size) {
    return SabloGuard(__func__, [&] {
        Channel& c = channel();
        std::lock_guard<std::mutex> g(c.lock);
        if (!c.tcp) return SABLO_ER_TCP_CONNECTION_NOT_CREATE;
        if (!payload || size == 0 || size > 0xFFFF || type < 1 || type > 65534) return SABLO_ER_INVALID_ARG;
        if (c.state.load() == SABLO_WIFI_TCP_FAILED) return SABLO_ER_SOCKET_ERROR;
        if (!SabloWifiIoctrlSizeAllowed(type, size)) {
            SABLO_LOG(SABLO_ERROR, "[%s] return SABLO_ER_MESSAGE_CHECK_FAIL(%d) @%d", __func__,
                      SABLO_ER_MESSAGE_CHECK_FAIL, __LINE__);
            return SABLO_ER_MESSAGE_CHECK_FAIL;
        }
        std::vector<unsigned char> msg(4 + size);
        msg[0] = static_cast<unsigned char>(type >> 8);
        msg[1] = static_cast<unsigned char>(type);
        msg[2] = static_cast<unsigned char>(size >> 8);
        msg[3] = static_cast<unsigned char>(size);
        std::memcpy(msg.data() + 4, payload, size);
        size_t taken = 0;
        const int rc = TConnection_send(c.tcp, nullptr, 0, msg.data(), msg.size(), &taken);
        // A partial send counts as a failure.
        if (rc != 0 || taken != msg.size()) {
            SABLO_LOG(SABLO_ERROR, "Error in sendMessageTo() %d - %s", rc, "send");
            return SABLO_ER_SOCKET_ERROR;
        }
        return static_cast<int>(size);
    });
}

// Returns the oldest queued message. Messages queued before the connection closed can still be
// read.
SABLO_API int Sablo_Recv_IOCtrl_From_LAN(unsigned int* type, void* buffer, unsigned int buffer_size,
                                         unsigned int timeout_ms) {
    return SabloGuard(__func__, [&] {
        Channel& c = channel();
        {
            std::lock_guard<std::mutex> g(c.lock);
            if (!c.tcp && c.queue.empty()) return SABLO_ER_TCP_CONNECTION_NOT_CREATE;
        }
        if (!type) return SABLO_ER_INVALID_ARG;
        const uint32_t start = yotra_platform_GetTimeMs();
        for (;;) {
            // TCP_FAILED returns an error even while messages are queued.
            if (c.state.load() == SABLO_WIFI_TCP_FAILED) return SABLO_ER_SOCKET_ERROR;
            {
                std::lock_guard<std::mutex> g(c.lock);
                if (!c.queue.empty()) {
                    IoctrlMessage& m = c.queue.front();
                    const int size = static_cast<int>(m.payload.size());
                    *type = m.type;
                    if (!buffer) return size;  // told the size; the message stays
                    // A buffer that is too small leaves the message queued.
                    if (buffer_size < m.payload.size()) return SABLO_ER_EXCEED_BUFFER_SIZE;
                    std::memcpy(buffer, m.payload.data(), m.payload.size());
                    c.queue.pop_front();
                    return size;
                }
            }
            // A time-out of 0 checks the queue once and then returns SABLO_ER_TIMEOUT.
            if (yotra_platform_GetTimeMs() - start >= timeout_ms) return SABLO_ER_TIMEOUT;
            shortPause();
        }
    });
}

}  // extern "C"
