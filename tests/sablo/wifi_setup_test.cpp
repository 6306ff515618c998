// The Wi-Fi-setup local channel, device role, against an app written on OpenSSL and plain sockets.
#include "bridge_fixture.h"
#include "lan_app.h"
#include "wifi_setup.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <future>

namespace {

// The channel key set in SetUp; aes turns it into the AES-256 key by taking its SHA-256 digest, so
// the app and the device share it as text.
const char kKeyText[] = "test-channel-key";

// be32 writes a value as four bytes, most significant first; le32 writes the same value least
// significant first.
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le32(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// AES-256-CBC with a fixed IV and a key hashed from keyText; the output has 32 spare bytes for
// padding and is cut to the bytes produced. Any failing step, such as the padding check when
// decrypting with another key, gives an empty string.
std::string aes(bool encrypt, const std::string& in, const std::string& keyText = kKeyText) {
    unsigned char key[32], iv[16] = {};
    SHA256(reinterpret_cast<const unsigned char*>(keyText.data()), keyText.size(), key);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0);
    std::string out(in.size() + 32, '\0');
    int n = 0, m = 0;
    bool ok = EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                               reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) return {};
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// The plain datagram is a 16-byte header of four big-endian words, the first being that header
// length and the last the message type, followed by the payload, all encrypted as one block.
std::string datagram(uint32_t type, const std::string& payload, const std::string& keyText = kKeyText) {
    return aes(true, be32(16) + be32(1234) + be32(1) + be32(type) + payload, keyText);
}

// A little-endian size of 36 (4 plus the 32-byte id) then the search id, NUL-padded to 32 bytes;
// an empty id is the search the device answers.
std::string searchRequest(const std::string& searchId = "") {
    std::string id(32, '\0');
    id.replace(0, searchId.size(), searchId);
    return le32(36) + id;
}

// A little-endian size of 112, the public udid, a NUL, then the password, padded with NULs or cut
// to exactly 112 bytes.
std::string tcpRequest(const std::string& publicUdid, const std::string& password) {
    std::string p = le32(112) + publicUdid + std::string(1, '\0') + password;
    p.resize(112, '\0');
    return p;
}

// A decrypted reply: type is taken from the last header byte only, and payload is everything after
// the 16-byte header.
struct Reply {
    uint32_t type = 0;
    std::string payload;
};

class WifiSetup : public SabloLibrary {
protected:
    void SetUp() override {
        SabloLibrary::SetUp();
        // Puts the library on a test clock, so back-offs and listen timeouts move only when
        // YOTRA_Test_Advance_Time is called.
        YOTRA_Test_Time_Control(1, 3000000);
        ASSERT_EQ(0, Sablo_WiFi_Setup_Set_Channel_Key(kKeyText));
        SabloWifiSetDevicePort(0);  // test processes run side by side: any free port
        // The second argument makes the device answer empty searches; the search test restarts
        // with 0 and gets no answer.
        ASSERT_EQ(0, Sablo_WiFi_Setup_Start_On_LAN(0, 1));
        // The port the channel actually bound, since SetUp asked for any free one.
        port = SabloWifiBoundPort();
        ASSERT_NE(0, port);
    }
    void TearDown() override {
        // A listen still running returns once the channel is stopped; tests that leave one running
        // stop the channel themselves, so this wait collects an ended listen.
        if (listen.valid()) listen.wait();
        Sablo_WiFi_Setup_Stop_On_LAN();
        YOTRA_Test_Time_Control(0, 0);
        SabloLibrary::TearDown();
    }
    void startListen(const std::string& password = "secret-pass", unsigned ms = 60000) {
        // Listen blocks until a connection, a stop or its timeout, so it runs on another thread;
        // password and ms are copied into the lambda because the caller's strings go out of scope.
        listen = std::async(std::launch::async, [=, this] {
            return Sablo_Device_Listen_On_LAN(udid.c_str(), password.c_str(), "Printer One", ms);
        });
        ASSERT_TRUE(eventually([] { return true; }, 50));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the listen has stored its texts
    }
    // Sends one datagram and waits up to ms for one answer: nullopt when none comes, an empty
    // Reply when the decrypted text is shorter than a header.
    std::optional<Reply> ask(const std::string& bytes, int ms = 1500) {
        app.sendTo("127.0.0.1", port, bytes);
        auto d = app.next(ms);
        if (!d) return std::nullopt;
        std::string plain = aes(false, *d);
        if (plain.size() < 16) return Reply{};
        return Reply{static_cast<uint32_t>(static_cast<unsigned char>(plain[15])), plain.substr(16)};
    }
    // Connects the app over TCP with the password; returns the listen's result.
    int connectApp(sandbox::LanTcpClient& tcp, const std::string& password = "secret-pass") {
        // Asks for the TCP channel with this device's public udid and the password; only an answer
        // of the TCP response type with an 8-byte payload counts.
        auto r = ask(datagram(SABLO_WIFI_TCP_REQ, tcpRequest(publicUdid, password)));
        if (!r || r->type != SABLO_WIFI_TCP_RESP || r->payload.size() != 8) return -1;
        // The TCP port sits little-endian in payload bytes 4 and 5; e.g. 0x39 then 0x30 gives
        // 0x3039, port 12345.
        const uint32_t tcpPort = static_cast<unsigned char>(r->payload[4]) | static_cast<unsigned char>(r->payload[5]) << 8;
        if (!tcp.connect("127.0.0.1", static_cast<int>(tcpPort), "app", password)) return -2;
        // A successful connection ends the listen, so its result (0) is returned and the future is
        // used up.
        return listen.get();
    }

    // A full-length udid; the public udid is its prefix and is what searches and TCP requests
    // carry.
    std::string udid = makeUdid(SABLO_UDID_LEN, 31);
    std::string publicUdid = udid.substr(0, SABLO_PUBLIC_UDID_LEN);
    uint16_t port = 0;
    sandbox::LanUdp app{"127.0.0.1", 0};
    std::future<int> listen;
};

TEST_F(WifiSetup, SearchesAreAnsweredOnlyWhenEmptyAndSearchable) {
    startListen();
    auto r = ask(datagram(SABLO_WIFI_SEARCH_REQ, searchRequest()));
    ASSERT_TRUE(r);
    // Search answers carry type 3 in their header.
    EXPECT_EQ(3u, r->type);
    // A 176-byte payload: little-endian size 176, the 40-byte public udid, a NUL, then the device
    // name from byte 45.
    ASSERT_EQ(176u, r->payload.size());
    EXPECT_EQ(le32(176), r->payload.substr(0, 4));
    EXPECT_EQ(publicUdid, r->payload.substr(4, 40));
    EXPECT_EQ('\0', r->payload[44]);
    EXPECT_EQ("Printer One", std::string(r->payload.c_str() + 45));
    // A search naming a device gets no answer, even with the listen running.
    EXPECT_FALSE(ask(datagram(SABLO_WIFI_SEARCH_REQ, searchRequest("some-device"))));
    Sablo_WiFi_Setup_Stop_On_LAN();
    // Stopping the channel ends the pending listen with SABLO_ER_FORCE_STOP.
    EXPECT_EQ(SABLO_ER_FORCE_STOP, listen.get());
    ASSERT_EQ(0, Sablo_WiFi_Setup_Start_On_LAN(0, 0));
    port = SabloWifiBoundPort();
    startListen();
    // Restarted with 0 as the second argument, the device stays silent to empty searches.
    EXPECT_FALSE(ask(datagram(SABLO_WIFI_SEARCH_REQ, searchRequest())));
    Sablo_WiFi_Setup_Stop_On_LAN();
}

TEST_F(WifiSetup, BrokenDatagramsAreDroppedUnanswered) {
    startListen();
    const std::string good = datagram(SABLO_WIFI_SEARCH_REQ, searchRequest());
    // The good datagram is answered first, so the silence below comes from each broken form, not
    // from a dead channel.
    ASSERT_TRUE(ask(good));
    const std::string cases[] = {
        datagram(SABLO_WIFI_SEARCH_REQ, searchRequest(), "another-key"),
        datagram(SABLO_WIFI_SEARCH_REQ, searchRequest().substr(0, 20)),       // shorter than its layout
        datagram(SABLO_WIFI_SEARCH_REQ, le32(400) + std::string(32, '\0')),  // a size field that lies
        datagram(SABLO_WIFI_SEARCH_REQ, searchRequest() + std::string(1100, 'x')),  // above 1,024 bytes
        aes(true, be32(99) + be32(1) + be32(1) + be32(2) + searchRequest()),  // header length not 16
        good.substr(0, good.size() - 3),
        std::string(),
    };
    // Each broken datagram gets a short 300 wait instead of the default, since no answer is the
    // expected outcome.
    for (const auto& c : cases) EXPECT_FALSE(ask(c, 300));
    Sablo_WiFi_Setup_Stop_On_LAN();
}

TEST_F(WifiSetup, TheRightPasswordConnectsTheAppAndTheDeviceStopsAnsweringSearches) {
    startListen();
    sandbox::LanTcpClient tcp;
    EXPECT_EQ(0, connectApp(tcp));
    // Once connected, the device leaves the searchable state and refuses a second listen at once.
    EXPECT_EQ(SABLO_WIFI_CONNECTED, SabloWifiState());
    EXPECT_FALSE(ask(datagram(SABLO_WIFI_SEARCH_REQ, searchRequest()), 300));
    EXPECT_EQ(SABLO_ER_TCP_ALREADY_CONNECTED, Sablo_Device_Listen_On_LAN(udid.c_str(), "x", nullptr, 10));
}

// The first wrong password starts a back-off of SABLO_WIFI_BACKOFF_FIRST_MS for that sender; the
// second doubles it, so one more FIRST_MS still leaves half, and the right password at that point
// is ignored.
TEST_F(WifiSetup, WrongPasswordsGoUnansweredAndSlowTheirSenderDown) {
    startListen();
    EXPECT_FALSE(ask(datagram(SABLO_WIFI_TCP_REQ, tcpRequest(publicUdid, "guess-1")), 300));
    // During the back-off even the right password from that address is ignored.
    EXPECT_FALSE(ask(datagram(SABLO_WIFI_TCP_REQ, tcpRequest(publicUdid, "secret-pass")), 300));
    YOTRA_Test_Advance_Time(SABLO_WIFI_BACKOFF_FIRST_MS);
    EXPECT_FALSE(ask(datagram(SABLO_WIFI_TCP_REQ, tcpRequest(publicUdid, "guess-2")), 300));
    YOTRA_Test_Advance_Time(SABLO_WIFI_BACKOFF_FIRST_MS);  // the second wrong one doubled it
    EXPECT_FALSE(ask(datagram(SABLO_WIFI_TCP_REQ, tcpRequest(publicUdid, "secret-pass")), 300));
    YOTRA_Test_Advance_Time(SABLO_WIFI_BACKOFF_FIRST_MS);
    // Another device's UDID with the right password is not answered either.
    EXPECT_FALSE(ask(datagram(SABLO_WIFI_TCP_REQ, tcpRequest(makeUdid(40, 5), "secret-pass")), 300));
    sandbox::LanTcpClient tcp;
    // No time is advanced after the foreign-UDID request, so that request added no back-off of its
    // own.
    EXPECT_EQ(0, connectApp(tcp));
}

TEST_F(WifiSetup, ListenTimesOutOnTheLibraryClockAndChecksItsArguments) {
    // Refused before listening: null or short udid, a 65-character password, a 129-character name
    // and a timeout of 65536.
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Listen_On_LAN(nullptr, "p", "n", 10));
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Listen_On_LAN("short", "p", "n", 10));
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Listen_On_LAN(udid.c_str(), std::string(65, 'p').c_str(), "n", 10));
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Listen_On_LAN(udid.c_str(), "p", std::string(129, 'n').c_str(), 10));
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Listen_On_LAN(udid.c_str(), "p", "n", 65536));
    startListen("secret-pass", 2000);
    // 100 ms of wall time does not end a 2000 timeout that runs on the library clock.
    EXPECT_EQ(std::future_status::timeout, listen.wait_for(std::chrono::milliseconds(100)));
    YOTRA_Test_Advance_Time(2000);
    EXPECT_EQ(SABLO_ER_TIMEOUT, listen.get());
}

TEST_F(WifiSetup, IoctrlMessagesSplitAcrossReadsAreQueuedOnceAndKeptUntilTaken) {
    startListen();
    sandbox::LanTcpClient tcp;
    ASSERT_EQ(0, connectApp(tcp));
    const std::string payload = "0123456789abcdef";
    // A 4-byte header of big-endian type (0x012c is 300) and big-endian length (16), followed by
    // the payload.
    const std::string msg = std::string{'\x01', '\x2c', 0, static_cast<char>(payload.size())} + payload;  // type 300
    // Sent in three pieces, the first two splitting the header, so the device must join reads
    // before it queues the message.
    ASSERT_TRUE(tcp.sendBytes(msg.substr(0, 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(tcp.sendBytes(msg.substr(1, 6)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(tcp.sendBytes(msg.substr(7)));
    unsigned type = 0;
    // A null buffer only peeks: it returns the length and type and leaves the message queued.
    ASSERT_TRUE(eventually([&] { return Sablo_Recv_IOCtrl_From_LAN(&type, nullptr, 0, 0) == 16; }));
    EXPECT_EQ(300u, type);
    EXPECT_EQ(16, Sablo_Recv_IOCtrl_From_LAN(&type, nullptr, 0, 0));  // still there
    char small[8];
    // A buffer smaller than the payload is refused and the message stays.
    EXPECT_EQ(SABLO_ER_EXCEED_BUFFER_SIZE, Sablo_Recv_IOCtrl_From_LAN(&type, small, sizeof small, 0));
    char buf[64] = {};
    EXPECT_EQ(16, Sablo_Recv_IOCtrl_From_LAN(&type, buf, sizeof buf, 0));
    EXPECT_EQ(payload, std::string(buf, 16));
    // Taking the message empties the queue; with a wait of 0 the next call times out at once.
    EXPECT_EQ(SABLO_ER_TIMEOUT, Sablo_Recv_IOCtrl_From_LAN(&type, buf, sizeof buf, 0));
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Recv_IOCtrl_From_LAN(nullptr, buf, sizeof buf, 0));
}

TEST_F(WifiSetup, TheSizeTableDecidesWhatIsSent) {
    // Before any app has connected, sending fails with SABLO_ER_TCP_CONNECTION_NOT_CREATE.
    EXPECT_EQ(SABLO_ER_TCP_CONNECTION_NOT_CREATE, Sablo_Send_IOCtrl_On_LAN(1, "abcd", 4));
    startListen();
    sandbox::LanTcpClient tcp;
    ASSERT_EQ(0, connectApp(tcp));
    const std::string bytes(200, 'z');
    struct Case {
        unsigned type, size;
        int expected;
    };
    // Each case is type, size and the result the device's size table gives: the size on success,
    // SABLO_ER_MESSAGE_CHECK_FAIL for a size the table refuses, and invalid argument for types 0
    // and 65535 and for size 0.
    const Case cases[] = {
        {4, 68, 68}, {4, 50, SABLO_ER_MESSAGE_CHECK_FAIL}, {10, 3, 3}, {1, 4, 4}, {1, 5, SABLO_ER_MESSAGE_CHECK_FAIL},
        {3, 1, 1}, {2, 50, 50}, {5, 67, 67}, {6, 33, SABLO_ER_MESSAGE_CHECK_FAIL}, {11, 51, 51},
        {20, 72, 72}, {20, 70, SABLO_ER_MESSAGE_CHECK_FAIL}, {0, 4, SABLO_ER_INVALID_ARG},
        {65535, 4, SABLO_ER_INVALID_ARG}, {10, 0, SABLO_ER_INVALID_ARG},
    };
    size_t expectedBytes = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, Sablo_Send_IOCtrl_On_LAN(c.type, bytes.data(), c.size)) << c.type << "/" << c.size;
        // Each accepted message puts a 4-byte header and its payload on the wire.
        if (c.expected > 0) expectedBytes += 4 + c.size;
    }
    // The app receives exactly the accepted messages, header and payload.
    std::string got;
    ASSERT_TRUE(eventually([&] {
        auto chunk = tcp.readRaw(100);
        got += chunk;
        return got.size() >= expectedBytes;
    }));
    EXPECT_EQ(expectedBytes, got.size());
    // The first accepted message is type 4 with 68 bytes, so its header reads 00 04 00 44.
    EXPECT_EQ(std::string("\x00\x04\x00\x44", 4), got.substr(0, 4));
}

TEST_F(WifiSetup, AnIoctrlMessageAboveTheBufferDropsTheConnection) {
    startListen();
    sandbox::LanTcpClient tcp;
    ASSERT_EQ(0, connectApp(tcp));
    // The header claims type 10 with length 0x1000, 4096 bytes, more than the receive buffer
    // takes.
    ASSERT_TRUE(tcp.sendBytes(std::string{'\x00', '\x0a', '\x10', '\x00'} + std::string(4096, 'q')));  // 4,096
    EXPECT_TRUE(eventually([] { return SabloWifiState() == SABLO_WIFI_TCP_FAILED; }));
    unsigned type = 0;
    // The dropped connection leaves nothing to read from, not even queued messages.
    EXPECT_EQ(SABLO_ER_TCP_CONNECTION_NOT_CREATE, Sablo_Recv_IOCtrl_From_LAN(&type, nullptr, 0, 0));  // dropped
}

// Feeds the receive step directly: a payload of 0x0ffc (4092) bytes, 4096 with its header, is
// taken, and 0x0ffd (4093) gives -1.
TEST(WifiSetupDirect, TheLargestMessageFitsAndLargerOnesAreRefused) {
    ASSERT_EQ(0, Sablo_WiFi_Setup_Start_On_LAN(0, 1));
    std::string msg = std::string{'\x00', '\x0a', '\x0f', '\xfc'} + std::string(4092, 'm');
    EXPECT_EQ(0, SabloWifiIoctrlReceive(reinterpret_cast<const unsigned char*>(msg.data()), msg.size()));
    std::string over = std::string{'\x00', '\x0a', '\x0f', '\xfd'} + std::string(4093, 'm');
    EXPECT_EQ(-1, SabloWifiIoctrlReceive(reinterpret_cast<const unsigned char*>(over.data()), over.size()));
    Sablo_WiFi_Setup_Stop_On_LAN();
    // 2 is refused as the first argument of Start_On_LAN.
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_WiFi_Setup_Start_On_LAN(2, 1));
}

}  // namespace
