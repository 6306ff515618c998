// The library frame: start and stop, log attributes, and LAN advertisements on UDP 42137.
#include "library.h"
#include "packet.h"
#include "pki.h"
#include "sablo_log.h"
#include "sablo_fixture.h"

#include <arpa/inet.h>
#include <atomic>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Deinitialising before initialising is refused, and so is initialising twice. The connection
// manager exists only while the library is initialised, and the request serial starts from 2 again
// after each initialisation.
TEST(Frame, InitialiseTwiceDeinitialiseBeforeAndAgain) {
    EXPECT_EQ(SABLO_ER_NOT_INITIALIZE, Sablo_DeInitialize());
    ASSERT_EQ(0, Sablo_Initialize());
    EXPECT_EQ(SABLO_ER_ALREADY_INITIALIZED, Sablo_Initialize());
    EXPECT_NE(nullptr, SabloConnManager());
    EXPECT_EQ(2u, SabloNextRequestSerial());
    EXPECT_EQ(3u, SabloNextRequestSerial());
    EXPECT_EQ(0, Sablo_DeInitialize());
    EXPECT_EQ(nullptr, SabloConnManager());
    EXPECT_EQ(SABLO_ER_NOT_INITIALIZE, Sablo_DeInitialize());
    ASSERT_EQ(0, Sablo_Initialize());
    EXPECT_EQ(2u, SabloNextRequestSerial());
    EXPECT_EQ(0, Sablo_DeInitialize());
}

TEST(Frame, VersionStringNamesVersionRevisionTlsAndTarget) {
    std::string v = Sablo_Get_Version_String();
    // The version text must start with this prefix and name the TLS library.
    EXPECT_EQ(0u, v.rfind("4.3.6.1-", 0));
    EXPECT_NE(std::string::npos, v.find("_openssl_"));
}

// A null attribute pointer and an empty path are refused. After a valid path is set, both an entry
// line and the duplicate-initialisation line under module 4 land in the file.
TEST(Frame, LogAttributesGoToLogModule4) {
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Set_Log_Attr(nullptr));
    Sablo_Log_Attr empty{"", 0, 0};
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Set_Log_Attr(&empty));
    testsupport::TempDir dir;
    std::string path = dir.file("sablo.log");
    Sablo_Log_Attr attr{path.c_str(), 0, 0};
    ASSERT_EQ(0, Sablo_Set_Log_Attr(&attr));
    ASSERT_EQ(0, Sablo_Initialize());
    EXPECT_EQ(SABLO_ER_ALREADY_INITIALIZED, Sablo_Initialize());
    EXPECT_EQ(0, Sablo_DeInitialize());
    std::string text = testsupport::readFile(path);
    EXPECT_NE(std::string::npos, text.find("[SABLO][0] [Sablo_Initialize] enter"));
    EXPECT_NE(std::string::npos, text.find("[SABLO][4] [Sablo_Initialize] Sablo_Initialize() already called @"));
}

// The same text gives the same line twice, so the digest is deterministic. The line holds no
// plaintext, only the "data: " prefix and the encoded digest.
TEST(Frame, LogConfidentialWritesOnlyTheDigest) {
    LogCapture log;
    LogConfidential("data", "pin=123456");
    LogConfidential("data", "pin=123456");
    auto lines = log.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_EQ(0u, lines[0].rfind("data: ", 0));
    EXPECT_EQ(std::string::npos, lines[0].find("123456"));
    EXPECT_EQ(6u + 44u, lines[0].size());  // Base64 of 32 bytes
}

// A sender of advertisements: real datagrams to the loopback broadcast address, port 42137.
class Advertisements : public SabloLibrary {
protected:
    void SetUp() override {
        SabloLibrary::SetUp();
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        // SO_BROADCAST is required before sendto may target a broadcast address.
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    }
    void TearDown() override {
        close(fd);
        SabloLibrary::TearDown();
    }
    // The datagram is a version byte, a type byte, the JSON length as two big-endian bytes, then
    // the JSON; a 60-byte JSON gives length bytes 0x00 0x3c.
    void send(uint8_t type, const std::string& json, uint8_t version = 3) {
        std::string d;
        d += static_cast<char>(version);
        d += static_cast<char>(type);
        d += static_cast<char>(json.size() >> 8);
        d += static_cast<char>(json.size() & 0xff);
        d += json;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(SABLO_LAN_PORT);
        // The loopback broadcast address reaches listeners bound to the port on 127.0.0.1.
        inet_pton(AF_INET, "127.255.255.255", &to.sin_addr);
        ASSERT_EQ(static_cast<ssize_t>(d.size()),
                  sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    }
    static std::string advert(const std::string& id, int port) {
        return "{\"public_udid\":\"" + id + "\",\"cast_interval_ms\":10000,\"port\":" + std::to_string(port) + "}";
    }
    // Polls up to 500 × 5 ms, about 2.5 s. Waiting for the expected port, not just for the entry,
    // is what lets the tests see an update.
    bool waitForPort(const std::string& id, uint16_t port) {
        AdvertEntry e{};
        for (int i = 0; i < 500; ++i) {
            if (SabloAdvertFind(id.c_str(), &e) == 0 && e.port == port) return true;
            yotra_platform_SleepMs(5);
        }
        return false;
    }
    int fd = -1;
};

// A second advertisement from the same identifier, this time with version 2, updates the one entry
// in place: its version, interval and sender address are all taken from the latest datagram.
TEST_F(Advertisements, OneEntryPerIdentifierUpdatedByEachAdvertisement) {
    std::string id = uniqueText("dev-");
    send(0, advert(id, 1111), 3);
    ASSERT_TRUE(waitForPort(id, 1111));
    send(0, advert(id, 2222), 2);
    ASSERT_TRUE(waitForPort(id, 2222));
    EXPECT_EQ(1u, SabloAdvertCountOf(id.c_str()));
    AdvertEntry e{};
    ASSERT_EQ(0, SabloAdvertFind(id.c_str(), &e));
    EXPECT_EQ(2u, e.version);
    EXPECT_EQ(10000, e.interval_ms);
    EXPECT_STREQ("127.0.0.1", e.address);
}

// A type-1 datagram, one without a port and one that is not JSON add no entries. The marker goes
// last, and seeing it is taken as the sign that the others were handled.
TEST_F(Advertisements, DiscoveryTypeAndMissingMembersChangeNothing) {
    std::string ignored = uniqueText("ignored-"), portless = uniqueText("portless-"), marker = uniqueText("marker-");
    send(1, advert(ignored, 1000));
    send(0, "{\"public_udid\":\"" + portless + "\",\"cast_interval_ms\":10000}");
    send(0, "{\"public_udid\":");  // not JSON
    send(0, advert(marker, 3000));  // handled after the others
    ASSERT_TRUE(waitForPort(marker, 3000));
    EXPECT_EQ(0u, SabloAdvertCountOf(ignored.c_str()));
    EXPECT_EQ(0u, SabloAdvertCountOf(portless.c_str()));
}

TEST_F(Advertisements, TwoListenersShareThePort) {
    // A second listener on 42137 (as a device's LAN task opens) next to the library's own.
    struct Heard {
        std::atomic<int> count{0};
    } heard;
    TConnection* second = nullptr;
    // A lambda with no captures converts to the plain function pointer the call needs; the count
    // reaches it through the user pointer.
    auto onRecv = [](TConnection*, const char*, uint16_t, const unsigned char*, size_t, void* a) {
        static_cast<Heard*>(a)->count++;
    };
    ASSERT_EQ(0, CreateRecvConnection(YOTRA_CONN_DATAGRAM, YOTRA_CONN_OPT_SHARED_DGRAM, SABLO_LAN_PORT, onRecv,
                                      &heard, nullptr, &second, nullptr));
    std::string id = uniqueText("shared-");
    send(0, advert(id, 4444));
    EXPECT_TRUE(waitForPort(id, 4444));
    // Polls up to about 2.5 s for the second listener to hear the datagram too.
    for (int i = 0; i < 500 && heard.count.load() == 0; ++i) yotra_platform_SleepMs(5);
    EXPECT_GE(heard.count.load(), 1);
    // Closes only this extra listener; the library's own listener stays open until TearDown.
    TConnManager_close(SabloConnManager(), second);
}

}  // namespace
