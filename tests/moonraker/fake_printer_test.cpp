// The fake printer itself: a whole simulated print seen through the printer link, and its
// multipart parser.
#include "multipart.h"
#include "printer_fixture.h"

#include "pki.h"

#include <gtest/gtest.h>

namespace moonraker_test {
namespace {

using moonraker::PrinterStatus;

// Shrinks the simulated print so a test ends quickly: 5 ms ticks, two ticks of heating, and three
// layers of two ticks each. The three layers are what the upload test waits for as both the
// current and the total layer.
fakeprinter::Options quickPrint() {
    fakeprinter::Options o;
    o.tick = std::chrono::milliseconds(5);
    o.heatTicks = 2;
    o.layers = 3;
    o.ticksPerLayer = 2;
    return o;
}

// Every test here gets the short print, and the client keeps the fixture's default quietOptions,
// so no keep-alive runs.
class SimulatedPrint : public PrinterFixture {
  protected:
    SimulatedPrint() : PrinterFixture(quickPrint()) {}
};

// An update with no print_stats, or print_stats with no state, counts as not matching rather than
// failing, so a wait can pass over partial updates.
bool hasState(const PrinterStatus& s, const std::string& state) {
    return s.PrintStats && s.PrintStats->State && *s.PrintStats->State == state;
}

// Each waitFor scans every status collected since connect, not only new ones. The checks therefore
// pass even if the printing, temperature and layer statuses arrive in another order or before the
// wait starts.
TEST_F(SimulatedPrint, UploadStartLayersTemperaturesEndAndHistory) {
    connect(printer.address());
    testsupport::TempDir dir;
    // The LAYER_COUNT header is what the history job later reports as Metadata.LayerCount 3.
    testsupport::writeFile(dir.file("cube.gcode"), ";LAYER_COUNT:3\nG1 X1\n");
    ASSERT_TRUE(client->UploadGCodeFile("cube.gcode", dir.file("cube.gcode")));
    Answers started;
    ASSERT_TRUE(client->SendPrinterPrintStart("cube.gcode", false, started.callback()));
    ASSERT_TRUE(started.waitForCount(1));
    EXPECT_NE(started.raw()[0].find("\"result\":\"ok\""), std::string::npos);

    EXPECT_TRUE(statuses.waitFor([](const PrinterStatus& s) { return hasState(s, "printing"); }));
    EXPECT_TRUE(statuses.waitFor([](const PrinterStatus& s) {
        return s.Extruder && s.Extruder->Temperature && *s.Extruder->Temperature >= 210;
    }));
    EXPECT_TRUE(statuses.waitFor([](const PrinterStatus& s) {
        return s.PrintStats && s.PrintStats->Info && s.PrintStats->Info->CurrentLayer == 3 &&
               s.PrintStats->Info->TotalLayer == 3;
    }));
    // This is an assertion because the history query below only makes sense once the job has
    // ended.
    ASSERT_TRUE(statuses.waitFor([](const PrinterStatus& s) { return hasState(s, "complete"); }));
    EXPECT_TRUE(statuses.waitFor([](const PrinterStatus& s) {
        return s.DisplayStatus && s.DisplayStatus->Progress == 1.0;
    }));

    Answers history;
    // Start 0 and limit 1 in descending order ask for the newest job only, which here is the
    // single print just run.
    ASSERT_TRUE(client->SendServerHistoryList(0, 1, "desc", history.callback()));
    ASSERT_TRUE(history.waitForCount(1));
    auto decoded = common::json::decode<moonraker::HistoryResponse>(history.raw()[0]);
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_EQ(decoded->Result.Jobs.size(), 1u);
    EXPECT_EQ(decoded->Result.Jobs[0].Filename, "cube.gcode");
    EXPECT_EQ(decoded->Result.Jobs[0].Status, "completed");
    EXPECT_GT(decoded->Result.Jobs[0].EndTime, 0);
    EXPECT_EQ(decoded->Result.Jobs[0].Metadata.LayerCount, 3);
}

TEST_F(SimulatedPrint, PauseResumeAndCancelThroughScripts) {
    connect(printer.address());
    // The file is written straight into the printer's folder, so startPrint finds it without any
    // upload through the client.
    testsupport::writeFile(printer.filesDir() + "/long.gcode", "G1\n");
    std::string why;
    ASSERT_TRUE(printer.startPrint("long.gcode", &why)) << why;
    EXPECT_FALSE(printer.startPrint("long.gcode", &why)); // one print at a time
    ASSERT_TRUE(client->SendPrinterGcode("VSL_PAUSE"));
    ASSERT_TRUE(printer.waitForPrintState("paused", 10s));
    ASSERT_TRUE(client->SendPrinterGcode("VSL_RESUME"));
    ASSERT_TRUE(printer.waitForPrintState("printing", 10s));
    ASSERT_TRUE(client->SendPrinterGcode("VSL_CANCEL"));
    ASSERT_TRUE(printer.waitForPrintState("cancelled", 10s));
    EXPECT_TRUE(statuses.waitFor([](const PrinterStatus& s) { return hasState(s, "cancelled"); }));
    EXPECT_EQ(printer.historyJobs()[0]["status"], "cancelled");
    // Both refusals are checked after the cancel. They fail because of the name (a missing file, a
    // path leaving the folder), not because a print is still running.
    EXPECT_FALSE(printer.startPrint("missing.gcode", &why));
    EXPECT_FALSE(printer.startPrint("../outside.gcode", &why));
}

TEST_F(SimulatedPrint, ConsoleAnswersForAmsAndCaseLight) {
    connect(printer.address());
    // The connect's own P114 and LED query already answered through the console.
    EXPECT_TRUE(statuses.waitFor([](const PrinterStatus& s) { return s.AmsStatus.has_value(); }));
    EXPECT_TRUE(statuses.waitFor(
        [](const PrinterStatus& s) { return s.CaseLightStatus && !s.CaseLightStatus->Enable; }));
    // The state is set first and then queried. The wait below looks for a status with the light
    // on, after the one seen off above.
    ASSERT_TRUE(client->SendPrinterGcode("P0 LED_SetState=1"));
    ASSERT_TRUE(client->SendPrinterGcode("P0 LED_GetState"));
    EXPECT_TRUE(statuses.waitFor(
        [](const PrinterStatus& s) { return s.CaseLightStatus && s.CaseLightStatus->Enable; }));
}

struct FormCase {
    std::string name;
    std::string contentType;
    std::string body;
    size_t parts; // 0: refused
};

class Multipart : public ::testing::TestWithParam<FormCase> {};

// A case expecting zero parts must return nothing and give a reason. Any accepted body must start
// with the root field, a plain field with no file name.
TEST_P(Multipart, ParsesWellFormedBodiesOnly) {
    std::string why;
    auto parts = fakeprinter::parseMultipart(GetParam().contentType, GetParam().body, &why);
    if (GetParam().parts == 0) {
        EXPECT_FALSE(parts);
        EXPECT_FALSE(why.empty());
        return;
    }
    ASSERT_TRUE(parts) << why;
    ASSERT_EQ(parts->size(), GetParam().parts);
    EXPECT_EQ((*parts)[0].name, "root");
    EXPECT_EQ((*parts)[0].data, "gcodes");
    EXPECT_FALSE((*parts)[0].fileName);
    if (parts->size() > 1) {
        EXPECT_EQ(*(*parts)[1].fileName, "a b.gcode");
        // The '--X' line is shorter than the boundary '--XYZ', so it stays inside the file data.
        // Only the line break before the real delimiter is cut off.
        EXPECT_EQ((*parts)[1].data, "G1\r\n--X\r\nnot a boundary");
    }
}

const std::string kTwoParts =
    "--XYZ\r\nContent-Disposition: form-data; name=\"root\"\r\n\r\ngcodes\r\n"
    "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a b.gcode\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\nG1\r\n--X\r\nnot a boundary\r\n--XYZ--\r\n";

// 'quoted' shows that a boundary in quotes parses the same as a bare one. 'one' ends with '--B--'
// and no final line break, yet is accepted. 'unterminated' drops the last ten bytes, so the
// closing '--XYZ--' delimiter is never complete.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Multipart,
    ::testing::Values(
        FormCase{"two", "multipart/form-data; boundary=XYZ", kTwoParts, 2},
        FormCase{"quoted", "multipart/form-data; boundary=\"XYZ\"", kTwoParts, 2},
        FormCase{"one", "multipart/form-data; boundary=B",
                 "--B\r\nContent-Disposition: form-data; name=\"root\"\r\n\r\ngcodes\r\n--B--", 1},
        FormCase{"noBoundary", "multipart/form-data", kTwoParts, 0},
        FormCase{"notForm", "application/json; boundary=XYZ", kTwoParts, 0},
        FormCase{"unterminated", "multipart/form-data; boundary=XYZ",
                 kTwoParts.substr(0, kTwoParts.size() - 10), 0},
        FormCase{"noName", "multipart/form-data; boundary=B",
                 "--B\r\nContent-Disposition: form-data\r\n\r\nx\r\n--B--", 0}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace moonraker_test
