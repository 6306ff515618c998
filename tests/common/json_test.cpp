/*
 * Tests the reflection codec. A struct opts in with a static jsonFields() returning a tuple of
 * field() bindings from key to member pointer; encode() walks these in tuple order, and decode()
 * and decodeInto() fill members from text. Output is compact, escapes <, > and & and U+2028, sorts
 * map keys, and keeps a raw Value's own member order. Decoding matches keys without regard to
 * case, skips unknown keys, and leaves members untouched on missing keys or null. It fails the
 * whole record on a type mismatch or on nesting past kMaxDepth.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace json = common::json;

namespace {

// Inner appears in Outer both as an array element and as an optional, so its bindings are
// exercised through containers.
struct Inner {
    std::string name;
    int64_t count = 0;
    static auto jsonFields() {
        return std::tuple{json::field("name", &Inner::name), json::field("count", &Inner::count)};
    }
};

struct Outer {
    std::string text;
    int32_t small = 0;
    double number = 0;
    bool flag = false;
    std::vector<Inner> items;
    std::optional<Inner> maybe;
    std::map<std::string, int> table;
    // A json::Value member takes whatever JSON arrives and is written back in its parsed member
    // order.
    json::Value raw;
    // Bound with fieldOmitEmpty, this member is left out of the output while empty and written
    // once it has content.
    std::string skipped;
    static auto jsonFields() {
        return std::tuple{json::field("text", &Outer::text),         json::field("small", &Outer::small),
                          json::field("number", &Outer::number),     json::field("flag", &Outer::flag),
                          json::field("items", &Outer::items),       json::field("maybe", &Outer::maybe),
                          json::field("table", &Outer::table),       json::field("raw", &Outer::raw),
                          json::fieldOmitEmpty("skipped", &Outer::skipped)};
    }
};

} // namespace

TEST(JsonCodec, WritesMembersInOrderMapsSortedCompactAndEscaped) {
    Outer o;
    o.text = "<a & b>";
    o.small = -3;
    o.number = 210;
    o.flag = true;
    o.items = {{"x", 1}};
    o.table = {{"zeta", 1}, {"alpha", 2}};
    o.raw = json::Value::parse(R"({"b":1,"a":2})");
    // An unset optional is written as null rather than omitted; the map comes out sorted, alpha
    // before zeta, while raw keeps b before a.
    EXPECT_EQ(json::encode(o),
              R"({"text":"\u003ca \u0026 b\u003e","small":-3,"number":210,"flag":true,)"
              R"("items":[{"name":"x","count":1}],"maybe":null,"table":{"alpha":2,"zeta":1},)"
              R"("raw":{"b":1,"a":2}})");
    // 210 came out above with no fraction; 0.25 must keep its fraction.
    o.number = 0.25;
    o.skipped = "here";
    auto text = json::encode(o);
    EXPECT_NE(text.find(R"("number":0.25)"), std::string::npos);
    EXPECT_NE(text.find(R"("skipped":"here")"), std::string::npos);
}

TEST(JsonCodec, ReadsKeysWithoutRegardToCaseAndIgnoresUnknownOnes) {
    auto r = json::decode<Outer>(
        R"({"TEXT":"t","Small":7,"unknown":{"deep":[1,2]},"items":[{"NAME":"n","count":2}],)"
        R"("maybe":{"name":"m"},"table":{"k":3},"raw":[1,"x"]})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text, "t");
    EXPECT_EQ(r->small, 7);
    ASSERT_EQ(r->items.size(), 1u);
    EXPECT_EQ(r->items[0].name, "n");
    EXPECT_EQ(r->items[0].count, 2);
    ASSERT_TRUE(r->maybe);
    EXPECT_EQ(r->maybe->name, "m");
    EXPECT_EQ(r->table.at("k"), 3);
    EXPECT_EQ(r->raw.dump(), R"([1,"x"])");
}

// Both keys fold to the name member and are applied in text order, so the later NAME wins.
TEST(JsonCodec, KeysDifferingOnlyInCaseReachTheSameMemberAndTheLastWins) {
    auto r = json::decode<Inner>(R"({"name":"exact","NAME":"folded"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "folded");
}

// decodeInto assigns over an existing object, so a null or absent key leaves the prior value in
// place.
TEST(JsonCodec, MissingKeysAndNullsLeaveMembersAsTheyAre) {
    Inner in{"kept", 5};
    ASSERT_TRUE(json::decodeInto(R"({"name":null})", in));
    EXPECT_EQ(in.name, "kept");
    EXPECT_EQ(in.count, 5);
}

TEST(JsonCodec, WrongTypesFailTheWholeRecord) {
    struct Case {
        const char* text;
        const char* fragment;
    };
    // 2.0 and 1e3 are whole numbers yet are still refused for the int64_t member, as their error
    // fragments show.
    const Case cases[] = {
        {R"({"count":2.5})", "cannot unmarshal number 2.5 into field count of type int"},
        {R"({"count":2.0})", "into field count"},
        {R"({"count":"2"})", "cannot unmarshal string into field count"},
        {R"({"name":12})", "cannot unmarshal number 12 into field name of type string"},
        {R"({"count":1e3})", "into field count"},
        {R"([1,2])", "cannot unmarshal array into value of type object"},
        {R"({"name":)", "json: "},
    };
    for (const auto& c : cases) {
        auto r = json::decode<Inner>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message().find(c.fragment), std::string::npos)
            << c.text << " → " << r.error().message();
    }
    // 4294967296 is 2^32, beyond int32_t, so decoding into the narrow member fails instead of
    // wrapping.
    auto small = json::decode<Outer>(R"({"small":4294967296})");
    EXPECT_FALSE(small);
}

TEST(JsonCodec, RoundTripKeepsEveryMember) {
    Outer o;
    // U+2028 must be written escaped, and re-encoding the decoded record must yield identical
    // text.
    o.text = "é\u2028";
    o.small = 1;
    o.number = 1.5;
    o.items = {{"a", 1}, {"b", -2}};
    o.maybe = Inner{"m", 3};
    o.table = {{"k", 9}};
    auto text = json::encode(o);
    EXPECT_NE(text.find("\\u2028"), std::string::npos);
    auto back = json::decode<Outer>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(json::encode(*back), text);
}

TEST(JsonCodec, NestingDeeperThanTheLimitIsADecodingErrorNotACrash) {
    auto nested = [](size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    struct Case {
        std::string text;
        bool ok;
    };
    const std::vector<Case> cases = {
        {nested(json::kMaxDepth, '[', ']'), true},
        {nested(json::kMaxDepth + 1, '[', ']'), false},
        {nested(20000, '[', ']'), false},
        {std::string(20000, '['), false},                      // never closed
        {"{\"a\":" + nested(30000, '[', ']') + "}", false},    // inside an object
        {"[\"" + std::string(20000, '[') + "\"]", true},       // brackets inside a text count not
    };
    for (const auto& c : cases) {
        auto parsed = json::parse(c.text);
        EXPECT_EQ(parsed.ok(), c.ok) << c.text.substr(0, 40);
        if (!c.ok && !parsed.ok()) {
            EXPECT_EQ(parsed.error().message(), "json: exceeded max depth");
        }
        // Each accepted document must also survive dump and parse again, so writing never produces
        // depth that reading refuses.
        if (parsed) EXPECT_EQ(json::parse(json::dump(*parsed)).ok(), true); // copies and writes back
    }
    // A record decoded from deep text fails as a whole.
    EXPECT_FALSE(json::decode<Outer>("{\"raw\":" + nested(5000, '{', '}') + "}"));
}
