// TLS 1.2 with pre-shared keys for stream connections: a fixed key, or keys looked up by a
// server-side or client-side callback.
#include "conn_internal.h"

#include <openssl/err.h>

#include <cstring>

namespace yconn {
namespace {

// Only PSK cipher suites are offered, so no certificates are used and a handshake succeeds only
// when both sides hold the same key.
const char kPskCiphers[] = "PSK-AES256-GCM-SHA384:PSK-AES128-GCM-SHA256:PSK-CHACHA20-POLY1305";

// Returns the connection record that tlsNewSession stored on the session.
TConnection* owner(SSL* ssl) { return static_cast<TConnection*>(SSL_get_app_data(ssl)); }

// The key settings are read on the manager's thread while the handshake runs; they were copied
// into the connection before it started and do not change during it.
unsigned serverKey(SSL* ssl, const char* identity, unsigned char* psk, unsigned max_len) {
    // Returning 0 rejects the client's identity and fails the handshake. A fixed key is offered
    // for any identity. A server callback chooses the key by identity, and a length from it above
    // max_len is treated as a rejection.
    TConnection* c = owner(ssl);
    if (!c || !identity) return 0;
    const PskConfig& cfg = c->psk;
    if (cfg.kind == YOTRA_CONN_ATTR_PSK_FIXED) {
        if (cfg.key.size() > max_len) return 0;
        std::memcpy(psk, cfg.key.data(), cfg.key.size());
        return static_cast<unsigned>(cfg.key.size());
    }
    if (cfg.kind == YOTRA_CONN_ATTR_PSK_SERVER_CB && cfg.server) {
        unsigned n = cfg.server(cfg.ctx, identity, psk, max_len);
        return n <= max_len ? n : 0;
    }
    return 0;
}

unsigned clientKey(SSL* ssl, const char*, char* identity, unsigned max_identity_len,
                   unsigned char* psk, unsigned max_len) {
    // A fixed key sends the configured identity with its NUL. A client callback writes the
    // identity and key itself, and the last identity byte is forced to NUL so an unterminated
    // identity is cut short rather than overread.
    TConnection* c = owner(ssl);
    if (!c || max_identity_len == 0) return 0;
    const PskConfig& cfg = c->psk;
    if (cfg.kind == YOTRA_CONN_ATTR_PSK_FIXED) {
        if (cfg.key.size() > max_len || cfg.identity.size() >= max_identity_len) return 0;
        std::memcpy(identity, cfg.identity.c_str(), cfg.identity.size() + 1);
        std::memcpy(psk, cfg.key.data(), cfg.key.size());
        return static_cast<unsigned>(cfg.key.size());
    }
    if (cfg.kind == YOTRA_CONN_ATTR_PSK_CLIENT_CB && cfg.client) {
        identity[0] = '\0';
        unsigned n = cfg.client(cfg.ctx, identity, max_identity_len, psk, max_len);
        identity[max_identity_len - 1] = '\0';
        return n <= max_len ? n : 0;
    }
    return 0;
}

// Both contexts allow only TLS 1.2, where these PSK callbacks apply. Partial-write mode lets
// SSL_write report fewer bytes than given, matching how flush removes only what was written.
// Moving-buffer mode allows a retry from out.data() after the string's storage has moved.
SSL_CTX* makeContext(bool server) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_set_cipher_list(ctx, kPskCiphers) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (server)
        SSL_CTX_set_psk_server_callback(ctx, serverKey);
    else
        SSL_CTX_set_psk_client_callback(ctx, clientKey);
    return ctx;
}

// Maps an SSL result: 1 progress made, 0 would block (sets the write wish), -1 failed/closed.
int classify(TConnection* c, SSL* ssl, int rc) {
    // sslWantsWrite is set on each result, so the next rearm asks for EPOLLOUT only while OpenSSL
    // waits to write. Any other error, including a clean shutdown by the peer, clears the thread's
    // OpenSSL error queue and reports failure.
    int err = SSL_get_error(ssl, rc);
    std::lock_guard<std::mutex> g(c->lock);
    c->sslWantsWrite = err == SSL_ERROR_WANT_WRITE;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
    ERR_clear_error();
    return -1;
}

}  // namespace

// Both contexts are attempted even if the first fails, and tlsFree releases whichever exists.
bool tlsInit(TConnManager* mgr) {
    mgr->serverTls = makeContext(true);
    mgr->clientTls = makeContext(false);
    return mgr->serverTls && mgr->clientTls;
}

void tlsFree(TConnManager* mgr) {
    if (mgr->serverTls) SSL_CTX_free(mgr->serverTls);
    if (mgr->clientTls) SSL_CTX_free(mgr->clientTls);
    mgr->serverTls = mgr->clientTls = nullptr;
}

// The session reads and writes the connection's socket directly and finds its key settings through
// the app data.
SSL* tlsNewSession(TConnection* c, int fd, bool server) {
    SSL* ssl = SSL_new(server ? c->mgr->serverTls : c->mgr->clientTls);
    if (!ssl) return nullptr;
    SSL_set_app_data(ssl, c);
    SSL_set_fd(ssl, fd);
    if (server)
        SSL_set_accept_state(ssl);
    else
        SSL_set_connect_state(ssl);
    return ssl;
}

// On success the write wish is cleared, so the open connection's events depend only on queued
// output.
int tlsHandshake(TConnection* c, SSL* ssl) {
    int rc = SSL_do_handshake(ssl);
    if (rc == 1) {
        std::lock_guard<std::mutex> g(c->lock);
        c->sslWantsWrite = false;
        return 1;
    }
    return classify(c, ssl, rc) == 0 ? 0 : -1;
}

long tlsRead(TConnection* c, SSL* ssl, unsigned char* buf, size_t cap) {
    // The cast to int holds because the only caller passes a 64 KiB buffer.
    int rc = SSL_read(ssl, buf, static_cast<int>(cap));
    if (rc > 0) return rc;
    return classify(c, ssl, rc) == 0 ? 0 : -1;
}

// Called with c->lock held (from the flush of queued bytes).
long tlsWrite(TConnection* c, SSL* ssl, const char* data, size_t len) {
    // Nothing is locked here: classify would take c->lock, which flush already holds, so its
    // mapping is repeated inline.
    int rc = SSL_write(ssl, data, static_cast<int>(len));
    if (rc > 0) return rc;
    int err = SSL_get_error(ssl, rc);
    c->sslWantsWrite = err == SSL_ERROR_WANT_WRITE;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
    ERR_clear_error();
    return -1;
}

}  // namespace yconn
