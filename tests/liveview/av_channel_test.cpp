// AV servers and clients over real loopback sessions (direct and through the sandbox relay):
// start records, frames with their information record, JSON requests reaching the handler, the
// frame bound, slow and lying peers, and both ends stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AvChannelAPIs.h"
#include "pelx_fixture.h"

using namespace testing_pelx;

namespace {

// The handler runs on the library's side, while the test bodies read these calls, so every access
// takes mu; SetUp clears calls before each test.
struct Seen {
    std::mutex mu;
    std::vector<std::string> calls; // "func value"
};
// JsonHandler is handed over as a plain function pointer in the start record, so it can reach the
// call list only through this global.
Seen seen;

// Records each request; "startVideo" with a boolean value answers 200, "echo" answers 200 with
// its arguments, anything else 400.
int JsonHandler(int, const char* func, const YOTRA_Json_Obj* args, YOTRA_Json_Obj** response) {
    // value stays -1 unless args has a boolean "value"; the cases below expect -1 for a missing
    // value and for the string "yes".
    int value = -1;
    YOTRA_Json_Obj* v = nullptr;
    if (YOTRA_Json_Obj_Get_Sub_Obj(args, "value", &v) == 0) YOTRA_Json_Obj_Get_Bool(v, &value);
    {
        std::lock_guard lk(seen.mu);
        seen.calls.push_back(std::string(func) + " " + std::to_string(value));
    }
    // echo copies its args into *response, and the test expects the client to get exactly that
    // object text back.
    if (strcmp(func, "echo") == 0) {
        YOTRA_Json_Obj_Clone_Obj(args, response);
        return 200;
    }
    // value >= 0 means a boolean was read, so startVideo answers 200 for both true (1) and false
    // (0); an unknown func or an unread value gives 400.
    return strcmp(func, "startVideo") == 0 && value >= 0 ? 200 : 400;
}

// cb carries the record's size; StartRecordsMustCarryTheirSizes shows that a wrong cb is refused
// with AV_ER_INVALID_ARG.
AVServStartInConfig ServerConfig(int sid) {
    AVServStartInConfig in{};
    in.cb = sizeof in;
    in.sid = uint32_t(sid);
    in.channel = 0;
    in.timeout_sec = 10;
    in.server_type = 0;
    in.resend = 1;
    in.security_mode = 1;
    in.json_request = JsonHandler;
    return in;
}

// The pattern depends only on n and seed, so a receiver can rebuild the expected frame from its
// frame number alone, as the slow-reader test does.
std::vector<char> Bytes(size_t n, int seed) {
    std::vector<char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = char((i * 131 + size_t(seed) * 17) >> 3);
    return v;
}

// The viewer count and timestamp are sent in the information record, and the order test checks
// that both come back unchanged.
AvFrameInfo Info(uint8_t viewers, uint32_t ts) {
    AvFrameInfo fi{};
    fi.codec_id = AV_CODEC_MJPEG;
    fi.flags = 1;
    fi.online_num = viewers;
    fi.timestamp = ts;
    return fi;
}

// The parameter picks the road: false pairs directly, true sets PELX_DIRECT=0 before pairing, so
// the session goes through the sandbox relay.
class AvChannelTest : public PelxFixture, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        PelxFixture::SetUp();
        // After a fatal failure in the fixture's setup, nothing more is started here.
        if (HasFatalFailure()) return;
        ASSERT_EQ(avInitialize(10), 0);
        {
            std::lock_guard lk(seen.mu);
            seen.calls.clear();
        }
        LoginDevice();
        // This must be set before Pair, because the pairing is where the road is chosen.
        if (GetParam()) setenv("PELX_DIRECT", "0", 1);
        Pair(clientSid_, deviceSid_);
    }
    void TearDown() override {
        avDeInitialize();
        PelxFixture::TearDown();
    }
    // Starts both ends at once.
    void StartBoth(int& server, int& client, AVServStartOutConfig& sout) {
        int s = -1;
        // The server start runs on its own thread while the client start runs here, so both starts
        // are pending at the same time.
        std::thread t([&] {
            auto in = ServerConfig(deviceSid_);
            sout = AVServStartOutConfig{};
            sout.cb = sizeof sout;
            s = avServStartEx(&in, &sout);
        });
        AVClientStartInConfig cin{};
        cin.cb = sizeof cin;
        cin.sid = uint32_t(clientSid_);
        cin.timeout_sec = 10;
        AVClientStartOutConfig cout{};
        cout.cb = sizeof cout;
        client = avClientStartEx(&cin, &cout);
        t.join();
        // s is read only after join, once the thread has finished writing it.
        server = s;
        ASSERT_GE(server, 0);
        ASSERT_GE(client, 0);
        EXPECT_EQ(cout.resend, 1);
        // The client is told a 1 MiB frame bound, which FrameSizeAndArgumentBounds then enforces
        // on the sender.
        EXPECT_EQ(cout.max_frame_size, 1024u * 1024u);
    }
    int Recv(int client, std::vector<char>& frame, AvFrameInfo& info, unsigned& number,
             int timeoutMs = 5000) {
        // The destination is sized to AV_MAX_FRAME_LIMIT so any allowed frame fits, then it is
        // shrunk to the size received.
        frame.assign(AV_MAX_FRAME_LIMIT, 0);
        int size = 0, infoSize = 0;
        int rc = avRecvFrameData2(client, frame.data(), int(frame.size()), &size,
                                  reinterpret_cast<char*>(&info), sizeof info, &infoSize, &number,
                                  timeoutMs);
        // A non-negative rc is the frame's size; on an error the vector is left empty.
        frame.resize(rc >= 0 ? size_t(rc) : 0);
        if (rc >= 0) {
            // The information record must arrive whole, at its full sizeof.
            EXPECT_EQ(infoSize, int(sizeof info));
        }
        return rc;
    }
    int clientSid_ = -1, deviceSid_ = -1;
};

TEST_P(AvChannelTest, FramesArriveWholeWithTheirRecordsInOrder) {
    int server = -1, client = -1;
    AVServStartOutConfig sout{};
    StartBoth(server, client, sout);
    EXPECT_EQ(sout.resend, 1u);
    EXPECT_EQ(sout.two_way_streaming, 0u);
    // The resend size is in KiB: 64 caps a frame at 65536 bytes in the bounds test, so 1024 is
    // what lets the 1 MiB frame below through.
    ASSERT_EQ(avServSetResendSize(server, 1024), 0);
    // Sent one at a time: a frame offered while a whole resend buffer is still unsent is dropped.
    const size_t sizes[] = {1, 16, 70000, 1024 * 1024, 333};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        auto f = Bytes(sizes[i], int(i));
        // The timestamps start at 0xFFFFFFF0, near the top of 32 bits, and must pass through
        // unchanged.
        auto fi = Info(uint8_t(i + 1), 0xFFFFFFF0u + uint32_t(i));
        ASSERT_EQ(avSendFrameData(server, f.data(), int(f.size()), &fi, sizeof fi), 0) << i;
        std::vector<char> got;
        AvFrameInfo gi{};
        unsigned number = 99;
        ASSERT_EQ(Recv(client, got, gi, number), int(sizes[i]));
        EXPECT_EQ(got, f);
        // Frame numbers count from 0, one per frame sent.
        EXPECT_EQ(number, unsigned(i));
        EXPECT_EQ(gi.codec_id, AV_CODEC_MJPEG);
        EXPECT_EQ(gi.flags, 1);
        EXPECT_EQ(gi.online_num, i + 1);
        EXPECT_EQ(gi.timestamp, 0xFFFFFFF0u + uint32_t(i));
    }
    std::vector<char> none;
    AvFrameInfo fi{};
    unsigned n = 0;
    // With a zero timeout and nothing queued, the receive returns AV_ER_DATA_NOREADY at once.
    EXPECT_EQ(Recv(client, none, fi, n, 0), AV_ER_DATA_NOREADY);
}

TEST_P(AvChannelTest, JsonRequestsReachTheHandler) {
    int server = -1, client = -1;
    AVServStartOutConfig sout{};
    StartBoth(server, client, sout);
    struct Case {
        const char* request;
        int status;
        const char* call; // what the handler saw, or nullptr when it was not called
    } cases[] = {
        {R"({"func":"startVideo","args":{"value":true}})", 200, "startVideo 1"},
        {R"({"func":"startVideo","args":{"value":false}})", 200, "startVideo 0"},
        {R"({"func":"startVideo","args":{"value":"yes"}})", 400, "startVideo -1"},
        {R"({"func":"startAudio","args":{"value":true}})", 400, "startAudio 1"},
        {R"({"func":"startVideo"})", 400, "startVideo -1"},
        {R"({"args":{"value":true}})", 400, nullptr},
        {R"({"func":"startVideo","args":[1]})", 400, nullptr},
        {R"({"func":"")", 400, nullptr},
        {R"(["func"])", 400, nullptr},
    };
    for (const Case& c : cases) {
        size_t before;
        {
            std::lock_guard lk(seen.mu);
            before = seen.calls.size();
        }
        char* response = nullptr;
        // A response pointer is passed even when no answer body is expected.
        EXPECT_EQ(avSendJSONCtrlRequest(client, c.request, &response, 5), c.status) << c.request;
        // Only echo fills a response; every other request, including those answered 200, leaves
        // the pointer null.
        EXPECT_EQ(response, nullptr);
        std::lock_guard lk(seen.mu);
        if (c.call) {
            ASSERT_EQ(seen.calls.size(), before + 1) << c.request;
            EXPECT_EQ(seen.calls.back(), c.call);
        } else {
            // A request with no func, args that are not an object, broken JSON or an array is
            // answered 400 without calling the handler.
            EXPECT_EQ(seen.calls.size(), before) << c.request;
        }
    }
    char* response = nullptr;
    ASSERT_EQ(avSendJSONCtrlRequest(client, R"({"func":"echo","args":{"a":[1,2]}})", &response, 5),
              200);
    ASSERT_NE(response, nullptr);
    EXPECT_STREQ(response, R"({"a":[1,2]})");
    // The echoed text belongs to the library and is released with avFreeJSONResponse.
    avFreeJSONResponse(response);
}

TEST_P(AvChannelTest, FrameSizeAndArgumentBounds) {
    int server = -1, client = -1;
    AVServStartOutConfig sout{};
    StartBoth(server, client, sout);
    auto fi = Info(1, 5);
    auto big = Bytes(1024 * 1024 + 1, 3);
    // 1 MiB + 1 is one byte over the bound reported to the client.
    EXPECT_EQ(avSendFrameData(server, big.data(), int(big.size()), &fi, sizeof fi),
              AV_ER_EXCEED_MAX_SIZE);
    ASSERT_EQ(avServSetResendSize(server, 64), 0);
    // With a 64 KiB resend buffer, 65537 bytes are refused and 65536 are accepted; that accepted
    // frame is the one the small receive below meets.
    EXPECT_EQ(avSendFrameData(server, big.data(), 65537, &fi, sizeof fi), AV_ER_EXCEED_MAX_SIZE);
    EXPECT_EQ(avSendFrameData(server, big.data(), 65536, &fi, sizeof fi), 0);
    EXPECT_EQ(avSendFrameData(server, big.data(), 0, &fi, sizeof fi), AV_ER_INVALID_ARG);
    // An information record longer than AV_MAX_FRAME_INFO is refused before anything is sent.
    EXPECT_EQ(avSendFrameData(server, big.data(), 10, big.data(), AV_MAX_FRAME_INFO + 1),
              AV_ER_INVALID_ARG);
    EXPECT_EQ(avServSetResendSize(server, 0), AV_ER_INVALID_ARG);
    // The resend size must lie between 1 and AV_MAX_FRAME_LIMIT / 1024 KiB.
    EXPECT_EQ(avServSetResendSize(server, AV_MAX_FRAME_LIMIT / 1024 + 1), AV_ER_INVALID_ARG);
    // A client index is not a server index, so sending on it fails with AV_ER_INVALID_AVINDEX.
    EXPECT_EQ(avSendFrameData(client, big.data(), 10, &fi, sizeof fi), AV_ER_INVALID_AVINDEX);
    // A destination too small drops the frame and tells its size.
    std::vector<char> small(100);
    int size = 0;
    EXPECT_EQ(
        avRecvFrameData2(client, small.data(), 100, &size, nullptr, 0, nullptr, nullptr, 5000),
        AV_ER_BUFPARA_MAXSIZE_INSUFF);
    // The pending frame is the 65536-byte one, and its size is reported even though it was
    // dropped.
    EXPECT_EQ(size, 65536);
}

TEST_P(AvChannelTest, AClientKeepsTheNewestFramesWhenItReadsTooSlowly) {
    int server = -1, client = -1;
    AVServStartOutConfig sout{};
    StartBoth(server, client, sout);
    auto fi = Info(1, 0);
    // Forty 1000-byte frames are sent while the client reads none of them.
    for (int i = 0; i < 40; ++i) {
        auto f = Bytes(1000, i);
        ASSERT_EQ(avSendFrameData(server, f.data(), int(f.size()), &fi, sizeof fi), 0);
    }
    // The answer travels behind the frames, so once it is here every frame has arrived.
    ASSERT_EQ(
        avSendJSONCtrlRequest(client, R"({"func":"startVideo","args":{"value":true}})", nullptr, 5),
        200);
    std::vector<unsigned> numbers;
    std::vector<char> got;
    unsigned n = 0;
    // A zero timeout drains only what is already held and stops at the first empty read.
    while (Recv(client, got, fi, n, 0) > 0) {
        numbers.push_back(n);
        // Frame i was built with seed i and numbers count from 0, so each number rebuilds its own
        // bytes.
        EXPECT_EQ(got, Bytes(1000, int(n)));
    }
    // Only the newest AV_CLIENT_MAX_FRAMES survive, numbered 40 − AV_CLIENT_MAX_FRAMES through 39.
    ASSERT_EQ(numbers.size(), size_t(AV_CLIENT_MAX_FRAMES));
    EXPECT_EQ(numbers.front(), 40u - AV_CLIENT_MAX_FRAMES);
    EXPECT_EQ(numbers.back(), 39u);
}

TEST_P(AvChannelTest, EitherEndStoppingEndsTheOther) {
    int server = -1, client = -1;
    AVServStartOutConfig sout{};
    StartBoth(server, client, sout);
    ASSERT_EQ(avClientStop(client), 0);
    auto fi = Info(1, 0);
    auto f = Bytes(10, 1);
    // The server learns of the stop only when a later send reports it, so the send is retried
    // until it returns AV_ER_SESSION_CLOSE_BY_REMOTE.
    EXPECT_TRUE(WaitFor([&] {
        return avSendFrameData(server, f.data(), 10, &fi, sizeof fi) ==
               AV_ER_SESSION_CLOSE_BY_REMOTE;
    }));
    EXPECT_EQ(avServStop(server), 0);
    // A second stop on the same index is refused, because the first one released it.
    EXPECT_EQ(avServStop(server), AV_ER_INVALID_AVINDEX);

    // The server stopping, on a session of its own (a channel number is not reused at once).
    Pair(clientSid_, deviceSid_);
    StartBoth(server, client, sout);
    ASSERT_EQ(avServStop(server), 0);
    std::vector<char> got;
    unsigned n = 0;
    // The client's pending receive ends with the remote close instead of waiting out its 5 s.
    EXPECT_EQ(Recv(client, got, fi, n), AV_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_EQ(avClientStop(client), 0);
}

TEST_P(AvChannelTest, ClosingTheSessionEndsBothEnds) {
    int server = -1, client = -1;
    AVServStartOutConfig sout{};
    StartBoth(server, client, sout);
    // The client's session is closed underneath both channels, without stopping either of them
    // first.
    ASSERT_EQ(PELX_Session_Close(clientSid_), 0);
    std::vector<char> got;
    AvFrameInfo fi = Info(1, 0);
    unsigned n = 0;
    EXPECT_EQ(Recv(client, got, fi, n), AV_ER_SESSION_CLOSE_BY_REMOTE);
    auto f = Bytes(10, 1);
    EXPECT_TRUE(WaitFor([&] {
        return avSendFrameData(server, f.data(), 10, &fi, sizeof fi) ==
               AV_ER_SESSION_CLOSE_BY_REMOTE;
    }));
    // A request on the closed session must not be answered 200; the 1 s timeout keeps the test
    // short.
    EXPECT_NE(avSendJSONCtrlRequest(client, R"({"func":"x"})", nullptr, 1), 200);
}

// The test names end in Direct or Relayed, after the road.
INSTANTIATE_TEST_SUITE_P(Roads, AvChannelTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Relayed" : "Direct"; });

// Peers that do not speak through the client functions: a raw reliable channel on the app's end.
class AvRawPeerTest : public PelxFixture {
  protected:
    void SetUp() override {
        PelxFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(avInitialize(10), 0);
        LoginDevice();
        Pair(clientSid_, deviceSid_);
        // The server start runs on a thread because its raw peer on the client session is created
        // here at the same time.
        std::thread t([&] {
            auto in = ServerConfig(deviceSid_);
            AVServStartOutConfig out{};
            out.cb = sizeof out;
            server_ = avServStartEx(&in, &out);
        });
        rdt_ = RDT_Create(clientSid_, 5000, 0);
        t.join();
        ASSERT_GE(rdt_, 0);
        ASSERT_GE(server_, 0);
    }
    void TearDown() override {
        avDeInitialize();
        PelxFixture::TearDown();
    }
    int clientSid_ = -1, deviceSid_ = -1, server_ = -1, rdt_ = -1;
};

// Messages an app must never send, each refused from its header alone.
class AvMalformedTest : public AvRawPeerTest,
                        public ::testing::WithParamInterface<std::vector<unsigned char>> {};

TEST_P(AvMalformedTest, EndsTheChannel) {
    const auto& bytes = GetParam();
    // The whole message goes out in one write, so the server sees a complete header.
    ASSERT_EQ(RDT_Write(rdt_, reinterpret_cast<const char*>(bytes.data()), int(bytes.size())),
              int(bytes.size()));
    auto fi = Info(1, 0);
    char f[10] = {};
    // Once the server has refused the message, its next send reports AV_ER_PROTOCOL; the test
    // polls until that happens.
    EXPECT_TRUE(
        WaitFor([&] { return avSendFrameData(server_, f, 10, &fi, sizeof fi) == AV_ER_PROTOCOL; }));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, AvMalformedTest,
    ::testing::Values(
        std::vector<unsigned char>{3, 1, 0, 0, 0xff, 0xff, 0xff, 0xff},      // a 4 GiB JSON request
        std::vector<unsigned char>{2, 1, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0},      // a frame from the app
        std::vector<unsigned char>{3, 2, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, '{'}, // another version
        std::vector<unsigned char>{3, 1, 4, 0, 5, 0, 0, 0, 1, 0, 0, 0, '{'}, // info on a request
        std::vector<unsigned char>{9, 1, 0, 0, 0, 0, 0, 0}));                // unknown type

TEST_F(AvRawPeerTest, AnAppThatDoesNotReadNeverBlocksTheSender) {
    // 64 KiB holds one 60000-byte frame at a time.
    ASSERT_EQ(avServSetResendSize(server_, 64), 0);
    auto f = Bytes(60000, 1);
    auto fi = Info(1, 0);
    int sent = 0, dropped = 0;
    // The loop stops at the first refused frame, or after 200 sends.
    for (int i = 0; i < 200 && dropped == 0; ++i) {
        int rc = avSendFrameData(server_, f.data(), int(f.size()), &fi, sizeof fi);
        if (rc == 0)
            ++sent;
        else if (rc == AV_ER_SEND_QUEUE_FULL)
            ++dropped;
        else
            FAIL() << rc;
        // Give the session's writer a moment to put what is queued on the wire.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Because the loop ends at the first drop, exactly one drop means the sender was refused
    // without blocking.
    EXPECT_EQ(dropped, 1);
    // The window (256 KiB) plus one resend buffer is all that is ever held.
    EXPECT_LE(sent * 60000, int(RDT_WINDOW) + 2 * 65536);
}

TEST_F(AvRawPeerTest, StartRecordsMustCarryTheirSizes) {
    auto in = ServerConfig(deviceSid_);
    AVServStartOutConfig out{};
    // An output record whose cb is not its real size is refused, and then an input record with a
    // wrong cb is refused too.
    out.cb = 100;
    EXPECT_EQ(avServStartEx(&in, &out), AV_ER_INVALID_ARG);
    out.cb = sizeof out;
    in.cb = 111;
    EXPECT_EQ(avServStartEx(&in, &out), AV_ER_INVALID_ARG);
}

TEST_F(AvRawPeerTest, APendingStartCanBeEnded) {
    int rc = 0;
    std::thread t([&] {
        auto in = ServerConfig(deviceSid_);
        // Channel 1 has no client, so this start waits until it is ended.
        in.channel = 1;
        AVServStartOutConfig out{};
        out.cb = sizeof out;
        rc = avServStartEx(&in, &out);
    });
    // avServExit is retried until it succeeds, since the start may not yet be pending when it is
    // first called.
    EXPECT_TRUE(WaitFor([&] { return avServExit(deviceSid_, 1) == 0; }));
    t.join();
    EXPECT_EQ(rc, AV_ER_STOPPED);
}

} // namespace
