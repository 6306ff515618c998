// Inner records of the connection manager, shared by its source files.
#ifndef YOTRA_CONN_INTERNAL_H
#define YOTRA_CONN_INTERNAL_H

#include "yotra_conn.h"

#include <openssl/ssl.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

enum class ConnState { Idle, Connecting, Handshaking, Open, Listening, Broken, Closed };

struct PskConfig {
    int kind = 0;  // 0 none, else the attribute number
    std::string key;
    std::string identity;
    TConnPskServerCb server = nullptr;
    TConnPskClientCb client = nullptr;
    void* ctx = nullptr;
};

struct TConnection {
    TConnManager* mgr = nullptr;
    uint64_t id = 0;
    int type = YOTRA_CONN_STREAM;
    bool listen = false;
    int option = 0;
    bool accepted = false;
    uint64_t parentId = 0;  // the listener of an accepted connection

    // Everything below is guarded by `lock`. The socket and the TLS session are only closed and
    // freed on the manager's thread; other threads detach them and post the release.
    std::mutex lock;
    int fd = -1;
    SSL* ssl = nullptr;
    ConnState state = ConnState::Idle;
    bool sslWantsWrite = false;
    std::string out;
    uint64_t deadline = 0;
    std::string bindAddr;
    uint16_t localPort = 0;
    std::string peerIp;
    uint16_t peerPort = 0;

    TConnOutcomeCb onOk = nullptr;
    TConnOutcomeCb onFail = nullptr;
    void* outcomeArg = nullptr;
    TConnAcceptCb onAccept = nullptr;
    void* acceptArg = nullptr;
    TConnRecvCb onRecv = nullptr;
    void* recvArg = nullptr;
    TConnErrCb onErr = nullptr;
    void* errArg = nullptr;
    PskConfig psk;
};

struct TConnManager {
    int ep = -1;
    int wake = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<int> tickMs{500};
    std::atomic<int> connectTimeoutMs{15000};
    std::mutex lock;  // guards posts, conns, nextId
    std::deque<std::function<void()>> posts;
    std::unordered_map<uint64_t, TConnection*> conns;
    uint64_t nextId = 1;
    SSL_CTX* serverTls = nullptr;
    SSL_CTX* clientTls = nullptr;
};

namespace yconn {

constexpr size_t kMaxOutstanding = 16u << 20;

// Manager services (conn_manager.cpp).
bool postJob(TConnManager* mgr, std::function<void()> job);
void registerConn(TConnManager* mgr, TConnection* conn);
TConnection* findConn(TConnManager* mgr, uint64_t id);
void releaseConn(TConnManager* mgr, TConnection* conn);
void detachSocket(TConnection* conn);  // caller holds conn->lock
uint64_t nowMs();

// Socket work on the manager's thread (conn_io.cpp).
void handleEvent(TConnection* conn, uint32_t events);
void checkDeadline(TConnection* conn, uint64_t now);
void rearm(TConnection* conn);  // caller holds conn->lock
int openListener(TConnection* conn);
void failConnection(TConnection* conn, int err);

// TLS with pre-shared keys (conn_tls.cpp).
bool tlsInit(TConnManager* mgr);
void tlsFree(TConnManager* mgr);
SSL* tlsNewSession(TConnection* conn, int fd, bool server);
// 1 done, 0 in progress, negative failed.
int tlsHandshake(TConnection* conn, SSL* ssl);
// Reads into buf: bytes (>0), 0 would block, negative closed/failed.
long tlsRead(TConnection* conn, SSL* ssl, unsigned char* buf, size_t cap);
// Writes: bytes (>0), 0 would block, negative failed.
long tlsWrite(TConnection* conn, SSL* ssl, const char* data, size_t len);

}  // namespace yconn

#endif
