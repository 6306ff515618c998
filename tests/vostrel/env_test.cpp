/*
 * Checks parseEnv, which turns configuration text into a key/value table, and Env, which lays the
 * parsed keys over built-in defaults.
 */
#include "myEnv/env.h"

#include <gtest/gtest.h>

// Keys and values are trimmed, only the first = splits, and lines that start with # or lack = are
// skipped. A later duplicate overwrites an earlier one, \r is dropped, and a # inside a value is
// kept.
TEST(ParseEnv, TableOfLines) {
    struct Case {
        const char* name;
        const char* text;
        myEnv::EnvTable want;
    };
    const Case cases[] = {
        {"spaces around key, = and value", "  KEY  =  value  \n", {{"KEY", "value"}}},
        {"value containing =", "URL = a=b=c\n", {{"URL", "a=b=c"}}},
        {"comment lines", "# KEY=1\n   # OTHER=2\nREAL=3", {{"REAL", "3"}}},
        {"lines without =", "JUSTTEXT\nA=1\n\n", {{"A", "1"}}},
        {"later key wins", "A=1\nB=2\nA=3\n", {{"A", "3"}, {"B", "2"}}},
        {"CRLF line ends", "A=1\r\nB = two \r\n", {{"A", "1"}, {"B", "two"}}},
        {"empty value kept", "EMPTY=\nX= \n", {{"EMPTY", ""}, {"X", ""}}},
        {"hash inside a value", "K=a#b\n", {{"K", "a#b"}}},
        {"empty text", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(myEnv::parseEnv(c.text), c.want) << c.name;
}

TEST(Env, DefaultsApplyAndTheConfigurationOverridesThem) {
    // The spaces around "=" show Env runs its text through the same trimming parser.
    myEnv::Env env("HESTAVO_MODULE_ID = 7\nSECRECT_KEY=abc\n");
    EXPECT_EQ(env.Getenv("HESTAVO_MODULE_ID"), "7");
    EXPECT_EQ(env.Getenv("MOONRAKER_URL"), "127.0.0.1:7125");
    EXPECT_EQ(env.Getenv("CREDENTIALS_FILE"), "hestavo-release.dat");
    EXPECT_EQ(env.Getenv("ENABLE_UI"), "true");
    EXPECT_EQ(env.Getenv("SECRECT_KEY"), "abc");
    // A key with neither a setting nor a default reads as an empty string, not an error.
    EXPECT_EQ(env.Getenv("ABSENT"), "");
    // Secrets and the cloud address have no built-in value.
    myEnv::Env bare("");
    // The secret, provider key and cloud address must come from the configuration, because bare
    // text leaves them empty.
    EXPECT_EQ(bare.Getenv("SECRECT_KEY"), "");
    EXPECT_EQ(bare.Getenv("PROVIDER_PRIVATE_KEY"), "");
    EXPECT_EQ(bare.Getenv("HESTAVO_URL"), "");
}
