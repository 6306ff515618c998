// Life and fields of bridge attribute records.
#include "bridge_attr.h"
#include "library.h"
#include "sablo_errors.h"

#include <cstring>

namespace {

// Creates, resets and frees bridge records, and reads and writes their fields, with each access
// under the record's own lock. Texts are validated and duplicated before the lock is taken, so a
// refused or failed set leaves the old value in place. Reads copy into caller buffers, so no
// pointer into the record is used outside the lock. A reset closes the record's connection and
// posts the release of that connection's reassembly buffer to the connection manager's thread, the
// only thread that touches those buffers.
void releaseResbufNode(void* conn) {
    if (tlistmap* buffers = SabloResponseBuffers())
        tlistmap_erase(buffers, reinterpret_cast<uintptr_t>(conn));
}

// An empty text counts as all digits, so an empty port passes this check.
bool allDigits(const char* text) {
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

int setText(bridge_attr* attr, char* bridge_attr::*field, const char* text, size_t max) {
    // max bounds the length without the terminator.
    if (!attr || !text || std::strlen(text) > max) return SABLO_ER_INVALID_ARG;
    // The copy is made outside the lock, so the lock is held only for the pointer swap.
    char* copy = yotra_platform_strdup(text);
    if (!copy) return SABLO_ER_MEM_INSUFFICIENT;
    yotra_platform_mutex_lock(attr->lock);
    yotra_platform_free(attr->*field);
    attr->*field = copy;
    yotra_platform_mutex_unlock(attr->lock);
    return 0;
}

int getText(bridge_attr* attr, char* bridge_attr::*field, char* out, size_t size) {
    if (!attr || !out || size == 0) return SABLO_ER_INVALID_ARG;
    yotra_platform_mutex_lock(attr->lock);
    const char* text = attr->*field;
    // The buffer must hold the text and its terminator: port 8080 needs a size of 5 or more. An
    // unset field also fails, and any failure leaves out empty.
    int rc = text && std::strlen(text) < size ? 0 : SABLO_ER_INVALID_ARG;
    if (rc == 0) std::memcpy(out, text, std::strlen(text) + 1);
    yotra_platform_mutex_unlock(attr->lock);
    if (rc != 0) out[0] = '\0';
    return rc;
}

}  // namespace

bridge_attr* CreateBridgeAttr(void) {
    // calloc leaves every pointer NULL and the state at BRIDGE_STATE_NONE.
    auto* attr = static_cast<bridge_attr*>(yotra_platform_calloc(1, sizeof(bridge_attr)));
    if (!attr) return nullptr;
    attr->lock = yotra_platform_mutex_create();
    attr->send_lock = yotra_platform_mutex_create();
    // A record is only handed out when it has both locks.
    if (!attr->lock || !attr->send_lock) {
        yotra_platform_mutex_destroy(attr->lock);
        yotra_platform_mutex_destroy(attr->send_lock);
        yotra_platform_free(attr);
        return nullptr;
    }
    return attr;
}

void ResetBridgeAttr(bridge_attr* attr) {
    if (!attr) return;
    yotra_platform_mutex_lock(attr->lock);
    if (attr->connection) {
        TConnManager* mgr = SabloConnManager();
        // The close comes first; the buffer entry under this connection's key is erased later, on
        // the manager's thread.
        TConnManager_close(mgr, attr->connection);
        // The reassembly buffer is only touched on the manager's thread.
        TConnManager_post(mgr, releaseResbufNode, attr->connection);
        attr->connection = nullptr;
    }
    attr->state = BRIDGE_STATE_NONE;
    yotra_platform_free(attr->token);
    yotra_platform_free(attr->ip);
    yotra_platform_free(attr->port);
    attr->token = attr->ip = attr->port = nullptr;
    yotra_platform_mutex_unlock(attr->lock);
}

void ReleaseBridgeAttr(bridge_attr* attr) {
    if (!attr) return;
    // The reset runs first, so the connection is closed and the texts are freed before the locks
    // are destroyed.
    ResetBridgeAttr(attr);
    yotra_platform_mutex_destroy(attr->lock);
    yotra_platform_mutex_destroy(attr->send_lock);
    yotra_platform_free(attr);
}

uint32_t GetBridgeServerState(bridge_attr* attr) {
    if (!attr) return BRIDGE_STATE_NONE;
    yotra_platform_mutex_lock(attr->lock);
    uint32_t state = attr->state;
    yotra_platform_mutex_unlock(attr->lock);
    return state;
}

void SetBridgeServerState(bridge_attr* attr, uint32_t bit, int value) {
    if (!attr) return;
    yotra_platform_mutex_lock(attr->lock);
    // Sets or clears only the given bits and leaves the rest: with CONNECTED|LOGGED_IN, clearing
    // LOGGED_IN leaves CONNECTED.
    attr->state = value ? (attr->state | bit) : (attr->state & ~bit);
    yotra_platform_mutex_unlock(attr->lock);
}

void ResetBridgeServerState(bridge_attr* attr) {
    if (!attr) return;
    yotra_platform_mutex_lock(attr->lock);
    attr->state = BRIDGE_STATE_NONE;
    yotra_platform_mutex_unlock(attr->lock);
}

int SetBridgeServerIP(bridge_attr* attr, const char* ip) { return setText(attr, &bridge_attr::ip, ip, BRIDGE_IP_MAX); }
int SetBridgeServerPort(bridge_attr* attr, const char* port) {
    // The port must consist of digits only and have at most BRIDGE_PORT_MAX of them.
    if (!port || !allDigits(port)) return SABLO_ER_INVALID_ARG;
    return setText(attr, &bridge_attr::port, port, BRIDGE_PORT_MAX);
}
int SetBridgeServerToken(bridge_attr* attr, const char* token) {
    return setText(attr, &bridge_attr::token, token, BRIDGE_TOKEN_MAX);
}
int GetBridgeServerIP(bridge_attr* attr, char* out, size_t size) { return getText(attr, &bridge_attr::ip, out, size); }
int GetBridgeServerPort(bridge_attr* attr, char* out, size_t size) {
    return getText(attr, &bridge_attr::port, out, size);
}
int GetBridgeServerToken(bridge_attr* attr, char* out, size_t size) {
    return getText(attr, &bridge_attr::token, out, size);
}

int SetBridgeConnectionErrCB(bridge_attr* attr, TConnErrCb cb, void* arg) {
    if (!attr) return SABLO_ER_RESOURCE_ERROR;
    yotra_platform_mutex_lock(attr->lock);
    // Fails while the record has no connection, so it can only follow a successful connect.
    int rc = attr->connection && TConnection_registerErrHandlingCB(attr->connection, cb, arg) == 0
                 ? 0
                 : SABLO_ER_RESOURCE_ERROR;
    yotra_platform_mutex_unlock(attr->lock);
    return rc;
}

bridge_err_attr* CreateBridgeErrAttr(const char* ip, const char* port) {
    // Both texts must fit their fixed arrays; code starts at 0 from calloc.
    if (!ip || !port || std::strlen(ip) > BRIDGE_IP_MAX || std::strlen(port) > BRIDGE_PORT_MAX) return nullptr;
    auto* attr = static_cast<bridge_err_attr*>(yotra_platform_calloc(1, sizeof(bridge_err_attr)));
    if (!attr) return nullptr;
    std::memcpy(attr->ip, ip, std::strlen(ip) + 1);
    std::memcpy(attr->port, port, std::strlen(port) + 1);
    return attr;
}

void ReleaseBridgeErrAttr(bridge_err_attr* attr) { yotra_platform_free(attr); }
