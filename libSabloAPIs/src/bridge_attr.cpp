// Life of bridge attribute records.
#include "bridge_attr.h"
#include "library.h"

namespace {

void releaseResbufNode(void* conn) {
    if (tlistmap* buffers = SabloResponseBuffers())
        tlistmap_erase(buffers, reinterpret_cast<uintptr_t>(conn));
}

}  // namespace

bridge_attr* CreateBridgeAttr(void) {
    auto* attr = static_cast<bridge_attr*>(yotra_platform_calloc(1, sizeof(bridge_attr)));
    if (!attr) return nullptr;
    attr->lock = yotra_platform_mutex_create();
    if (!attr->lock) {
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
    ResetBridgeAttr(attr);
    yotra_platform_mutex_destroy(attr->lock);
    yotra_platform_free(attr);
}
