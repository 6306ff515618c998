// Device settings: the notification list, its sealed string and when the host is told.
#include "device_ctx.h"
#include "sablo_fixture.h"
#include "sealed.h"
#include "settings.h"

namespace {

// Stub handlers that Sablo_Device_New requires; these tests only look at what reaches the settings
// callback.
int commandHandler(device_ctx*, const char*, const char*, YOTRA_Json_Obj*, YOTRA_Json_Obj**) { return 200; }
void identityHandler(device_ctx*, const char*, char* psk, unsigned) { psk[0] = '\0'; }

// Collects every settings string the library hands to settingsChanged, in call order, and holds
// the value that callback returns.
struct Host {
    std::vector<std::string> strings;
    int result = 0;
};
// settingsChanged takes no user pointer, so it reaches the fixture's Host through this global,
// which SetUp points at the fixture and TearDown clears.
Host* g_host = nullptr;

// Records the string and answers with host.result; setting that to -1 makes append report 502 and
// delete 500 (see the failing-handler test).
int settingsChanged(device_ctx*, const char* settings) {
    g_host->strings.emplace_back(settings);
    return g_host->result;
}

class Settings : public SabloLibrary {
protected:
    void SetUp() override {
        SabloLibrary::SetUp();
        g_host = &host;
        udid = makeUdid();
        // settingsChanged is registered here, so each change that the library reports shows up as
        // one more entry in host.strings.
        ASSERT_EQ(0, Sablo_Device_New(udid.c_str(), "s", "{}", commandHandler, identityHandler, settingsChanged,
                                      &ctx));
    }
    void TearDown() override {
        EXPECT_EQ(0, Sablo_Device_Delete(ctx));
        g_host = nullptr;
        SabloLibrary::TearDown();
    }
    // Runs an inner settings command with a JSON argument; returns the status.
    int command(const char* op, const char* args) {
        YOTRA_Json_Obj* a = nullptr;
        EXPECT_EQ(0, YOTRA_Json_Obj_Create_From_String(args, &a));
        int changed = 0;
        // "add" picks append and any other op picks delete; the changed flag is filled in but not
        // returned, so tests judge changes by host.strings instead.
        int status = std::string(op) == "add" ? SabloSettingsAppendCommand(ctx, a, &changed)
                                              : SabloSettingsDeleteCommand(ctx, a, &changed);
        YOTRA_Json_Obj_Release(a);
        return status;
    }
    std::string list() {
        YOTRA_Json_Obj* l = nullptr;
        // Reads the list straight from ctx->settings, the in-memory JSON, not from the sealed
        // string the host received.
        YOTRA_Json_Obj_Get_Sub_Obj(ctx->settings, "NotificationList", &l);
        return YOTRA_Json_Obj_To_String(l);
    }
    std::string opened(const std::string& sealed) {
        YOTRA_Json_Obj* obj = nullptr;
        // Unseals with this fixture's udid; if opening fails obj stays null and the result is an
        // empty string, which fails the caller's comparison.
        EXPECT_EQ(0, SabloOpenSealedJson(sealed.c_str(), udid.c_str(), &obj));
        std::string s = obj ? YOTRA_Json_Obj_To_String(obj) : "";
        YOTRA_Json_Obj_Release(obj);
        return s;
    }

    Host host;
    std::string udid;
    device_ctx* ctx = nullptr;
};

// Trace: a and b give two callbacks; a repeated equal element gives none; a with a new url
// replaces the old a, which then sits after b, and makes a third callback.
TEST_F(Settings, AppendAddsReplacesByServiceAndIgnoresEqualElements) {
    EXPECT_EQ(200, command("add", "{\"service\":\"a\",\"url\":\"https://x/1\"}"));
    EXPECT_EQ(200, command("add", "{\"service\":\"b\",\"url\":\"https://x/2\"}"));
    ASSERT_EQ(2u, host.strings.size());
    EXPECT_EQ(200, command("add", "{\"service\":\"a\",\"url\":\"https://x/1\"}"));
    EXPECT_EQ(2u, host.strings.size()) << "an equal element changes nothing and tells nobody";
    EXPECT_EQ(200, command("add", "{\"service\":\"a\",\"url\":\"https://x/3\"}"));
    ASSERT_EQ(3u, host.strings.size());
    EXPECT_EQ("[{\"service\":\"b\",\"url\":\"https://x/2\"},{\"service\":\"a\",\"url\":\"https://x/3\"}]", list());
    // The sealed string the host got opens to the whole settings object, and it is the same text
    // the device keeps in settings_string.
    EXPECT_EQ("{\"NotificationList\":" + list() + "}", opened(host.strings.back()));
    EXPECT_EQ(host.strings.back(), ctx->settings_string);
}

// Only an element whose service is text is accepted, url being optional; a delete without service
// is refused as well, so only the one good add reaches the host.
TEST_F(Settings, ElementsWithoutTextServiceAreRefused) {
    EXPECT_EQ(400, command("add", "{\"url\":\"https://x\"}"));
    EXPECT_EQ(200, command("add", "{\"service\":\"a\"}"));
    EXPECT_EQ(400, command("add", "{\"service\":5}"));
    EXPECT_EQ(400, command("del", "{\"url\":\"u\"}"));
    EXPECT_EQ(1u, host.strings.size());
}

// A delete that removes nothing still rebuilds the sealed string and calls the host, so the count
// rises from 1 to 2.
TEST_F(Settings, DeleteRebuildsAndTellsTheHostEvenWhenNothingMatched) {
    EXPECT_EQ(200, command("add", "{\"service\":\"a\"}"));
    EXPECT_EQ(200, command("del", "{\"service\":\"zzz\"}"));
    EXPECT_EQ(2u, host.strings.size());
    EXPECT_EQ(200, command("del", "{\"service\":\"a\"}"));
    ASSERT_EQ(3u, host.strings.size());
    EXPECT_EQ("{\"NotificationList\":[]}", opened(host.strings.back()));
}

// With the host failing, both commands report an error, yet the appended element stays in the list
// and the unmatched delete removes nothing.
TEST_F(Settings, FailingHandlerGives502ForAppendAnd500ForDeleteButKeepsTheChange) {
    host.result = -1;
    EXPECT_EQ(502, command("add", "{\"service\":\"a\"}"));
    EXPECT_EQ(500, command("del", "{\"service\":\"b\"}"));
    EXPECT_EQ("[{\"service\":\"a\"}]", list());
}

TEST_F(Settings, QueryListsTheServices) {
    command("add", "{\"service\":\"a\"}");
    YOTRA_Json_Obj* response = nullptr;
    // The query answer puts the elements under "list" rather than "NotificationList".
    EXPECT_EQ(200, SabloSettingsQueryCommand(ctx, &response));
    EXPECT_STREQ("{\"list\":[{\"service\":\"a\"}]}", YOTRA_Json_Obj_To_String(response));
    YOTRA_Json_Obj_Release(response);
}

TEST_F(Settings, LoadSettingsRestoresAStoredStringAndRefusesAnotherDevices) {
    command("add", "{\"service\":\"a\",\"url\":\"https://x\"}");
    std::string stored = host.strings.back();
    command("del", "{\"service\":\"a\"}");
    // The string sealed before the delete brings the removed element back.
    EXPECT_EQ(0, Sablo_Device_Load_Settings(ctx, stored.c_str()));
    EXPECT_EQ("[{\"service\":\"a\",\"url\":\"https://x\"}]", list());

    device_ctx* other = nullptr;
    // A second device with a different udid and no settings callback; the first device's sealed
    // string must not open for it.
    ASSERT_EQ(0, Sablo_Device_New(makeUdid(106, 9).c_str(), "s", "{}", commandHandler, identityHandler, nullptr,
                                  &other));
    int rc = Sablo_Device_Load_Settings(other, stored.c_str());
    // Either error code is accepted, and the failed load leaves the second device's list empty.
    EXPECT_TRUE(rc == SABLO_ER_INVALID_ARG || rc == YOTRA_ER_JSON_PARSE) << rc;
    EXPECT_STREQ("{\"NotificationList\":[]}", YOTRA_Json_Obj_To_String(other->settings));
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Load_Settings(other, nullptr));
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Load_Settings(other, "%%%%"));
    EXPECT_EQ(0, Sablo_Device_Delete(other));
}

}  // namespace
