// The broker check inside the TLS handshake: only a certificate from the deployment's CA, valid
// now, with the expected common name and first organisation lets the connection through.
#include "cloud_rig.h"

#include "common/log.h"
#include "vostrel/mqtt_client.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace cloudtest {
namespace {

using namespace std::chrono_literals;

// One row of the certificate table: the names put on the broker's leaf, whether the second CA
// signs it, how far the client's fake clock runs ahead of real time, and the expected error
// prefix.
struct TlsCase {
    const char* name;
    const char* commonName;
    const char* organization;
    bool fromOtherCa;
    std::chrono::hours clockAhead;
    const char* expected;  // "" for a connection; otherwise the start of the error
};

class BrokerTlsTest : public ::testing::TestWithParam<TlsCase> {};

// Two CAs are made, the broker's leaf is issued by one of them, and the client trusts only `ca`
// and expects kBrokerCn and kBrokerOrg, so each row changes exactly one thing the check looks at.
TEST_P(BrokerTlsTest, OnlyTheExpectedBrokerCertificateConnects) {
    const TlsCase& c = GetParam();
    testsupport::TempDir dir;
    // The directories must exist before TestCa and the broker write their files into them.
    for (const char* d : {"ca", "other", "broker"}) std::filesystem::create_directories(dir.file(d));
    testsupport::TestCa ca(dir.file("ca"));
    testsupport::TestCa other(dir.file("other"), "Other Root", "Other Org");
    auto leaf = (c.fromOtherCa ? other : ca).issue("broker", c.commonName, c.organization);
    MosquittoBroker broker(dir.file("broker"), leaf.certFile, leaf.keyFile);
    broker.addAccount(kDevice);
    broker.start();

    // Starting from real time keeps a leaf issued just now inside its validity; advancing moves
    // the date the check uses.
    common::FakeClock clock(realNowMillis());
    clock.advance(c.clockAhead);
    // The client's TLS check gets the trusted CA text, the expected common name and organisation,
    // and the clock it judges validity by.
    auto tls = vostrel::BrokerTls::create({ca.certPem(), kBrokerCn, kBrokerOrg}, clock);
    ASSERT_TRUE(tls) << tls.error().message();
    vostrel::MqttOptions options{"127.0.0.1", broker.port(), kDevice.user, kDevice.user, kDevice.password};
    options.connectTimeout = 10s;
    vostrel::MqttClient client(options, std::move(*tls), {});

    // The capture starts before connect so the check's log line is seen both when the certificate
    // passes and when it fails.
    common::LogCapture logs;
    auto st = client.connect();
    EXPECT_TRUE(logs.contains("VerifyPeerCertificate"));
    if (std::string(c.expected).empty()) {
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_TRUE(client.isConnected());
    } else {
        ASSERT_FALSE(st);
        // rfind with position 0 only matches at the start, so this is a starts-with test; the
        // otherCa row fixes only the "certificate verification failed: " prefix.
        EXPECT_EQ(st.error().message().rfind(c.expected, 0), 0u) << st.error().message();
        EXPECT_FALSE(client.isConnected());
    }
}

// The expired row runs the clock 24h * 60 = 1440 hours, sixty days, ahead. The name generator
// gives each instance the row's name, e.g.
// Certificates/BrokerTlsTest.OnlyTheExpectedBrokerCertificateConnects/expired.
INSTANTIATE_TEST_SUITE_P(
    Certificates, BrokerTlsTest,
    ::testing::Values(
        TlsCase{"expected", "Hvobrk", "Hvo", false, 0h, ""},
        TlsCase{"wrongCommonName", "Other1", "Hvo", false, 0h, "unexpected certificate CN: Other1"},
        TlsCase{"wrongOrganization", "Hvobrk", "Xyz", false, 0h, "unexpected certificate organization"},
        TlsCase{"otherCa", "Hvobrk", "Hvo", true, 0h, "certificate verification failed: "},
        TlsCase{"expired", "Hvobrk", "Hvo", false, 24h * 60,
                "certificate verification failed: certificate has expired"}),
    [](const auto& info) { return std::string(info.param.name); });

// A CA text with no PEM certificate in it makes create fail; no broker is needed for this.
TEST(BrokerTls, RefusesACaTextWithoutCertificate) {
    common::FakeClock clock;
    auto tls = vostrel::BrokerTls::create({"not a certificate", kBrokerCn, kBrokerOrg}, clock);
    ASSERT_FALSE(tls);
}

// The certificate here is right and only the password is wrong, so the refusal comes from the
// broker's answer after the handshake, reported with the text "not authorised".
TEST(BrokerTls, RefusedCredentialsFailTheAttemptWithTheBrokersAnswer) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir.file("broker"));
    testsupport::TestCa ca(dir.path());
    auto leaf = ca.issue("broker", kBrokerCn, kBrokerOrg);
    MosquittoBroker broker(dir.file("broker"), leaf.certFile, leaf.keyFile);
    broker.addAccount(kDevice);
    broker.start();
    common::FakeClock clock(realNowMillis());
    auto tls = vostrel::BrokerTls::create({ca.certPem(), kBrokerCn, kBrokerOrg}, clock);
    ASSERT_TRUE(tls);
    vostrel::MqttClient client({"127.0.0.1", broker.port(), kDevice.user, kDevice.user, "wrong"},
                               std::move(*tls), {});
    auto st = client.connect();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("not authorised"), std::string::npos) << st.error().message();
    // A second attempt with the same client is possible (and fails the same way).
    EXPECT_FALSE(client.connect());
}


// A certificate from the test CA whose subject is `subject` as openssl writes it
// ("/O=Hvo/CN=a/CN=b"), made with the openssl program from the CA's own files.
std::string issueWithSubject(const testsupport::TempDir& dir, const std::string& subject) {
    // Relies on TestCa keeping its certificate and key as ca/ca.pem and ca/ca.key inside the CA
    // directory.
    std::string ca = dir.file("ca/ca.pem"), caKey = dir.file("ca/ca.key");
    std::string key = dir.file("multi.key"), csr = dir.file("multi.csr"), cert = dir.file("multi.pem");
    // The two openssl steps are chained with &&, so a failed request stops the signing step;
    // -nodes leaves the new key unencrypted, -days 2 sets the validity, and stderr is discarded.
    std::string cmd = "openssl req -new -newkey rsa:2048 -nodes -keyout " + key + " -subj '" + subject +
                      "' -out " + csr + " 2>/dev/null && openssl x509 -req -in " + csr + " -CA " + ca +
                      " -CAkey " + caKey + " -CAcreateserial -days 2 -out " + cert + " 2>/dev/null";
    // An empty string signals failure; the caller asserts on it.
    if (std::system(cmd.c_str()) != 0) return {};
    return cert;
}

// checkPeer is called directly on certificates read from disk, without a broker, because openssl
// can write subjects with repeated or missing CN entries.
TEST(BrokerTls, TheCertificateMustCarryExactlyOneCommonNameAndItMustMatch) {
    struct Case {
        const char* subject;
        const char* expected;  // "" when the certificate passes
    };
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir.file("ca"));
    testsupport::TestCa ca(dir.file("ca"));
    common::FakeClock clock(realNowMillis());
    clock.advance(std::chrono::hours(1));  // past the start of certificates issued during the test
    auto tls = vostrel::BrokerTls::create({ca.certPem(), kBrokerCn, kBrokerOrg}, clock);
    ASSERT_TRUE(tls);
    // One CN passes; two CN entries fail whatever their order and even when equal, and a subject
    // without CN reports 0 common names.
    for (const Case& c : {Case{"/O=Hvo/CN=Hvobrk", ""},
                          Case{"/O=Hvo/CN=Other1/CN=Hvobrk", "unexpected certificate CN: 2 common names"},
                          Case{"/O=Hvo/CN=Hvobrk/CN=Other1", "unexpected certificate CN: 2 common names"},
                          Case{"/O=Hvo/CN=Hvobrk/CN=Hvobrk", "unexpected certificate CN: 2 common names"},
                          Case{"/O=Hvo", "unexpected certificate CN: 0 common names"}}) {
        std::string file = issueWithSubject(dir, c.subject);
        ASSERT_FALSE(file.empty()) << c.subject;
        FILE* f = std::fopen(file.c_str(), "r");
        ASSERT_TRUE(f);
        // The X509 returned here belongs to the test and is freed right after checkPeer, before
        // any assertion on the result.
        X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        ASSERT_TRUE(cert);
        common::LogCapture logs;
        auto st = (*tls)->checkPeer(cert);
        X509_free(cert);
        // A non-empty expected text means the certificate must be refused with exactly that
        // message.
        if (*c.expected) {
            ASSERT_FALSE(st) << c.subject;
            EXPECT_EQ(st.error().message(), c.expected);
        } else {
            EXPECT_TRUE(st) << c.subject << ": " << st.error().message();
        }
    }
}

} // namespace
} // namespace cloudtest
