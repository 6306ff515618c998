// The library frame: start and stop, log attributes, version, request serials.
#include "SabloAPIs.h"
#include "client_pool.h"
#include "library.h"
#include "packet.h"
#include "sablo_guard.h"
#include "sablo_log.h"

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#ifndef SABLO_SOURCE_REVISION
// Used only when the build defines no revision; the text is pasted at compile time into kVersion,
// as is SABLO_TARGET below.
#define SABLO_SOURCE_REVISION "dev"
#endif
#ifndef SABLO_TARGET
#define SABLO_TARGET "unknown"
#endif

// Set to SABLO_STATE_INITIALIZED only after every start step has succeeded, and back to
// SABLO_STATE_NOT_INITIALIZED at the end of deinitialization; initialization refuses only the
// INITIALIZED value.
volatile uint8_t libraryState = SABLO_STATE_NOT_INITIALIZED;

namespace {

TConnManager* connManager = nullptr;
tlistmap* responseBuffers = nullptr;
// Reset to 1 by each Sablo_Initialize; SabloNextRequestSerial increments before reading, so the
// first serial after a start is 2.
uint32_t requestCounter = 1;
yotra_mutex* requestCounterLock = nullptr;

const char kVersion[] = "4.3.6.1-" SABLO_SOURCE_REVISION "_openssl_" SABLO_TARGET;

size_t hashKey(uintptr_t key) { return static_cast<size_t>(key); }
int equalKey(uintptr_t a, uintptr_t b) { return a == b; }

// Posted to the manager's thread by deinitialization, so the map is destroyed on the thread that
// runs the manager's callbacks; the argument is unused.
void releaseResponseBuffers(void*) {
    tlistmap_destroy(responseBuffers);
    responseBuffers = nullptr;
}

// Creates the manager and sets its timeout to 500; when setting the timeout fails, connManager
// stays set and the caller's undoStart destroys it.
int startManager() {
    int rc = TConnManager_create(&connManager);
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] TConnManager_create()=%d ,return SABLO_ER_RESOURCE_ERROR(%d) @%d",
                  __func__, rc, SABLO_ER_RESOURCE_ERROR, __LINE__);
        connManager = nullptr;
        return SABLO_ER_RESOURCE_ERROR;
    }
    rc = TConnManager_setTimeout(connManager, 500);
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] setTimeout()=%d,return SABLO_ER_RESOURCE_ERROR(%d) @%d", __func__,
                  rc, SABLO_ER_RESOURCE_ERROR, __LINE__);
        return SABLO_ER_RESOURCE_ERROR;
    }
    return 0;
}

// A failed start leaves nothing running behind it, so that a later start begins afresh.
void undoStart() {
    if (connManager) TConnManager_destroy(connManager);
    connManager = nullptr;
    tlistmap_destroy(responseBuffers);
    responseBuffers = nullptr;
}

}  // namespace

TConnManager* SabloConnManager(void) { return connManager; }

// Posts a task to the manager's thread and waits until it has run or 2 seconds have passed;
// returns at once when there is no manager or the post fails.
void SabloManagerBarrier(void) {
    if (!connManager) return;
    struct Barrier {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto barrier = std::make_shared<Barrier>();
    // The task holds its own heap reference, so after a timed-out wait the Barrier stays alive
    // until the task runs and deletes that reference.
    auto* keep = new std::shared_ptr<Barrier>(barrier);
    auto reached = [](void* p) {
        auto* b = static_cast<std::shared_ptr<Barrier>*>(p);
        {
            std::lock_guard<std::mutex> g((*b)->m);
            (*b)->done = true;
        }
        (*b)->cv.notify_all();
        delete b;
    };
    if (TConnManager_post(connManager, reached, keep) != 0) {
        delete keep;
        return;
    }
    std::unique_lock<std::mutex> l(barrier->m);
    // The predicate covers a task that finished before the wait began, and spurious wake-ups.
    barrier->cv.wait_for(l, std::chrono::seconds(2), [&] { return barrier->done; });
}
tlistmap* SabloResponseBuffers(void) { return responseBuffers; }

// Serialised by requestCounterLock, which Sablo_Initialize creates; the first two calls after a
// start return 2 and 3.
uint32_t SabloNextRequestSerial(void) {
    yotra_platform_mutex_lock(requestCounterLock);
    uint32_t v = ++requestCounter;
    yotra_platform_mutex_unlock(requestCounterLock);
    return v;
}

int CreateRecvConnection(int type, int option, uint16_t port, TConnRecvCb recv, void* arg,
                         TConnAcceptCb accept, TConnection** out, uint16_t* bound_port) {
    TConnection* c = TConnManager_createNewConnection(connManager, type, 1, option);
    if (!c) return SABLO_ER_RESOURCE_ERROR;
    // The port reaches setup in network order through p, which setup writes back with the bound
    // port; with port 0 the system's choice comes back in *bound_port.
    uint16_t p = htons(port);
    int rc = TConnection_registerRecvMessageCb(c, recv, arg);
    if (rc == 0 && accept) rc = TConnection_registerAcceptCb(c, accept, arg);
    if (rc == 0) rc = TConnection_setup(c, nullptr, &p, nullptr, nullptr, nullptr);
    // Any failure of registration or setup closes the connection and leaves *out and *bound_port
    // untouched.
    if (rc != 0) {
        TConnManager_close(connManager, c);
        return SABLO_ER_RESOURCE_ERROR;
    }
    *out = c;
    if (bound_port) *bound_port = ntohs(p);
    return 0;
}

extern "C" {

SABLO_API const char* Sablo_Get_Version_String(void) { return kVersion; }

SABLO_API void Sablo_Free(void* text) { yotra_platform_free(text); }

// Only YOTRA_ER_INVALID_ARG is translated; every other result of the log module is returned as it
// is.
static int Sablo_Set_Log_AttrBody(const Sablo_Log_Attr* attr) {
    if (!attr) return SABLO_ER_INVALID_ARG;
    Sablo_Log_Attr copy = {attr->path, attr->level, attr->file_max_size};
    int rc = YOTRA_Set_Module_Log_Attr(SABLO_LOG_MODULE, &copy);
    return rc == YOTRA_ER_INVALID_ARG ? SABLO_ER_INVALID_ARG : rc;
}

SABLO_API int Sablo_Set_Log_Attr(const Sablo_Log_Attr* attr) {
    return SabloGuard(__func__, [&] { return Sablo_Set_Log_AttrBody(attr); });
}

// Steps run in the order manager, device list handler, client pool, then serial lock and buffer
// map; each failure undoes the steps before it, and libraryState changes only after all succeed.
static int Sablo_InitializeBody(void) {
    SABLO_LOG(SABLO_TRACE, "[%s] enter", "Sablo_Initialize");
    SABLO_LOG(SABLO_INFO, "%s VERSION[%s]", "Sablo_Initialize", kVersion);
    if (libraryState == SABLO_STATE_INITIALIZED) {
        SABLO_LOG(SABLO_ERROR, "[%s] Sablo_Initialize() already called @%d", "Sablo_Initialize", __LINE__);
        return SABLO_ER_ALREADY_INITIALIZED;
    }
    int rc = startManager();
    if (rc != 0) {
        undoStart();
        return rc;
    }
    rc = InitSabloDeviceListHandler();
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] InitSabloDeviceListHandler() fail ,return %d @%d", "Sablo_Initialize", rc,
                  __LINE__);
        undoStart();
        return rc;
    }
    rc = SabloClientPoolInit();
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] SabloClientPoolInit() fail ,return %d @%d", "Sablo_Initialize", rc, __LINE__);
        DeinitSabloDeviceListHandler();
        undoStart();
        return rc;
    }
    requestCounter = 1;
    // Created once and kept through failed starts, so a later start reuses it; only
    // deinitialization destroys it.
    if (!requestCounterLock) requestCounterLock = yotra_platform_mutex_create();
    responseBuffers = tlistmap_init(hashKey, equalKey, SabloFreeResponseBufferNode);
    if (!responseBuffers || !requestCounterLock) {
        rc = SABLO_ER_MEM_INSUFFICIENT;
        SABLO_LOG(SABLO_ERROR, "[%s] tlistmap_init() fail ,return %d @%d", "Sablo_Initialize", rc, __LINE__);
        DeinitSabloDeviceListHandler();
        SabloClientPoolDeinit();
        undoStart();
        return rc;
    }
    libraryState = SABLO_STATE_INITIALIZED;
    SABLO_LOG(SABLO_TRACE, "[%s] return %d", "Sablo_Initialize", 0);
    return 0;
}

SABLO_API int Sablo_Initialize(void) {
    return SabloGuard(__func__, [&] { return Sablo_InitializeBody(); });
}

// The client pool is stopped first; if that fails nothing else is torn down and the state stays as
// it was, so the call can be repeated.
static int Sablo_DeInitializeBody(void) {
    if (libraryState == SABLO_STATE_NOT_INITIALIZED) {
        SABLO_LOG(SABLO_ERROR, "[%s] return SABLO_ER_NOT_INITIALIZE(%d) @%d", "Sablo_DeInitialize",
                  SABLO_ER_NOT_INITIALIZE, __LINE__);
        return SABLO_ER_NOT_INITIALIZE;
    }
    int rc = SabloClientPoolDeinit();
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] SabloClientPoolDeinit() = %d,return @%d", "Sablo_DeInitialize", rc, __LINE__);
        return rc;
    }
    DeinitSabloDeviceListHandler();
    if (connManager) {
        // The posted task also sets responseBuffers to NULL, so SabloResponseBuffers returns NULL
        // afterwards.
        TConnManager_post(connManager, releaseResponseBuffers, nullptr);
        TConnManager_destroy(connManager);  // runs the release before it stops
        connManager = nullptr;
    }
    YOTRA_Log_Deinit_Module(SABLO_LOG_MODULE);
    yotra_platform_mutex_destroy(requestCounterLock);
    requestCounterLock = nullptr;
    libraryState = SABLO_STATE_NOT_INITIALIZED;
    SABLO_LOG(SABLO_TRACE, "[%s] return SABLO_ER_NoERROR", "Sablo_DeInitialize");
    return 0;
}

SABLO_API int Sablo_DeInitialize(void) {
    return SabloGuard(__func__, [&] { return Sablo_DeInitializeBody(); });
}

}  // extern "C"
