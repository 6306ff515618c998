// Creating and deleting device objects.
#include "device_ctx.h"
#include "sablo_fixture.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// Accepted by Sablo_Device_New; these tests never log in, so no request should reach it.
int commandHandler(device_ctx*, const char*, const char*, YOTRA_Json_Obj*, YOTRA_Json_Obj**) { return 200; }
// Gives every identity an empty key.
void identityHandler(device_ctx*, const char*, char* psk, unsigned) { psk[0] = '\0'; }

using DeviceNew = SabloLibrary;

// One row of the argument table: `name` becomes the test-name suffix and `expected` is the return
// code, where 0 means success.
struct NewCase {
    const char* name;
    size_t udidLen;
    std::string secret;
    std::string profile;
    int expected;
};

class DeviceNewCases : public SabloLibrary, public ::testing::WithParamInterface<NewCase> {};

// Builds {"name":"pp…p"} exactly n characters long: a 9-character prefix, n - 11 'p's and 2
// closing characters, so n = 45000 gives 44989 'p's. n must be at least 11.
std::string profileOfLength(size_t n) {
    std::string p = "{\"name\":\"";
    p.append(n - p.size() - 2, 'p');
    return p + "\"}";
}

// Checks the out pointer as well as the code: it is set and deletable on success and left null on
// failure.
TEST_P(DeviceNewCases, ChecksItsArguments) {
    const NewCase& tc = GetParam();
    std::string udid = makeUdid(tc.udidLen);
    device_ctx* ctx = nullptr;
    EXPECT_EQ(tc.expected, Sablo_Device_New(udid.c_str(), tc.secret.c_str(), tc.profile.c_str(), commandHandler,
                                            identityHandler, nullptr, &ctx));
    if (tc.expected == 0) {
        ASSERT_NE(nullptr, ctx);
        EXPECT_EQ(0, Sablo_Device_Delete(ctx));
    } else {
        EXPECT_EQ(nullptr, ctx);
    }
}

// Boundary pairs: udids of 105 and 107 characters are refused while 106 passes, and a profile of
// 45000 characters passes while 45001 is refused.
INSTANTIATE_TEST_SUITE_P(
    Arguments, DeviceNewCases,
    ::testing::Values(NewCase{"Udid105", 105, "s", "{}", SABLO_ER_INVALID_UDID},
                      NewCase{"Udid107", 107, "s", "{}", SABLO_ER_INVALID_UDID},
                      NewCase{"EmptySecret", 106, "", "{}", SABLO_ER_INVALID_ARG},
                      NewCase{"Profile45000", 106, "s", profileOfLength(45000), 0},
                      NewCase{"Profile45001", 106, "s", profileOfLength(45001), SABLO_ER_INVALID_ARG},
                      NewCase{"ProfileNotJson", 106, "s", "{\"name\":", SABLO_ER_INVALID_ARG},
                      NewCase{"Valid", 106, "secret", "{\"model\":\"X1\"}", 0}),
    [](const ::testing::TestParamInfo<NewCase>& i) { return std::string(i.param.name); });

// Each call leaves out one required pointer; the settings handler may be null, as the other tests
// show.
TEST_F(DeviceNew, MissingHandlersAndOutArgumentAreRefused) {
    std::string udid = makeUdid();
    device_ctx* ctx = nullptr;
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_New(udid.c_str(), "s", "{}", nullptr, identityHandler, nullptr, &ctx));
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_New(udid.c_str(), "s", "{}", commandHandler, nullptr, nullptr, &ctx));
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_New(udid.c_str(), "s", "{}", commandHandler, identityHandler, nullptr, nullptr));
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Delete(nullptr));
}

// Reads the device record directly: the handler bound starts at 5, both tasks are flagged running,
// the login state is 0, and the settings start with an empty NotificationList. The bound then
// refuses -1 but stores 0 and 3.
TEST_F(DeviceNew, RecordStartsWithItsDefaultsAndTasksRunning) {
    std::string udid = makeUdid();
    device_ctx* ctx = nullptr;
    ASSERT_EQ(0, Sablo_Device_New(udid.c_str(), "secret", "{\"model\":\"X1\"}", commandHandler, identityHandler,
                                  nullptr, &ctx));
    EXPECT_EQ(udid, ctx->udid);
    EXPECT_EQ(5, ctx->max_handler_threads.load());
    EXPECT_EQ(1u, ctx->forward_task_running.load());
    EXPECT_EQ(1, ctx->lan_task_running.load());
    EXPECT_EQ(0, ctx->login_state.load());
    EXPECT_STREQ("{\"NotificationList\":[]}", YOTRA_Json_Obj_To_String(ctx->settings));
    EXPECT_STREQ("{\"model\":\"X1\"}", YOTRA_Json_Obj_To_String(ctx->profile));
    char key[9];
    SabloDeriveAuthKey("secret", key);
    EXPECT_STREQ(key, ctx->auth_key);
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Max_Command_Handler_Thread_Count(ctx, -1));
    EXPECT_EQ(0, Sablo_Device_Max_Command_Handler_Thread_Count(ctx, 0));
    EXPECT_EQ(0, ctx->max_handler_threads.load());
    EXPECT_EQ(0, Sablo_Device_Max_Command_Handler_Thread_Count(ctx, 3));
    EXPECT_EQ(3, ctx->max_handler_threads.load());
    EXPECT_EQ(0, Sablo_Device_Delete(ctx));
}

// The running count is set by hand to look like a busy handler, and the thread clears it after 100
// ms. `released` is set before the count drops, so a Delete that waited for the count to reach 0
// always sees it true.
TEST_F(DeviceNew, DeleteWaitsForRunningCommandHandlers) {
    std::string udid = makeUdid();
    device_ctx* ctx = nullptr;
    ASSERT_EQ(0, Sablo_Device_New(udid.c_str(), "s", "{}", commandHandler, identityHandler, nullptr, &ctx));
    ctx->running_handler_threads = 1;
    std::atomic<bool> released{false};
    std::thread handler([&] {
        yotra_platform_SleepMs(100);
        released = true;
        ctx->running_handler_threads = 0;
    });
    EXPECT_EQ(0, Sablo_Device_Delete(ctx));
    EXPECT_TRUE(released.load());
    handler.join();
}

// Each secret is derived twice to show the result is stable; the list includes a non-ASCII UTF-8
// secret.
TEST(AuthKey, StableEightCharactersFromTheAlphabet) {
    const std::string alphabet = SABLO_AUTH_KEY_ALPHABET;
    ASSERT_EQ(62u, alphabet.size());
    for (const char* secret : {"a", "secret", "0123456789abcdef", "\xc3\xa9t\xc3\xa9"}) {
        // Eight key characters plus the terminator.
        char a[9], b[9];
        ASSERT_EQ(0, SabloDeriveAuthKey(secret, a));
        ASSERT_EQ(0, SabloDeriveAuthKey(secret, b));
        EXPECT_STREQ(a, b);
        ASSERT_EQ(8u, strlen(a));
        for (char c : std::string(a)) EXPECT_NE(std::string::npos, alphabet.find(c));
    }
    char key[9];
    SabloDeriveAuthKey("secret", key);
    // SHA-256("secret") begins 2b b8 0d 53 7b 1d a3 e3: indices 43 60 13 21 61 29 39 41.
    EXPECT_STREQ("R8nv9DNP", key);
}

// No library fixture, so the library is not initialised. The non-null pointer 8 is never a valid
// device; it ensures that the result comes from the initialisation check and not from a
// null-argument check.
TEST(DeviceWithoutLibrary, EveryDeviceCallNeedsInitialisation) {
    std::string udid = makeUdid();
    device_ctx* ctx = nullptr;
    EXPECT_EQ(SABLO_ER_NOT_INITIALIZE,
              Sablo_Device_New(udid.c_str(), "s", "{}", commandHandler, identityHandler, nullptr, &ctx));
    EXPECT_EQ(SABLO_ER_NOT_INITIALIZE, Sablo_Device_Delete(reinterpret_cast<device_ctx*>(8)));
    EXPECT_EQ(SABLO_ER_NOT_INITIALIZE, Sablo_Device_Load_Settings(reinterpret_cast<device_ctx*>(8), "x"));
    EXPECT_EQ(SABLO_ER_NOT_INITIALIZE,
              Sablo_Device_Max_Command_Handler_Thread_Count(reinterpret_cast<device_ctx*>(8), 1));
}

}  // namespace
