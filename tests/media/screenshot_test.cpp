// Screenshots: the placeholder picture is never uploaded, a 403 drops the upload URL, a 204 puts
// again, missing credentials fail both attempts a second apart; the rotated JPEG is the original
// turned by 180 degrees within JPEG tolerance, whole blocks or not; content types are
// sniffed from the bytes.
#include "media_rig.h"

#include "common/crypto.h"
#include "common/log.h"
#include "vostrel/device_image.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>

namespace mediatest {
namespace {

using namespace std::chrono_literals;
using common::Millis;

// Tests JPEG rotation, content-type sniffing and the screenshot flow of vostrel::Screenshots
// against the rig's fake camera, cloud and storage. decode turns a JPEG into packed RGB with
// TurboJPEG. meanDifferenceTurned compares one picture with another turned by 180 degrees, so
// rotation is judged by decoded pixel values rather than bytes, which differ after lossy
// re-encoding. ScreenshotTest builds a fresh Screenshots object per test, with the SHA-256 of the
// camera's placeholder picture as its placeholder digest. Each case drives it through
// onGetCameraList and inspects the cloud's requests, stored objects, the fake clock's sleeps and
// the log.
struct Pixels {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
};

Pixels decode(const std::string& jpeg) {
    Pixels p;
    tjhandle tj = tjInitDecompress();
    int sub = 0, cs = 0;
    auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
    // The header is read first to learn the size. If it cannot be read, rgb stays empty, which the
    // rotation test checks for.
    if (tjDecompressHeader3(tj, src, jpeg.size(), &p.w, &p.h, &sub, &cs) == 0) {
        p.rgb.resize(static_cast<size_t>(p.w * p.h * 3));
        // Pitch 0 means tightly packed rows of w × 3 bytes. A failed decode clears the buffer so
        // callers never see half-filled pixels.
        if (tjDecompress2(tj, src, jpeg.size(), p.rgb.data(), p.w, 0, p.h, TJPF_RGB, 0) != 0) p.rgb.clear();
    }
    tjDestroy(tj);
    return p;
}

// Mean absolute difference between `rotated` and `original` turned by 180 degrees.
double meanDifferenceTurned(const Pixels& original, const Pixels& rotated) {
    double sum = 0;
    for (int y = 0; y < original.h; ++y)
        for (int x = 0; x < original.w; ++x)
            for (int c = 0; c < 3; ++c) {
                // Pixel (x, y) of the original is paired with (w−1−x, h−1−y) of the other picture;
                // in 320x240, (0,0) pairs with (319,239). Both pictures must have the original's
                // size.
                int a = original.rgb[static_cast<size_t>((y * original.w + x) * 3 + c)];
                int b = rotated.rgb[static_cast<size_t>(((original.h - 1 - y) * original.w + (original.w - 1 - x)) * 3 + c)];
                sum += std::abs(a - b);
            }
    // Dividing by w × h × 3 gives the average difference per channel value on the 0 to 255 scale;
    // a 1x1 picture averages just 3 values.
    return sum / (static_cast<double>(original.w) * original.h * 3);
}

TEST(RotateJpeg, TurnsThePictureBy180Degrees) {
    struct Case {
        int w, h;
        double tolerance;  // mean difference per channel value
    } cases[] = {{1280, 720, 4.0}, {320, 240, 4.0}, {101, 75, 4.0}, {1, 1, 4.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
        std::string jpeg = sandbox::makeCameraFrame(c.w, c.h, 3);
        auto rotated = vostrel::rotateJPEG180(jpeg);
        ASSERT_TRUE(rotated) << rotated.error().message();
        Pixels a = decode(jpeg), b = decode(*rotated);
        ASSERT_EQ(b.w, c.w);
        ASSERT_EQ(b.h, c.h);
        ASSERT_FALSE(b.rgb.empty());
        EXPECT_LT(meanDifferenceTurned(a, b), c.tolerance);
        // Turning twice gives the picture back.
        auto twice = vostrel::rotateJPEG180(*rotated);
        ASSERT_TRUE(twice);
        // The lambda un-turns the twice-rotated picture so that meanDifferenceTurned, which turns
        // it again, compares it with the original as it stands. Two lossy passes allow twice the
        // tolerance.
        EXPECT_LT(meanDifferenceTurned(decode(jpeg), [&] {
                      Pixels t = decode(*twice);
                      Pixels back = t;  // compare with the original un-turned
                      for (int y = 0; y < t.h; ++y)
                          for (int x = 0; x < t.w; ++x)
                              for (int k = 0; k < 3; ++k)
                                  back.rgb[static_cast<size_t>(((t.h - 1 - y) * t.w + (t.w - 1 - x)) * 3 + k)] =
                                      t.rgb[static_cast<size_t>((y * t.w + x) * 3 + k)];
                      return back;
                  }()),
                  2 * c.tolerance);
    }
}

TEST(RotateJpeg, RefusesWhatIsNotAJpeg) {
    // Each input is refused: an empty string, plain text, and a four-byte prefix with nothing
    // after it.
    for (std::string bad : {std::string(), std::string("not a jpeg"), std::string("\xff\xd8\xff\xe0", 4)})
        EXPECT_FALSE(vostrel::rotateJPEG180(bad));
    // The first 200 bytes of a real frame start correctly but end mid-stream.
    std::string cut = sandbox::makeCameraFrame(64, 64, 1).substr(0, 200);
    EXPECT_FALSE(vostrel::rotateJPEG180(cut));
}

// Each input begins with the bytes of the expected type. Binary bytes fall back to
// application/octet-stream, and plain ASCII is taken as UTF-8 text.
TEST(SniffContentType, FollowsTheImageSignatures) {
    EXPECT_EQ(vostrel::sniffContentType(sandbox::makeCameraFrame(16, 16, 0)), "image/jpeg");
    EXPECT_EQ(vostrel::sniffContentType(std::string("\x89PNG\r\n\x1a\n....", 12)), "image/png");
    EXPECT_EQ(vostrel::sniffContentType("GIF89a..."), "image/gif");
    EXPECT_EQ(vostrel::sniffContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
    EXPECT_EQ(vostrel::sniffContentType("hello"), "text/plain; charset=utf-8");
}

struct ScreenshotTest : ::testing::Test {
    MediaRig rig;
    std::unique_ptr<vostrel::Screenshots> shots;

    void SetUp() override {
        vostrel::ScreenshotOptions options;
        options.snapshot.cameraBase = rig.camera.baseUrl();
        // The digest of the camera's placeholder picture lets Screenshots recognise a no-signal
        // frame by its hash.
        options.snapshot.placeholderDigest = common::crypto::sha256Hex(rig.camera.placeholder());
        shots = std::make_unique<vostrel::Screenshots>(rig.media(), rig.clock, nullptr, options);
    }
};

TEST_F(ScreenshotTest, RotatedSnapshotIsPutToTheRequestedUrl) {
    common::LogCapture log;
    shots->onGetCameraList(MediaRig::webcamList());
    auto urls = rig.cloud->requests("request_screenshot_url");
    ASSERT_EQ(urls.size(), 1u);
    // The URL request carries the device serial as both sn and userName, with the password read
    // through the rig's credentials callback.
    EXPECT_EQ(urls[0].dump(), R"({"sn":")" + kSn + R"(","userName":")" + kSn + R"(","password":"device-password"})");
    auto objects = rig.storage.objects();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].key, "/screenshots/1.jpg");
    EXPECT_EQ(objects[0].contentType, "image/jpeg");
    // The stored bytes must equal a fresh rotation of the snapshot the camera last served, so what
    // is uploaded is the rotated picture.
    EXPECT_EQ(objects[0].data, *vostrel::rotateJPEG180(rig.camera.lastSnapshot()));
    EXPECT_TRUE(log.contains("upload image statusCode: 200"));
    // The URL is kept for the next screenshot.
    shots->onGetCameraList(MediaRig::webcamList());
    EXPECT_EQ(rig.cloud->requests("request_screenshot_url").size(), 1u);
    EXPECT_EQ(rig.storage.objects().size(), 2u);
    EXPECT_TRUE(rig.clock.sleeps().empty());
}

TEST_F(ScreenshotTest, PlaceholderIsNeverUploaded) {
    // In no-signal mode the camera serves its placeholder, whose hash matches placeholderDigest,
    // so neither the cloud nor storage gets a request.
    rig.camera.setNoSignal(true);
    common::LogCapture log;
    shots->onGetCameraList(MediaRig::webcamList());
    EXPECT_TRUE(log.contains("❌ Snapshot is placeholder (no signal), skipping upload"));
    EXPECT_TRUE(rig.cloud->allRequests().empty());
    EXPECT_TRUE(rig.storage.requests().empty());
}

TEST_F(ScreenshotTest, ForbiddenUrlIsDroppedAndANewOneRequested) {
    // The first PUT is answered 403. After a 1 s sleep on the fake clock, a second URL is
    // requested and used, and that URL is kept.
    rig.storage.scriptAnswers({403});
    common::LogCapture log;
    shots->onGetCameraList(MediaRig::webcamList());
    EXPECT_EQ(rig.cloud->requests("request_screenshot_url").size(), 2u);
    auto puts = rig.storage.requests();
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0].path, "/screenshots/1.jpg");
    EXPECT_EQ(puts[1].path, "/screenshots/2.jpg");
    EXPECT_EQ(shots->uploadUrl(), rig.storage.url("/screenshots/2.jpg"));
    EXPECT_EQ(rig.clock.sleeps(), (std::vector<Millis>{1s}));
}

TEST_F(ScreenshotTest, NoContentAnswerPutsAgainToTheSameUrl) {
    // The scripted 204 leads to a second PUT on the same URL without a new URL request, and one
    // object ends up stored.
    rig.storage.scriptAnswers({204});
    shots->onGetCameraList(MediaRig::webcamList());
    EXPECT_EQ(rig.cloud->requests("request_screenshot_url").size(), 1u);
    auto puts = rig.storage.requests();
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0].path, puts[1].path);
    EXPECT_EQ(rig.storage.objects().size(), 1u);
}

TEST_F(ScreenshotTest, EmptyPasswordFailsBothAttemptsASecondApart) {
    {
        // The password is cleared under passwordLock because the credentials callback reads it
        // under the same lock.
        std::lock_guard l(rig.passwordLock);
        rig.password.clear();
    }
    common::LogCapture log;
    shots->onGetCameraList(MediaRig::webcamList());
    // Each of the two attempts logs the missing credentials and is followed by a 1 s sleep, giving
    // {1s, 1s}, and nothing is put.
    EXPECT_EQ(log.count("Error requestImageUrl: no credentials found"), 2u);
    EXPECT_EQ(rig.clock.sleeps(), (std::vector<Millis>{1s, 1s}));
    EXPECT_TRUE(rig.storage.requests().empty());
}

TEST_F(ScreenshotTest, CameraFailuresEndTheScreenshot) {
    struct Case {
        std::string list;
        int cameraStatus;
        std::string line;  // "" : nothing said
    } cases[] = {
        {"{", 0, "parse WebcamsListResponse error:"},
        {R"({"result":{"webcams":[]}})", 0, ""},
        {MediaRig::webcamList(), 503, "Snapshot request failed with status: 503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        rig.camera.setStatus(c.cameraStatus);
        common::LogCapture log;
        shots->onGetCameraList(c.list);
        // An empty expected line means only the lack of cloud requests is checked.
        if (!c.line.empty()) EXPECT_TRUE(log.contains(c.line));
        EXPECT_TRUE(rig.cloud->allRequests().empty());
    }
    // A camera that cannot be reached.
    vostrel::SnapshotOptions gone;
    // Nothing is expected to listen on loopback port 1, so the fetch fails at connection time.
    gone.cameraBase = "http://127.0.0.1:1";
    common::LogCapture log;
    EXPECT_FALSE(vostrel::fetchSnapshot(MediaRig::webcamList(), gone));
    EXPECT_TRUE(log.contains("Error fetching snapshot:"));
}

} // namespace
} // namespace mediatest
