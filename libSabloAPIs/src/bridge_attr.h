// One bridge connection's record: token, address, port, state bits and connection, under its
// own lock.
#ifndef SABLO_BRIDGE_ATTR_H
#define SABLO_BRIDGE_ATTR_H

#include "yotra_conn.h"
#include "yotra_platform.h"

#include <stdint.h>

#define BRIDGE_STATE_NONE 0u
#define BRIDGE_STATE_CONNECTED (1u << 0)
#define BRIDGE_STATE_LOGGED_IN (1u << 1)
#define BRIDGE_STATE_LASTWILL_PENDING (1u << 2)

#define BRIDGE_TOKEN_MAX 255
#define BRIDGE_IP_MAX 45
#define BRIDGE_PORT_MAX 5

typedef struct {
    char* token;
    char* ip;
    char* port;
    uint32_t state;
    TConnection* connection;
    yotra_mutex* lock;
} bridge_attr;

// A zeroed record with its lock, or NULL when out of memory.
bridge_attr* CreateBridgeAttr(void);
// Closes the connection (and releases its reassembly buffer), clears the state and frees the
// token, address and port.
void ResetBridgeAttr(bridge_attr* attr);
// Resets and frees the record (NULL is allowed).
void ReleaseBridgeAttr(bridge_attr* attr);

#endif
