/*
 * Tests the JSON wrapper: parsing, compact serialisation, typed getters and their error codes,
 * building and editing objects and arrays, deep cloning, equality, and ordered iteration. Each
 * test keeps its roots in Json holders, which release the object when the test leaves scope,
 * including through a failed ASSERT. The tests share no state.
 */
#include "yotra_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Releases the held object when it goes out of scope, so early returns from failed assertions do
// not leak it.
struct Json {
    YOTRA_Json_Obj* p = nullptr;
    ~Json() { YOTRA_Json_Obj_Release(p); }
};

TEST(YotraJson, ParsesAndSerialisesCompactly) {
    Json j;
    // Whitespace is dropped, member order is kept, and '/' is written unescaped.
    ASSERT_EQ(0, YOTRA_Json_Obj_Create_From_String(" {\"a\": 1, \"b\": \"x/y\", \"c\": [true]} ", &j.p));
    EXPECT_STREQ("{\"a\":1,\"b\":\"x/y\",\"c\":[true]}", YOTRA_Json_Obj_To_String(j.p));
}

TEST(YotraJson, RefusesTextsThatAreNotOneJsonValue) {
    // Empty text, an unclosed object, trailing text, a bare word and a missing value must all
    // fail, and a failed parse leaves the output pointer null.
    for (const char* text : {"", "{", "{\"a\":1} x", "not json", "{\"a\":}"}) {
        Json j;
        EXPECT_EQ(YOTRA_ER_JSON_PARSE, YOTRA_Json_Obj_Create_From_String(text, &j.p)) << text;
        EXPECT_EQ(nullptr, j.p);
    }
}

TEST(YotraJson, GettersReportAbsentKeysAndWrongTypes) {
    Json j;
    ASSERT_EQ(0, YOTRA_Json_Obj_Create_From_String("{\"s\":\"t\",\"i\":7,\"b\":false}", &j.p));
    const char* s = nullptr;
    int64_t i = 0;
    // b starts at 1, so the check at 518 shows that false is written as 0.
    int b = 1;
    EXPECT_EQ(0, YOTRA_Json_Obj_Get_Sub_Obj_String(j.p, "s", &s));
    EXPECT_STREQ("t", s);
    EXPECT_EQ(0, YOTRA_Json_Obj_Get_Sub_Obj_Int(j.p, "i", &i));
    EXPECT_EQ(7, i);
    EXPECT_EQ(0, YOTRA_Json_Obj_Get_Sub_Obj_Bool(j.p, "b", &b));
    EXPECT_EQ(0, b);
    // Each getter returns -43003 for an absent key, and YOTRA_ER_JSON_TYPE when the value has
    // another type.
    EXPECT_EQ(-43003, YOTRA_Json_Obj_Get_Sub_Obj_String(j.p, "missing", &s));
    EXPECT_EQ(-43003, YOTRA_Json_Obj_Get_Sub_Obj_Int(j.p, "missing", &i));
    YOTRA_Json_Obj* o = nullptr;
    EXPECT_EQ(-43003, YOTRA_Json_Obj_Get_Sub_Obj(j.p, "missing", &o));
    EXPECT_EQ(YOTRA_ER_JSON_TYPE, YOTRA_Json_Obj_Get_Sub_Obj_Int(j.p, "s", &i));
    EXPECT_EQ(YOTRA_ER_JSON_TYPE, YOTRA_Json_Obj_Get_Sub_Obj_String(j.p, "i", &s));
}

TEST(YotraJson, BuildsEditsClonesAndCompares) {
    Json obj, arr, copy;
    obj.p = YOTRA_Json_Obj_Create_Object();
    ASSERT_EQ(0, YOTRA_Json_Obj_Add_Sub_Obj(obj.p, "n", YOTRA_Json_Obj_Create_Int(5)));
    YOTRA_Json_Obj* list = YOTRA_Json_Obj_Create_Array();
    ASSERT_EQ(0, YOTRA_Json_Obj_Array_Add(list, YOTRA_Json_Obj_Create_String("a")));
    ASSERT_EQ(0, YOTRA_Json_Obj_Array_Add(list, YOTRA_Json_Obj_Create_Bool(1)));
    ASSERT_EQ(0, YOTRA_Json_Obj_Add_Sub_Obj(obj.p, "l", list));
    // The clone is deep: deleting from list at 537 changes obj but not copy, which still prints
    // "a" at 543.
    ASSERT_EQ(0, YOTRA_Json_Obj_Clone_Obj(obj.p, &copy.p));
    EXPECT_EQ(1, YOTRA_Json_Obj_Equal(obj.p, copy.p));
    ASSERT_EQ(0, YOTRA_Json_Obj_Array_Del(list, 0));
    EXPECT_EQ(1, YOTRA_Json_Obj_Array_Length(list));
    EXPECT_EQ(0, YOTRA_Json_Obj_Equal(obj.p, copy.p));
    EXPECT_EQ(0, YOTRA_Json_Obj_Remove_Sub_Obj(obj.p, "n"));
    // Removing a key that is already gone gives -43003.
    EXPECT_EQ(-43003, YOTRA_Json_Obj_Remove_Sub_Obj(obj.p, "n"));
    EXPECT_STREQ("{\"l\":[true]}", YOTRA_Json_Obj_To_String(obj.p));
    EXPECT_STREQ("{\"n\":5,\"l\":[\"a\",true]}", YOTRA_Json_Obj_To_String(copy.p));
}

TEST(YotraJson, ForeachVisitsMembersInOrderAndStopsEarly) {
    Json j;
    ASSERT_EQ(0, YOTRA_Json_Obj_Create_From_String("{\"z\":1,\"a\":2,\"m\":3}", &j.p));
    std::string seen;
    // Appends each key it is given, and returns 9 at "a". A nonzero return stops the walk and
    // becomes Foreach's result, so "m" is never visited and the keys arrive in document order.
    auto fn = [](const char* key, YOTRA_Json_Obj*, void* arg) {
        auto* s = static_cast<std::string*>(arg);
        *s += key;
        return *key == 'a' ? 9 : 0;
    };
    EXPECT_EQ(9, YOTRA_Json_Obj_Foreach(j.p, fn, &seen));
    EXPECT_EQ("za", seen);
}

}  // namespace
