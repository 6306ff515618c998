/* The connection manager of the global utility library.
 *
 * A manager owns one thread that owns every socket of its connections and runs every callback
 * (accept, receive, error, set-up outcome, posted functions), one after another. Ports are in
 * network byte order in every call and callback of this interface.
 *
 * Calls that may be made from any thread, including from inside a callback: every function
 * below except TConnManager_destroy, which must not be called from a callback.
 *
 * Life of a connection: createNewConnection -> (setAttribute, register*Cb) -> setup -> send /
 * receive ... -> close. After an error callback the connection's socket is gone; its owner
 * closes it (or, for an accepted connection, resets it). A connection handle must not be used
 * after close; callbacks already queued for it are dropped. */
#ifndef YOTRA_CONN_H
#define YOTRA_CONN_H

#include "yotra_common.h"

YOTRA_EXTERN_C_BEGIN

typedef struct TConnManager TConnManager;
typedef struct TConnection TConnection;

#define YOTRA_CONN_STREAM 0
#define YOTRA_CONN_DATAGRAM 1

/* Option values: the stream option lets a listener re-bind its port at once after a restart;
 * the datagram option lets several listeners share one port and receive broadcasts (and lets
 * the connection send them). */
#define YOTRA_CONN_OPT_SHARED_DGRAM 4
#define YOTRA_CONN_OPT_STREAM 8

/* Attributes: a pre-shared-key TLS handshake on a stream connection (TLS 1.2, PSK cipher
 * suites). Listener attributes pass on to the connections it accepts. */
#define YOTRA_CONN_ATTR_PSK_FIXED 1  /* value: the key text; ctx: the identity a client sends
                                       (NULL: "yotra") */
#define YOTRA_CONN_ATTR_PSK_SERVER_CB 2 /* value: TConnPskServerCb; ctx: its argument */
#define YOTRA_CONN_ATTR_PSK_CLIENT_CB 3 /* value: TConnPskClientCb; ctx: its argument */
#define YOTRA_PSK_MAX_IDENTITY_LEN 128
#define YOTRA_PSK_MAX_KEY_LEN 1024

/* Server side: look up the key of `identity`; write at most max_key_len bytes into `key` and
 * return their count, or 0 to refuse the handshake. */
typedef unsigned (*TConnPskServerCb)(void* ctx, const char* identity, unsigned char* key,
                                     unsigned max_key_len);
/* Client side: write a zero-terminated identity (at most max_identity_len bytes with the zero)
 * and the key; return the key length, or 0 to give up the handshake. */
typedef unsigned (*TConnPskClientCb)(void* ctx, char* identity, unsigned max_identity_len,
                                     unsigned char* key, unsigned max_key_len);

/* Set-up outcome (connected, or listening/bound) and failure. */
typedef void (*TConnOutcomeCb)(TConnection* conn, void* arg);
/* A listener accepted `conn` (after its handshake, when it has one). The new connection
 * starts with the listener's receive and error callbacks and arguments; it may register its own. */
typedef void (*TConnAcceptCb)(TConnection* listener, TConnection* conn, void* arg);
/* Bytes received. `ip` is the peer's address text; `data` is borrowed for the call. */
typedef void (*TConnRecvCb)(TConnection* conn, const char* ip, uint16_t port, const unsigned char* data,
                            size_t len, void* arg);
/* The connection broke (peer closed, reset, TLS failure). `err` is a negative YOTRA_ER_* code. */
typedef void (*TConnErrCb)(TConnection* conn, int err, void* arg);
typedef void (*TConnPostFn)(void* arg);

/* Manager. create: 0 and *out, or YOTRA_ER_MEM_INSUFFICIENT / YOTRA_ER_SOCKET. destroy stops the
 * thread after running the functions already posted, closes every connection and frees the
 * manager. */
YOTRA_API int TConnManager_create(TConnManager** out);
YOTRA_API void TConnManager_destroy(TConnManager* mgr);
/* New connection of `type` (stream or datagram), listening or not, with an option value.
 * NULL for a bad argument or when out of resources. */
YOTRA_API TConnection* TConnManager_createNewConnection(TConnManager* mgr, int type, int listen,
                                                        int option);
/* An accepted connection: drops its peer (the listener goes on accepting) and releases it.
 * A listener: opens its listening socket again on the same port when it has lost it.
 * A client stream: closes its socket; it may be set up again. 0 or a negative code. */
YOTRA_API int TConnManager_resetConnection(TConnManager* mgr, TConnection* conn);
/* Closes and releases a connection (NULL is allowed). 0 or a negative code. */
YOTRA_API int TConnManager_close(TConnManager* mgr, TConnection* conn);
/* Wake-up interval of the manager's thread in milliseconds (1..60000; default 500): the longest
 * delay before a connect time-out or a close is noticed. */
YOTRA_API int TConnManager_setTimeout(TConnManager* mgr, int ms);
/* Longest wait for a stream connection to be established, handshake included (default 15000).
 * A set-up that takes longer ends in its failure callback. */
YOTRA_API int TConnManager_setConnectTimeout(TConnManager* mgr, int ms);
/* Runs fn(arg) on the manager's thread later. 0 or a negative code. */
YOTRA_API int TConnManager_post(TConnManager* mgr, TConnPostFn fn, void* arg);

/* Set-up. A connecting stream gives the peer address and port and learns the outcome through
 * on_ok / on_fail (on the manager's thread). A listener (or a datagram socket) passes NULL or a
 * local address to bind, and the port to bind (0 = any); *port receives the bound port and the
 * result tells at once whether the bind worked (on_ok, when given, is also called).
 * 0 or a negative code (YOTRA_ER_SOCKET when the port cannot be bound). */
YOTRA_API int TConnection_setup(TConnection* conn, const char* addr, uint16_t* port,
                                TConnOutcomeCb on_ok, TConnOutcomeCb on_fail, void* arg);
YOTRA_API int TConnection_registerAcceptCb(TConnection* conn, TConnAcceptCb cb, void* arg);
YOTRA_API int TConnection_registerRecvMessageCb(TConnection* conn, TConnRecvCb cb, void* arg);
YOTRA_API int TConnection_registerErrHandlingCB(TConnection* conn, TConnErrCb cb, void* arg);
YOTRA_API int TConnection_setAttribute(TConnection* conn, int attr, const void* value, void* ctx);
/* Sends bytes. Datagram: to `addr`/`port` (a broadcast address is allowed with the datagram
 * option). Stream: addr and port are ignored; the bytes are queued (up to 16 MiB outstanding)
 * and written by the manager's thread. Returns 0 with *taken = the count accepted, or a negative
 * code (YOTRA_ER_CLOSED when not connected). */
YOTRA_API int TConnection_send(TConnection* conn, const char* addr, uint16_t port, const void* data,
                               size_t len, size_t* taken);
/* The local port (network order) of a set-up connection, 0 otherwise. */
YOTRA_API uint16_t TConnection_getLocalPort(TConnection* conn);

YOTRA_EXTERN_C_END

#endif
