#include "fixtures.h"

#include "common/crypto.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace vostreltest {

const ProviderKey& providerKey() {
    static const ProviderKey key = [] {
        EVP_PKEY* k = EVP_RSA_gen(2048);
        PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
        unsigned char* der = nullptr;
        int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
        ProviderKey out;
        out.pkcs8Base64 = common::crypto::base64Encode(std::string(reinterpret_cast<char*>(der), len));
        OPENSSL_free(der);
        PKCS8_PRIV_KEY_INFO_free(p8);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, k);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        out.publicPem.assign(data, n);
        BIO_free(bio);
        EVP_PKEY_free(k);
        return out;
    }();
    return key;
}

CloudFixture::CloudFixture() {
    ca = std::make_unique<testsupport::TestCa>(dir.path());
    auto leaf = ca->issue("cloud", "127.0.0.1", "Fake Cloud");
    cloud = std::make_unique<sandbox::FakeCloud>(leaf.certFile, leaf.keyFile);
    cloud->setProviderPublicKey(providerKey().publicPem);
    baseUrl = cloud->start();
}

std::string CloudFixture::config(const std::string& extra) const {
    return "SECRECT_KEY=0123456789abcdefghijklmnopqrstuv\n"
           "PROVIDER_PRIVATE_KEY=" + providerKey().pkcs8Base64 + "\n"
           "HESTAVO_URL=" + baseUrl + "\n"
           "HESTAVO_CA_FILE=" + caFile() + "\n" + extra;
}

} // namespace vostreltest
