// The shared library as a host sees it: only the exported functions, and the log-free build.
#include "SabloAPIs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

// Reads the whole file as bytes; a path that cannot be opened gives an empty string, which the
// test's ASSERT catches.
std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SabloAbi, HostLifecycleThroughTheExportedFunctions) {
    // Deinitialising before initialising is refused with its own code.
    EXPECT_EQ(SABLO_ER_NOT_INITIALIZE, Sablo_DeInitialize());
    ASSERT_EQ(0, Sablo_Initialize());
    // A udid of 106 characters is accepted by both the bind-message and the device calls.
    std::string udid(106, 'A');
    char* credential = nullptr;
    ASSERT_EQ(0, Sablo_Device_New_Local_Bind_Message(udid.c_str(), "psk", "secret", &credential));
    EXPECT_NE(nullptr, credential);
    // The credential is allocated by the library and released with its own free function.
    Sablo_Free(credential);
    device_ctx* ctx = nullptr;
    auto command = [](device_ctx*, const char*, const char*, YOTRA_Json_Obj*, YOTRA_Json_Obj**) { return 200; };
    // The identity callback fills an empty PSK.
    auto identity = [](device_ctx*, const char*, char* psk, unsigned) { psk[0] = '\0'; };
    ASSERT_EQ(0, Sablo_Device_New(udid.c_str(), "secret", "{}", command, identity, nullptr, &ctx));
    // A negative thread count is refused without affecting the device, which is still deleted
    // normally afterwards.
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Max_Command_Handler_Thread_Count(ctx, -1));
    EXPECT_EQ(0, Sablo_Device_Delete(ctx));
    EXPECT_EQ(0, Sablo_DeInitialize());
}

// Log texts that the logging build must carry and the log-free build must not.
const char* const kLogTexts[] = {
    "[%s] enter",
    "[%s] Sablo_Initialize() already called @%d",
    "[%s] %d/%lu Data smaller than header!! @%d",
    "[%s] equal object, do not add into notification list, return SABLO_ER_NoERROR",
    "fake Sablo_Initialize() for new Local Bind massage",
    "%s() [%s] update device alive timestamp",
};

TEST(SabloAbi, LogFreeBuildCarriesNoLogTexts) {
    // Both library paths come from the build as macros.
    std::string withLog = slurp(SABLO_LIB_WITH_LOG), withoutLog = slurp(SABLO_LIB_WITHOUT_LOG);
    ASSERT_FALSE(withLog.empty());
    ASSERT_FALSE(withoutLog.empty());
    // Each text must be found in the logging build, which proves the search works, and must be
    // missing from the log-free one.
    for (const char* text : kLogTexts) {
        EXPECT_NE(std::string::npos, withLog.find(text)) << text;
        EXPECT_EQ(std::string::npos, withoutLog.find(text)) << text;
    }
    // A string unrelated to logging must remain, so an empty or wholly stripped library cannot
    // pass the loop above.
    EXPECT_NE(std::string::npos, withoutLog.find("4.3.6.1-"));  // not logging, so still there
}

}  // namespace
