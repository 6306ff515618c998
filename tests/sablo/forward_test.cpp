// Commands forwarded through the bridge: opening, the commands answered inside the library,
// registered and default handlers, responses and the handler threads.
#include "bridge_fixture.h"
#include "session.h"
#include "yotra_crypto.h"

#include <atomic>
#include <stdexcept>

namespace {

// Every test here starts with the device already logged in.
class Forwarding : public BridgeSession {
protected:
    void SetUp() override {
        BridgeSession::SetUp();
        login();
    }
};

// getProfile is answered by the library itself from the profile given at creation ("printer"), not
// by the host's handler. The serial comes back as the text "42" in the outer layer.
TEST_F(Forwarding, ASealedRequestIsAnsweredSealedWithTheSameSerial) {
    auto r = ask("{\"func\":\"getProfile\"}", 42);
    ASSERT_TRUE(r);
    EXPECT_EQ(4, r->type);
    EXPECT_EQ("app-user", r->outer["identity"]);
    EXPECT_EQ("42", r->outer["serialNum"]);
    EXPECT_FALSE(r->outer["compressed"].get<bool>());
    EXPECT_EQ(200, r->inner["statusCode"]);
    EXPECT_EQ("OK", r->inner["statusMsg"]);
    EXPECT_EQ("printer", r->inner["content"]["name"]);
    EXPECT_TRUE(r->inner["extra-content"].is_null());
}

// With the serial absent or zero, a response still arrives but carries no serial; waitResponse(0,
// …) is how the fake is asked for such a response.
TEST_F(Forwarding, SerialNumbersZeroAndAbsentAreNotAnswered) {
    for (std::optional<uint32_t> serial : {std::optional<uint32_t>(), std::optional<uint32_t>(0u)}) {
        auto req = request("{\"func\":\"x\"}");
        req.serial = serial;
        bridge.forward(udid, req);
        auto r = bridge.waitResponse(0, "app-psk");
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->hasSerial);
    }
    auto bad = request("{\"func\":\"x\"}");
    // The payload is framed by hand, so the content has to be sealed here.
    bad.rawContent = sandbox::sealContent("app-psk", "{\"func\":\"x\"}");
    bad.serial = std::nullopt;
    // "-1" is a string that is not an unsigned number; the fake is given no chance to correct it.
    std::string payload = "{\"identity\":\"app-user\",\"content\":\"" + *bad.rawContent + "\",\"serialNum\":\"-1\"}";
    bridge.sendRaw(udid, sandbox::framePacket(3, payload));
    EXPECT_FALSE(bridge.waitResponse(0, "app-psk", 300)) << "a serial that is not a number drops the request";
}

// Only 200, 400 and 421 have texts; every other status gets an empty one.
TEST_F(Forwarding, StatusTextsFollowTheStatus) {
    const std::pair<int, const char*> cases[] = {{200, "OK"}, {400, "Bad Request"}, {421, "Misdirected Request"},
                                                 {500, ""},   {502, ""},            {404, ""}};
    uint32_t serial = 100;
    for (auto [status, text] : cases) {
        // Returns the status without setting *response, so the content comes back null.
        HostSide::get().answer = [status](const std::string&, YOTRA_Json_Obj**) { return status; };
        auto r = ask("{\"func\":\"custom\"}", ++serial);
        ASSERT_TRUE(r) << status;
        EXPECT_EQ(status, r->inner["statusCode"]);
        EXPECT_EQ(text, r->inner["statusMsg"]);
        EXPECT_TRUE(r->inner["content"].is_null());
    }
}

// Seven requests that cannot be opened are sent before a good one: a wrong key, non-Base64
// content, no func, a compressed big request whose original length disagrees (5) or is too long
// (100), a 256-character identity, and a NUL inside the JSON. The final count shows no responses
// left over after the good one was taken.
TEST_F(Forwarding, RequestsThatCannotBeOpenedGetNoAnswer) {
    auto wrongKey = request("{\"func\":\"getProfile\"}", 5);
    wrongKey.psk = "not-the-key";
    bridge.forward(udid, wrongKey);
    auto notBase64 = request("{}", 6);
    notBase64.rawContent = "%%%";
    bridge.forward(udid, notBase64);
    auto noFunc = request("{\"args\":1}", 8);
    bridge.forward(udid, noFunc);
    auto sizeDisagrees = request("{\"func\":\"getProfile\"}", 9);
    sizeDisagrees.big = sizeDisagrees.compressed = true;
    sizeDisagrees.originalLenOverride = 5;
    bridge.forward(udid, sizeDisagrees);
    auto tooLong = request("{\"func\":\"getProfile\"}", 10);
    tooLong.big = tooLong.compressed = true;
    tooLong.originalLenOverride = 100;
    bridge.forward(udid, tooLong);
    auto identity256 = request("{\"func\":\"getProfile\"}", 11);
    identity256.identity = std::string(256, 'i');
    bridge.forward(udid, identity256);
    // The explicit length of 23 keeps the NUL and the 'x' that follow the 21-character JSON; built
    // from a bare char pointer, the string would stop at the NUL.
    auto zeroInside = request(std::string("{\"func\":\"getProfile\"}\0x", 23), 12);
    bridge.forward(udid, zeroInside);
    auto good = ask("{\"func\":\"getProfile\"}", 13);
    ASSERT_TRUE(good) << "the device goes on after dropped requests";
    EXPECT_EQ(0u, bridge.responseCount());
}

TEST_F(Forwarding, CompressedBigRequestsAreOpened) {
    // Five thousand repeated characters make a request that compresses well.
    auto req = request("{\"func\":\"getProfile\",\"args\":\"" + std::string(5000, 'a') + "\"}", 14);
    req.big = req.compressed = true;
    bridge.forward(udid, req);
    auto r = bridge.waitResponse(14, "app-psk");
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->inner["statusCode"]);
}

TEST_F(Forwarding, CompressionAndPacketKindFollowThePeersVersion) {
    const std::string big(70000, 'z');
    // Captures `big` by reference; it lives until the end of the test.
    HostSide::get().answer = [&](const std::string&, YOTRA_Json_Obj** response) {
        *response = YOTRA_Json_Obj_Create_String(big.c_str());
        return 200;
    };
    auto r = ask("{\"func\":\"big\"}", 20);  // version 3: compresses well, goes compressed as type 17
    ASSERT_TRUE(r);
    EXPECT_EQ(17, r->type);
    EXPECT_TRUE(r->outer["compressed"].get<bool>());
    EXPECT_EQ(big, r->inner["content"]);
    bridge.setPeerVersion(2);  // version 2: never compressed; this sealed text would exceed 64,000
    bridge.forward(udid, request("{\"func\":\"big\"}", 21));
    EXPECT_FALSE(bridge.waitResponse(21, "app-psk", 500));
    // A 1000-character answer at peer version 2 must go uncompressed as type 4.
    HostSide::get().answer = [](const std::string&, YOTRA_Json_Obj** response) {
        *response = YOTRA_Json_Obj_Create_String(std::string(1000, 'y').c_str());
        return 200;
    };
    r = ask("{\"func\":\"small\"}", 22);
    ASSERT_TRUE(r);
    EXPECT_EQ(4, r->type);
    EXPECT_FALSE(r->outer["compressed"].get<bool>());
}

// The inner JSON of a 200 response whose content is `text`, built as the device builds it.
std::string innerResponseText(const std::string& text) {
    YOTRA_Json_Obj* inner = YOTRA_Json_Obj_Create_Object();
    YOTRA_Json_Obj_Add_Sub_Obj(inner, "statusCode", YOTRA_Json_Obj_Create_Int(200));
    YOTRA_Json_Obj_Add_Sub_Obj(inner, "statusMsg", YOTRA_Json_Obj_Create_String("OK"));
    YOTRA_Json_Obj_Add_Sub_Obj(inner, "content", YOTRA_Json_Obj_Create_String(text.c_str()));
    YOTRA_Json_Obj_Add_Sub_Obj(inner, "extra-content", nullptr);
    std::string out = YOTRA_Json_Obj_To_String(inner);
    YOTRA_Json_Obj_Release(inner);
    return out;
}

// The buffer is 64 bytes larger than the input so that incompressible text still fits; `n` goes in
// as the capacity and comes out as the packed size.
size_t deflatedSize(const std::string& text) {
    std::string out(text.size() + 64, '\0');
    size_t n = out.size();
    EXPECT_EQ(0, YOTRA3rd_Compress(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                   reinterpret_cast<unsigned char*>(out.data()), &n));
    return n;
}

TEST_F(Forwarding, CompressionIsKeptAtNinetyPercentAndDroppedAbove) {
    // Content of printable characters drawn at random compresses worse the shorter it is: among its
    // lengths are one whose response compresses to exactly the limit (length × 0.9, whole bytes)
    // and one that compresses to just above it (about 95 % of the length).
    std::string noise;
    // A fixed seed gives the same noise on every run, so the search below finds the same two
    // lengths each time.
    uint32_t seed = 12345;
    for (int i = 0; i < 2000; ++i) {
        seed = seed * 1103515245u + 12345u;
        // (seed >> 16) % 75 plus 0x30 stays within '0'..'z', which excludes '"'; the one backslash
        // in range is swapped for 'x'.
        const char c = static_cast<char>(0x30 + (seed >> 16) % 75);  // '0'..'z', nothing escaped
        noise += c == '\\' ? 'x' : c;
    }
    std::string atLimit, aboveLimit;
    // The limit is whole bytes: an inner text of 1000 bytes gives 900, so 900 packed bytes counts
    // as at the limit and 901 as above it. The loop ends once both are found, or when the noise
    // runs out and the asserts fail.
    for (size_t k = 1; k < noise.size() && (atLimit.empty() || aboveLimit.empty()); ++k) {
        const std::string text = innerResponseText(noise.substr(0, k));
        const size_t limit = text.size() * 9 / 10;
        const size_t packed = deflatedSize(text);
        if (packed == limit && atLimit.empty()) atLimit = noise.substr(0, k);
        if (packed == limit + 1 && aboveLimit.empty()) aboveLimit = noise.substr(0, k);
    }
    ASSERT_FALSE(atLimit.empty());
    ASSERT_FALSE(aboveLimit.empty());
    std::string content;
    HostSide::get().answer = [&](const std::string&, YOTRA_Json_Obj** response) {
        *response = YOTRA_Json_Obj_Create_String(content.c_str());
        return 200;
    };
    content = atLimit;
    auto r = ask("{\"func\":\"noise\"}", 30);
    ASSERT_TRUE(r);
    EXPECT_EQ(17, r->type);
    EXPECT_TRUE(r->outer["compressed"].get<bool>());
    // originalLen is the size of the uncompressed inner text.
    EXPECT_EQ(innerResponseText(atLimit).size(), r->outer["originalLen"].get<size_t>());
    EXPECT_EQ(atLimit, r->inner["content"]);
    content = aboveLimit;
    r = ask("{\"func\":\"noise\"}", 31);
    ASSERT_TRUE(r);
    EXPECT_EQ(4, r->type);
    EXPECT_FALSE(r->outer["compressed"].get<bool>());
    EXPECT_FALSE(r->outer.contains("originalLen"));
    EXPECT_EQ(aboveLimit, r->inner["content"]);
}

// The test expects "uid" to come back as the content and the remaining members ({"a":1}) as
// extra-content.
int readyToConnect(device_ctx*, const char*, const char*, YOTRA_Json_Obj*, YOTRA_Json_Obj** response, int* handled,
                   int, void*) {
    *handled = 1;
    YOTRA_Json_Obj_Create_From_String("{\"uid\":\"X\",\"a\":1}", response);
    return 200;
}

// Leaving handled at 0 makes the library ignore the 999 and call the default handler.
int notMine(device_ctx*, const char*, const char*, YOTRA_Json_Obj*, YOTRA_Json_Obj**, int* handled, int, void*) {
    *handled = 0;
    return 999;
}

// This response shows up under setupConnectionResult inside the default handler's content, while
// the status comes from the default handler.
int webRtc(device_ctx*, const char*, const char*, YOTRA_Json_Obj*, YOTRA_Json_Obj** response, int* handled, int,
           void*) {
    *handled = 1;
    *response = YOTRA_Json_Obj_Create_String("setup");
    return 201;
}

// Thrown across the library's callback.
int throws(device_ctx*, const char*, const char*, YOTRA_Json_Obj*, YOTRA_Json_Obj**, int*, int, void*) {
    throw std::runtime_error("host failure");
}

TEST_F(Forwarding, RegisteredHandlersAndTheirSpecialCases) {
    ASSERT_EQ(0, Sablo_Device_Regist_Command_Handler(ctx, "readyToConnect", readyToConnect, nullptr));
    ASSERT_EQ(0, Sablo_Device_Regist_Command_Handler(ctx, "passOn", notMine, nullptr));
    ASSERT_EQ(0, Sablo_Device_Regist_Command_Handler(ctx, "startWebRtcStreams", webRtc, nullptr));
    auto r = ask("{\"func\":\"readyToConnect\"}", 30);
    ASSERT_TRUE(r);
    EXPECT_EQ("X", r->inner["content"]);
    EXPECT_EQ(sandbox::Json({{"a", 1}}), r->inner["extra-content"]);
    r = ask("{\"func\":\"passOn\"}", 31);
    ASSERT_TRUE(r);
    EXPECT_EQ("passOn", r->inner["content"]["echo"]) << "a handler that leaves it passes to the default";
    HostSide::get().answer = [](const std::string&, YOTRA_Json_Obj** response) {
        // Adds to the object the library passes in and returns 202, which becomes the status.
        YOTRA_Json_Obj_Add_Sub_Obj(*response, "default", YOTRA_Json_Obj_Create_Bool(1));
        return 202;
    };
    r = ask("{\"func\":\"startWebRtcStreams\"}", 32);
    ASSERT_TRUE(r);
    EXPECT_EQ(202, r->inner["statusCode"]);
    EXPECT_EQ(true, r->inner["content"]["default"]);
    EXPECT_EQ("setup", r->inner["content"]["setupConnectionResult"]);
    HostSide::get().answer = [](const std::string&, YOTRA_Json_Obj** response) {
        // An object of its own in place of the one given (which the library then releases: the
        // leak check at exit finds it otherwise).
        return YOTRA_Json_Obj_Create_From_String("{\"own\":1}", response) == 0 ? 200 : 500;
    };
    r = ask("{\"func\":\"startWebRtcStreams\"}", 36);
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->inner["statusCode"]);
    EXPECT_EQ(1, r->inner["content"]["own"]);
    EXPECT_EQ("setup", r->inner["content"]["setupConnectionResult"]);
    // Registering null removes the handler, so the default echo answers again.
    ASSERT_EQ(0, Sablo_Device_Regist_Command_Handler(ctx, "readyToConnect", nullptr, nullptr));
    HostSide::get().answer = nullptr;
    r = ask("{\"func\":\"readyToConnect\"}", 33);
    ASSERT_TRUE(r);
    EXPECT_EQ("readyToConnect", r->inner["content"]["echo"]) << "removed";
    // Names from 1 to 127 characters are accepted; empty names and names of 128 characters are
    // refused.
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Regist_Command_Handler(ctx, "", webRtc, nullptr));
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Regist_Command_Handler(ctx, std::string(128, 'f').c_str(), webRtc, nullptr));
    EXPECT_EQ(0, Sablo_Device_Regist_Command_Handler(ctx, std::string(127, 'f').c_str(), webRtc, nullptr));
}

// The throwing handler's request gets no answer within 300 ms, but the next request is still
// answered.
TEST_F(Forwarding, AHandlerThatThrowsCostsOnlyItsOwnAnswer) {
    ASSERT_EQ(0, Sablo_Device_Regist_Command_Handler(ctx, "boom", throws, nullptr));
    bridge.forward(udid, request("{\"func\":\"boom\"}", 34));
    EXPECT_FALSE(bridge.waitResponse(34, "app-psk", 300));
    EXPECT_TRUE(ask("{\"func\":\"getProfile\"}", 35));
}

TEST_F(Forwarding, InnerCommandsForNodesAndPushServices) {
    // A well-formed udid that is not this device gets 421; a malformed udid "x" gets 400.
    auto r = ask("{\"func\":\"forwardCommand\",\"args\":{\"udid\":\"" + makeUdid(106, 9) +
                 "\",\"command\":{\"func\":\"getProfile\"}}}", 40);
    ASSERT_TRUE(r);
    EXPECT_EQ(421, r->inner["statusCode"]);
    EXPECT_EQ("Misdirected Request", r->inner["statusMsg"]);
    r = ask("{\"func\":\"forwardCommand\",\"args\":{\"udid\":\"x\"}}", 41);
    ASSERT_TRUE(r);
    EXPECT_EQ(400, r->inner["statusCode"]);
    r = ask("{\"func\":\"getNodes\"}", 42);
    ASSERT_TRUE(r);
    EXPECT_EQ(sandbox::Json::parse("{\"nodes\":[]}"), r->inner["content"]);
    // The service added here is what the query below lists first; an add without args is refused
    // with 400.
    r = ask("{\"func\":\"addPushNotificationService\",\"args\":{\"service\":\"s\",\"url\":\"https://127.0.0.1/x?\"}}", 43);
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->inner["statusCode"]);
    r = ask("{\"func\":\"queryPushNotificationService\"}", 44);
    ASSERT_TRUE(r);
    EXPECT_EQ("s", r->inner["content"]["list"][0]["service"]);
    r = ask("{\"func\":\"addPushNotificationService\"}", 45);
    ASSERT_TRUE(r);
    EXPECT_EQ(400, r->inner["statusCode"]);
}

TEST_F(Forwarding, TheSettingsHandlerMayUseTheSettingsFromInside) {
    // The hook passes each settings text straight back into the library from inside the callback.
    HostSide::get().onSettings = [](device_ctx* c, const char* text) { return Sablo_Device_Load_Settings(c, text); };
    auto r = ask("{\"func\":\"addPushNotificationService\",\"args\":{\"service\":\"s\",\"url\":\"u\"}}", 46);
    ASSERT_TRUE(r) << "the handler ran without the settings lock held";
    EXPECT_EQ(200, r->inner["statusCode"]);
    r = ask("{\"func\":\"delPushNotificationService\",\"args\":{\"service\":\"s\"}}", 47);
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->inner["statusCode"]);
}

// A registered command that blocks until released, counting how many run at once.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int running = 0, released = 0;
    std::vector<std::string> order;
};
Gate gGate;

// The args are a JSON string ("1", "2", …) naming the request. The handler waits up to 10 s for a
// permit, then gives it back by decrementing.
int blocking(device_ctx*, const char*, const char*, YOTRA_Json_Obj* args, YOTRA_Json_Obj**, int* handled, int, void*) {
    *handled = 1;
    std::unique_lock<std::mutex> l(gGate.m);
    const char* id = nullptr;
    YOTRA_Json_Obj_Get_String(args, &id);
    gGate.order.push_back(id ? id : "");
    ++gGate.running;
    gGate.cv.notify_all();
    gGate.cv.wait_for(l, std::chrono::seconds(10), [] { return gGate.released > 0; });
    --gGate.released;
    --gGate.running;
    return 200;
}

// Six blocking requests are sent: five start, and the sixth cannot get a thread. After one permit
// is released and its handler finishes, the sixth starts (order reaches 6), and 100 permits then
// let everything finish.
TEST_F(Forwarding, FiveHandlerThreadsAtMostAndTheSixthWaits) {
    gGate.running = gGate.released = 0;
    gGate.order.clear();
    LogCapture log;
    ASSERT_EQ(0, Sablo_Device_Regist_Command_Handler(ctx, "block", blocking, nullptr));
    for (uint32_t i = 1; i <= 6; ++i)
        bridge.forward(udid, request("{\"func\":\"block\",\"args\":\"" + std::to_string(i) + "\"}", 50 + i));
    {
        std::unique_lock<std::mutex> l(gGate.m);
        ASSERT_TRUE(gGate.cv.wait_for(l, std::chrono::seconds(5), [] { return gGate.running == 5; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the sixth is refused again and again
    EXPECT_EQ(5, ctx->running_handler_threads.load());
    size_t full = 0;
    // The full-pool log line is counted while the sixth is refused during the 400 ms pause.
    for (const auto& l : log.lines()) full += l.find("sablo data handler task is full[5][5]") != std::string::npos;
    EXPECT_GE(full, 1u);
    EXPECT_LE(full, 3u) << "logged on every tenth refusal only";
    {
        std::lock_guard<std::mutex> g(gGate.m);
        gGate.released = 1;
    }
    gGate.cv.notify_all();
    {
        std::unique_lock<std::mutex> l(gGate.m);
        ASSERT_TRUE(gGate.cv.wait_for(l, std::chrono::seconds(5), [] { return gGate.order.size() == 6; }));
        gGate.released = 100;
    }
    gGate.cv.notify_all();
    for (uint32_t i = 1; i <= 6; ++i) EXPECT_TRUE(bridge.waitResponse(50 + i, "app-psk")) << i;
}

// Reads the idle count under ctx->wake_lock.
int idleHandlers(device_ctx* ctx) {
    std::lock_guard<std::mutex> g(ctx->wake_lock);
    return ctx->idle_handler_threads;
}

// Three sequential requests reuse a single thread, which then sits idle yet still counts as
// running. Four blocked requests then leave four idle threads, and after the bound drops to 2,
// only two of four new requests run at once.
TEST_F(Forwarding, HandlerThreadsStayForLaterRequestsAndTheBoundCountsOnlyBusyOnes) {
    for (uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(ask("{\"func\":\"getProfile\"}", 80 + i)) << i;
    EXPECT_TRUE(eventually([&] { return idleHandlers(ctx) == 1; }));
    EXPECT_EQ(1, ctx->running_handler_threads.load()) << "one thread served the requests one after another";
    // Four idle threads and a bound of 2: no more than two requests run at once.
    gGate.running = gGate.released = 0;
    gGate.order.clear();
    ASSERT_EQ(0, Sablo_Device_Regist_Command_Handler(ctx, "block", blocking, nullptr));
    for (uint32_t i = 1; i <= 4; ++i)
        bridge.forward(udid, request("{\"func\":\"block\",\"args\":\"" + std::to_string(i) + "\"}", 90 + i));
    {
        std::unique_lock<std::mutex> l(gGate.m);
        ASSERT_TRUE(gGate.cv.wait_for(l, std::chrono::seconds(5), [] { return gGate.running == 4; }));
        // One permit for each of the four handlers.
        gGate.released = 4;
    }
    gGate.cv.notify_all();
    for (uint32_t i = 1; i <= 4; ++i) ASSERT_TRUE(bridge.waitResponse(90 + i, "app-psk")) << i;
    ASSERT_TRUE(eventually([&] { return idleHandlers(ctx) == 4; }));
    ASSERT_EQ(0, Sablo_Device_Max_Command_Handler_Thread_Count(ctx, 2));
    {
        std::lock_guard<std::mutex> g(gGate.m);
        gGate.order.clear();
        gGate.released = 0;
    }
    for (uint32_t i = 1; i <= 4; ++i)
        bridge.forward(udid, request("{\"func\":\"block\",\"args\":\"" + std::to_string(i) + "\"}", 100 + i));
    {
        std::unique_lock<std::mutex> l(gGate.m);
        ASSERT_TRUE(gGate.cv.wait_for(l, std::chrono::seconds(5), [] { return gGate.running == 2; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the other two wait for a free thread
    {
        std::lock_guard<std::mutex> g(gGate.m);
        EXPECT_EQ(2, gGate.running);
        gGate.released = 100;
    }
    gGate.cv.notify_all();
    for (uint32_t i = 1; i <= 4; ++i) EXPECT_TRUE(bridge.waitResponse(100 + i, "app-psk")) << i;
    // The running count drops only as threads above the bound finish, so it is polled.
    EXPECT_TRUE(eventually([&] { return ctx->running_handler_threads.load() <= 2; }))
        << "threads above the lowered bound end once they are done";
}

// With a bound of 0, no handler thread is started: requests run one by one on the forward task in
// arrival order. The 100 permits given up front keep any handler from blocking that task.
TEST_F(Forwarding, BoundZeroRunsRequestsInArrivalOrderOnTheForwardTask) {
    ASSERT_EQ(0, Sablo_Device_Max_Command_Handler_Thread_Count(ctx, 0));
    gGate.running = 0;
    gGate.order.clear();
    gGate.released = 100;
    ASSERT_EQ(0, Sablo_Device_Regist_Command_Handler(ctx, "block", blocking, nullptr));
    for (uint32_t i = 1; i <= 8; ++i)
        bridge.forward(udid, request("{\"func\":\"block\",\"args\":\"" + std::to_string(i) + "\"}", 70 + i));
    for (uint32_t i = 1; i <= 8; ++i) ASSERT_TRUE(bridge.waitResponse(70 + i, "app-psk")) << i;
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}), gGate.order);
    EXPECT_EQ(0, ctx->running_handler_threads.load());
}

class MqttForwarding : public BridgeSession {
protected:
    void SetUp() override {
        // Changes the udid kind before SetUp, so the device is created with it.
        udid[SABLO_UDID_KIND_INDEX] = SABLO_UDID_KIND_MQTT;
        BridgeSession::SetUp();
        login();
    }
};

TEST_F(MqttForwarding, PlainRequestsGetPlainResponsesAndLongOnesGoBig) {
    auto req = request("{\"func\":\"getProfile\"}", 80);
    // Sent unsealed; the response is read with an empty key, and its outer content is a JSON
    // object, not sealed text.
    req.sealed = false;
    bridge.forward(udid, req);
    auto r = bridge.waitResponse(80, "");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->outer["content"].is_object());
    EXPECT_EQ("printer", r->inner["content"]["name"]);
    const std::string big(70000, 'p');
    HostSide::get().answer = [&](const std::string&, YOTRA_Json_Obj** response) {
        *response = YOTRA_Json_Obj_Create_String(big.c_str());
        return 200;
    };
    req = request("{\"func\":\"big\"}", 81);
    req.sealed = false;
    bridge.forward(udid, req);
    r = bridge.waitResponse(81, "");
    ASSERT_TRUE(r);
    // A 70000-character answer still goes as type 17 without sealing.
    EXPECT_EQ(17, r->type);
    EXPECT_EQ(big, r->inner["content"]);
}

}  // namespace
