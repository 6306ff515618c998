#include "fixtures.h"

namespace vostreltest {

CloudFixture::CloudFixture() {
    ca = std::make_unique<testsupport::TestCa>(dir.path());
    auto leaf = ca->issue("cloud", "127.0.0.1", "Fake Cloud");
    cloud = std::make_unique<sandbox::FakeCloud>(leaf.certFile, leaf.keyFile);
    // Gives the fake cloud the public half of the key the Registrar signs with.
    cloud->setProviderPublicKey(providerKey().publicPem);
    baseUrl = cloud->start();
}

std::string CloudFixture::config(const std::string& extra) const {
    return "SECRECT_KEY=0123456789abcdefghijklmnopqrstuv\n"
           "PROVIDER_PRIVATE_KEY=" + providerKey().pkcs8Base64 + "\n"
           "HESTAVO_URL=" + baseUrl + "\n"
           "HESTAVO_CA_FILE=" + caFile() + "\n"
           "DOWNLOAD_DIR=" + dir.file("downloads") + "\n" + extra;
}

} // namespace vostreltest
