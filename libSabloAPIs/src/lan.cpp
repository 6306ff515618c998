// The LAN task of a device object: it advertises the device every 10 s (at once after a discovery
// probe for it), and serves one forward request per local pre-shared-key TCP connection.
#include "lan.h"

#include "library.h"
#include "sablo_guard.h"
#include "sablo_log.h"
#include "session.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One accepted local connection: its own reassembly buffer and where it stands.
struct LanConn {
    // Reassembly state handed to SabloStreamReceive for this one connection. closeLocked resets it
    // before the record is erased.
    BridgeResponseBufferNode buf{};
    // Holds a copy of the first stream bytes so headerAcceptable can read the announced payload
    // length before the whole packet has arrived. headCount stops at the big header size.
    unsigned char head[SABLO_BIG_HEADER_SIZE] = {};
    uint32_t headCount = 0;
    // openedMs, packetMs and answeredMs are readings of yotra_platform_GetTimeMs that
    // sweepConnections compares against its limits. The comparisons use unsigned subtraction, so a
    // wrap of the millisecond counter still yields the right elapsed time.
    uint32_t openedMs = 0;
    uint32_t packetMs = 0;
    uint32_t answeredMs = 0;
    // Set once a complete packet has been handed on. After that, onDeviceLanRecv ignores further
    // bytes, so a connection carries only one request.
    bool gotPacket = false;
    // Set by SabloLanSendResponse, which refuses a second response while this is true. It also
    // switches the sweep to the linger limit.
    bool answered = false;
};

// The devices whose LAN task runs, for the discovery probes of the process-wide listener.
std::mutex registryLock;
// Entries are added by registerDevice once the listener and advertisement exist, and removed by
// unregisterDevice when the task loop ends. They are read or changed only under registryLock.
std::vector<device_ctx*> registry;

}  // namespace

// Per-device LAN state created by the LAN thread and reached through ctx->lan_state. SabloLanFree
// swaps that pointer to null and deletes the state.
struct SabloLanState {
    std::mutex lock;  // guards conns and the clock values below
    std::condition_variable wake;
    std::map<TConnection*, LanConn> conns;
    // Starts true, so the first loop pass broadcasts at once. SabloLanDispatchDiscovery sets it,
    // and runLanTask consumes it with exchange(false).
    std::atomic<bool> advertDue{true};
    // Zero until the listener is bound. Reported by SabloLanTcpPort.
    std::atomic<uint16_t> tcpPort{0};
    // Counts broadcasts sent. Read by SabloLanAdvertCount.
    std::atomic<uint32_t> adverts{0};
    // One byte longer than the SABLO_PUBLIC_UDID_LEN bytes copied in, and zero-initialised, so the
    // copy is always terminated for strcmp and logging.
    char publicUdid[SABLO_PUBLIC_UDID_LEN + 1] = {};
};

namespace {

// Null for a null ctx, before the LAN thread publishes its state, and after SabloLanFree has
// swapped it out.
SabloLanState* stateOf(device_ctx* ctx) { return ctx ? ctx->lan_state.load() : nullptr; }

// The caller must hold st->lock. The iterator is invalid afterwards, so loops take the next one
// first.
void closeLocked(SabloLanState* st, std::map<TConnection*, LanConn>::iterator it) {
    SabloResetResponseBuffer(&it->second.buf);
    TConnManager_close(SabloConnManager(), it->first);
    st->conns.erase(it);
}

// Drops the connection's record and closes it (any thread).
void dropConnection(device_ctx* ctx, TConnection* conn) {
    SabloLanState* st = stateOf(ctx);
    std::lock_guard<std::mutex> g(st->lock);
    auto it = st->conns.find(conn);
    if (it != st->conns.end()) closeLocked(st, it);
}

// A complete local packet (manager's thread, inside SabloStreamReceive).
struct PacketArg {
    device_ctx* ctx;
    TConnection* conn;
    bool keep;
    bool got;
};

// Runs once per complete packet. A type other than the two forward types, or a failure to queue,
// clears keep so the caller closes the connection. The connection is queued with the payload as
// the target of the reply. lan_processing stays set until SabloLanSendResponse clears it.
void onLanPacket(void* arg, uint8_t, uint8_t type, const unsigned char* payload, uint32_t len, const char*,
                 const char*) {
    auto* a = static_cast<PacketArg*>(arg);
    a->got = true;
    if (type != PROTOCOL_TYPE_DATA_FORWARD && type != PROTOCOL_TYPE_BIG_DATA_FORWARD) {
        SABLO_LOG(SABLO_WARN, "[%s] unknown packet type %d, dropped @%d", "OnDeviceLanRecv", type, __LINE__);
        a->keep = false;
        return;
    }
    a->ctx->lan_processing = 1;
    if (SabloQueueForwardRequest(a->ctx, type, payload, len, a->conn) != 0) a->keep = false;
}

// Whether the first bytes of a local stream announce a packet we take; collects the header.
bool headerAcceptable(LanConn& c, const unsigned char* data, size_t len) {
    // Copies only up to the big header size; later calls add nothing once it is full.
    for (size_t i = 0; i < len && c.headCount < SABLO_BIG_HEADER_SIZE; ++i) c.head[c.headCount++] = data[i];
    // The type byte has not arrived yet, so the stream is accepted for now.
    if (c.headCount < 2) return true;
    // Byte 1 is the type. Big types carry a 4-byte length in bytes 2..5, the others a 2-byte
    // length in bytes 2..3, both big-endian. For example, bytes 2..3 of 0x01 0x00 announce 256
    // bytes.
    const bool big = c.head[1] == PROTOCOL_TYPE_BIG_DATA_FORWARD || c.head[1] == PROTOCOL_TYPE_BIG_DATA_FORWARD_R;
    const uint32_t hs = big ? SABLO_BIG_HEADER_SIZE : SABLO_HEADER_SIZE;
    if (c.headCount < hs) return true;
    uint32_t n = big ? (uint32_t{c.head[2]} << 24 | uint32_t{c.head[3]} << 16 | uint32_t{c.head[4]} << 8 | c.head[5])
                     : (uint32_t{c.head[2]} << 8 | c.head[3]);
    // Only the announced length is checked here. Whether the bytes form a valid packet is left to
    // SabloStreamReceive.
    return n <= SABLO_LAN_MAX_PAYLOAD;
}

// Holds st->lock for the whole call, so sweeping, responses and closing cannot interleave with
// reassembly. Bytes for a connection with no record, whether closed or never accepted, are
// dropped.
void onDeviceLanRecv(TConnection* conn, const char* ip, uint16_t port, const unsigned char* data, size_t len,
                     void* arg) {
    auto* ctx = static_cast<device_ctx*>(arg);
    SabloLanState* st = stateOf(ctx);
    if (!st) return;
    std::lock_guard<std::mutex> g(st->lock);
    auto it = st->conns.find(conn);
    if (it == st->conns.end()) return;
    LanConn& c = it->second;
    if (c.gotPacket) {
        SABLO_LOG(SABLO_ERROR, "[%s] Shall not happen, one command per lan connection only!! @%d", "OnDeviceLanRecv",
                  __LINE__);
        return;
    }
    // Rejected before any byte reaches the reassembly buffer, so an oversized announcement never
    // makes that buffer grow.
    if (!headerAcceptable(c, data, len)) {
        SABLO_LOG(SABLO_ERROR, "[%s] local packet above %u bytes announced, connection closed @%d", "OnDeviceLanRecv",
                  SABLO_LAN_MAX_PAYLOAD, __LINE__);
        closeLocked(st, it);
        return;
    }
    PacketArg a{ctx, conn, true, false};
    // onLanPacket may run inside this call, possibly more than once, and records through a whether
    // a packet completed and whether the connection is kept.
    int rc = SabloStreamReceive(&c.buf, data, len, ip, port, onLanPacket, &a, 1);
    // A stream error or a refused packet closes the connection immediately.
    if (rc != 0 || !a.keep) {
        closeLocked(st, it);
        return;
    }
    // packetMs starts the answer limit that sweepConnections applies to this connection.
    if (a.got) {
        c.gotPacket = true;
        c.packetMs = yotra_platform_GetTimeMs();
    }
}

// Accept callback of the listener; the first parameter, the listener itself, is unused.
void onDeviceLanAccept(TConnection*, TConnection* conn, void* arg) {
    SabloGuardVoid("OnDeviceLanAccept", [&] {
        auto* ctx = static_cast<device_ctx*>(arg);
        SabloLanState* st = stateOf(ctx);
        if (!st) return;
        std::lock_guard<std::mutex> g(st->lock);
        // The cap counts every tracked connection, including answered ones still lingering. A
        // connection over it is closed before any callback is registered on it.
        if (st->conns.size() >= SABLO_LAN_MAX_CONNECTIONS) {
            SABLO_LOG(SABLO_WARN, "[%s] %d local connections open, new one closed @%d", "OnDeviceLanAccept",
                      SABLO_LAN_MAX_CONNECTIONS, __LINE__);
            TConnManager_close(SabloConnManager(), conn);
            return;
        }
        // A captureless lambda, so it converts to the plain function pointer the connection API
        // takes. It wraps onDeviceLanRecv in the same guard as the other callbacks.
        int rc = TConnection_registerRecvMessageCb(conn, [](TConnection* c, const char* ip, uint16_t port,
                                                            const unsigned char* data, size_t len, void* a) {
            SabloGuardVoid("OnDeviceLanRecv", [&] { onDeviceLanRecv(c, ip, port, data, len, a); });
        }, ctx);
        if (rc != 0) {
            SABLO_LOG(SABLO_ERROR, "[%s] Fail to registerRecvMessageCb[%d] @%d", "OnDeviceLanAccept", rc, __LINE__);
            TConnManager_close(SabloConnManager(), conn);
            return;
        }
        // The record is created only after registration succeeds. operator[] default-constructs
        // the LanConn with all its phase flags false.
        LanConn& c = st->conns[conn];
        c.openedMs = yotra_platform_GetTimeMs();
    });
}

// An error on a local connection (the app closed it, reset, TLS failure).
void onDeviceLanErr(TConnection* conn, int err, void* arg) {
    SabloGuardVoid("OnDeviceLanErr", [&] {
        auto* ctx = static_cast<device_ctx*>(arg);
        SABLO_LOG(SABLO_INFO, "[%s] lan_processing:%d err:%d", "OnDeviceLanErr", ctx->lan_processing.load(), err);
        SabloLanState* st = stateOf(ctx);
        if (!st) return;
        // An error on the listener resets it to listening rather than removing a record.
        if (conn == ctx->lan_command_connection) {
            SABLO_LOG(SABLO_INFO, "[%s] resetConnection, back to listen", "OnDeviceLanErr");
            TConnManager_resetConnection(SabloConnManager(), conn);
            return;
        }
        dropConnection(ctx, conn);
    });
}

// The key comes from the device's identity_handler into a zeroed buffer. Its length is taken with
// strlen, so the key ends at its first zero byte. A key longer than max_len yields 0. The local
// copy is wiped in both cases.
unsigned devicePskConnectionCb(void* arg, const char* identity, unsigned char* key, unsigned max_len) {
    unsigned result = 0;
    SabloGuardVoid("DevciePSKConnectionCB", [&] {
        auto* ctx = static_cast<device_ctx*>(arg);
        char psk[SABLO_MAX_PSK_LENGTH + 1] = {};
        ctx->identity_handler(ctx, identity, psk, sizeof psk);
        // Keeps the buffer terminated even when the handler fills every byte.
        psk[SABLO_MAX_PSK_LENGTH] = '\0';
        const size_t n = std::strlen(psk);
        if (n > max_len) {
            SABLO_LOG(SABLO_ERROR, "[%s] key_len < ret, return 0 @%d", "DevciePSKConnectionCB", __LINE__);
        } else {
            std::memcpy(key, psk, n);
            result = static_cast<unsigned>(n);
        }
        std::memset(psk, 0, sizeof psk);
    });
    return result;  // an unknown identity has an empty key: the handshake fails
}

// The stream listener with its callbacks and key look-up in place before it starts listening.
int openStreamListener(device_ctx* ctx, uint16_t port, TConnection** out, uint16_t* bound) {
    TConnManager* mgr = SabloConnManager();
    TConnection* c = TConnManager_createNewConnection(mgr, YOTRA_CONN_STREAM, 1, YOTRA_CONN_OPT_STREAM);
    if (!c) return SABLO_ER_RESOURCE_ERROR;
    int rc = TConnection_registerAcceptCb(c, onDeviceLanAccept, ctx);
    if (rc == 0) rc = TConnection_registerErrHandlingCB(c, onDeviceLanErr, ctx);
    if (rc != 0) SABLO_LOG(SABLO_ERROR, "[%s] registerErrHandlingCB()=%d ,return @%d", "SabloDeviceLANThread", rc, __LINE__);
    if (rc == 0)
        rc = TConnection_setAttribute(c, YOTRA_CONN_ATTR_PSK_SERVER_CB,
                                      reinterpret_cast<const void*>(devicePskConnectionCb), ctx);
    // The port goes in network order and setup writes back the bound port. Port 0 lets the system
    // choose, which the retry in runLanTask relies on.
    uint16_t p = htons(port);
    if (rc == 0) rc = TConnection_setup(c, nullptr, &p, nullptr, nullptr, nullptr);
    if (rc != 0) {
        TConnManager_close(mgr, c);
        return SABLO_ER_RESOURCE_ERROR;
    }
    *out = c;
    *bound = ntohs(p);
    return 0;
}

// Returns the packet size from GenSabloPacket or a negative error code. The JSON object is
// released whichever way it ends.
int buildAdvertisement(const SabloLanState* st, uint16_t port, unsigned char** packet) {
    YOTRA_Json_Obj* obj = YOTRA_Json_Obj_Create_Object();
    if (!obj) return SABLO_ER_MEM_INSUFFICIENT;
    YOTRA_Json_Obj_Add_Sub_Obj(obj, "public_udid", YOTRA_Json_Obj_Create_String(st->publicUdid));
    YOTRA_Json_Obj_Add_Sub_Obj(obj, "cast_interval_ms", YOTRA_Json_Obj_Create_Int(SABLO_LAN_ADVERT_INTERVAL_MS));
    YOTRA_Json_Obj_Add_Sub_Obj(obj, "port", YOTRA_Json_Obj_Create_Int(port));
    const char* text = YOTRA_Json_Obj_To_String(obj);
    // The JSON text length is narrowed to 16 bits for the packet header.
    int rc = text ? GenSabloPacket(SABLO_LAN_ADVERTISEMENT, text, static_cast<uint16_t>(std::strlen(text)), packet)
                  : SABLO_ER_MEM_INSUFFICIENT;
    YOTRA_Json_Obj_Release(obj);
    return rc;
}

// Closes local connections that stay silent, wait too long for their answer, or linger after it.
void sweepConnections(SabloLanState* st) {
    const uint32_t now = yotra_platform_GetTimeMs();
    std::lock_guard<std::mutex> g(st->lock);
    for (auto it = st->conns.begin(); it != st->conns.end();) {
        const LanConn& c = it->second;
        // The limit depends on the phase. An answered connection uses the linger limit measured
        // from answeredMs. One that has a packet but no answer uses the answer limit from
        // packetMs. Anything else uses the idle limit from openedMs.
        const bool expired = c.answered ? now - c.answeredMs >= SABLO_LAN_LINGER_MS
                             : c.gotPacket ? now - c.packetMs >= SABLO_LAN_ANSWER_MS
                                           : now - c.openedMs >= SABLO_LAN_IDLE_MS;
        if (!expired) {
            ++it;
            continue;
        }
        // Connections closed after a normal answer are not logged.
        if (!c.answered)
            SABLO_LOG(SABLO_WARN, "[%s] local connection %s, closed", "SabloDeviceLANThread",
                      c.gotPacket ? "not answered in time" : "idle");
        // Taken before closeLocked, which erases it and invalidates it.
        auto next = std::next(it);
        closeLocked(st, it);
        it = next;
    }
}

void registerDevice(device_ctx* ctx) {
    std::lock_guard<std::mutex> g(registryLock);
    registry.push_back(ctx);
}

void unregisterDevice(device_ctx* ctx) {
    std::lock_guard<std::mutex> g(registryLock);
    registry.erase(std::remove(registry.begin(), registry.end(), ctx), registry.end());
}

// With SABLO_LAN_INTERFACES unset, every interface counts. Otherwise it is a comma-separated list
// of whole names matched exactly: "eth0,wlan0" matches "wlan0" but not "wlan".
bool listedInterface(const char* name) {
    const char* list = std::getenv("SABLO_LAN_INTERFACES");
    if (!list) return true;
    const size_t n = std::strlen(name);
    for (const char* p = list; *p;) {
        const char* end = std::strchr(p, ',');
        const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (len == n && std::strncmp(p, name, n) == 0) return true;
        if (!end) break;
        p = end + 1;
    }
    return false;
}

void runLanTask(device_ctx* ctx, SabloLanState* st) {
    TConnection* advert = SabloAdvertConnection();
    if (!advert) {
        SABLO_LOG(SABLO_ERROR, "[%s] CreateRecvConnection()=%d ,return @%d", "SabloDeviceLANThread",
                  SABLO_ER_RESOURCE_ERROR, __LINE__);
        return;
    }
    uint16_t tcpPort = 0;
    // The fixed SABLO_LAN_TCP_PORT is tried first. Only a resource error leads to the retry on a
    // system-chosen port.
    int rc = openStreamListener(ctx, SABLO_LAN_TCP_PORT, &ctx->lan_command_connection, &tcpPort);
    if (rc == SABLO_ER_RESOURCE_ERROR) {
        SABLO_LOG(SABLO_WARN, "CreateRecvConnection(TCP) failed at port[%d] , retry random port", SABLO_LAN_TCP_PORT);
        rc = openStreamListener(ctx, 0, &ctx->lan_command_connection, &tcpPort);
    }
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] CreateRecvConnection()=%d ,return @%d", "SabloDeviceLANThread", rc, __LINE__);
        return;
    }
    st->tcpPort = tcpPort;
    SABLO_LOG(SABLO_INFO, "CreateRecvConnection udp_port:%u tcp_port:%u", SABLO_LAN_PORT, tcpPort);
    unsigned char* packet = nullptr;
    // The advertisement is built once, with the bound port, and rebroadcast unchanged on every
    // send.
    const int size = buildAdvertisement(st, tcpPort, &packet);
    if (size < 0) {
        SABLO_LOG(SABLO_ERROR, "[%s]  [%s] GenSabloPacket()=%d ,return @%d", "SabloDeviceLANThread", st->publicUdid,
                  size, __LINE__);
        return;
    }
    // Registered only after the listener and packet exist, so discovery probes for this device are
    // ignored until then.
    registerDevice(ctx);
    uint32_t lastAdvert = 0;
    while (ctx->lan_task_running.load()) {
        const uint32_t now = yotra_platform_GetTimeMs();
        // exchange consumes the flag, so one or more probes arriving between passes cause a single
        // extra broadcast, which also restarts the interval.
        if (st->advertDue.exchange(false) || now - lastAdvert >= SABLO_LAN_ADVERT_INTERVAL_MS) {
            SABLO_LOG(SABLO_TRACE, "%s() [%s] broadcast SABLO_LAN_ADVERTISEMENT", "SabloDeviceLANThread", st->publicUdid);
            ++st->adverts;
            SabloBroadcastMessageByNetmask(advert, packet, static_cast<size_t>(size), SABLO_LAN_PORT);
            lastAdvert = now;
        }
        // Runs on every pass, which is at most about 10 ms apart.
        sweepConnections(st);
        std::unique_lock<std::mutex> l(st->lock);
        // wait_for releases st->lock while sleeping, so callbacks proceed. The predicate ends the
        // wait early when a probe sets advertDue or the task is stopped.
        st->wake.wait_for(l, std::chrono::milliseconds(10),
                          [&] { return st->advertDue.load() || !ctx->lan_task_running.load(); });
    }
    unregisterDevice(ctx);
    yotra_platform_free(packet);
}

}  // namespace

// Reads up to 32 interfaces and keeps those with an IPv4 address, a netmask other than all ones,
// and a name allowed by listedInterface. At most max are copied to out.
int SabloLanInterfaces(yotra_net_if_info* out, int max) {
    yotra_net_if_info all[32];
    int n = yotra_Net_GetInterfaceInfo(all, 32);
    int count = 0;
    for (int i = 0; i < n && count < max; ++i) {
        if (all[i].ipv4 == 0 || all[i].netmask == 0xFFFFFFFFu || !listedInterface(all[i].name)) continue;
        out[count++] = all[i];
    }
    return count;
}

extern "C" SABLO_API int SabloBroadcastMessageByNetmask(TConnection* conn, const unsigned char* packet, size_t len,
                                                        uint16_t port) {
    if (!conn || !packet) return SABLO_ER_INVALID_ARG;
    yotra_net_if_info ifs[32];
    const int n = SabloLanInterfaces(ifs, 32);
    int result = 0;
    for (int i = 0; i < n; ++i) {
        struct in_addr a;
        a.s_addr = ifs[i].ipv4 | ~ifs[i].netmask;
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, ip, sizeof ip);
        size_t taken = 0;
        int rc = TConnection_send(conn, ip, htons(port), packet, len, &taken);
        // A failed send is recorded, but the loop still tries the remaining interfaces. The result
        // only says that some send failed.
        if (rc != 0) {
            SABLO_LOG(SABLO_ERROR, "[%s] roadcast error(%d) @%d", __func__, rc, __LINE__);
            result = SABLO_ER_SOCKET_ERROR;
        }
        SABLO_LOG(SABLO_TRACE, "[%s] Send broadcast, IP[%s:%d]", __func__, ip, port);
    }
    return result;
}

void SabloLanDispatchDiscovery(const char* ip, uint16_t port, const unsigned char* data, size_t len) {
    // The 2-byte big-endian payload length is read only when the whole header has arrived.
    const size_t announced = len >= SABLO_HEADER_SIZE ? (size_t{data[2]} << 8 | data[3]) : 0;
    SABLO_LOG(SABLO_TRACE, "%s() [%s] get LAN message (version=%d, type=%d) from [%s:%d]", "LanDiscoveryHandler", "",
              len > 0 ? data[0] : 0, len > 1 ? data[1] : -1, ip ? ip : "", ntohs(port));
    // Short datagrams, and those announcing more payload than arrived, are dropped. The parser
    // then receives exactly the announced bytes.
    if (len < SABLO_HEADER_SIZE || announced > len - SABLO_HEADER_SIZE) {
        SABLO_LOG(SABLO_WARN, "[%s] datagram of %u bytes announces %u payload bytes, dropped @%d", "LanDiscoveryHandler",
                  static_cast<unsigned>(len), static_cast<unsigned>(announced), __LINE__);
        return;
    }
    YOTRA_Json_Obj* obj = nullptr;
    int rc = YOTRA_Json_Obj_Create_From_Buffer(reinterpret_cast<const char*>(data) + SABLO_HEADER_SIZE, announced, &obj);
    if (rc != 0) {
        SABLO_LOG(SABLO_WARN, "[%s]  [%s] YOTRA_Json_Obj_Create_From_String()=%d, return @%d", "LanDiscoveryHandler", "",
                  rc, __LINE__);
        return;
    }
    const char* wanted = nullptr;
    rc = YOTRA_Json_Obj_Get_Sub_Obj_String(obj, "public_udid", &wanted);
    if (rc != 0) {
        SABLO_LOG(SABLO_WARN, "[%s] parsing public_udid error, YOTRA_Json_Obj_Get_Sub_Obj_String()=%d, return @%d",
                  "LanDiscoveryHandler", rc, __LINE__);
    } else {
        std::lock_guard<std::mutex> g(registryLock);
        // Wakes every registered device whose public udid matches. Locks are taken as registryLock
        // first and then each st->lock.
        for (device_ctx* ctx : registry) {
            SabloLanState* st = stateOf(ctx);
            if (std::strcmp(wanted, st->publicUdid) != 0) {
                SABLO_LOG(SABLO_TRACE, "%s() [%s] not my message", "LanDiscoveryHandler", st->publicUdid);
                continue;
            }
            SABLO_LOG(SABLO_INFO, "%s() [%s] get SABLO_LAN_DISCOVERY", "LanDiscoveryHandler", st->publicUdid);
            std::lock_guard<std::mutex> l(st->lock);
            // Set under st->lock, so the LAN loop cannot miss it between checking its predicate
            // and going to sleep.
            st->advertDue = true;
            st->wake.notify_all();
        }
    }
    YOTRA_Json_Obj_Release(obj);
}

// Allows one response per connection. An unknown or already answered connection gets
// SABLO_ER_SOCKET_ERROR, and so does a short send. The connection is marked answered even when the
// send fails, which starts its linger limit. lan_processing is cleared in every case.
int SabloLanSendResponse(device_ctx* ctx, TConnection* conn, const unsigned char* packet, size_t len) {
    SABLO_LOG(SABLO_TRACE, "[%s] enter ,packet_size=%d", "SendMsgToLAN", static_cast<int>(len));
    SabloLanState* st = stateOf(ctx);
    if (!st) return SABLO_ER_SOCKET_ERROR;
    std::lock_guard<std::mutex> g(st->lock);
    auto it = st->conns.find(conn);
    int rc = SABLO_ER_SOCKET_ERROR;
    if (it != st->conns.end() && !it->second.answered) {
        size_t taken = 0;
        rc = TConnection_send(conn, nullptr, 0, packet, len, &taken);
        if (rc == 0 && taken != len) rc = SABLO_ER_SOCKET_ERROR;
        it->second.answered = true;
        it->second.answeredMs = yotra_platform_GetTimeMs();
    }
    ctx->lan_processing = 0;
    if (rc != 0) SABLO_LOG(SABLO_ERROR, "[%s] LAN send error(%d) @%d", "SabloDeviceSendResponse", rc, __LINE__);
    return rc;
}

// Accepted connections are closed under the lock, then the listener. The state is deleted only
// after the manager barrier, and the exchange makes stateOf return null from then on.
void SabloLanFree(device_ctx* ctx) {
    TConnManager* mgr = SabloConnManager();
    SabloLanState* st = ctx->lan_state.load();
    if (st) {
        std::lock_guard<std::mutex> g(st->lock);
        while (!st->conns.empty()) closeLocked(st, st->conns.begin());
    }
    if (ctx->lan_command_connection) TConnManager_close(mgr, ctx->lan_command_connection);
    ctx->lan_command_connection = nullptr;
    SabloManagerBarrier();  // no callback of a local connection still runs
    delete ctx->lan_state.exchange(nullptr);
}

int SabloLanFeed(device_ctx* ctx, const unsigned char* data, size_t len, size_t chunk) {
    SabloLanState* st = stateOf(ctx);
    TConnection* conn = st ? TConnManager_createNewConnection(SabloConnManager(), YOTRA_CONN_STREAM, 0, 0) : nullptr;
    if (!conn) return SABLO_ER_RESOURCE_ERROR;
    {
        std::lock_guard<std::mutex> g(st->lock);
        st->conns[conn].openedMs = yotra_platform_GetTimeMs();
    }
    if (chunk == 0) chunk = 1;
    for (size_t at = 0; at < len; at += chunk) {
        SabloGuardVoid("OnDeviceLanRecv", [&] {
            onDeviceLanRecv(conn, "127.0.0.1", 0, data + at, std::min(chunk, len - at), ctx);
        });
    }
    std::lock_guard<std::mutex> g(st->lock);
    auto it = st->conns.find(conn);
    if (it != st->conns.end()) closeLocked(st, it);
    return 0;
}

size_t SabloLanConnectionCount(device_ctx* ctx) {
    SabloLanState* st = stateOf(ctx);
    if (!st) return 0;
    std::lock_guard<std::mutex> g(st->lock);
    return st->conns.size();
}

uint16_t SabloLanTcpPort(device_ctx* ctx) {
    SabloLanState* st = stateOf(ctx);
    return st ? st->tcpPort.load() : 0;
}

uint32_t SabloLanAdvertCount(device_ctx* ctx) {
    SabloLanState* st = stateOf(ctx);
    return st ? st->adverts.load() : 0;
}

// Publishes the state before running the task. The state outlives runLanTask and is deleted only
// by SabloLanFree.
void* SabloDeviceLANThread(void* arg) {
    auto* ctx = static_cast<device_ctx*>(arg);
    yotra_platform_SetThreadName("SabloDeviceLANThread");
    SABLO_LOG(SABLO_TRACE, "[%s] enter", __func__);
    SabloGuardVoid(__func__, [&] {
        auto* st = new SabloLanState;
        // Copies exactly SABLO_PUBLIC_UDID_LEN bytes from ctx->udid; the terminator comes from the
        // zero-initialised array.
        std::memcpy(st->publicUdid, ctx->udid, SABLO_PUBLIC_UDID_LEN);
        ctx->lan_state = st;
        runLanTask(ctx, st);
    });
    SABLO_LOG(SABLO_TRACE, "[%s] [%s] exit", __func__, ctx->udid);
    return nullptr;
}
