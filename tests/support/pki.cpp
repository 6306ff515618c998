/*
 * Creates throwaway PKI for tests with OpenSSL. makeCert fills in and signs either a self-signed
 * CA or a server leaf signed by a given issuer, and writePem stores the result as PEM. TestCa
 * keeps its own key and certificate in memory so it can sign each leaf that issue makes later;
 * leaves remain only as files.
 */
#include "pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

// Owns both OpenSSL objects and frees them when destroyed. It is defined only here, so TestCa's
// destructor is defaulted in this file.
struct KeyPair {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~KeyPair() {
        EVP_PKEY_free(key);
        X509_free(cert);
    }
};

namespace {

EVP_PKEY* newKey() {
    EVP_PKEY* k = EVP_RSA_gen(2048);
    if (!k) throw std::runtime_error("key generation failed");
    return k;
}

void setName(X509* cert, const std::string& cn, const std::string& org) {
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* makeCert(EVP_PKEY* key, const std::string& cn, const std::string& org, X509* issuer,
               EVP_PKEY* issuerKey, bool ca) {
    // Shared by every certificate made in the process, so each one gets its own serial, starting
    // at 1000.
    static std::atomic<long> serial{1000};
    X509* cert = X509_new();
    // Version value 2 means X.509 v3, which the extensions added below need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
    X509_set_pubkey(cert, key);
    setName(cert, cn, org);
    // With no issuer the certificate names itself as issuer, making it self-signed; this relies on
    // the subject being set first.
    X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert));
    if (ca) {
        addExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(cert, issuer, NID_basic_constraints, "CA:FALSE");
        addExt(cert, issuer, NID_ext_key_usage, "serverAuth");
        addExt(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Signing comes last because the signature covers every field set above. Without an issuer key
    // the certificate signs itself.
    X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path);
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

} // namespace

TestCa::TestCa(std::string dir, std::string commonName, std::string organization)
    : mDir(std::move(dir)), mKey(std::make_unique<KeyPair>()) {
    // The CA key and certificate stay in mKey because issue signs leaves with them; the folder
    // must already exist.
    mKey->key = newKey();
    mKey->cert = makeCert(mKey->key, commonName, organization, nullptr, nullptr, true);
    mCertFile = mDir + "/ca.pem";
    mKeyFile = mDir + "/ca.key";
    writePem(mCertFile, mKey->cert, nullptr);
    writePem(mKeyFile, nullptr, mKey->key);
}

TestCa::~TestCa() = default;

std::string TestCa::certPem() const { return readFile(mCertFile); }

TestCa::Leaf TestCa::issue(const std::string& name, const std::string& commonName,
                           const std::string& organization) const {
    // The leaf's key and certificate are freed when leaf goes out of scope, and only their files
    // remain. Reusing a name overwrites those files.
    KeyPair leaf;
    leaf.key = newKey();
    leaf.cert = makeCert(leaf.key, commonName, organization, mKey->cert, mKey->key, false);
    Leaf out{mDir + "/" + name + ".pem", mDir + "/" + name + ".key"};
    writePem(out.certFile, leaf.cert, nullptr);
    writePem(out.keyFile, nullptr, leaf.key);
    return out;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hestavo-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so tmpl then holds the path that
    // was created.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    mPath = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(mPath, ec);
}

const ProviderKey& providerKey() {
    // The lambda runs once, on the first call, so every test in the process sees the same key.
    static const ProviderKey key = [] {
        EVP_PKEY* k = newKey();
        PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
        unsigned char* der = nullptr;
        int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
        // Base64 needs 4 characters for every 3 bytes, rounded up, plus one for the NUL that
        // EVP_EncodeBlock appends. For 1000 DER bytes that is 4 × 334 + 1 = 1337, and the resize
        // to n drops the NUL.
        std::string b64(4 * ((static_cast<size_t>(len) + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der, len);
        b64.resize(static_cast<size_t>(n));
        OPENSSL_free(der);
        PKCS8_PRIV_KEY_INFO_free(p8);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, k);
        char* data = nullptr;
        // The memory BIO's data is not NUL-terminated, so the string is built from the returned
        // size.
        long size = BIO_get_mem_data(bio, &data);
        ProviderKey out{b64, std::string(data, static_cast<size_t>(size))};
        BIO_free(bio);
        EVP_PKEY_free(k);
        return out;
    }();
    return key;
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

} // namespace testsupport
