// Long sleep: a long-sleep request to the main bridge over the device's session and to the slave
// bridge over a connection of its own (SlaveBridgeTask), and the sleep packets built from the
// answers, which the host's network module sends while the main system sleeps.
#include "sleep.h"

#include "library.h"
#include "sablo_guard.h"
#include "sablo_log.h"
#include "session.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Interval, in seconds, stored in both records when the request has no period and uses transport 0
// (TCP).
constexpr uint32_t kTcpInterval = 90;
// Interval for the same case with transport 1 (UDP).
constexpr uint32_t kUdpInterval = 25;
// Smallest `req->size` that getSleepPacketInner accepts; a smaller request is refused with
// SABLO_ER_INVALID_ARG before anything is copied.
constexpr size_t kMinRequestSize = 40;

// Releases the held object when the scope ends, so each early return in the builders and the
// packet handler gives the object back without a release on every path.
struct JsonOwner {
    YOTRA_Json_Obj* p = nullptr;
    ~JsonOwner() { YOTRA_Json_Obj_Release(p); }
};

// Two upper-case digits per byte, high nibble first: {0x0A, 0xF3} gives "0AF3". It gives an empty
// string only when n is 0.
std::string hexUpper(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// GenLongSleepJsonObj: the long-sleep request for the bridge whose token is given.
int buildLongSleep(device_ctx* ctx, const SleepPacketRequest& req, const char* token, const char* label,
                   unsigned char** packet, int* size) {
    // The string is empty only when `pattern_length` is 0, and that case is reported as a memory
    // error.
    const std::string pattern = hexUpper(req.pattern, req.pattern_length);
    if (pattern.empty()) {
        SABLO_LOG(SABLO_ERROR, "[%s] pattern_hex NULL!! @%d", "GenLongSleepJsonObj", __LINE__);
        return SABLO_ER_MEM_INSUFFICIENT;
    }
    JsonOwner obj{YOTRA_Json_Obj_Create_Object()};
    if (!obj.p) return SABLO_ER_MEM_INSUFFICIENT;
    YOTRA_Json_Obj_Add_Sub_Obj(obj.p, "udid", YOTRA_Json_Obj_Create_String(ctx->udid));
    YOTRA_Json_Obj_Add_Sub_Obj(obj.p, "brgToken", YOTRA_Json_Obj_Create_String(token));
    YOTRA_Json_Obj_Add_Sub_Obj(obj.p, "secretId", YOTRA_Json_Obj_Create_String(ctx->secret_id));
    YOTRA_Json_Obj_Add_Sub_Obj(obj.p, "pattern", YOTRA_Json_Obj_Create_String(pattern.c_str()));
    // The period goes out in whole hours. For example, a period of 5400 s is sent as 2.
    YOTRA_Json_Obj_Add_Sub_Obj(obj.p, "periodOfTime", YOTRA_Json_Obj_Create_Int(SabloSleepPeriodHours(req.period)));
    // Only TCP (transport 0) carries the keepalive fields. "enableTcpKeepalive" is the inverse of
    // `disable_tcp_keepalive`, so a zeroed request asks for keepalive.
    if (req.transport == 0) {
        YOTRA_Json_Obj_Add_Sub_Obj(obj.p, "enableTcpKeepalive", YOTRA_Json_Obj_Create_Bool(req.disable_tcp_keepalive == 0));
        YOTRA_Json_Obj_Add_Sub_Obj(obj.p, "tcpKeepaliveIdleTime", YOTRA_Json_Obj_Create_Int(req.tcp_keepalive_idle_time));
        YOTRA_Json_Obj_Add_Sub_Obj(obj.p, "enableTcpReconnect", YOTRA_Json_Obj_Create_Bool(req.enable_tcp_reconnect != 0));
    }
    const char* text = YOTRA_Json_Obj_To_String(obj.p);
    if (!text) return SABLO_ER_MEM_INSUFFICIENT;
    LogConfidential(label, text);
    const size_t len = std::strlen(text);
    // GenSabloPacket takes a 16-bit length. Longer text would wrap in the cast, so it is refused
    // instead.
    if (len > 0xFFFF) return SABLO_ER_INVALID_ARG;
    const int n = GenSabloPacket(PROTOCOL_TYPE_LONG_SLEEP, text, static_cast<uint16_t>(len), packet);
    // On success `n` is the packet length and `*packet` holds the buffer, which sendLongSleep
    // frees.
    if (n < 0) return n;
    *size = n;
    return 0;
}

// Chains token lookup, build and send, stopping at the first error. The packet is freed on every
// path; it is still null when an earlier step failed. Any send failure becomes
// SABLO_ER_SOCKET_ERROR.
int sendLongSleep(device_ctx* ctx, bridge_attr* attr, const SleepPacketRequest& req, const char* label) {
    char token[BRIDGE_TOKEN_MAX + 1];
    int rc = GetBridgeServerToken(attr, token, sizeof token);
    unsigned char* packet = nullptr;
    int size = 0;
    if (rc == 0) rc = buildLongSleep(ctx, req, token, label, &packet, &size);
    if (rc == 0) rc = SendMsgToBridge(attr, packet, static_cast<size_t>(size)) == 0 ? 0 : SABLO_ER_SOCKET_ERROR;
    yotra_platform_free(packet);
    return rc;
}

// Waits on the library's clock for `ready`, the abort flag or the device's delete: time-out 0
// waits without limit, 1 to 9 ms does not wait.
bool waitReady(device_ctx* ctx, const std::atomic<uint8_t>& ready, unsigned timeout_ms, volatile int* abort) {
    // A time-out of 1 to 9 ms only reports the current flag. A time-out of 0 loops until ready,
    // abort or stop.
    if (timeout_ms != 0 && timeout_ms < 10) return ready.load() != 0;
    const uint32_t start = yotra_platform_GetTimeMs();
    while (!ready.load()) {
        // The abort flag counts only when a pointer is given. The main-bridge wait passes none, so
        // only the device's stop or the time-out ends it.
        if ((abort && *abort == 1) || ctx->stop_requested) return false;
        if (timeout_ms != 0 && SabloElapsedMs(start) >= timeout_ms) return false;
        // Polls every 10 ms, so readiness is noticed up to about 10 ms late.
        yotra_platform_SleepMs(10);
    }
    return true;
}

// Heap block handed to slaveBridgeTask. `request` holds its own copy of the pattern. `abort`
// points at a variable on getSleepPacketInner's stack, which stays valid because that function
// joins the task before it returns.
struct SlaveTaskArg {
    device_ctx* ctx;
    SleepPacketRequest request;
    unsigned timeout_ms;
    volatile int* abort;
};

// A slave bridge packet (manager's thread): its login answer and its long-sleep answer.
void onSlavePacket(void* arg, uint8_t, uint8_t type, const unsigned char* payload, uint32_t len, const char*,
                   const char*) {
    auto* ctx = static_cast<device_ctx*>(arg);
    JsonOwner obj;
    if (YOTRA_Json_Obj_Create_From_Buffer(reinterpret_cast<const char*>(payload), len, &obj.p) != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s]  parsing error, invalid json!! @%d", "DeviceSlaveSabloPacketHandler", __LINE__);
        return;
    }
    // Defaults to 200, so a login answer without "code" counts as a successful login.
    int64_t code = 200;
    YOTRA_Json_Obj_Get_Sub_Obj_Int(obj.p, "code", &code);
    if (type == PROTOCOL_TYPE_DEVICE_LOGIN_R) {
        // Only 3xx and 5xx codes are logged; any other non-200 code leaves the state unchanged
        // without a message.
        if (code == 200) SetBridgeServerState(ctx->slave_bridge, BRIDGE_STATE_LOGGED_IN, 1);
        else if ((code >= 300 && code <= 399) || (code >= 500 && code <= 599))
            SABLO_LOG(SABLO_WARN, "[%s] ret_code[%d], slave bridge server unavailable", "DeviceSlaveSabloPacketHandler",
                      static_cast<int>(code));
    } else if (type == PROTOCOL_TYPE_LONG_SLEEP_R) {
        SabloLongSleepAnswer(ctx, obj.p, 1);  // the slave's "code" is read and not acted on
    } else {
        SABLO_LOG(SABLO_WARN, "[%s] Unkown type: [%d]!! @%d", "DeviceSlaveSabloPacketHandler", type, __LINE__);
    }
}

void onSlaveBridgeServerRecv(TConnection* conn, const char* ip, uint16_t port, const unsigned char* data, size_t len,
                             void* arg) {
    SabloGuardVoid("OnSlaveBridgeServerRecv", [&] {
        auto* ctx = static_cast<device_ctx*>(arg);
        // The stream reader collects bytes in `slave_recv_buffer` and calls onSlavePacket once per
        // complete packet. A framing error resets the connection.
        if (SabloStreamReceive(&ctx->slave_recv_buffer, data, len, ip, port, onSlavePacket, ctx, 0) != 0)
            TConnManager_resetConnection(SabloConnManager(), conn);
    });
}

void onSlaveConnectionError(TConnection*, int err, void* arg) {
    auto* ctx = static_cast<device_ctx*>(arg);
    SABLO_LOG(SABLO_WARN, "[%s] slave bridge connection error %d", "OnDeviceSlaveBridgeConnectionError", err);
    // Clears both flags so later state checks see the slave bridge as down.
    SetBridgeServerState(ctx->slave_bridge, BRIDGE_STATE_CONNECTED, 0);
    SetBridgeServerState(ctx->slave_bridge, BRIDGE_STATE_LOGGED_IN, 0);
}

// Same identity fields as the long-sleep request but no pattern, sent as a DEVICE_LOGIN packet.
// Its answer arrives in onSlavePacket.
int slaveLogin(device_ctx* ctx) {
    char token[BRIDGE_TOKEN_MAX + 1];
    int rc = GetBridgeServerToken(ctx->slave_bridge, token, sizeof token);
    if (rc != 0) return rc;
    JsonOwner obj{YOTRA_Json_Obj_Create_Object()};
    if (!obj.p) return SABLO_ER_MEM_INSUFFICIENT;
    YOTRA_Json_Obj_Add_Sub_Obj(obj.p, "udid", YOTRA_Json_Obj_Create_String(ctx->udid));
    YOTRA_Json_Obj_Add_Sub_Obj(obj.p, "brgToken", YOTRA_Json_Obj_Create_String(token));
    YOTRA_Json_Obj_Add_Sub_Obj(obj.p, "secretId", YOTRA_Json_Obj_Create_String(ctx->secret_id));
    const char* text = YOTRA_Json_Obj_To_String(obj.p);
    unsigned char* packet = nullptr;
    const int n = text ? GenSabloPacket(PROTOCOL_TYPE_DEVICE_LOGIN, text, static_cast<uint16_t>(std::strlen(text)), &packet)
                       : SABLO_ER_MEM_INSUFFICIENT;
    if (n < 0) return n;
    // The packet is freed before the result is mapped, and any send failure becomes
    // SABLO_ER_SOCKET_ERROR.
    rc = SendMsgToBridge(ctx->slave_bridge, packet, static_cast<size_t>(n));
    yotra_platform_free(packet);
    return rc == 0 ? 0 : SABLO_ER_SOCKET_ERROR;
}

// Runs as a joinable task. It looks up the address, connects, registers the error callback, logs
// in and sends the long-sleep request, each step only if the previous one returned 0. It then
// waits for the slave answer and always closes the slave connection at the end.
void* slaveBridgeTask(void* p) {
    auto* a = static_cast<SlaveTaskArg*>(p);
    device_ctx* ctx = a->ctx;
    SabloGuardVoid("SlaveBridgeTask", [&] {
        char ip[BRIDGE_IP_MAX + 1], port[BRIDGE_PORT_MAX + 1];
        if (GetBridgeServerIP(ctx->slave_bridge, ip, sizeof ip) != 0 ||
            GetBridgeServerPort(ctx->slave_bridge, port, sizeof port) != 0) {
            // The address is not written to the log here.
            SABLO_LOG(SABLO_ERROR, "[%s] GetSlaveBridgeServerPort() error %s:%s @%d", "SlaveBridgeTask", "", "", __LINE__);
            return;
        }
        SABLO_LOG(SABLO_INFO, "Login to slave bridge: %s:%s\n", ip, port);
        // Drops bytes left over from an earlier slave connection so they cannot prefix the new
        // stream.
        SabloResetResponseBuffer(&ctx->slave_recv_buffer);
        // The caller's abort flag is passed, so a failure on the main side can cut the connect
        // short.
        int rc = ConnectToBridge(ctx->slave_bridge, onSlaveBridgeServerRecv, ctx, SABLO_CONNECT_TIMEOUT_MS, a->abort, ctx);
        if (rc == 0) rc = SetBridgeConnectionErrCB(ctx->slave_bridge, onSlaveConnectionError, ctx);
        if (rc == 0) rc = slaveLogin(ctx);
        if (rc == 0) {
            // The transport is stored before sending so SabloLongSleepAnswer reads the matching
            // port member ("sleepTcpPort" or "sleepUdpPort"). The flag is cleared so only this
            // answer counts.
            ctx->slave_sleep_transport = a->request.transport;
            ctx->slave_sleep_packet_ready = 0;
            rc = sendLongSleep(ctx, ctx->slave_bridge, a->request, "slave sleep json");
        }
        if (rc != 0) {
            SABLO_LOG(SABLO_ERROR, "[%s] slave bridge failed[%d] @%d", "SlaveBridgeTask", rc, __LINE__);
            return;
        }
        // Same rule as waitReady: 1 to 9 ms does not wait. A time-out without abort ends without a
        // log line.
        if (a->timeout_ms == 0 || a->timeout_ms >= 10) {
            if (waitReady(ctx, ctx->slave_sleep_packet_ready, a->timeout_ms, a->abort))
                SABLO_LOG(SABLO_INFO, "[%s] Slave process success!", "SlaveBridgeTask");
            else if (*a->abort == 1)
                SABLO_LOG(SABLO_INFO, "[%s] Slave abort", "SlaveBridgeTask");
        }
    });
    // The slave connection lives only while this task runs.
    yotra_platform_mutex_lock(ctx->slave_bridge->lock);
    // This runs after the guarded block on every path, because the returns above leave only the
    // lambda.
    if (ctx->slave_bridge->connection) TConnManager_close(SabloConnManager(), ctx->slave_bridge->connection);
    ctx->slave_bridge->connection = nullptr;
    ctx->slave_bridge->state = BRIDGE_STATE_NONE;
    yotra_platform_mutex_unlock(ctx->slave_bridge->lock);
    SABLO_LOG(SABLO_TRACE, "[%s] exit", "SlaveBridgeTask");
    return nullptr;
}

// Once the pointers are null, a late answer in SabloLongSleepAnswer finds no record. It cannot
// write into records that are being freed or already handed to the caller.
void forgetRecords(device_ctx* ctx) {
    std::lock_guard<std::mutex> g(ctx->sleep_lock);
    ctx->sleep_packet = nullptr;
    ctx->slave_sleep_packet = nullptr;
}

int getSleepPacketInner(device_ctx* ctx, const SleepPacketRequest* req, SleepPacketInfo** out, int* count,
                        unsigned timeout_ms) {
    // Zeroed first so every failure reports 0 records.
    if (count) *count = 0;
    if (libraryState != SABLO_STATE_INITIALIZED) return SABLO_ER_NOT_INITIALIZE;
    // Rejects a request with no pattern, an idle time above SABLO_SLEEP_MAX_IDLE_TIME, or a
    // transport other than 0 or 1.
    if (!ctx || !req || !out || !count || req->size < kMinRequestSize || !req->pattern || req->pattern_length == 0 ||
        req->tcp_keepalive_idle_time > SABLO_SLEEP_MAX_IDLE_TIME || req->transport > 1) {
        SABLO_LOG(SABLO_ERROR, "[%s] return SABLO_ER_INVALID_ARG(%d) @%d", "SabloDeviceGetSleepPacketInner",
                  SABLO_ER_INVALID_ARG, __LINE__);
        return SABLO_ER_INVALID_ARG;
    }
    if (!(GetBridgeServerState(ctx->main_bridge) & BRIDGE_STATE_LOGGED_IN)) {
        SABLO_LOG(SABLO_ERROR, "[%s] Device not login to bridge server yet, return SABLO_ER_BRIDGE_SERVER_NOT_LOGIN(%d) @%d",
                  "SabloDeviceGetSleepPacketInner", SABLO_ER_BRIDGE_SERVER_NOT_LOGIN, __LINE__);
        // Not logged in: the main bridge's attributes are reset before returning.
        ResetBridgeAttr(ctx->main_bridge);
        return SABLO_ER_BRIDGE_SERVER_NOT_LOGIN;
    }
    SleepPacketRequest copy{};
    std::memcpy(&copy, req, std::min<size_t>(req->size, sizeof copy));  // only the fields this library knows
    copy.size = sizeof copy;
    // Record 0 is for the main bridge and record 1 for the slave. Both are zeroed by calloc.
    auto* records = static_cast<SleepPacketInfo*>(yotra_platform_calloc(2, sizeof(SleepPacketInfo)));
    auto* pattern = static_cast<unsigned char*>(yotra_platform_malloc(req->pattern_length));
    auto* arg = static_cast<SlaveTaskArg*>(yotra_platform_calloc(1, sizeof(SlaveTaskArg)));
    if (!records || !pattern || !arg) {
        yotra_platform_free(records);
        yotra_platform_free(pattern);
        yotra_platform_free(arg);
        return SABLO_ER_MEM_INSUFFICIENT;
    }
    // The task works from this private copy of the pattern, freed only after the join.
    std::memcpy(pattern, req->pattern, req->pattern_length);
    copy.pattern = pattern;
    // For example, period 5400 gives 2 hours, so 7200. Period 0 gives 90 for TCP or 25 for UDP.
    const uint32_t interval = copy.period > 0 ? SabloSleepPeriodHours(copy.period) * 3600u
                                              : copy.transport == 0 ? kTcpInterval : kUdpInterval;
    records[0].interval = records[1].interval = interval;
    // Set to 1 when the main side fails, so the slave task's connect and wait stop early.
    volatile int abort = 0;
    *arg = SlaveTaskArg{ctx, copy, timeout_ms, &abort};
    {
        // Published before the task starts so an early answer already has a record to fill.
        std::lock_guard<std::mutex> g(ctx->sleep_lock);
        ctx->slave_sleep_packet = &records[1];
        ctx->sleep_packet = &records[0];
    }
    ctx->slave_sleep_packet_ready = 0;
    yotra_task* task = nullptr;
    // On failure the pointers are withdrawn before the memory is freed.
    if (yotra_platform_CreateTask(&task, slaveBridgeTask, arg, YOTRA_TASK_JOINABLE) != 0) {
        forgetRecords(ctx);
        yotra_platform_free(records);
        yotra_platform_free(pattern);
        yotra_platform_free(arg);
        return SABLO_ER_FAIL_CREATE_THREAD;
    }
    // Transport and flag are set before the send, for the same reason as on the slave side.
    ctx->sleep_transport = copy.transport;
    ctx->sleep_packet_ready = 0;
    int rc = sendLongSleep(ctx, ctx->main_bridge, copy, "sleep json");
    if (rc == 0 && !waitReady(ctx, ctx->sleep_packet_ready, timeout_ms, nullptr)) rc = SABLO_ER_TIMEOUT;
    if (rc != 0) abort = 1;
    // Joined on every path. On success this may wait out the slave task's own wait of up to
    // `timeout_ms`.
    yotra_platform_JoinTask(task);
    // After the join no answer can arrive through these records. The task no longer uses `arg` or
    // `pattern`.
    forgetRecords(ctx);
    yotra_platform_free(pattern);
    yotra_platform_free(arg);
    // Success needs both answers. The caller owns `records` and frees them with
    // Sablo_Device_Free_Sleep_Packet.
    if (rc == 0 && ctx->sleep_packet_ready.load() && ctx->slave_sleep_packet_ready.load()) {
        *out = records;
        *count = 2;
        return 0;
    }
    yotra_platform_free(records);
    // A missing slave answer after a successful main side is also reported as SABLO_ER_TIMEOUT.
    // Other errors pass through.
    if (rc == 0 || rc == SABLO_ER_TIMEOUT) {
        SABLO_LOG(SABLO_ERROR, "[%s] return SABLO_ER_TIMEOUT(%d) @%d", "SabloDeviceGetSleepPacketInner",
                  SABLO_ER_TIMEOUT, __LINE__);
        return SABLO_ER_TIMEOUT;
    }
    return rc;
}

}  // namespace

uint32_t SabloSleepPeriodHours(uint32_t period) {
    // Rounds up to whole hours: 3600 gives 1, 3601 gives 2, 0 gives 0.
    const uint32_t hours = period / 3600 + (period % 3600 != 0);
    return hours > SABLO_SLEEP_MAX_PERIOD_HOURS ? SABLO_SLEEP_MAX_PERIOD_HOURS : hours;
}

// Turns an "OK" answer into a SLEEP packet carrying the "sleepID". It fills the matching record
// under `sleep_lock` and sets its ready flag. Any missing field, other status or oversized ID
// returns early with the flag left 0, so the waiter times out.
void SabloLongSleepAnswer(device_ctx* ctx, YOTRA_Json_Obj* obj, int slave) {
    const char* fn = slave ? "DeviceSlaveSabloPacketHandler" : "DeviceSabloPacketHandler";
    const char* status = nullptr;
    if (YOTRA_Json_Obj_Get_Sub_Obj_String(obj, "statusMsg", &status) != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s]  parsing error, statusMsg not found!! @%d", fn, __LINE__);
        return;
    }
    if (std::strcmp(status, "OK") != 0) return;
    const char* sleepId = nullptr;
    if (YOTRA_Json_Obj_Get_Sub_Obj_String(obj, "sleepID", &sleepId) != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s]  parsing error, sleepID not found!! @%d", fn, __LINE__);
        return;
    }
    // Reads the transport stored by the side that sent the request.
    const uint32_t transport = slave ? ctx->slave_sleep_transport.load() : ctx->sleep_transport.load();
    const char* member = transport == 0 ? "sleepTcpPort" : transport == 1 ? "sleepUdpPort" : nullptr;
    if (!member) {
        SABLO_LOG(SABLO_ERROR, slave ? "[%s] Slave Unknown protocol !! @%d" : "[%s] Unknown protocol !! @%d", fn, __LINE__);
        return;
    }
    uint16_t port = 0;
    const char* portText = nullptr;
    // The port stays 0 when the member is missing, not a plain decimal, or outside 0..65535. For
    // example, "9000" gives 9000 and "90a" gives 0. The record is still filled in these cases.
    if (YOTRA_Json_Obj_Get_Sub_Obj_String(obj, member, &portText) == 0) {
        char* end = nullptr;
        const long v = std::strtol(portText, &end, 10);
        if (end != portText && *end == '\0' && v >= 0 && v <= 65535) port = static_cast<uint16_t>(v);
        SABLO_LOG(SABLO_INFO, "slave sleep port: %s", portText);
    } else {
        SABLO_LOG(SABLO_ERROR, slave ? "[%s] slave parsing error, port not found @%d" : "[%s]  parsing error, port not found @%d",
                  fn, __LINE__);
    }
    const size_t idLen = std::strlen(sleepId);
    // Header plus ID must fit the record's fixed packet array.
    if (SABLO_HEADER_SIZE + idLen > sizeof(SleepPacketInfo{}.packet)) {
        SABLO_LOG(SABLO_ERROR, slave ? "[%s] slave sleep packet too large %d/%d!! @%d" : "[%s] sleep packet too large %d/%d!! @%d",
                  fn, static_cast<int>(SABLO_HEADER_SIZE + idLen), 256, __LINE__);
        return;
    }
    unsigned char* packet = nullptr;
    const int n = GenSabloPacket(PROTOCOL_TYPE_SLEEP, sleepId, static_cast<uint16_t>(idLen), &packet);
    if (n < 0) return;
    {
        std::lock_guard<std::mutex> g(ctx->sleep_lock);
        // A null record means the request already finished, and the answer is discarded.
        SleepPacketInfo* record = slave ? ctx->slave_sleep_packet : ctx->sleep_packet;
        if (record) {
            // The address is the IP of the bridge that sent this answer. The ready flag is set
            // only after every field is written.
            GetBridgeServerIP(slave ? ctx->slave_bridge : ctx->main_bridge, record->address, sizeof record->address);
            record->port = port;
            std::memcpy(record->packet, packet, static_cast<size_t>(n));
            record->length = n;
            (slave ? ctx->slave_sleep_packet_ready : ctx->sleep_packet_ready) = 1;
        }
    }
    yotra_platform_free(packet);
}

extern "C" {

// Takes the size-tagged request, so callers built against a shorter struct still work.
SABLO_API int Sablo_Device_Get_Sleep_PacketEx(device_ctx* ctx, const SleepPacketRequest* request,
                                              SleepPacketInfo** records, int* count, unsigned int timeout_ms) {
    return SabloGuard(__func__, [&] { return getSleepPacketInner(ctx, request, records, count, timeout_ms); });
}

SABLO_API int Sablo_Device_Get_Sleep_Packet(device_ctx* ctx, const unsigned char* pattern, unsigned int pattern_length,
                                            unsigned int transport, SleepPacketInfo** records, int* count,
                                            unsigned int timeout_ms) {
    // Only pattern and transport are set. Period 0 gives the 90 or 25 s interval, keepalive is on,
    // idle time is 0 and reconnect is off.
    SleepPacketRequest req{};
    req.size = sizeof req;
    req.pattern = pattern;
    req.pattern_length = pattern_length;
    req.transport = transport;
    return SabloGuard(__func__, [&] { return getSleepPacketInner(ctx, &req, records, count, timeout_ms); });
}

// Frees an array returned by a successful call. Null is refused.
SABLO_API int Sablo_Device_Free_Sleep_Packet(SleepPacketInfo* records) {
    if (!records) return SABLO_ER_INVALID_ARG;
    yotra_platform_free(records);
    return 0;
}

}  // extern "C"
