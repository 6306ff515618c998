// Shared helpers of the library tests: UDIDs, an initialised library per test, captured log lines.
#pragma once

#include "SabloAPIs.h"
#include "yotra_log.h"
#include "yotra_platform.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

// A UDID of `len` characters; `seed` varies it.
inline std::string makeUdid(size_t len = SABLO_UDID_LEN, unsigned seed = 0) {
    static const char kChars[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    unsigned v = seed * 2654435761u + 12345u;
    std::string s;
    for (size_t i = 0; i < len; ++i) {
        v = v * 1103515245u + 12345u;
        s += kChars[(v >> 16) % 32];
    }
    return s;
}

// A text unlikely to repeat between test processes.
inline std::string uniqueText(const char* prefix) {
    return std::string(prefix) + std::to_string(yotra_platform_Rand());
}

// Collects every log line of the library (module 4) while it lives.
class LogCapture {
public:
    LogCapture() { YOTRA_Log_Set_Sink(&LogCapture::sink, this); }
    ~LogCapture() { YOTRA_Log_Set_Sink(nullptr, nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(mLock);
        return mLines;
    }
    bool contains(const std::string& part) {
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

private:
    static void sink(int module, const char*, int, const char* text, void* arg) {
        auto* self = static_cast<LogCapture*>(arg);
        if (module != 4) return;
        std::lock_guard<std::mutex> g(self->mLock);
        self->mLines.emplace_back(text);
    }
    std::mutex mLock;
    std::vector<std::string> mLines;
};

class SabloLibrary : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, Sablo_Initialize()); }
    void TearDown() override { EXPECT_EQ(0, Sablo_DeInitialize()); }
};
