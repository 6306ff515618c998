// Thumbnail uploads into the object-store fake: from Moonraker's PNG (byte for byte), from a
// JPEG (sent as a PNG of the same size), from the Base64 block inside the G-code; the one-hour
// memory; retries after 6, 9, 14, 21 and 30 s.
#include "../vostrel/recording_sender.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/log.h"
#include "fake_storage.h"
#include "pki.h"
#include "vostrel/thumbnails.h"

#include <gtest/gtest.h>
#include <spng.h>
#include <turbojpeg.h>

#include <filesystem>

namespace printjobtest {
namespace {

using namespace std::chrono_literals;
using testsupport::writeFile;

// Fills the pixels with a repeating byte pattern, where i*7 wraps at 256, and compresses it at
// quality 90 without chroma subsampling. The return codes are not checked.
std::string makeJpeg(int w, int h) {
    std::vector<unsigned char> rgb(static_cast<size_t>(w * h * 3));
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 7);
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // A pitch of 0 tells TurboJPEG that rows are packed, w*3 bytes each.
    tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 90, 0);
    std::string jpeg(reinterpret_cast<char*>(out), size);
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

// Width and height of a PNG that decodes whole.
std::pair<uint32_t, uint32_t> pngSize(const std::string& png) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr ihdr{};
    size_t len = 0;
    std::pair<uint32_t, uint32_t> out{0, 0};
    // The size is returned only if the header reads and the whole image decodes to RGBA8; anything
    // else gives {0,0}, so a cut-off PNG fails the size comparison.
    if (spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &len) == 0) {
        std::vector<unsigned char> img(len);
        if (spng_decode_image(ctx, img.data(), len, SPNG_FMT_RGBA8, 0) == 0) out = {ihdr.width, ihdr.height};
    }
    spng_ctx_free(ctx);
    return out;
}

struct ThumbRig {
    testsupport::TempDir dir;
    common::FakeClock clock;
    // The fake object store requires these form fields and answers 400 when one is missing.
    sandbox::FakeStorage storage{{"key", "policy", "x-amz-signature"}};
    vostrel::AwsPostPolicy policy;
    std::unique_ptr<vostrel::Thumbnails> thumbs;

    ThumbRig() {
        // Every stored key must start with this prefix, matching the key field of the policy
        // below.
        storage.expectKeyPrefix("thumbs/");
        EXPECT_GT(storage.start(), 0);
        // The form fields are sent as given; the upload adds the object name after the thumbs/ key
        // prefix.
        policy = {storage.url("/bucket"), {{"key", "thumbs/"}, {"policy", "cG9saWN5"}, {"x-amz-signature", "abc"}}};
        // The .thumbs folder under the G-code root is where tests place thumbnail files named by
        // relative path.
        std::filesystem::create_directories(dir.file("gcodes/.thumbs"));
        vostrel::ThumbnailHooks hooks;
        // Relative thumbnail paths are resolved against this root.
        hooks.gcodesRoot = [this] { return dir.file("gcodes"); };
        thumbs = std::make_unique<vostrel::Thumbnails>(clock, hooks);
    }
    void upload(const std::string& name, const std::string& key, const std::string& rel) {
        thumbs->uploadThumbnailsWithInfo(name, policy, key, rel);
        // Waits for the queued upload to finish, so the storage can be checked right after.
        thumbs->drain();
    }
};

TEST(Thumbnails, APngIsSentByteForByteAndAJpegAsAPngOfTheSameSize) {
    ThumbRig rig;
    std::string jpeg = makeJpeg(48, 32);
    // The PNG comes from toPng of the JPEG, so both files show the same 48x32 picture.
    auto png = vostrel::toPng(jpeg);
    ASSERT_TRUE(png) << png.error().message();
    writeFile(rig.dir.file("gcodes/.thumbs/a-48x32.png"), *png);
    writeFile(rig.dir.file("gcodes/.thumbs/b-48x32.jpg"), jpeg);

    rig.upload("/a.gcode", "k1", ".thumbs/a-48x32.png");
    rig.upload("/b.gcode", "k2", ".thumbs/b-48x32.jpg");
    auto objects = rig.storage.objects();
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0].key, "thumbs/k1.png");
    EXPECT_EQ(objects[0].fileName, "k1.png");
    // Both objects go up as application/octet-stream, whatever the source format.
    EXPECT_EQ(objects[0].contentType, "application/octet-stream");
    EXPECT_TRUE(objects[0].data == *png);
    EXPECT_EQ(objects[0].fields.at("policy"), "cG9saWN5");
    EXPECT_EQ(objects[1].key, "thumbs/k2.png");
    // The JPEG upload is not compared byte for byte, only decoded and measured.
    EXPECT_EQ(pngSize(objects[1].data), std::make_pair(48u, 32u));
    EXPECT_EQ(rig.thumbs->remembered(), 2u);
}

TEST(Thumbnails, TheBase64BlockInsideTheGcodeIsUploadedAndAFileWithoutOneUploadsNothing) {
    ThumbRig rig;
    auto png = *vostrel::toPng(makeJpeg(16, 16));
    std::string b64 = common::crypto::base64Encode(png);
    // The header gives the block's size and the Base64 length; CRLF line endings are used
    // throughout.
    std::string gcode = ";FLAVOR:Marlin\r\n; thumbnail begin 16x16 " + std::to_string(b64.size()) + "\r\n";
    // The Base64 text is split into lines of 78 characters, each after a "; " prefix.
    for (size_t i = 0; i < b64.size(); i += 78) gcode += "; " + b64.substr(i, 78) + "\r\n";
    // A second, 1x1 block follows. The check on data below shows that block is not the one sent.
    gcode += "; thumbnail end\r\n; thumbnail begin 1x1 4\r\n; AAAA\r\n; thumbnail end\r\nG28\r\n";
    writeFile(rig.dir.file("gcodes/c.gcode"), gcode);
    writeFile(rig.dir.file("gcodes/plain.gcode"), "G28\nG1 X1\n");

    common::LogCapture logs;
    // An empty relative path makes the thumbnail come from the G-code itself, and the upload is
    // named thumbnail.png.
    rig.upload("/c.gcode", "k3", "");
    // A file without a block logs an error and makes no request.
    rig.upload("/plain.gcode", "k4", "");
    auto objects = rig.storage.objects();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].fileName, "thumbnail.png");
    EXPECT_EQ(objects[0].key, "thumbs/k3.png");
    EXPECT_TRUE(objects[0].data == png);
    EXPECT_TRUE(logs.contains("extractThumbnail error: no thumbnail block"));
}

TEST(Thumbnails, AnUploadIsRememberedForAnHour) {
    ThumbRig rig;
    writeFile(rig.dir.file("gcodes/.thumbs/a.png"), *vostrel::toPng(makeJpeg(8, 8)));
    rig.upload("/a.gcode", "k", ".thumbs/a.png");
    // The same key right after a success makes no second request.
    rig.upload("/a.gcode", "k", ".thumbs/a.png");
    EXPECT_EQ(rig.storage.requests().size(), 1u);
    rig.clock.sleepFor(59min);
    // At 59 minutes the key is still remembered.
    rig.upload("/a.gcode", "k", ".thumbs/a.png");
    EXPECT_EQ(rig.storage.requests().size(), 1u);
    // At 61 minutes in all, the memory has lapsed and the expired entry is pruned, not just
    // ignored.
    rig.clock.sleepFor(2min);
    EXPECT_FALSE(rig.thumbs->recentlyUploaded("k"));
    EXPECT_EQ(rig.thumbs->remembered(), 0u) << "old entries are forgotten";
    rig.upload("/a.gcode", "k", ".thumbs/a.png");
    EXPECT_EQ(rig.storage.requests().size(), 2u);
}

TEST(Thumbnails, AStorageAnsweringFiveHundredSeesSixPostsSpacedByTheWaits) {
    ThumbRig rig;
    writeFile(rig.dir.file("gcodes/.thumbs/a.png"), *vostrel::toPng(makeJpeg(8, 8)));
    // Seven 500 answers are scripted, but only six are used: the first post and five retries.
    rig.storage.scriptAnswers({500, 500, 500, 500, 500, 500, 500});
    common::LogCapture logs;
    rig.upload("/a.gcode", "k", ".thumbs/a.png");
    EXPECT_EQ(rig.storage.requests().size(), 6u);
    // The fake clock records the waits between the posts in order, 6, 9, 14, 21 and 30 seconds,
    // with none after the last.
    EXPECT_EQ(rig.clock.sleeps(), (std::vector<common::Millis>{6s, 9s, 14s, 21s, 30s}));
    EXPECT_TRUE(logs.contains("Upload thumbnail error exceed retry limit."));
    // A failed upload is not remembered, so a later call will try again.
    EXPECT_FALSE(rig.thumbs->recentlyUploaded("k"));
}

TEST(Thumbnails, TheStorageRefusesABadFormAndPathsOutsideTheRootAreNotOpened) {
    ThumbRig rig;
    writeFile(rig.dir.file("gcodes/.thumbs/a.png"), *vostrel::toPng(makeJpeg(8, 8)));
    writeFile(rig.dir.file("secret.png"), *vostrel::toPng(makeJpeg(8, 8)));
    common::LogCapture logs;
    // The path leaves the G-code root, so the file is never opened or posted even though it
    // exists.
    rig.upload("/a.gcode", "k", "../secret.png");
    EXPECT_TRUE(rig.storage.requests().empty());
    EXPECT_TRUE(logs.contains("cant read thumbnails: "));

    rig.policy.FormData.erase("x-amz-signature");
    // Clears the scripted answers, so the fake judges the form itself.
    rig.storage.scriptAnswers({});
    rig.thumbs->uploadThumbnailFromFile("k", ".thumbs/a.png", rig.policy, 5);
    auto requests = rig.storage.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].status, 400);
    // The fake names the missing field in its refusal.
    EXPECT_EQ(requests[0].error, "the policy field \"x-amz-signature\" is missing");
}

TEST(Thumbnails, TheThumbnailCommandUploadsThePictureOfTheFileBeingPrinted) {
    ThumbRig rig;
    writeFile(rig.dir.file("gcodes/.thumbs/c-32x32.png"), *vostrel::toPng(makeJpeg(32, 32)));
    std::string printing;
    std::vector<std::string> asked;
    vostrel::ThumbnailHooks hooks;
    hooks.gcodesRoot = [&] { return rig.dir.file("gcodes"); };
    // The file being printed comes from this hook; an empty value means no print.
    hooks.currentFilePath = [&] { return printing; };
    hooks.fileMetadata = [&](const std::string& name, vostrel::RawAnswer answer) -> common::Status {
        asked.push_back("metadata " + name);
        // The metadata's modified time feeds the object name through HashFileName.
        answer(R"({"jsonrpc":"2.0","result":{"filename":"c.gcode","modified":1700000000.25},"id":1})");
        return {};
    };
    hooks.fileThumbnails = [&](const std::string& name, vostrel::RawAnswer answer) -> common::Status {
        asked.push_back("thumbnails " + name);
        answer(R"({"jsonrpc":"2.0","result":[{"width":32,"height":32,"size":9,"thumbnail_path":".thumbs/c-32x32.png"}],"id":2})");
        return {};
    };
    // A separate Thumbnails instance built with the hooks that supply the current file.
    vostrel::Thumbnails thumbs(rig.clock, hooks);
    // With no file being printed, neither Moonraker query is made.
    thumbs.onGetThumbnailCmd(rig.policy);
    EXPECT_TRUE(asked.empty()) << "nothing is printed";

    printing = "c.gcode";
    thumbs.onGetThumbnailCmd(rig.policy);
    thumbs.drain();
    // Metadata is asked before the thumbnail list, each for the printed file's name.
    EXPECT_EQ(asked, (std::vector<std::string>{"metadata c.gcode", "thumbnails c.gcode"}));
    auto objects = rig.storage.objects();
    ASSERT_EQ(objects.size(), 1u);
    // The object key is the hash of the file name and its modified time, so a reprint of the same
    // file version lands on the same key.
    EXPECT_EQ(objects[0].key, "thumbs/" + vostrel::HashFileName("c.gcode", 1700000000.25) + ".png");
}

} // namespace
} // namespace printjobtest
