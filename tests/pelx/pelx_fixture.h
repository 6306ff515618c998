// A relay on loopback and an initialised connection library with a logged-in device, shared by
// the tests of the library and of what stands on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "PELXAPIs.h"
#include "RDTAPIs.h"
#include "relay.h"

namespace testing_pelx {

// Polls cond every 10 ms, at most limitMs; true once it holds.
inline bool WaitFor(const std::function<bool()>& cond, int limitMs = 10000) {
    for (int waited = 0; waited < limitMs; waited += 10) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

class PelxFixture : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("PELX_LAN_ADDR", "127.0.0.1", 1);
        unsetenv("PELX_DIRECT");
        ASSERT_TRUE(relay_.Start("127.0.0.1", 0));
        ASSERT_EQ(PELX_Set_Relay_Address(relay_.Address().c_str()), 0);
        ASSERT_EQ(PELX_Set_Max_Session_Number(10), 0);
        ASSERT_EQ(PELX_Initialize2(0), 0);
        ASSERT_EQ(RDT_Initialize(), 0);
    }
    void TearDown() override {
        RDT_DeInitialize();
        PELX_DeInitialize();
        relay_.Stop();
        unsetenv("PELX_DIRECT");
    }
    void LoginDevice(const char* udid = "DEV-0001") {
        ASSERT_EQ(PELX_Device_Login(udid), 0);
        ASSERT_TRUE(WaitFor([&] { return relay_.Devices() == 1; }));
    }
    // Connects a client and accepts it on the device; both session numbers.
    void Pair(int& client, int& device, const char* udid = "DEV-0001") {
        int accepted = -100;
        std::thread listener([&] { accepted = PELX_Listen(10000); });
        client = PELX_Connect_ByUID(udid);
        listener.join();
        device = accepted;
        ASSERT_GE(client, 0);
        ASSERT_GE(device, 0);
    }
    // Creates the reliable channel on both ends at once.
    void PairRdt(int client, int device, int& clientRdt, int& deviceRdt, int channel = 0) {
        int d = -1;
        std::thread t([&] { d = RDT_Create(device, 5000, channel); });
        clientRdt = RDT_Create(client, 5000, channel);
        t.join();
        deviceRdt = d;
        ASSERT_GE(clientRdt, 0);
        ASSERT_GE(deviceRdt, 0);
    }
    sandbox::Relay relay_;
};

}  // namespace testing_pelx
