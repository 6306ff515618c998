// The feeder settings file: the slot and refill rules, the file's exact shape, unknown keys kept,
// and the rewrite through a temporary file.
#include "common/log.h"
#include "pki.h"
#include "vostrel/feeder_settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sys/stat.h>

namespace printjobtest {
namespace {

using Json = nlohmann::ordered_json;
using testsupport::readFile;
using testsupport::writeFile;

// Stored state: refill off, kit num 2, T0..T4 set to 5..9, and T15 set to 4.
const char* kStored = R"({"Auto_Replace_state":0,"Tessel_Kit_state":1,"Tessel_Kit_num":2,
  "Tessel_Kit_access":{"T0":5,"T1":6,"T2":7,"T3":8,"T4":9,"T15":4}})";

// A slot of -1 means not given, and that stored slot stays as it is.
vostrel::FeederChoice choice(bool refill, int t0, int t1, int t2, int t3) { return {refill, {t0, t1, t2, t3}}; }

// Tessel_Kit_num follows the highest slot given, plus one: t0 alone gives 1, t0 and t1 give 2, t3
// alone gives 4. With no slot given, the stored 2 stays. T4 and T15 are never in a choice and keep
// 9 and 4.
TEST(FeederSettings, SlotsAndRefillFollowTheOrder) {
    struct Case {
        const char* name;
        vostrel::FeederChoice in;
        int replace, num;
        std::vector<int> t;  // T0..T4
    } cases[] = {
        {"nothing given", choice(false, -1, -1, -1, -1), 0, 2, {5, 6, 7, 8, 9}},
        {"t0 slot 1", choice(false, 1, -1, -1, -1), 0, 1, {1, 6, 7, 8, 9}},
        {"only t3", choice(false, -1, -1, -1, 2), 0, 4, {5, 6, 7, 2, 9}},
        {"refill", choice(true, -1, -1, -1, -1), 1, 2, {5, 6, 7, 8, 9}},
        {"t0 and t1", choice(false, 3, 4, -1, -1), 0, 2, {3, 4, 7, 8, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = vostrel::applyFeederChoice(kStored, c.in);
        ASSERT_TRUE(text) << text.error().message();
        auto j = Json::parse(*text);
        EXPECT_EQ(j["Auto_Replace_state"], c.replace);
        EXPECT_EQ(j["Tessel_Kit_state"], 1);
        EXPECT_EQ(j["Tessel_Kit_num"], c.num);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(j["Tessel_Kit_access"]["T" + std::to_string(i)], c.t[i]) << i;
        EXPECT_EQ(j["Tessel_Kit_access"]["T15"], 4);
    }
}

// Refill false does not clear a stored 1. Only true sets the flag.
TEST(FeederSettings, RefillNotAskedKeepsAStoredOne) {
    auto text = vostrel::applyFeederChoice(R"({"Auto_Replace_state":1})", choice(false, -1, -1, -1, -1));
    ASSERT_TRUE(text);
    EXPECT_EQ(Json::parse(*text)["Auto_Replace_state"], 1);
}

TEST(FeederSettings, WritesTabIndentedKnownKeysInOrderAndKeepsUnknownOnes) {
    testsupport::TempDir dir;
    std::string path = dir.file("plr_print_precfg.json");
    writeFile(path, R"({"extra":{"a":[1,2]},"Tessel_Kit_access":{"T9":3,"X":"<y>"},"tessel_kit_num":7,"Auto_Replace_state":0})");
    vostrel::FeederSettings settings(path);
    common::LogCapture logs;
    ASSERT_TRUE(settings.setAMSConfig(choice(true, 2, -1, -1, -1)));
    std::string expected = "{\n\t\"Auto_Replace_state\": 1,\n\t\"Tessel_Kit_state\": 0,\n\t\"Tessel_Kit_num\": 1,\n"
                           "\t\"Tessel_Kit_access\": {\n";
    for (int i = 0; i < 16; ++i)
        expected += "\t\t\"T" + std::to_string(i) + "\": " + (i == 0 ? "2" : i == 9 ? "3" : "0") + ",\n";
    expected += "\t\t\"X\": \"\\u003cy\\u003e\"\n\t},\n\t\"extra\": {\n\t\t\"a\": [\n\t\t\t1,\n\t\t\t2\n\t\t]\n\t}\n}";
    EXPECT_EQ(readFile(path), expected);
    EXPECT_TRUE(logs.contains("print config: {AutoReplaceState:1 TesselKitState:0 TesselKitNum:1 TesselKitAccess:{T0:2 T1:0"));
    // The rewritten file must have mode 0644.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Only the file itself is left: the temporary one was renamed over it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// A missing file must fail with a read error. Each malformed text must fail with an unmarshal
// error and be left byte for byte as it was. The malformed cases are not JSON, an array root, a
// string or fractional num, an array for access, and a boolean slot.
TEST(FeederSettings, UnreadableOrMalformedFilesAreReportedAndLeftAlone) {
    testsupport::TempDir dir;
    vostrel::FeederSettings missing(dir.file("none.json"));
    auto st = missing.setAMSConfig(choice(false, 1, -1, -1, -1));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("failed to read file: ", 0), 0u);

    for (const char* text : {"not json", "[1]", R"({"Tessel_Kit_num":"2"})", R"({"Tessel_Kit_num":1.5})",
                             R"({"Tessel_Kit_access":[]})", R"({"Tessel_Kit_access":{"T3":true}})"}) {
        SCOPED_TRACE(text);
        std::string path = dir.file("bad.json");
        writeFile(path, text);
        auto r = vostrel::FeederSettings(path).setAMSConfig(choice(false, 1, -1, -1, -1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message().rfind("failed to unmarshal JSON: ", 0), 0u) << r.error().message();
        EXPECT_EQ(readFile(path), text);
    }
}

} // namespace
} // namespace printjobtest
