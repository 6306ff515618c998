/*
 * Tests how getMACAddress picks an interface from a lister passed in as a function, so tests can
 * supply fixed lists. GenerateMACBasedHash turns that address into a 16-digit serial and logs
 * both. Errors from the lister, or a list with no usable interface, come back as error results.
 */
#include "common/log.h"
#include "vostrel/netif.h"

#include <gtest/gtest.h>

using vostrel::NetInterface;

namespace {

// Returns a lister that gives the captured list back as a success on every call.
vostrel::InterfaceLister fixed(std::vector<NetInterface> list) {
    return [list] { return common::Result<std::vector<NetInterface>>(list); };
}

} // namespace

TEST(MacAddress, TakesTheFirstUpNonLoopbackInterfaceWithAHardwareAddress) {
    // Fields by position: name, index, up, loopback, hardware bytes, addresses. lo is skipped as
    // loopback and eth0 as down. wlan0 wins over the later wlan1.
    auto lister = fixed({
        {"lo", 1, true, true, "", {"127.0.0.1"}},
        {"eth0", 2, false, false, std::string("\x02\x42\xac\x11\x00\x01", 6), {}},
        {"wlan0", 3, true, false, std::string("\x02\x42\xac\x11\x00\x02", 6), {"192.168.1.20"}},
        {"wlan1", 4, true, false, std::string("\xaa\xbb\xcc\xdd\xee\xff", 6), {}},
    });
    auto mac = vostrel::getMACAddress(lister);
    ASSERT_TRUE(mac);
    EXPECT_EQ(*mac, "02:42:ac:11:00:02");

    common::LogCapture logs;
    auto sn = vostrel::GenerateMACBasedHash(lister);
    ASSERT_TRUE(sn);
    // The serial is the MAC's 12 hex digits without colons, left-padded with zeros to 16: "0000" +
    // "0242ac110002".
    EXPECT_EQ(*sn, "00000242ac110002");
    EXPECT_TRUE(logs.contains("macAddress: 02:42:ac:11:00:02"));
    EXPECT_TRUE(logs.contains("sn: 00000242ac110002"));
}

TEST(MacAddress, NoCandidateAndListingFailuresAreErrors) {
    auto none = fixed({{"lo", 1, true, true, "", {}}, {"eth0", 2, false, false, "\x01", {}}});
    auto mac = vostrel::getMACAddress(none);
    ASSERT_FALSE(mac);
    EXPECT_EQ(mac.error().message(), "no valid MAC address found");

    vostrel::InterfaceLister broken = [] {
        return common::Result<std::vector<NetInterface>>(
            common::Error("failed to get interfaces: permission denied"));
    };
    auto sn = vostrel::GenerateMACBasedHash(broken);
    ASSERT_FALSE(sn);
    // The lister's error message passes through unchanged.
    EXPECT_EQ(sn.error().message(), "failed to get interfaces: permission denied");
}

TEST(MacAddress, TheSystemListerSeesTheLoopbackInterface) {
    // Uses the real host interfaces, so it relies on the machine having a loopback interface.
    auto list = vostrel::listSystemInterfaces();
    ASSERT_TRUE(list) << list.error().message();
    bool loopback = false;
    for (const auto& i : *list) loopback |= i.loopback;
    EXPECT_TRUE(loopback);
}
