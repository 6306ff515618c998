/*
 * Prepares the TLS context for the broker connection, trusting only the roots parsed from the
 * given PEM text and requiring TLS 1.2 or newer. OpenSSL's own chain check is replaced by
 * verifyCallback, which runs checkPeer during the handshake and records any failure for
 * takeFailure. Because the info callback receives no argument of its own, the object registers
 * itself as the context's app data. From there infoCallback finds it and announces the name stored
 * by setServerName. A mutex guards the recorded failure and the server name, which the handshake
 * thread reads while other threads set or take them.
 */
#include "vostrel/broker_tls.h"

#include "common/log.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <netdb.h>

#include <chrono>

namespace vostrel {

namespace {

std::string opensslError(const char* fallback) {
    // Reports the earliest queued OpenSSL error and discards the rest, so stale errors cannot
    // appear in a later message; with an empty queue the fallback text is used.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

std::string asn1Text(const ASN1_STRING* s) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    // A failed conversion yields an empty string, which then fails any name comparison.
    if (n < 0) return {};
    std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return out;
}

// The subject's entries of one kind, in the order they appear.
std::vector<std::string> subjectEntries(X509* cert, int nid) {
    std::vector<std::string> out;
    X509_NAME* name = X509_get_subject_name(cert);
    // Each lookup starts after the previous index and returns -1 when no further entry exists,
    // which ends the loop.
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, nid, i))
        out.push_back(asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i))));
    return out;
}

struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

} // namespace

BrokerTls::BrokerTls(BrokerExpectation expect, const common::Clock& clock)
    : mExpect(std::move(expect)), mClock(clock) {}

BrokerTls::~BrokerTls() {
    SSL_CTX_free(mCtx);
    X509_STORE_free(mRoots);
}

common::Result<std::unique_ptr<BrokerTls>> BrokerTls::create(const BrokerExpectation& expect,
                                                             const common::Clock& clock) {
    std::unique_ptr<BrokerTls> tls(new BrokerTls(expect, clock));
    tls->mRoots = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(expect.caCertPem.data(), static_cast<int>(expect.caCertPem.size()));
    int loaded = 0;
    // Reads certificates until the PEM reader fails. Running out of data leaves an error in the
    // queue, which the clear below removes.
    while (X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(tls->mRoots, ca);
        X509_free(ca);
        ++loaded;
    }
    BIO_free(bio);
    ERR_clear_error();
    // Text with no parsable certificate fails here, which checkStartupSettings relies on.
    if (loaded == 0) return common::Error("no root CA certificate for the broker");

    tls->mCtx = SSL_CTX_new(TLS_client_method());
    if (!tls->mCtx) return common::Error(opensslError("cannot create a TLS context"));
    SSL_CTX_set_min_proto_version(tls->mCtx, TLS1_2_VERSION);
    // With peer verification on, a 0 from verifyCallback aborts the handshake.
    SSL_CTX_set_verify(tls->mCtx, SSL_VERIFY_PEER, nullptr);
    // This callback takes the place of OpenSSL's whole chain verification, so checkPeer alone
    // decides.
    SSL_CTX_set_cert_verify_callback(tls->mCtx, &BrokerTls::verifyCallback, tls.get());
    SSL_CTX_set_app_data(tls->mCtx, tls.get());
    SSL_CTX_set_info_callback(tls->mCtx, &BrokerTls::infoCallback);
    return tls;
}

void BrokerTls::setServerName(std::string host) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
        freeaddrinfo(res);
        host.clear();
    }
    std::lock_guard l(mMu);
    mServerName = std::move(host);
}

// Runs before the client hello is written: the name replaces whatever the MQTT library put there
// (the looked-up address).
void BrokerTls::infoCallback(const SSL* ssl, int where, int /*ret*/) {
    if (!(where & SSL_CB_HANDSHAKE_START)) return;
    auto* self = static_cast<BrokerTls*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (!self) return;
    std::lock_guard l(self->mMu);
    // An empty name passes null, so no name is sent.
    char* name = self->mServerName.empty() ? nullptr : self->mServerName.data();
    SSL_ctrl(const_cast<SSL*>(ssl), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name);
}

int BrokerTls::verifyCallback(X509_STORE_CTX* ctx, void* arg) {
    auto* self = static_cast<BrokerTls*>(arg);
    // The check runs outside the lock; only the recorded outcome is guarded.
    auto st = self->checkPeer(X509_STORE_CTX_get0_cert(ctx));
    std::lock_guard l(self->mMu);
    if (st) {
        self->mFailure.reset();
        return 1;
    }
    self->mFailure = st.error();
    // Gives the handshake a failure code; the detailed reason is kept in `mFailure`.
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

common::Status BrokerTls::checkPeer(X509* leaf) const {
    common::logf("VerifyPeerCertificate");
    if (!leaf) return common::Error("failed to parse certificate: no certificate presented");
    // Parse the broker's own certificate from its encoded form, as it came on the wire.
    unsigned char* der = nullptr;
    int len = i2d_X509(leaf, &der);
    if (len <= 0) return common::Error("failed to parse certificate: " + opensslError("cannot encode"));
    const unsigned char* p = der;
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
    OPENSSL_free(der);
    if (!cert) return common::Error("failed to parse certificate: " + opensslError("malformed"));

    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> verify(X509_STORE_CTX_new());
    // The third argument is null, so no intermediates sent by the peer are used: the leaf must
    // chain to a stored root directly.
    if (!verify || !X509_STORE_CTX_init(verify.get(), mRoots, cert.get(), nullptr))
        return common::Error("certificate verification failed: " + opensslError("cannot start"));
    X509_STORE_CTX_set_purpose(verify.get(), X509_PURPOSE_SSL_SERVER);
    auto seconds = std::chrono::system_clock::to_time_t(mClock.now());
    // Validity is judged at the injected clock's time, not the system time.
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(verify.get()), seconds);
    if (X509_verify_cert(verify.get()) != 1) {
        int err = X509_STORE_CTX_get_error(verify.get());
        ERR_clear_error();
        return common::Error::format("certificate verification failed: {}",
                                     X509_verify_cert_error_string(err));
    }

    // Exactly one common name, and it must be the broker's: with several, which one a reader
    // takes is a matter of chance, so none is trusted.
    auto names = subjectEntries(cert.get(), NID_commonName);
    if (names.size() != 1)
        return common::Error::format("unexpected certificate CN: {} common names", names.size());
    if (names.front() != mExpect.commonName)
        return common::Error::format("unexpected certificate CN: {}", common::loggable(names.front()));
    auto orgs = subjectEntries(cert.get(), NID_organizationName);
    // Only the first organisation entry is compared; later ones are ignored.
    if (orgs.empty() || orgs.front() != mExpect.organization)
        return common::Error("unexpected certificate organization");
    return {};
}

std::optional<common::Error> BrokerTls::takeFailure() {
    std::lock_guard l(mMu);
    // Resetting after the move leaves the slot empty for certain, so a second call returns
    // nothing.
    auto f = std::move(mFailure);
    mFailure.reset();
    return f;
}

} // namespace vostrel
