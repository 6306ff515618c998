// The one-time parameters and the identity/PSK list, in a scratch working directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "SabloAPIs.h"
#include "psk_manager.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncates any existing file before writing `text`.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Keeps only the permission bits, so 0600 compares directly. A failed stat is reported and yields
// 0.
unsigned Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

bool Alnum(const std::string& s) {
    // The cast to unsigned char keeps `isalnum` defined for bytes above 0x7F.
    for (char c : s)
        if (!isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// Device UDIDs are 106 characters long.
const std::string kUdid(SABLO_UDID_LEN, 'D');

// Each test runs inside its own mkdtemp directory, made the working directory. The relative file
// names (DISPOSABLE_PARAMS_FILE, IDENTITIES_LIST_FILE, TMP_IDENTITY_FILE) therefore land there.
// The working directory is process-wide and is restored before the directory is removed.
class PskStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        old_ = fs::current_path();
        char tmpl[] = "/tmp/psk_store_XXXXXX";
        // `mkdtemp` overwrites the XXXXXX in `tmpl` in place, which is why `tmpl` is a writable
        // array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    const char* list_ = IDENTITIES_LIST_FILE;
    fs::path old_, dir_;
};

TEST_F(PskStoreTest, FirstStartCreatesParametersAndLaterStartsReuseThem) {
    // The outputs start as "x", so the checks show the call overwrote them.
    char pin[10] = "x", secret[128] = "x", psk[1024] = "x";
    testing::internal::CaptureStdout();
    // With no parameters file, the load creates one with a 4-character PIN and an 8-character
    // secret. A null `psk` asks for no PSK.
    ASSERT_EQ(loadDisposableParams(pin, secret, nullptr), 0);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strlen(pin), 4u);
    EXPECT_EQ(strlen(secret), 8u);
    EXPECT_TRUE(Alnum(pin) && Alnum(secret));
    EXPECT_EQ(printed, "===== Create disposable params =====\n==========\n");
    EXPECT_EQ(Mode(DISPOSABLE_PARAMS_FILE), 0600u);
    EXPECT_EQ(ReadFile(DISPOSABLE_PARAMS_FILE),
              std::string("sablo_pin_code:") + pin + "\nsablo_secret_id:" + secret + "\n");

    char pin2[10] = "", secret2[128] = "";
    testing::internal::CaptureStdout();
    // The second load finds the file and returns the same PIN and secret, printing the "Load"
    // banner instead of "Create".
    ASSERT_EQ(loadDisposableParams(pin2, secret2, psk), 0);
    printed = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(pin2, pin);
    EXPECT_STREQ(secret2, secret);
    EXPECT_STREQ(psk, ""); // never generated, so the file has no PSK line
    EXPECT_EQ(printed, "===== Load disposable params =====\n==========\n");
}

// Traced: the later of the two secret lines wins. Its value stops at the space, giving "second".
// The line without a colon and the unknown key are skipped.
TEST_F(PskStoreTest, LoadTakesTheLaterOfTwoLinesAndSkipsOthers) {
    WriteFile(DISPOSABLE_PARAMS_FILE,
              "sablo_secret_id:first\nnoise without colon\nsablo_secret_id:second trailing\n"
              "sablo_pin_code:" +
                  std::string(2000, 'P') + "\nother:1\n");
    // The PIN starts as "old", so the empty result shows that the load clears it.
    char pin[10] = "old", secret[128] = "";
    ASSERT_EQ(loadDisposableParams(pin, secret, nullptr), 0);
    EXPECT_STREQ(secret, "second");
    EXPECT_STREQ(pin, ""); // the over-long line is no entry, so there is no PIN code
}

TEST_F(PskStoreTest, ParametersFileIsNarrowedToTheOwner) {
    WriteFile(DISPOSABLE_PARAMS_FILE, "");
    // An existing 0644 file must come out 0600 after the create, even when the secret and PSK
    // outputs are null.
    chmod(DISPOSABLE_PARAMS_FILE, 0644);
    char pin[10];
    ASSERT_EQ(createDisposableParams(pin, nullptr, nullptr), 0);
    EXPECT_EQ(Mode(DISPOSABLE_PARAMS_FILE), 0600u);
}

TEST_F(PskStoreTest, RandomStringsUseTheWholeAlphabetEvenly) {
    std::map<char, int> counts;
    // 200 strings of 100 characters give 20000 characters. Over 62 letters and digits that is
    // about 322 of each, checked against the 200 to 460 band.
    for (int i = 0; i < 200; ++i) {
        char buf[101];
        ASSERT_EQ(getRandomStr(buf, 100), 0);
        ASSERT_EQ(strlen(buf), 100u);
        for (char c : std::string(buf))
            counts[c]++;
    }
    // The map is ordered, so this checks the lowest character seen. A NUL or punctuation below '0'
    // would show up here.
    ASSERT_TRUE(Alnum(std::string(1, counts.begin()->first)));
    EXPECT_EQ(counts.size(), 62u);
    for (auto [c, n] : counts) { // expected 322 each; far outside these bounds means bias
        EXPECT_GT(n, 200) << c;
        EXPECT_LT(n, 460) << c;
    }
}

TEST_F(PskStoreTest, LookupResults) {
    char out[1025];
    // A missing list file gives 500.
    EXPECT_EQ(GetPskFromFile("admin", list_, out, sizeof out), 500); // no list file
    WriteFile(list_,
              "\nu1:abc def\n" + std::string(1200, 'x') + ":long\nbig:" + std::string(1024, 'K'));
    EXPECT_EQ(GetPskFromFile("admin", list_, out, sizeof out), 404);
    EXPECT_EQ(GetPskFromFile("u1", list_, out, sizeof out), 200);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(GetPskFromFile(std::string(1200, 'x').c_str(), list_, out, sizeof out), 404);
    // 1024 Ks plus the terminating NUL need exactly 1025 bytes. One byte less gives 400.
    ASSERT_EQ(GetPskFromFile("big", list_, out, 1025), 200);
    EXPECT_EQ(std::string(out), std::string(1024, 'K'));
    EXPECT_EQ(GetPskFromFile("big", list_, out, 1024), 400);
    EXPECT_EQ(GetPskFromFile("U1", list_, out, sizeof out), 404); // names are case-sensitive
}

TEST_F(PskStoreTest, AppendDeleteAndLookUpAgain) {
    char p1[16], p2[16], got[1024];
    // An 8-byte buffer cannot hold an 8-character PSK and its NUL, so the call gives 400. It still
    // creates the list file, but writes nothing to it.
    EXPECT_EQ(AppendPskToFile("u0", list_, p1, 8), 400);
    EXPECT_EQ(ReadFile(list_), ""); // created, nothing written
    ASSERT_EQ(AppendPskToFile("u1", list_, p1, sizeof p1), 200);
    ASSERT_EQ(AppendPskToFile("u2", list_, p2, sizeof p2), 200);
    EXPECT_EQ(strlen(p1), 8u);
    EXPECT_EQ(Mode(list_), 0600u);
    // Each entry is written as a newline followed by name:psk, so the file starts with a newline
    // and has none at the end.
    EXPECT_EQ(ReadFile(list_), std::string("\nu1:") + p1 + "\nu2:" + p2);
    ASSERT_EQ(DeletePskfromFile("u1", list_), 200);
    EXPECT_EQ(GetPskFromFile("u1", list_, got, sizeof got), 404);
    ASSERT_EQ(GetPskFromFile("u2", list_, got, sizeof got), 200);
    EXPECT_STREQ(got, p2);
    // The rewrite after a delete keeps 0600 and leaves no temporary identity file behind.
    EXPECT_EQ(Mode(list_), 0600u);
    EXPECT_FALSE(fs::exists(TMP_IDENTITY_FILE));
    // Deleting a name that is absent still gives 200. Only a missing file gives 500.
    EXPECT_EQ(DeletePskfromFile("nobody", list_), 200);
    EXPECT_EQ(DeletePskfromFile("u2", "./missing.txt"), 500);
    // A colon in the name is refused, since the colon separates the name from the PSK.
    EXPECT_EQ(AppendPskToFile("bad:name", list_, p1, sizeof p1), 400);
}

TEST_F(PskStoreTest, DeleteKeepsOtherLinesByteForByte) {
    std::string longLine(5000, 'z');
    // Traced: both "gone" lines go, including the last one, which has no newline. The
    // 5000-character line and the other lines stay. The result ends in a newline after "keep2:3
    // x".
    WriteFile(list_, "\nkeep:1\n" + longLine + "\ngone:2\nkeep2:3 x\ngone:again");
    ASSERT_EQ(DeletePskfromFile("gone", list_), 200);
    EXPECT_EQ(ReadFile(list_), "\nkeep:1\n" + longLine + "\nkeep2:3 x\n");
}

TEST_F(PskStoreTest, ListsIdentitiesAfterAdmin) {
    char* text = nullptr;
    // A missing file gives 500. An empty file still lists "admin" first.
    EXPECT_EQ(GetAllIdentitiesFromFile(list_, &text), 500);
    WriteFile(list_, "");
    ASSERT_EQ(GetAllIdentitiesFromFile(list_, &text), 200);
    EXPECT_STREQ(text, "{\"identities\":[\"admin\"]}");
    free(text);
    WriteFile(list_, "\nadmin:a\nq\"x:b\nu3:c");
    ASSERT_EQ(GetAllIdentitiesFromFile(list_, &text), 200);
    // "admin" appears twice: once always, and once from the file's own line. The quote in q"x is
    // escaped. The caller frees the text with `free`.
    EXPECT_STREQ(text, "{\"identities\":[\"admin\",\"admin\",\"q\\\"x\",\"u3\"]}");
    free(text);
}

TEST_F(PskStoreTest, ListingStopsBeforeTheTextOverflows) {
    std::string file;
    // 100 names of 100 characters need over 10000 bytes. The listing must stop within 4096 bytes,
    // still end in "]}" and leave no comma before the bracket.
    for (int i = 0; i < 100; ++i)
        file += "\n" + std::string(100, char('a' + i % 26)) + ":p";
    WriteFile(list_, file);
    char* text = nullptr;
    testing::internal::CaptureStdout();
    ASSERT_EQ(GetAllIdentitiesFromFile(list_, &text), 200);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[GetAllIdentitiesFromFile] buf is too small, not list all identlities\n");
    std::string s = text;
    free(text);
    EXPECT_LE(s.size(), 4096u);
    EXPECT_EQ(s.substr(s.size() - 2), "]}");
    EXPECT_EQ(s.find("\",]"), std::string::npos);
}

TEST_F(PskStoreTest, CredentialsByMode) {
    char* cred = nullptr;
    // `updateIfExist` on a missing entry gives 404, and an unknown mode gives 400.
    EXPECT_EQ(GetCredential(kUdid.c_str(), "secret01", "app", "updateIfExist", list_, &cred), 404);
    EXPECT_EQ(GetCredential(kUdid.c_str(), "secret01", "app", "sometimes", list_, &cred), 400);
    // `createIfNotExist` adds an "app" entry and returns a non-empty credential, which the caller
    // releases with `Sablo_Free`.
    ASSERT_EQ(GetCredential(kUdid.c_str(), "secret01", "app", "createIfNotExist", list_, &cred),
              200);
    ASSERT_NE(cred, nullptr);
    EXPECT_GT(strlen(cred), 0u);
    Sablo_Free(cred);
    char first[1024], second[1024];
    ASSERT_EQ(GetPskFromFile("app", list_, first, sizeof first), 200);
    ASSERT_EQ(GetCredential(kUdid.c_str(), "secret01", "app", "createIfNotExist", list_, &cred),
              200);
    Sablo_Free(cred);
    ASSERT_EQ(GetPskFromFile("app", list_, second, sizeof second), 200);
    EXPECT_STREQ(first, second); // an existing entry is reused
    // `updateIfExist` replaces the existing PSK, so the stored value changes.
    ASSERT_EQ(GetCredential(kUdid.c_str(), "secret01", "app", "updateIfExist", list_, &cred), 200);
    Sablo_Free(cred);
    ASSERT_EQ(GetPskFromFile("app", list_, second, sizeof second), 200);
    EXPECT_STRNE(first, second);
    EXPECT_EQ(DeleteCredential("app", list_), 200);
    // The second delete finds nothing, so it gives 404.
    EXPECT_EQ(DeleteCredential("app", list_), 404);
}

TEST_F(PskStoreTest, NoSecretIsPrinted) {
    char pin[10], secret[128], psk[1024], got[1024];
    testing::internal::CaptureStdout();
    ASSERT_EQ(createDisposableParams(pin, secret, psk), 0);
    ASSERT_EQ(AppendPskToFile("admin", list_, got, sizeof got), 200);
    // The too-small buffer takes the 400 path, so that path's output is checked for secrets too.
    ASSERT_EQ(GetPskFromFile("admin", list_, got, 4), 400);
    char* cred = nullptr;
    ASSERT_EQ(GetCredential(kUdid.c_str(), secret, "admin", "updateIfExist", list_, &cred), 200);
    Sablo_Free(cred);
    std::string printed = testing::internal::GetCapturedStdout();
    // Reads the admin PSK after `updateIfExist` replaced it, so the current value is the one
    // searched for.
    ASSERT_EQ(GetPskFromFile("admin", list_, got, sizeof got), 200);
    for (const char* s : {pin, secret, psk, got})
        EXPECT_EQ(printed.find(s), std::string::npos) << s;
}

} // namespace
