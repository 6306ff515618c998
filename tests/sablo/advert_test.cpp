// The list of devices heard on the local network: bounded, and entries expire.
#include "library.h"
#include "packet.h"
#include "sablo_fixture.h"

#include <nlohmann/json.hpp>

namespace {

class AdvertList : public SabloLibrary {
protected:
    // The library's test clock is switched on before the library starts, so every entry's
    // timestamp comes from it and expiry moves only with YOTRA_Test_Advance_Time.
    void SetUp() override {
        YOTRA_Test_Time_Control(1, 9000000);
        SabloLibrary::SetUp();
    }
    void TearDown() override {
        // The library is stopped before the test clock is released, the reverse of SetUp.
        SabloLibrary::TearDown();
        YOTRA_Test_Time_Control(0, 0);
    }
    static std::string advert(const std::string& publicUdid, int64_t interval = 10000, int port = 42138) {
        const std::string json =
            nlohmann::json{{"public_udid", publicUdid}, {"cast_interval_ms", interval}, {"port", port}}.dump();
        // A four-byte header whose last two bytes are the JSON length, high byte first.
        std::string p{'\x03', '\x00', static_cast<char>(json.size() >> 8), static_cast<char>(json.size() & 0xff)};
        return p + json;
    }
    static void hear(const std::string& bytes, const char* from = "192.0.2.7") {
        // Feeds the datagram straight to the handler as if it came from this address; no socket is
        // involved.
        AdvertisementHandler(nullptr, from, 0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             nullptr);
    }
    // Names carry a text that is unique to this fixture, so entries left over from other tests
    // cannot match.
    std::string device(int i) { return "dev-" + std::to_string(i) + "-" + base; }
    std::string base = uniqueText("x");
};

TEST_F(AdvertList, TheListIsCappedAndKnownDevicesStay) {
    // Ten more devices than the cap are heard: the first ones fill the list and the later ones are
    // not added.
    for (int i = 0; i < SABLO_ADVERT_MAX_ENTRIES + 10; ++i) hear(advert(device(i)));
    EXPECT_EQ(static_cast<size_t>(SABLO_ADVERT_MAX_ENTRIES), SabloAdvertCount());
    AdvertEntry e;
    EXPECT_EQ(0, SabloAdvertFind(device(0).c_str(), &e));
    // The first name after the cap is the first to be turned away, so a full list does not evict
    // old entries.
    EXPECT_EQ(SABLO_ER_NO_SUCH_ENTRY, SabloAdvertFind(device(SABLO_ADVERT_MAX_ENTRIES).c_str(), &e));
    hear(advert(device(3), 10000, 5555));  // a known device is still updated
    ASSERT_EQ(0, SabloAdvertFind(device(3).c_str(), &e));
    EXPECT_EQ(5555, e.port);
}

TEST_F(AdvertList, EntriesNotHeardForThreeIntervalsExpire) {
    hear(advert(device(1)));             // 10 s interval: 30 s lifetime
    hear(advert(device(2), 60000));      // 60 s: 180 s
    // Intervals above 60 s are cut to 60 s, giving this entry a 180-second lifetime too.
    hear(advert(device(3), 500000000));  // taken as 60 s
    YOTRA_Test_Advance_Time(29999);
    EXPECT_EQ(3u, SabloAdvertCount());
    // At 30000 ms, exactly three 10 s intervals, the first entry is gone.
    YOTRA_Test_Advance_Time(1);
    AdvertEntry e;
    EXPECT_EQ(SABLO_ER_NO_SUCH_ENTRY, SabloAdvertFind(device(1).c_str(), &e));
    EXPECT_EQ(2u, SabloAdvertCount());
    // This brings the total to 180000 ms, three 60 s intervals, so the remaining two expire.
    YOTRA_Test_Advance_Time(150000);
    EXPECT_EQ(0u, SabloAdvertCount());
    // A full list makes room once its entries expire.
    for (int i = 0; i < SABLO_ADVERT_MAX_ENTRIES; ++i) hear(advert(device(100 + i)));
    hear(advert(device(999)));
    // The list is full of fresh entries, so the new device is turned away.
    EXPECT_EQ(SABLO_ER_NO_SUCH_ENTRY, SabloAdvertFind(device(999).c_str(), &e));
    YOTRA_Test_Advance_Time(30000);
    // After 30 seconds the full list's entries have all expired, and hearing the device again adds
    // it.
    hear(advert(device(999)));
    EXPECT_EQ(0, SabloAdvertFind(device(999).c_str(), &e));
    // A count of 1 shows the expired entries were removed, not only skipped.
    EXPECT_EQ(1u, SabloAdvertCount());
}

TEST_F(AdvertList, AdvertisementsWhoseLengthDisagreesWithTheDatagramAreDropped) {
    std::string longer = advert(device(1));
    // The length now claims one byte more than the datagram carries.
    longer[3] = static_cast<char>(longer[3] + 1);
    std::string shorter = advert(device(2));
    shorter[3] = static_cast<char>(shorter[3] - 1);  // cuts the JSON: it no longer parses
    hear(longer);
    hear(shorter);
    // Three bytes: shorter than the four-byte header.
    hear(std::string("\x03\x00\x00", 3));
    EXPECT_EQ(0u, SabloAdvertCount());
    // A well-formed advertisement is still accepted after the bad ones.
    hear(advert(device(3)));
    EXPECT_EQ(1u, SabloAdvertCount());
}

}  // namespace
