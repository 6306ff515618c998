// A device against the sandbox's SDK-cloud fakes on loopback: a gateway and a binding server over
// HTTPS (certificates from a test CA) and a bridge server, with the utility library's test clock
// in use so that waits of minutes take milliseconds.
#pragma once

#include "device_ctx.h"
#include "fake_bridge.h"
#include "library.h"
#include "sealing.h"
#include "pki.h"
#include "sablo_fixture.h"
#include "yotra_https.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// What the host's handlers saw and how they answer; one per process (handlers are plain functions).
struct HostSide {
    // Guards `states`, `settings` and the `psks` lookup; `cv` is signalled by loginState so that
    // waitForStates can wake.
    std::mutex m;
    std::condition_variable cv;
    // Every login state reported to loginState, in arrival order, until reset() clears it.
    std::vector<int> states;
    std::vector<std::string> settings;
    // identity() looks keys up here; "app-user" maps to "app-psk", the key request() seals with,
    // which is why forwarded requests come back under identity "app-user".
    std::map<std::string, std::string> psks{{"app-user", "app-psk"}, {"admin", "admin-psk"}};
    // When set, command() hands the call to it entirely; when null, command() answers with an echo
    // of the function name.
    std::function<int(const std::string& func, YOTRA_Json_Obj** response)> answer;
    // Optional hook run after a settings text is recorded; its return value becomes
    // settingsChanged's result, 0 when it is unset.
    std::function<int(device_ctx*, const char*)> onSettings;

    // Created on first use and kept until the process ends, so anything it holds carries over
    // between tests unless reset() clears it.
    static HostSide& get() {
        static HostSide host;
        return host;
    }
    // Runs in BridgeSession::SetUp before the device exists, so a lambda left by an earlier test
    // (which may capture that test's locals) can never be called; `psks` is not touched and keeps
    // its defaults.
    void reset() {
        std::lock_guard<std::mutex> g(m);
        states.clear();
        settings.clear();
        answer = nullptr;
        onSettings = nullptr;
    }
    // Returns false if fewer than `count` states have arrived after `ms` real milliseconds; the
    // predicate form also catches a notify sent before the wait began.
    bool waitForStates(size_t count, int ms = 5000) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return states.size() >= count; });
    }
    // Returns a copy taken under the lock, so the caller can inspect it while loginState keeps
    // appending.
    std::vector<int> seenStates() {
        std::lock_guard<std::mutex> g(m);
        return states;
    }

    // snprintf truncates the key to size - 1 characters and always terminates it; an identity not
    // in the table gets an empty key.
    static void identity(device_ctx*, const char* id, char* psk, unsigned size) {
        auto& h = get();
        std::lock_guard<std::mutex> g(h.m);
        auto it = h.psks.find(id);
        std::snprintf(psk, size, "%s", it == h.psks.end() ? "" : it->second.c_str());
    }
    // The default reply is status 200 with {"echo": func}, which tests look for to tell that the
    // host's handler, and not a library-internal one, answered.
    static int command(device_ctx*, const char*, const char* func, YOTRA_Json_Obj*, YOTRA_Json_Obj** response) {
        auto& h = get();
        if (h.answer) return h.answer(func, response);
        *response = YOTRA_Json_Obj_Create_Object();
        YOTRA_Json_Obj_Add_Sub_Obj(*response, "echo", YOTRA_Json_Obj_Create_String(func));
        return 200;
    }
    // The text is recorded under the lock, but onSettings runs after the lock is released, so a
    // hook that calls back into the library does not hold `m`.
    static int settingsChanged(device_ctx* ctx, const char* text) {
        auto& h = get();
        {
            std::lock_guard<std::mutex> g(h.m);
            h.settings.push_back(text);
        }
        return h.onSettings ? h.onSettings(ctx, text) : 0;
    }
    // notify_all comes after the lock is released, so a woken waitForStates can take `m` at once.
    static void loginState(device_ctx*, int state) {
        auto& h = get();
        {
            std::lock_guard<std::mutex> g(h.m);
            h.states.push_back(state);
        }
        h.cv.notify_all();
    }
};

// Polls `done` in real time for at most `ms` (the fakes and the device run on their own threads).
inline bool eventually(const std::function<bool()>& done, int ms = 5000) {
    // Time is counted in 5 ms steps rather than measured, so with the default 5000 ms there are up
    // to 1000 polls; the check after the loop gives `done` a last chance at the deadline.
    for (int waited = 0; waited < ms; waited += 5) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

class BridgeSession : public SabloLibrary {
protected:
    // The test clock's reading when SetUp switches it on.
    static constexpr uint32_t kStart = 1000000;

    // Steps run in dependency order: the leaf certificate exists before the gateway and binding
    // server load it, the bridges are started before their tokens and ports go to the gateway, the
    // binding server's port is known only once start() returns it, and the device is created last,
    // when every fake is reachable.
    void SetUp() override {
        SabloLibrary::SetUp();
        HostSide::get().reset();
        // Switches the test clock on; TearDown switches it off with (0, 0).
        YOTRA_Test_Time_Control(1, kStart);
        ca = std::make_unique<testsupport::TestCa>(dir.path());
        leaf = ca->issue("sdk", "127.0.0.1", "Sandbox SDK");
        // Lets the library's HTTPS client verify the fakes' leaf certificate against the test CA;
        // TearDown clears it again.
        yotraCurlHttpsSetCaBundle(ca->certFile().c_str());
        bridge.start();
        other.start();
        gateway = std::make_unique<sandbox::FakeGateway>(leaf.certFile, leaf.keyFile);
        YOTRA_SDK_Set_Gateway_Host(nullptr, gateway->start().c_str());
        // The gateway learns both bridge fakes: the main one under its own token and `other` under
        // "slave-token".
        gateway->setBridge(bridge.token(), bridge.port(), "slave-token", other.port());
        binding = std::make_unique<sandbox::FakeBindingServer>(leaf.certFile, leaf.keyFile);
        gateway->setBindingServer("127.0.0.1", std::to_string(binding->start()));
        binding->setBridge(&bridge);
        // If this fails, the test stops here with `ctx` still null, and TearDown then skips the
        // delete.
        ASSERT_EQ(0, Sablo_Device_New(udid.c_str(), "secret-1", "{\"name\":\"printer\"}", HostSide::command,
                                      HostSide::identity, HostSide::settingsChanged, &ctx));
    }
    // Undoes SetUp in reverse: the device is deleted while the fakes are still running, the clock
    // and the client-wide settings are restored, and then the servers stop. Each violation a fake
    // recorded becomes a non-fatal failure of the current test.
    void TearDown() override {
        if (ctx) {
            EXPECT_EQ(0, Sablo_Device_Delete(ctx));
        }
        YOTRA_Test_Time_Control(0, 0);
        YOTRA_SDK_Set_Gateway_Host(nullptr, nullptr);
        yotraCurlHttpsSetCaBundle(nullptr);
        binding->stop();
        gateway->stop();
        for (const auto& v : bridge.violations()) ADD_FAILURE() << "bridge: " << v;
        for (const auto& v : other.violations()) ADD_FAILURE() << "other bridge: " << v;
        for (const auto& v : binding->violations()) ADD_FAILURE() << "binding server: " << v;
        bridge.stop();
        other.stop();
        SabloLibrary::TearDown();
    }

    // Waits only for the first login state report and does not check its value.
    void login() {
        ASSERT_EQ(0, Sablo_Device_Login(ctx, HostSide::loginState));
        ASSERT_TRUE(HostSide::get().waitForStates(1));
    }
    // Moves the test clock and gives the device's threads a moment to act on it.
    static void advance(uint32_t ms) {
        YOTRA_Test_Advance_Time(ms);
        // A fixed pause in real time, not a guarantee that the device has acted.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // The request is sealed with "app-psk", the key the host table gives for "app-user".
    sandbox::ForwardRequest request(const std::string& json, uint32_t serial = 7) {
        sandbox::ForwardRequest r;
        r.psk = "app-psk";
        r.json = json;
        r.serial = serial;
        return r;
    }
    // Returns nullopt when no response carrying `serial` arrives within `ms` real milliseconds.
    std::optional<sandbox::ForwardResponse> ask(const std::string& json, uint32_t serial = 7, int ms = 5000) {
        bridge.forward(udid, request(json, serial));
        return bridge.waitResponse(serial, "app-psk", ms);
    }

    testsupport::TempDir dir;
    std::unique_ptr<testsupport::TestCa> ca;
    testsupport::TestCa::Leaf leaf;
    sandbox::FakeBridgeServer bridge{"bridge-token"};
    sandbox::FakeBridgeServer other{"other-token"};
    std::unique_ptr<sandbox::FakeGateway> gateway;
    std::unique_ptr<sandbox::FakeBindingServer> binding;
    // MqttForwarding overwrites one character of this before SetUp runs, so the device is created
    // with the changed udid.
    std::string udid = makeUdid(SABLO_UDID_LEN, 3);
    device_ctx* ctx = nullptr;
};
