// Parses any text, writes the value back, copies it and decodes it into a record of every kind
// of member: nothing may crash, recurse without bound or leak.
#include "common/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace json = common::json;

struct Inner {
    std::string Name;
    int64_t Count = 0;
    std::vector<double> Values;
    static auto jsonFields() {
        return std::tuple{json::field("name", &Inner::Name), json::field("count", &Inner::Count),
                          json::field("values", &Inner::Values)};
    }
};

struct Outer {
    std::string Text;
    int32_t Small = 0;
    uint64_t Big = 0;
    double Number = 0;
    bool Flag = false;
    std::vector<Inner> Items;
    std::optional<Inner> Maybe;
    std::map<std::string, json::Value> Table;
    json::Value Raw;
    static auto jsonFields() {
        return std::tuple{json::field("text", &Outer::Text),   json::field("small", &Outer::Small),
                          json::field("big", &Outer::Big),     json::field("number", &Outer::Number),
                          json::field("flag", &Outer::Flag),   json::field("items", &Outer::Items),
                          json::field("maybe", &Outer::Maybe), json::field("table", &Outer::Table),
                          json::field("raw", &Outer::Raw)};
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = json::parse(text);
    if (parsed) {
        json::Value copy = *parsed;
        std::string written = json::dump(copy);
        auto again = json::parse(written);
        if (!again) __builtin_trap(); // what the codec writes it must read
    }
    auto record = json::decode<Outer>(text);
    if (record) (void)json::encode(*record);
    return 0;
}
