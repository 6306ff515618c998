// The process-wide LAN advertisement listener (UDP 42137) and the list of devices heard.
#include "lan.h"
#include "library.h"
#include "packet.h"
#include "sablo_errors.h"
#include "sablo_guard.h"
#include "sablo_log.h"
#include "yotra_json.h"

#include <sys/time.h>

#include <cstring>

namespace {

// Keeps a mutex-guarded list of the devices heard advertising on the LAN port, fed by one shared
// datagram listener whose handler runs on the connection manager's thread. Each datagram's header
// and announced payload length are checked, the payload is parsed as JSON, and the result
// refreshes the entry with the same public UDID or adds a new one, up to SABLO_ADVERT_MAX_ENTRIES.
// An entry expires three announced intervals after it was last heard. Updates, lookups and the
// total count prune expired entries under the lock before answering; the per-UDID count does not.
// Init creates the lock and list before the listener, and Deinit closes the listener and waits for
// the manager before freeing them.
TConnection* advertConnection = nullptr;
tlist* advertList = nullptr;
yotra_mutex* advertLock = nullptr;

// The members read from one advertisement; handleAdvertisement uses them in updateEntry before it
// releases the JSON object they were read from.
struct AdvertFields {
    const char* publicUdid = nullptr;
    int64_t interval = 0;
    int64_t port = 0;
};

// Reads the three members; false (after a log line) when one is missing.
bool readAdvert(YOTRA_Json_Obj* obj, AdvertFields& f) {
    int rc = YOTRA_Json_Obj_Get_Sub_Obj_String(obj, "public_udid", &f.publicUdid);
    if (rc == 0) rc = YOTRA_Json_Obj_Get_Sub_Obj_Int(obj, "cast_interval_ms", &f.interval);
    if (rc == 0) rc = YOTRA_Json_Obj_Get_Sub_Obj_Int(obj, "port", &f.port);
    if (rc != 0) {
        SABLO_LOG(SABLO_WARN, "[%s] parsing advertisement error[%d] @%d", __func__, rc, __LINE__);
        return false;
    }
    // strlen must stay below the array size so strcpy in updateEntry has room for the terminator;
    // a port outside 0–65535 would not survive the cast to uint16_t.
    if (std::strlen(f.publicUdid) >= sizeof(AdvertEntry{}.public_udid) || f.port < 0 || f.port > 65535) {
        SABLO_LOG(SABLO_WARN, "[%s] invalid advertisement @%d", __func__, __LINE__);
        return false;
    }
    return true;
}

// How long an entry stays without being heard again: three of its advertisement intervals (the
// interval it announces, taken between 1 s and 60 s).
uint32_t lifetimeMs(const AdvertEntry* e) {
    // Clamping example: an announced 500 ms gives 3000 ms of life, and 120000 ms gives 180000 ms;
    // a zero or negative interval also counts as 1000.
    const int32_t interval = e->interval_ms < 1000 ? 1000 : e->interval_ms > 60000 ? 60000 : e->interval_ms;
    return 3u * static_cast<uint32_t>(interval);
}

// Frees every entry whose age has reached its lifetime; the caller holds advertLock. Ages are
// unsigned differences, so they stay right across a wrap of the millisecond clock: heard at
// 4294967000 and now 200 gives an age of 496.
void pruneLocked(uint32_t now) {
    for (tlist_node* n = tlist_first(advertList); n;) {
        auto* e = static_cast<AdvertEntry*>(tlist_data(n));
        if (now - e->heard_ms < lifetimeMs(e)) {
            n = tlist_next(n);
            continue;
        }
        SABLO_LOG(SABLO_TRACE, "[%s] device [%s] not heard for %u ms, removed", "AdvertisementHandler", e->public_udid,
                  now - e->heard_ms);
        // The node returned by tlist_erase becomes the next one visited, so the loop never touches
        // the freed node.
        n = tlist_erase(advertList, n);
        yotra_platform_free(e);
    }
}

// Linear search by exact UDID; the caller holds advertLock, and the returned pointer is only
// usable while it stays held.
AdvertEntry* findLocked(const char* publicUdid) {
    for (tlist_node* n = tlist_first(advertList); n; n = tlist_next(n)) {
        auto* e = static_cast<AdvertEntry*>(tlist_data(n));
        if (std::strcmp(e->public_udid, publicUdid) == 0) return e;
    }
    return nullptr;
}

// Prunes first, so expired entries free room before the cap is checked; the cap only applies to
// UDIDs that are not listed yet.
void updateEntry(const AdvertFields& f, const char* ip, uint32_t version) {
    yotra_platform_mutex_lock(advertLock);
    const uint32_t now = yotra_platform_GetTimeMs();
    pruneLocked(now);
    AdvertEntry* e = findLocked(f.publicUdid);
    if (!e && tlist_size(advertList) >= SABLO_ADVERT_MAX_ENTRIES) {
        yotra_platform_mutex_unlock(advertLock);
        SABLO_LOG(SABLO_WARN, "[%s] %d devices known, [%s] not added @%d", "AdvertisementHandler",
                  SABLO_ADVERT_MAX_ENTRIES, f.publicUdid, __LINE__);
        return;
    }
    if (!e) {
        e = static_cast<AdvertEntry*>(yotra_platform_calloc(1, sizeof(AdvertEntry)));
        // An entry that cannot be pushed is freed here, because the list never took it.
        if (!e || tlist_push_back(advertList, e) != 0) {
            yotra_platform_free(e);
            yotra_platform_mutex_unlock(advertLock);
            return;
        }
        std::strcpy(e->public_udid, f.publicUdid);
    }
    // heard_ms uses the millisecond clock that expiry is measured with, while last_sec and
    // last_usec record the wall-clock time of the same moment.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    e->heard_ms = now;
    e->version = version;
    e->last_sec = static_cast<uint32_t>(tv.tv_sec);
    e->last_usec = static_cast<uint32_t>(tv.tv_usec);
    e->interval_ms = static_cast<int32_t>(f.interval);
    e->port = static_cast<uint16_t>(f.port);
    // At most size-1 bytes are written, so the last byte keeps the zero from calloc and the
    // address stays terminated; a NULL ip stores an empty text.
    std::strncpy(e->address, ip ? ip : "", sizeof e->address - 1);
    yotra_platform_mutex_unlock(advertLock);
    SABLO_LOG(SABLO_TRACE, "%s() [%s] update device alive timestamp", __func__, f.publicUdid);
}

}  // namespace

namespace {

void handleAdvertisement(const char* ip, uint16_t port, const unsigned char* data, size_t len) {
    // Needs Init to have run and a full header; byte 1 is the packet type, and discovery packets
    // go to the discovery dispatcher instead.
    if (!advertLock || !data || len < SABLO_HEADER_SIZE) return;
    if (data[1] == SABLO_LAN_DISCOVERY) return SabloLanDispatchDiscovery(ip, port, data, len);
    if (data[1] != SABLO_LAN_ADVERTISEMENT) return;
    // The payload length is big-endian in bytes 2 and 3: 0x01 0x2C announces 300 bytes, which
    // needs a datagram of at least SABLO_HEADER_SIZE + 300 bytes. Bytes beyond the payload are
    // ignored.
    const size_t payloadLen = (static_cast<size_t>(data[2]) << 8) | data[3];
    if (payloadLen > len - SABLO_HEADER_SIZE) {
        SABLO_LOG(SABLO_WARN, "[%s] datagram of %u bytes announces %u payload bytes, dropped @%d", "AdvertisementHandler",
                  static_cast<unsigned>(len), static_cast<unsigned>(payloadLen), __LINE__);
        return;
    }
    YOTRA_Json_Obj* obj = nullptr;
    int rc = YOTRA_Json_Obj_Create_From_Buffer(reinterpret_cast<const char*>(data) + SABLO_HEADER_SIZE,
                                               payloadLen, &obj);
    if (rc != 0) {
        SABLO_LOG(SABLO_WARN, "[%s] YOTRA_Json_Obj_Create_From_String()=%d @%d", "AdvertisementHandler", rc,
                  __LINE__);
        return;
    }
    AdvertFields f;
    // The first header byte is stored as the entry's version.
    if (readAdvert(obj, f)) updateEntry(f, ip, data[0]);
    YOTRA_Json_Obj_Release(obj);
}

}  // namespace

// Runs on the connection manager's thread.
void AdvertisementHandler(TConnection*, const char* ip, uint16_t port, const unsigned char* data,
                          size_t len, void*) {
    SabloGuardVoid(__func__, [&] { handleAdvertisement(ip, port, data, len); });
}

TConnection* SabloAdvertConnection(void) { return advertConnection; }

int InitSabloDeviceListHandler(void) {
    // The list exists before the listener, which may deliver at once.
    advertLock = yotra_platform_mutex_create();
    advertList = tlist_create();
    // When either resource is missing, Deinit undoes whatever was created.
    if (!advertLock || !advertList) {
        DeinitSabloDeviceListHandler();
        return SABLO_ER_MEM_INSUFFICIENT;
    }
    // A listener on SABLO_LAN_PORT with the shared-datagram option; every datagram goes to
    // AdvertisementHandler with no argument.
    int rc = CreateRecvConnection(YOTRA_CONN_DATAGRAM, YOTRA_CONN_OPT_SHARED_DGRAM, SABLO_LAN_PORT,
                                  AdvertisementHandler, nullptr, nullptr, &advertConnection, nullptr);
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] CreateRecvConnection() fail ,return SABLO_ER_RESOURCE_ERROR(%d) @%d",
                  __func__, SABLO_ER_RESOURCE_ERROR, __LINE__);
        DeinitSabloDeviceListHandler();
        return SABLO_ER_RESOURCE_ERROR;
    }
    return 0;
}

void DeinitSabloDeviceListHandler(void) {
    if (advertConnection) {
        TConnManager_close(SabloConnManager(), advertConnection);
        SabloManagerBarrier();  // a handler already running finishes before the list goes
    }
    advertConnection = nullptr;
    // The lock is taken only if it exists, because Deinit also runs after a partial Init.
    if (advertLock) yotra_platform_mutex_lock(advertLock);
    while (tlist_size(advertList) > 0) yotra_platform_free(tlist_pop_back(advertList));
    tlist_destroy(advertList);
    advertList = nullptr;
    if (advertLock) {
        yotra_platform_mutex_unlock(advertLock);
        yotra_platform_mutex_destroy(advertLock);
    }
    advertLock = nullptr;
}

// Hands back a copy of the entry, so the caller's data stays valid after the lock is released and
// the entry is pruned; NULL arguments also give SABLO_ER_NOT_INITIALIZE.
int SabloAdvertFind(const char* public_udid, AdvertEntry* out) {
    if (!advertLock || !public_udid || !out) return SABLO_ER_NOT_INITIALIZE;
    yotra_platform_mutex_lock(advertLock);
    pruneLocked(yotra_platform_GetTimeMs());
    AdvertEntry* e = findLocked(public_udid);
    if (e) *out = *e;
    yotra_platform_mutex_unlock(advertLock);
    return e ? 0 : SABLO_ER_NO_SUCH_ENTRY;
}

// Counts entries with this UDID without pruning, so expired ones still count; updateEntry only
// adds a UDID that findLocked did not find, so the result is 0 or 1.
size_t SabloAdvertCountOf(const char* public_udid) {
    if (!advertLock || !public_udid) return 0;
    size_t n = 0;
    yotra_platform_mutex_lock(advertLock);
    for (tlist_node* node = tlist_first(advertList); node; node = tlist_next(node))
        n += std::strcmp(static_cast<AdvertEntry*>(tlist_data(node))->public_udid, public_udid) == 0;
    yotra_platform_mutex_unlock(advertLock);
    return n;
}

// Prunes before counting, so only live entries are counted.
size_t SabloAdvertCount(void) {
    if (!advertLock) return 0;
    yotra_platform_mutex_lock(advertLock);
    pruneLocked(yotra_platform_GetTimeMs());
    size_t n = tlist_size(advertList);
    yotra_platform_mutex_unlock(advertLock);
    return n;
}
