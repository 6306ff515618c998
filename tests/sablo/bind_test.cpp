// Binding with a PIN code against the sandbox's gateway, binding server and bridge.
#include "bridge_fixture.h"

#include <future>

namespace {

TEST_F(BridgeSession, BindBeforeLoginIsRefused) {
    // Without a bridge login, the bind is refused before any request reaches the binding server.
    EXPECT_EQ(SABLO_ER_BRIDGE_SERVER_NOT_LOGIN, Sablo_Device_Bind(ctx, "123456", "admin-psk", 10000, nullptr));
    EXPECT_TRUE(binding->logins().empty());
}

class Binding : public BridgeSession {
protected:
    void SetUp() override {
        BridgeSession::SetUp();
        // Every test in this fixture starts with the device logged in to the bridge.
        login();
    }
};

TEST_F(Binding, APinCodeTheServerAcceptsBindsTheDevice) {
    // An empty PIN or an empty PSK is refused before any request is sent.
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Bind(ctx, "", "admin-psk", 10000, nullptr));
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Bind(ctx, "123456", "", 10000, nullptr));
    ASSERT_EQ(0, Sablo_Device_Bind(ctx, "123456", "admin-psk", 10000, nullptr));
    auto logins = binding->logins();
    ASSERT_EQ(1u, logins.size());
    EXPECT_EQ(udid, logins[0]["udid"]);
    EXPECT_EQ("admin-psk", logins[0]["psk"]);
    EXPECT_EQ("secret-1", logins[0]["secretID"]);
    EXPECT_EQ("123456", logins[0]["pinCode"]);
    // The authKey sent with the login is 8 characters long.
    EXPECT_EQ(8u, logins[0]["authKey"].get<std::string>().size());
    // The binding-server address is asked of the gateway using the device's udid.
    EXPECT_EQ("/api/v1/sablo/gateway/binding/" + udid, gateway->bindingQueries().at(0));
    // Waits for the device's answer to message 1 sent with this PSK.
    auto ack = bridge.waitResponse(1, "admin-psk");  // the device answers the bridge's bindSuccess
    ASSERT_TRUE(ack);
    EXPECT_EQ(200, ack->inner["statusCode"]);
}

struct BindCase {
    const char* name;
    bool query;  // the answer goes to the binding-server query (else to the login)
    int status;
    std::string body;
    // The result Sablo_Device_Bind must return.
    int expected;
};

class BindAnswers : public Binding, public ::testing::WithParamInterface<BindCase> {};

TEST_P(BindAnswers, MapToResultCodes) {
    const BindCase& c = GetParam();
    // Only one answer is queued per case; the other server keeps its normal behaviour.
    if (c.query) gateway->queueBindingAnswer({c.status, c.body});
    else binding->queueAnswer({c.status, c.body});
    EXPECT_EQ(c.expected, Sablo_Device_Bind(ctx, "123456", "admin-psk", 10000, nullptr));
    // Whatever the outcome, the PIN and server host kept on the context during the bind are
    // cleared afterwards.
    EXPECT_EQ(nullptr, ctx->bind_pin_code);
    EXPECT_EQ(nullptr, ctx->bind_server_host);
}

INSTANTIATE_TEST_SUITE_P(
    Bind, BindAnswers,
    ::testing::Values(BindCase{"Login1003", false, 403, "{\"err_code\":1003}", SABLO_ER_INVALID_UDID},
                      BindCase{"Login9999", false, 403, "{\"err_code\":9999}", SABLO_ER_HTTP_ERROR},
                      BindCase{"LoginNotJson", false, 403, "refused", SABLO_ER_HTTP_ERROR},
                      BindCase{"LoginNoBody", false, 200, "", SABLO_ER_HTTP_ERROR},
                      BindCase{"Login4004", false, 400, "{\"err_code\":4004}", SABLO_ER_SERVER_CODE_4004},
                      BindCase{"QueryWithoutPort", true, 200, "{\"serverIP\":\"127.0.0.1\"}", SABLO_ER_HTTP_ERROR},
                      BindCase{"QueryWithoutIp", true, 200, "{\"serverPort\":\"1\"}", SABLO_ER_HTTP_ERROR},
                      BindCase{"QueryEmptyIp", true, 200, "{\"serverIP\":\"\",\"serverPort\":\"1\"}", SABLO_ER_HTTP_ERROR},
                      BindCase{"QueryLongPort", true, 200, "{\"serverIP\":\"h\",\"serverPort\":\"123456\"}",
                               SABLO_ER_HTTP_ERROR},
                      BindCase{"Query1005", true, 404, "{\"err_code\":1005}", SABLO_ER_SERVER_CODE_1005}),
    [](const ::testing::TestParamInfo<BindCase>& i) { return std::string(i.param.name); });

TEST_F(Binding, WithoutConfirmationTheBindTimesOutOnTheClock) {
    // The login is accepted, but no bridge is there to send bindSuccess, so the bind waits.
    binding->setBridge(nullptr);  // accepted, but no bindSuccess follows
    auto bind = std::async(std::launch::async, [&] { return Sablo_Device_Bind(ctx, "123456", "admin-psk", 10000, nullptr); });
    // Time is advanced only once the login has arrived, so the 10000 ms wait has started on the
    // library's clock.
    ASSERT_TRUE(eventually([&] { return binding->logins().size() == 1; }));
    advance(9000);
    // 9000 ms of library time is not enough; the bind is still waiting.
    EXPECT_EQ(std::future_status::timeout, bind.wait_for(std::chrono::milliseconds(100)));
    // This reaches the full 10000 ms, and the bind returns with a timeout.
    advance(1000);
    ASSERT_EQ(std::future_status::ready, bind.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(SABLO_ER_TIMEOUT, bind.get());
}

TEST_F(Binding, TheStopFlagEndsTheWait) {
    binding->setBridge(nullptr);
    // Polled by the library from the bind thread; volatile matches the parameter type the call
    // takes.
    volatile int stop = 0;
    auto bind = std::async(std::launch::async, [&] { return Sablo_Device_Bind(ctx, "123456", "admin-psk", 0, &stop); });
    ASSERT_TRUE(eventually([&] { return binding->logins().size() == 1; }));
    // Gives the bind time to enter its wait before the flag is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    stop = 1;
    ASSERT_EQ(std::future_status::ready, bind.wait_for(std::chrono::seconds(2)));
    EXPECT_EQ(SABLO_ER_FORCE_STOP, bind.get());
    // The bind must return within 500 ms of the flag being set.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(Binding, AnEmptyPortGivesTheAddressWithoutOne) {
    // The IP is valid but the port is empty.
    gateway->queueBindingAnswer({200, "{\"serverIP\":\"127.0.0.1\",\"serverPort\":\"\"}"});
    // Port 443 on loopback has no binding server here: the attempt fails in curl, which shows that
    // the address without a port was used (the fake server's own port was not).
    EXPECT_EQ(SABLO_ER_CURL_ERROR, Sablo_Device_Bind(ctx, "123456", "admin-psk", 10000, nullptr));
    // No login reaches the fake binding server, since it does not listen at the address used.
    EXPECT_TRUE(binding->logins().empty());
}

}  // namespace
