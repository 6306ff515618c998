// The camera stream reader: multipart parsing in pieces of every size, Content-Type checks, and
// whole sessions against an MJPEG HTTP server on loopback feeding the real frame buffer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "frame_buffer.h"
#include "yotra/camera_stream.h"
#include "yotra/mjpeg.h"

namespace {

using yotra::MjpegPart;
using yotra::MjpegPartReader;

// One part as the reader reported it: content type, a copy of the body, its size and whether it
// went over the limit.
struct Got {
    std::string type, body;
    size_t size;
    bool tooLarge;
};

// One multipart part with its delimiter line, Content-Type and Content-Length headers, blank line,
// body and trailing CRLF; the boundary defaults to "frame".
std::string Part(const std::string& type, const std::string& body, const std::string& b = "frame") {
    return "--" + b + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n";
}

// Starts FF D8 and ends FF D9 with seed-dependent bytes between; for n of 4 or more the result is
// exactly n bytes, while n = 3 still gives 4.
std::string Jpeg(size_t n, int seed) {
    std::string s = "\xff\xd8";
    for (size_t i = 0; s.size() < n - 2; ++i)
        s.push_back(char((i * 37 + size_t(seed)) & 0xff));
    return s + "\xff\xd9";
}

// Feeds the stream in slices of `piece` bytes and stops at the first feed that returns false; a
// 10-byte stream with piece 4 goes in as 4, 4 and 2 bytes.
std::vector<Got> ParseInPieces(const std::string& stream, size_t piece, size_t maxPart,
                               std::string* error = nullptr) {
    std::vector<Got> got;
    MjpegPartReader r("frame", maxPart, [&](const MjpegPart& p) {
        got.push_back({p.contentType, std::string(p.body), p.size, p.tooLarge});
        return true;
    });
    for (size_t off = 0; off < stream.size(); off += piece)
        if (!r.feed(std::string_view(stream).substr(off, piece))) break;
    if (error) *error = r.error();
    return got;
}

TEST(MjpegPartReaderTest, SplitsPartsWhateverThePieceSize) {
    const std::string a = Jpeg(500, 1), c = Jpeg(3000, 3);
    // A body that holds a near-delimiter must come through intact.
    const std::string tricky = "x\r\n--framf\r\n--fram" + std::string(10, 'y');
    // The last part has no Content-Length and a lower-case header with a trailing space, so its
    // 3000-byte body can only be found by the closing delimiter.
    const std::string stream =
        "preamble\r\n" + Part("image/jpeg", a) + Part("text/plain", "hello") +
        Part("image/jpeg", "") + Part("image/jpeg", tricky) +
        "--frame\r\ncontent-type:image/jpeg \r\n\r\n" + c + "\r\n--frame--\r\n";
    // Piece 1 splits every delimiter and header across feeds; piece 100000 hands the whole stream
    // over in one call.
    for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(64), size_t(100000)}) {
        auto got = ParseInPieces(stream, piece, 2000);
        ASSERT_EQ(got.size(), 5u) << piece;
        EXPECT_EQ(got[0].type, "image/jpeg");
        EXPECT_EQ(got[0].body, a);
        EXPECT_EQ(got[1].type, "text/plain");
        EXPECT_EQ(got[1].body, "hello");
        EXPECT_EQ(got[2].size, 0u);
        EXPECT_EQ(got[3].body, tricky);
        EXPECT_TRUE(got[4].tooLarge) << piece; // 3000 bytes over a limit of 2000
        EXPECT_EQ(got[4].size, c.size());
        EXPECT_TRUE(got[4].body.empty());
    }
}

TEST(MjpegPartReaderTest, RefusesEndlessHeadersAndLines) {
    std::string error;
    // A header line of 20000 bytes that never ends is refused with an error and yields no part.
    auto got = ParseInPieces("--frame\r\nX-A: " + std::string(20000, 'a'), 512, 100, &error);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(error, "part headers too long");
    // A delimiter followed by 5000 spaces and no line end is refused as too long a delimiter line.
    got = ParseInPieces("--frame" + std::string(5000, ' '), 512, 100, &error);
    EXPECT_EQ(error, "delimiter line too long");
    // A preamble without any delimiter is dropped as it streams, never stored.
    got = ParseInPieces(std::string(3'000'000, 'p'), 4096, 100, &error);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(error, "");
}

// A missing boundary parameter is accepted as an empty boundary; a parameter without a value, a
// duplicate boundary, a type without subtype and an unclosed quote are rejected, and parameter
// names match in any case.
TEST(MjpegBoundaryTest, ParsesMediaTypeParameters) {
    struct Case {
        const char* contentType;
        bool ok;
        const char* boundary;
    } cases[] = {
        {"multipart/x-mixed-replace; boundary=frame", true, "frame"},
        {"multipart/x-mixed-replace;boundary=\"a b\"", true, "a b"},
        {"multipart/x-mixed-replace; charset=utf-8", true, ""},
        {"multipart/x-mixed-replace", true, ""},
        {"multipart/x-mixed-replace; BOUNDARY=Up", true, "Up"},
        {"multipart/x-mixed-replace; boundary", false, ""},
        {"multipart/x-mixed-replace; boundary=a; boundary=b", false, ""},
        {"multipart; boundary=a", false, ""},
        {"multipart/x-mixed-replace; boundary=\"open", false, ""},
    };
    for (const Case& c : cases) {
        auto r = yotra::multipartBoundary(c.contentType);
        EXPECT_EQ(r.ok(), c.ok) << c.contentType;
        if (r.ok()) {
            EXPECT_EQ(r.value(), c.boundary) << c.contentType;
        }
    }
}

// Pushes into the real frame buffer while `running` holds.
class BufferTarget : public yotra::FrameTarget {
  public:
    bool IsRunning() override { return running.load(); }
    common::Result<> PushMJPEGFrame(std::string_view frame) override {
        return yotra::pushFrameToBuffer(frame);
    }
    std::atomic<bool> running{true};
};

// Takes the next frame out of the frame buffer into a MAX_FRAME_SIZE buffer; a failing call gives
// an empty string, which the tests read as "no frame left".
std::string TakeFrame() {
    std::vector<uint8_t> buf(MAX_FRAME_SIZE);
    uint32_t n = 0;
    if (GetMJPEGFrame_Agent(buf.data(), int32_t(buf.size()), &n) != 0) return {};
    return std::string(reinterpret_cast<char*>(buf.data()), n);
}

// An MJPEG camera on loopback: serves `parts` (then ends, or keeps repeating the last one).
class Camera {
  public:
    Camera(std::string contentType, std::vector<std::string> parts, bool endless = false) {
        // sent_ is shared by every request to this server, so a later request continues the count
        // instead of starting again at part 0.
        server_.Get("/stream", [=, this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                contentType, [=, this](size_t i, httplib::DataSink& sink) {
                    (void)i;
                    size_t k = sent_++;
                    if (k < parts.size()) {
                        sink.write(parts[k].data(), parts[k].size());
                    } else if (endless && !parts.empty() && k < 2000) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        sink.write(parts.back().data(), parts.back().size());
                    } else {
                        std::string end = "--frame--\r\n";
                        sink.write(end.data(), end.size());
                        sink.done();
                    }
                    return true;
                });
        });
        server_.Get("/missing",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        // Binding before the thread starts makes port_ known when the constructor returns, so Url
        // works at once.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~Camera() {
        server_.stop();
        thread_.join();
    }
    std::string Url(const char* path = "/stream") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    httplib::Server server_;
    std::atomic<size_t> sent_{0};
    int port_ = 0;
    std::thread thread_;
};

class CameraStreamTest : public ::testing::Test {
  protected:
    void SetUp() override { InitFrameBuffer_Agent(); }
    void TearDown() override { CleanupFrameBuffer_Agent(); }
    // The boundary callback records the boundary and accepts the stream; each part goes to a
    // FrameFeeder over the given target and flag.
    yotra::CameraStreamResult Run(const std::string& url, yotra::FrameTarget* target,
                                  std::atomic<bool>& active, std::string* boundary = nullptr) {
        yotra::FrameFeeder feeder(target, active);
        return yotra::readCameraStream(
            url,
            [&](const std::string& b) {
                if (boundary) *boundary = b;
                return true;
            },
            [&](const MjpegPart& p) { return feeder.onPart(p); });
    }
};

TEST_F(CameraStreamTest, JpegPartsReachTheFrameBufferByteForByte) {
    const std::string a = Jpeg(20000, 1), c = Jpeg(777, 2);
    // Of five parts only the two JPEGs a and c reach the buffer: the text part, the empty part and
    // the one byte over the slot size are left out.
    Camera cam("multipart/x-mixed-replace; boundary=frame",
               {Part("image/jpeg", a), Part("text/plain", "status"), Part("image/jpeg", ""),
                Part("image/jpeg", Jpeg(MAX_FRAME_SIZE + 1, 9)), Part("image/jpeg", c)});
    BufferTarget target;
    std::atomic<bool> active{true};
    common::LogCapture log;
    std::string boundary;
    auto r = Run(cam.Url(), &target, active, &boundary);
    EXPECT_FALSE(r.refused);
    EXPECT_FALSE(r.readError) << r.detail;
    EXPECT_EQ(boundary, "frame");
    // The count covers all five parts, including those not pushed.
    EXPECT_EQ(r.parts, 5u);
    EXPECT_EQ(TakeFrame(), a);
    EXPECT_EQ(TakeFrame(), c);
    EXPECT_EQ(TakeFrame(), "");
    EXPECT_TRUE(log.contains("Received empty frame"));
    // 1048577 is MAX_FRAME_SIZE + 1, the size of the fourth part, and 1048576 the slot size from
    // the same constant.
    EXPECT_TRUE(log.contains("Skipping camera frame of 1048577 bytes: larger than the frame "
                             "buffer's slot of 1048576 bytes"));
    EXPECT_TRUE(log.contains("MJPEG stream ended"));
}

TEST_F(CameraStreamTest, RefusedStreamsGiveTheirLiveErrors) {
    Camera jpeg("image/jpeg", {Jpeg(100, 1)});
    Camera noBoundary("multipart/x-mixed-replace", {Part("image/jpeg", "x")});
    Camera badType("multipart/x-mixed-replace; boundary", {Part("image/jpeg", "x")});
    struct Case {
        std::string url;
        int code;
        std::string msg;
    } cases[] = {
        {jpeg.Url(), 204, "camera stream is not an vaild stream, content-type: image/jpeg"},
        {noBoundary.Url(), 206, "error no boundary found in content type"},
        {badType.Url(), 205, "error parsing content type: mime: invalid media parameter"},
        {jpeg.Url("/missing"), 203, "snapshot request failed with status: 404"},
    };
    BufferTarget target;
    for (const Case& c : cases) {
        std::atomic<bool> active{true};
        bool opened = false;
        auto r = yotra::readCameraStream(
            c.url, [&](const std::string&) { return opened = true; },
            [](const MjpegPart&) { return true; });
        ASSERT_TRUE(r.refused) << c.url;
        EXPECT_EQ(r.refused->code, c.code);
        EXPECT_EQ(r.refused->msg, c.msg);
        // The boundary callback is never called for a stream that was refused.
        EXPECT_FALSE(opened);
    }
    // A port held by a socket that is bound but does not listen: refused, and no other program
    // can take the port meanwhile.
    int held = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With sin_port left at zero the kernel picks a free port, which getsockname then reads back
    // into addr.
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/stream";
    auto r = yotra::readCameraStream(
        url, [](const std::string&) { return true; }, [](const MjpegPart&) { return true; });
    ASSERT_TRUE(r.refused);
    EXPECT_EQ(r.refused->code, 202);
    EXPECT_EQ(r.refused->msg.rfind("fetching snapshot error: ", 0), 0u);
    close(held);
}

TEST_F(CameraStreamTest, AStopCommandOrAnEndedServiceEndsTheStream) {
    Camera cam("multipart/x-mixed-replace; boundary=frame", {Part("image/jpeg", Jpeg(1000, 5))},
               /*endless=*/true);
    {
        BufferTarget target;
        std::atomic<bool> active{true};
        size_t seen = 0;
        yotra::FrameFeeder feeder(&target, active);
        auto r = yotra::readCameraStream(
            cam.Url(), [](const std::string&) { return true; },
            [&](const MjpegPart& p) {
                if (++seen == 3) active = false; // "stopLive"
                return feeder.onPart(p);
            });
        EXPECT_FALSE(r.refused);
        // The reader stops right after the part on which active turned false, so exactly three
        // parts were seen and pushed.
        EXPECT_EQ(seen, 3u);
        EXPECT_EQ(feeder.pushed(), 3u);
    }
    {
        BufferTarget target;
        target.running = false; // the service has ended on its own
        std::atomic<bool> active{true};
        common::LogCapture log;
        auto r = Run(cam.Url(), &target, active);
        // With the target not running the feeder clears active after the first part, which ends
        // the stream.
        EXPECT_EQ(r.parts, 1u);
        EXPECT_FALSE(active.load());
        EXPECT_TRUE(log.contains("MJPEG stream stopped"));
    }
    {
        std::atomic<bool> active{true};
        size_t seen = 0;
        common::LogCapture log;
        // With no target each frame is logged and dropped; the callback returns false after the
        // second part to end the stream.
        yotra::FrameFeeder feeder(nullptr, active);
        yotra::readCameraStream(
            cam.Url(), [](const std::string&) { return true; },
            [&](const MjpegPart& p) { return feeder.onPart(p) && ++seen < 2; });
        EXPECT_TRUE(
            log.contains("YOTRA server not initialized, dropping frame of size 1000 bytes"));
    }
}

} // namespace
