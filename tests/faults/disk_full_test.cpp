// Full disks: the download folder and the time-lapse frame folder on a small tmpfs the test
// mounts (it needs root; elsewhere the runs are skipped with the reason). What must hold: the
// agent keeps running; a download that does not fit starts no print and leaves no part file
// behind to keep the disk full, so the next order that fits prints; frames that do not fit are
// dropped whole, never left broken, and the video is made from the frames that fit.
#include "fault_rig.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/mount.h>

namespace faults {
namespace {

namespace fs = std::filesystem;

// A tmpfs of `size` ("1m", "64k") mounted on `dir` for the life of the object.
class SmallDisk {
public:
    SmallDisk(std::string dir, const std::string& size) : mDir(std::move(dir)) {
        fs::create_directories(mDir);
        std::string options = "size=" + size + ",mode=0755";
        mMounted = ::mount("tmpfs", mDir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mMounted) mWhy = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mMounted) ::umount2(mDir.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mMounted; }
    const std::string& why() const { return mWhy; }
    std::string file(const std::string& name) const { return mDir + "/" + name; }

private:
    std::string mDir;
    bool mMounted = false;
    std::string mWhy;
};

size_t filesIn(const std::string& dir) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

bool printStarted(FaultRig& rig, const std::string& name) {
    for (const auto& r : rig.printer->requestsFor("printer.print.start"))
        if (r.params.value("filename", "") == name) return true;
    return false;
}

TEST(DiskFull, ADownloadThatFillsTheDiskStartsNoPrintLeavesNoPartFileAndTheNextOrderPrints) {
    FaultRig rig;
    SmallDisk disk(rig.peers.dir.file("small"), "1m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.why() << "); run as root";
    std::string downloads = disk.file("downloads");
    rig.startAgent(AgentSetup().config("DOWNLOAD_DIR=" + downloads + "\n"));

    std::string big = rig.serveGcode("big.gcode", 3'000'000, 1);
    rig.remotePrint("big.gcode", big, 1);
    ASSERT_TRUE(rig.console->ack("remotePrint", 1, 15s));
    ASSERT_TRUE(rig.logs.waitFor("download of big.gcode dropped after", 60s)) << "the download never gave up";
    EXPECT_FALSE(printStarted(rig, "big.gcode"));
    EXPECT_TRUE(waitUntil([&] { return filesIn(downloads) == 0; }, 5s)) << "a part file keeps the disk full";

    std::string fits = rig.serveGcode("fits.gcode", 300'000, 2);
    rig.remotePrint("fits.gcode", fits, 2);
    ASSERT_TRUE(rig.console->ack("remotePrint", 2, 15s));
    ASSERT_TRUE(waitUntil([&] { return printStarted(rig, "fits.gcode"); }, 60s)) << "the next order did not print";
    EXPECT_EQ(testsupport::readFile(rig.printer->filesDir() + "/fits.gcode"), fits);
    EXPECT_TRUE(rig.printsFromPartialFiles({{"big.gcode", big}, {"fits.gcode", fits}}).empty());
    rig.control(3);
    EXPECT_TRUE(rig.console->ack("control_ack", 3, 15s));
    FaultRig::report("disk full during a download (3 MB file, 1 MB disk)", 1,
                     "six attempts, dropped, part file removed, no print; the next order printed",
                     "the order that did not fit");
}

TEST(DiskFull, FramesThatFillTheDiskAreDroppedWholeAndTheVideoIsMadeFromThoseThatFit) {
    FaultRig rig(12);
    SmallDisk disk(rig.peers.dir.file("small"), "48k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.why() << "); run as root";
    std::string frameDir = disk.file("frames");
    rig.startAgent(AgentSetup().withCamera().config("TIMELAPSE_FRAME_DIR=" + frameDir + "\n"));
    testsupport::writeFile(rig.printer->filesDir() + "/full.gcode", "G28\n");
    ASSERT_TRUE(rig.printer->startPrint("full.gcode"));
    ASSERT_TRUE(rig.printer->waitForPrintState("complete", 60s));
    auto jobs = rig.printer->historyJobs();
    std::string id = fmt::format("{:.0f}", jobs[0]["start_time"].get<double>());

    ASSERT_TRUE(rig.logs.waitFor("Done! " + id + "_timelapse.mp4 created.", 60s)) << "no video from the frames that fit";
    size_t kept = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(frameDir, ec)) {
        std::string data = testsupport::readFile(e.path().string());
        EXPECT_EQ(e.path().extension(), ".jpg") << e.path();
        EXPECT_TRUE(data.size() > 2 && static_cast<unsigned char>(data[data.size() - 1]) == 0xD9) << e.path();
        ++kept;
    }
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 12u) << "the disk did not fill";
    EXPECT_TRUE(rig.logs.contains("save time-lapse image error:"));
    ASSERT_TRUE(rig.logs.waitFor("upload print history success.", 60s));
    rig.control(1);
    EXPECT_TRUE(rig.console->ack("control_ack", 1, 15s));
    FaultRig::report("disk full during frame saving (48 KB frame disk, 12 layers)", 1,
                     fmt::format("{} whole frames kept, the rest refused whole; video made and uploaded", kept),
                     fmt::format("{} frames", 12 - kept));
}

} // namespace
} // namespace faults
