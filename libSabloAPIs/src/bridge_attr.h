// One bridge connection's record: token, address, port, state bits and connection, under its
// own lock; and the redirect record kept while the device moves to another bridge server.
//
// Lock order: a record's send_lock comes before its lock. The connection manager's thread takes
// only `lock` (login responses, connection losses), and only briefly; a sender holds send_lock
// for a whole packet but takes `lock` only around each non-blocking hand-over to the manager,
// never while it waits for the manager to take more bytes.
#ifndef SABLO_BRIDGE_ATTR_H
#define SABLO_BRIDGE_ATTR_H

#include "yotra_conn.h"
#include "yotra_platform.h"

#include <stddef.h>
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
    yotra_mutex* send_lock;
} bridge_attr;

// The redirect record: the code that asked for the move and the server that sent it.
typedef struct {
    int code;
    char ip[BRIDGE_IP_MAX + 1];
    char port[BRIDGE_PORT_MAX + 1];
} bridge_err_attr;

// A zeroed record with its locks, or NULL when out of memory.
bridge_attr* CreateBridgeAttr(void);
// Closes the connection (and releases its reassembly buffer), clears the state and frees the
// token, address and port.
void ResetBridgeAttr(bridge_attr* attr);
// Resets and frees the record (NULL is allowed).
void ReleaseBridgeAttr(bridge_attr* attr);

// State bits, under the record's lock.
uint32_t GetBridgeServerState(bridge_attr* attr);
void SetBridgeServerState(bridge_attr* attr, uint32_t bit, int value);
void ResetBridgeServerState(bridge_attr* attr);

// Copies of the texts. A text longer than its field (token 255, address 45, port 5 decimal
// digits) is refused with SABLO_ER_INVALID_ARG and nothing is copied; SABLO_ER_MEM_INSUFFICIENT
// when out of memory.
int SetBridgeServerIP(bridge_attr* attr, const char* ip);
int SetBridgeServerPort(bridge_attr* attr, const char* port);
int SetBridgeServerToken(bridge_attr* attr, const char* token);
// Copy out into the caller's buffer; SABLO_ER_INVALID_ARG when unset or the buffer is too small.
int GetBridgeServerIP(bridge_attr* attr, char* out, size_t size);
int GetBridgeServerPort(bridge_attr* attr, char* out, size_t size);
int GetBridgeServerToken(bridge_attr* attr, char* out, size_t size);

// Installs the connection's error callback. 0 or SABLO_ER_RESOURCE_ERROR (no connection).
int SetBridgeConnectionErrCB(bridge_attr* attr, TConnErrCb cb, void* arg);

// Redirect records (NULL when out of memory or for texts longer than their fields).
bridge_err_attr* CreateBridgeErrAttr(const char* ip, const char* port);
void ReleaseBridgeErrAttr(bridge_err_attr* attr);

#endif
