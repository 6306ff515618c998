// Set-up and tear-down of the client pool.
#include "client_pool.h"
#include "sablo_errors.h"
#include "sablo_log.h"
#include "yotra_platform.h"

namespace {

// List of the entries that SabloClientPoolAdd appends. It is null until SabloClientPoolInit
// succeeds and is null again after SabloClientPoolDeinit finishes.
tlist* clientPool = nullptr;
// A non-null lock is what Init, Add and Deinit each treat as "initialized". Every access to
// clientPool happens while holding it.
yotra_mutex* clientPoolLock = nullptr;

}  // namespace

int SabloClientPoolInit(void) {
    // A second Init without a Deinit in between is refused, so the existing list and lock are kept
    // as they are.
    if (clientPoolLock) {
        SABLO_LOG(SABLO_ERROR, "[%s] return SABLO_ER_ALREADY_INITIALIZED(%d) @%d", __func__,
                  SABLO_ER_ALREADY_INITIALIZED, __LINE__);
        return SABLO_ER_ALREADY_INITIALIZED;
    }
    clientPoolLock = yotra_platform_mutex_create();
    clientPool = tlist_create();
    // The lock and the list are created independently. If either fails, both handles are destroyed
    // and reset to null, so a later Init can try again.
    if (!clientPoolLock || !clientPool) {
        yotra_platform_mutex_destroy(clientPoolLock);
        tlist_destroy(clientPool);
        clientPoolLock = nullptr;
        clientPool = nullptr;
        return SABLO_ER_MEM_INSUFFICIENT;
    }
    return 0;
}

int SabloClientPoolAdd(SabloClientPoolEntry* entry) {
    // A null entry gets the same not-initialized code as an uninitialized pool.
    if (!clientPoolLock || !entry) return SABLO_ER_NOT_INITIALIZE;
    yotra_platform_mutex_lock(clientPoolLock);
    int rc = tlist_push_back(clientPool, entry) == 0 ? 0 : SABLO_ER_MEM_INSUFFICIENT;
    yotra_platform_mutex_unlock(clientPoolLock);
    return rc;
}

int SabloClientPoolDeinit(void) {
    // Calling Deinit without Init, or calling it twice, returns 0 and does nothing.
    if (!clientPoolLock) return 0;
    yotra_platform_mutex_lock(clientPoolLock);
    // The loop removes nothing itself. It only ends once the list has been emptied by other code.
    while (tlist_size(clientPool) > 0) {
        auto* entry = static_cast<SabloClientPoolEntry*>(tlist_data(tlist_first(clientPool)));
        // A connected entry stops the teardown. The lock is released before returning and the pool
        // stays intact, so Deinit can be called again later.
        if (entry->connected) {
            yotra_platform_mutex_unlock(clientPoolLock);
            SABLO_LOG(SABLO_ERROR,
                      "[%s] client already connected, need to call Sablo_Client_Delete(), return "
                      "SABLO_ER_LOGIN_ALREADY_CALLED(%d) @%d",
                      __func__, SABLO_ER_LOGIN_ALREADY_CALLED, __LINE__);
            return SABLO_ER_LOGIN_ALREADY_CALLED;
        }
        if (entry->ref_count < 1) {
            yotra_platform_mutex_unlock(clientPoolLock);
            SABLO_LOG(SABLO_ERROR, "[%s] unknow error ref_count=%d, return SABLO_ER_RETRY(%d) @%d",
                      __func__, entry->ref_count, SABLO_ER_RETRY, __LINE__);
            return SABLO_ER_RETRY;
        }
        // Dropping the last reference is the owner's signal to take its entry out of the pool.
        --entry->ref_count;
        // The lock is released during the 200 ms pause so the entry's owner can take it and remove
        // the entry. If the same entry is still first on the next pass, its ref_count is now 0
        // (e.g. 1 dropped to 0), and Deinit returns SABLO_ER_RETRY.
        yotra_platform_mutex_unlock(clientPoolLock);
        yotra_platform_SleepMs(200);
        yotra_platform_mutex_lock(clientPoolLock);
    }
    // The list is destroyed while the lock is still held. The lock itself is destroyed only after
    // it has been unlocked.
    tlist_destroy(clientPool);
    clientPool = nullptr;
    yotra_platform_mutex_unlock(clientPoolLock);
    yotra_platform_mutex_destroy(clientPoolLock);
    clientPoolLock = nullptr;
    return 0;
}
