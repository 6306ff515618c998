/*
 * Tests Registrar and CloudApi against the fake HTTPS cloud. Covers the signed string, the request
 * body's key order and value types, and the rule that only HTTP 201 with envelope code 200
 * succeeds. Also covers rejecting bad provider keys before any request, and getCredentials retry
 * pacing read from a FakeClock. Stored credentials are used unless registration is forced, and a
 * stop request ends retrying. A separate case bounds a request to a server that never answers.
 */
#include "common/clock.h"
#include "common/log.h"
#include "fixtures.h"
#include "https_server.h"
#include "vostrel/device_regist.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using sandbox::cloudEnvelope;
using vostreltest::CloudFixture;
using vostreltest::providerKey;

namespace {

// Decodes the base64 signature and reads the provider public key from PEM. Checks an SHA-256
// signature over text, returning false on bad base64 or a mismatch.
bool verifies(const std::string& text, const std::string& sigB64) {
    auto sig = common::crypto::base64Decode(sigB64);
    if (!sig) return false;
    const auto& pem = providerKey().publicPem;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                               reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

struct Registration : ::testing::Test {
    CloudFixture fx;
    // Time starts at 1700000000000 ms, the ts that is signed and sent; sleeps are recorded instead
    // of taken.
    common::FakeClock clock{1700000000000};
    vostrel::Identity identity;
    vostrel::CloudApi api{fx.baseUrl, {std::chrono::seconds(5), std::chrono::seconds(10), fx.caFile()}};
    // The store lives in the fixture's fresh temp folder, so each test starts with no saved
    // credentials.
    vostrel::CredentialStore store{fx.dir.file("creds.dat"), "0123456789abcdefghijklmnopqrstuv"};
    vostrel::Registrar registrar{identity, providerKey().pkcs8Base64, api, store, clock};

    Registration() {
        identity.deviceSn = "00000242ac110002";
        identity.moduleId = 12;
        identity.supplierCode = "VOZ300";
    }
};

} // namespace

TEST_F(Registration, SignsTheSerialModelSupplierAndTimeAndSendsTheBodyInKeyOrder) {
    // The signed text is sn, module id, supplier code and ts joined with no separators:
    // "00000242ac110002"+"12"+"VOZ300"+"1700000000000".
    auto sig = registrar.signString("00000242ac11000212VOZ3001700000000000");
    ASSERT_TRUE(sig) << sig.error().message();
    // 344 base64 characters decode to 256 bytes, the size of a 2048-bit RSA signature.
    EXPECT_EQ(sig->size(), 344u);
    EXPECT_TRUE(verifies("00000242ac11000212VOZ3001700000000000", *sig));

    common::LogCapture logs;
    auto resp = registrar.SendDeviceRegist("00000242ac110002", 12, "VOZ300");
    ASSERT_TRUE(resp) << resp.error().message();
    // The port arrives as the string "8883" and is converted later, in getCredentials.
    EXPECT_EQ(resp->MqttPort, "8883");
    EXPECT_TRUE(logs.contains("Status Code: 201"));
    EXPECT_TRUE(logs.contains("SendDeviceRegist with {Model:12 Sig:"));

    auto bodies = fx.cloud->requests("device_register");
    ASSERT_EQ(bodies.size(), 1u);
    const auto& body = bodies[0];
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    // Keys come in alphabetical order; ts is sent as a string while model stays an integer.
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "sig", "sn", "supplierCode", "ts"}));
    EXPECT_TRUE(body["ts"].is_string());
    EXPECT_EQ(body["ts"], "1700000000000");
    EXPECT_TRUE(body["model"].is_number_integer());
    EXPECT_EQ(body["model"], 12);
    EXPECT_TRUE(verifies("00000242ac11000212VOZ3001700000000000", body["sig"]));
}

TEST_F(Registration, OnlyStatus201WithCode200Succeeds) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {200, cloudEnvelope(200, "ok", nullptr), "http response code: 200"},
        {201, cloudEnvelope(500, "failed", nullptr), "server response error code: 500"},
        {500, "oops", "http response code: 500"},
        {201, "not json", "json: "},
        {201, R"({"code":200,"data":{"mqttPort":8883}})", "cannot unmarshal number 8883 into field mqttPort"},
    };
    for (const auto& c : cases) {
        fx.cloud->queueRegisterAnswer({c.status, c.body});
        auto r = registrar.SendDeviceRegist("sn", 12, "VOZ300");
        ASSERT_FALSE(r) << c.body;
        EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
}

TEST_F(Registration, BadProviderKeysFailBeforeAnyRequest) {
    // A valid PKCS#8 key that is not RSA, to reach the key-type check instead of a parse error.
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(ec);
    unsigned char* der = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    std::string ecKey = common::crypto::base64Encode(std::string(reinterpret_cast<char*>(der), len));
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    EVP_PKEY_free(ec);

    struct Case {
        std::string key;
        std::string error;
    };
    const Case cases[] = {{ecKey, "not rsa private key"},
                          {"not base64!", "illegal base64 data"},
                          {common::crypto::base64Encode("garbage"), "failed to parse private key"}};
    for (const auto& c : cases) {
        vostrel::Registrar r(identity, c.key, api, store, clock);
        common::LogCapture logs;
        auto resp = r.SendDeviceRegist("sn", 12, "VOZ300");
        ASSERT_FALSE(resp);
        EXPECT_NE(resp.error().message().find(c.error), std::string::npos) << resp.error().message();
        EXPECT_TRUE(logs.contains("signString error : "));
    }
    // All three keys fail while signing, so the cloud never saw a request.
    EXPECT_TRUE(fx.cloud->requests("device_register").empty());
}

TEST_F(Registration, AnUnreadablePortRegistersAgainAtOnce) {
    // "12a" does not parse as a port; the next attempt gets the fake cloud's default answer with
    // port 8883.
    nlohmann::ordered_json bad = {{"mqttIp", "h"}, {"mqttPort", "12a"}, {"userName", "u"}, {"password", "p"}};
    fx.cloud->queueRegisterAnswer({201, cloudEnvelope(200, "ok", bad)});
    common::LogCapture logs;
    auto creds = registrar.getCredentials(false);
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->MqttPort, 8883);
    EXPECT_EQ(creds->Username, "device");
    EXPECT_EQ(fx.cloud->requests("device_register").size(), 2u);
    // The first retry after an unreadable port happens at once, with no sleep.
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_TRUE(logs.contains(
        "Error converting mqtt port string to integer: strconv.Atoi: parsing \"12a\": invalid syntax"));
}

TEST_F(Registration, ACloudThatKeepsSendingAnUnreadablePortIsAskedEveryFiveSeconds) {
    nlohmann::ordered_json bad = {{"mqttIp", "h"}, {"mqttPort", "x"}, {"userName", "u"}, {"password", "p"}};
    // Three bad answers cost four requests: one immediate retry, then two retries each after a
    // 5-second pause.
    for (int i = 0; i < 3; ++i) fx.cloud->queueRegisterAnswer({201, cloudEnvelope(200, "ok", bad)});
    common::LogCapture logs;
    auto creds = registrar.getCredentials(false);
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->MqttPort, 8883);
    EXPECT_EQ(fx.cloud->requests("device_register").size(), 4u);
    // The first retry at once, the later ones after the usual pause.
    EXPECT_EQ(clock.sleeps(), (std::vector<common::Millis>{5s, 5s}));
    EXPECT_EQ(logs.count("Error converting mqtt port string to integer"), 3u);
}

TEST_F(Registration, FailedRegistrationsRetryEveryFiveSeconds) {
    // Both failures are each followed by a 5-second sleep before the third, default answer
    // succeeds.
    fx.cloud->queueRegisterAnswer({500, "down"});
    fx.cloud->queueRegisterAnswer({201, cloudEnvelope(503, "busy", nullptr)});
    common::LogCapture logs;
    auto creds = registrar.getCredentials(false);
    ASSERT_TRUE(creds);
    EXPECT_EQ(clock.sleeps(), (std::vector<common::Millis>{5s, 5s}));
    EXPECT_TRUE(logs.contains("SendDeviceRegist error: http response code: 500"));
    EXPECT_TRUE(logs.contains("SendDeviceRegist error: server response error code: 503"));
    // The new credentials are not written until the broker accepts them.
    EXPECT_FALSE(store.LoadCredentials());
}

TEST_F(Registration, StoredCredentialsSkipRegistrationUnlessForced) {
    // A saved record is returned as is, with no request; forcing registers anyway and returns the
    // cloud's 127.0.0.1.
    ASSERT_TRUE(store.SaveCredentials("stored-host", 1883, "stored-user", "stored-pass"));
    auto creds = registrar.getCredentials(false);
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->MqttIp, "stored-host");
    EXPECT_TRUE(fx.cloud->requests("device_register").empty());

    auto forced = registrar.getCredentials(true);
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->MqttIp, "127.0.0.1");
    EXPECT_EQ(fx.cloud->requests("device_register").size(), 1u);
}

TEST_F(Registration, AStopEndsTheRetryLoop) {
    std::stop_source stop;
    // With the stop already requested and a failing answer queued, getCredentials returns no
    // credentials instead of retrying.
    fx.cloud->queueRegisterAnswer({500, "down"});
    stop.request_stop();
    EXPECT_FALSE(registrar.getCredentials(false, stop.get_token()));
}

TEST(CloudApi, ASilentCloudIsBoundedByTheTimeLimit) {
    testsupport::TempDir dir;
    testsupport::TestCa ca(dir.path());
    auto leaf = ca.issue("silent", "127.0.0.1", "Silent");
    httplib::SSLServer server(leaf.certFile.c_str(), leaf.keyFile.c_str());
    std::atomic<bool> release{false};
    server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
        // Holds the request for up to 10 seconds (1000 × 10 ms) unless released.
        for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
        res.status = 201;
    });
    // A free port on the loopback address, so parallel runs do not collide.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    // The one-second and 300 ms limits must end post long before the handler's 10 seconds.
    vostrel::CloudApi api("https://127.0.0.1:" + std::to_string(port), {1s, 300ms, ca.certFile()});
    auto r = api.post("device_register", "{}");
    // Release happens after post returns, so the handler ends and stop and join finish quickly.
    release = true;
    server.stop();
    t.join();
    ASSERT_FALSE(r);
    // The error names the full endpoint path, so post puts a prefix before the name it was given.
    EXPECT_NE(r.error().message().find("prod-api/printer/public/device_register"), std::string::npos);
}
