// The TLS side of the broker connection: a client SSL_CTX that trusts only the deployment's root
// CA and replaces the usual chain-and-host-name check by our own check of the broker's own
// certificate, run inside the handshake.
#pragma once

#include "common/clock.h"
#include "common/error.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace vostrel {

// What the broker's certificate must be.
struct BrokerExpectation {
    std::string caCertPem;     // the only trusted root
    std::string commonName;    // the subject's common name
    std::string organization;  // the subject's first organisation
};

class BrokerTls {
public:
    // Fails when the CA text holds no certificate.
    static common::Result<std::unique_ptr<BrokerTls>> create(const BrokerExpectation& expect,
                                                             const common::Clock& clock);
    ~BrokerTls();
    BrokerTls(const BrokerTls&) = delete;
    BrokerTls& operator=(const BrokerTls&) = delete;

    // The context to hand to the MQTT client; owned by this object.
    SSL_CTX* context() const { return mCtx; }

    // Checks the broker's own certificate: parsed again from its DER form, verified against the
    // root alone for server authentication at the clock's time (no host name, no intermediates
    // from the peer), then its one and only common name and its first organisation.
    common::Status checkPeer(X509* leaf) const;

    // The failure of the last handshake check, taken once (empty when the check passed).
    std::optional<common::Error> takeFailure();

    // The broker's host name, announced in the handshake (server name indication) even when
    // the connection is made to an address looked up beforehand. Numeric hosts are not announced.
    void setServerName(std::string host);

private:
    BrokerTls(BrokerExpectation expect, const common::Clock& clock);
    static int verifyCallback(X509_STORE_CTX* ctx, void* arg);
    static void infoCallback(const SSL* ssl, int where, int ret);

    BrokerExpectation mExpect;
    const common::Clock& mClock;
    SSL_CTX* mCtx = nullptr;
    X509_STORE* mRoots = nullptr;
    std::mutex mMu;
    std::optional<common::Error> mFailure;
    std::string mServerName;
};

} // namespace vostrel
