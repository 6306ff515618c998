/*
 * Checks the credential store's sealed file end to end. A save followed by a load returns the same
 * broker record, and each save draws a new nonce. Each save writes a fresh owner-only file that
 * replaces the old one. Damaged, foreign, absent and unwritable files fail with a logged message,
 * and a Registrar that cannot load credentials registers with the fake cloud instead.
 * credentialsPath joins a folder and a file name.
 */
#include "common/clock.h"
#include "common/log.h"
#include "fixtures.h"
#include "vostrel/device_regist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

const std::string kSecret = "0123456789abcdefghijklmnopqrstuv";

} // namespace

TEST(CredentialsFile, RoundTripWithAFreshNonceAndOwnerOnlyPermissions) {
    TempDir dir;
    // Leading spaces and a trailing newline, as a secret read from a configuration line might
    // carry; the store must trim them or the derived key would differ.
    vostrel::CredentialStore store(dir.file("c.dat"), "  " + kSecret + "\n");
    ASSERT_TRUE(store.SaveCredentials("broker.example", 8883, "user", "secret-pass"));
    std::string first = readFile(dir.file("c.dat"));
    auto loaded = store.LoadCredentials();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->MqttIp, "broker.example");
    EXPECT_EQ(loaded->MqttPort, 8883);
    EXPECT_EQ(loaded->Username, "user");
    EXPECT_EQ(loaded->Password, "secret-pass");

    // The secret is trimmed before the key is derived.
    EXPECT_TRUE(vostrel::CredentialStore(dir.file("c.dat"), kSecret).LoadCredentials());

    // A second save of the identical record, to compare the two sealed files byte for byte.
    ASSERT_TRUE(store.SaveCredentials("broker.example", 8883, "user", "secret-pass"));
    std::string second = readFile(dir.file("c.dat"));
    // Equal sizes because the plaintext is the same length; different bytes because the nonce, and
    // so the whole ciphertext, changes per save.
    EXPECT_EQ(first.size(), second.size());
    EXPECT_NE(first, second);
    // nonce + JSON + tag, and no plain text inside.
    std::string json = R"({"mqttIp":"broker.example","mqttPort":8883,"username":"user","password":"secret-pass"})";
    // Layout traced: a 12-byte nonce, then the JSON encrypted to the same length (GCM adds no
    // padding), then a 16-byte tag.
    EXPECT_EQ(first.size(), 12 + json.size() + 16);
    EXPECT_EQ(first.find("secret-pass"), std::string::npos);

    struct stat st {};
    ASSERT_EQ(stat(dir.file("c.dat").c_str(), &st), 0);
    // Only the permission bits are compared, so file type bits in st_mode do not matter.
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

// A leftover 0644 file must not pass its looser mode on to the saved credentials.
TEST(CredentialsFile, AnExistingFileIsNarrowedToOwnerOnly) {
    TempDir dir;
    writeFile(dir.file("c.dat"), "old");
    chmod(dir.file("c.dat").c_str(), 0644);
    vostrel::CredentialStore store(dir.file("c.dat"), kSecret);
    ASSERT_TRUE(store.SaveCredentials("h", 1, "u", "p"));
    struct stat st {};
    stat(dir.file("c.dat").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

// Each case fails at a different stage of loading, and each must both log its stage and send
// Registrar to the cloud.
TEST(CredentialsFile, DamagedOrForeignFilesCountAsNoCredentialsAndLeadToRegistration) {
    vostreltest::CloudFixture fx;
    TempDir dir;
    std::string path = dir.file("c.dat");
    vostrel::CredentialStore good(path, kSecret);
    ASSERT_TRUE(good.SaveCredentials("h", 1883, "u", "p"));
    std::string sealed = readFile(path);

    struct Case {
        std::string name;
        std::string content;
        std::string secret;
        std::string log;
    };
    std::string flipped = sealed;
    // Byte 20 lies past the 12-byte nonce, inside the ciphertext, so the GCM tag check fails.
    flipped[20] ^= 0x01;
    auto key = common::crypto::sha256(kSecret);
    // Sealed with the store's own key, so decryption succeeds and only the JSON parse fails,
    // giving the unmarshal message instead of the decrypt one.
    auto notJson = common::crypto::aesGcmSeal(key, "not json");
    const Case cases[] = {
        {"11 bytes", sealed.substr(0, 11), kSecret, "decrypt credentials error: "},
        {"flipped bit", flipped, kSecret, "decrypt credentials error: "},
        {"other key", sealed, "another-secret", "decrypt credentials error: "},
        {"not a record", *notJson, kSecret, "unmarshal credentials error : "},
    };
    // Each case overwrites the file and opens a new store with that case's secret; "11 bytes" is
    // shorter than the nonce alone.
    for (const auto& c : cases) {
        writeFile(path, c.content);
        vostrel::CredentialStore store(path, c.secret);
        common::LogCapture logs;
        EXPECT_FALSE(store.LoadCredentials()) << c.name;
        EXPECT_TRUE(logs.contains(c.log)) << c.name;

        vostrel::Identity id;
        // The fixture's CA file lets the HTTPS certificate of the fake cloud verify.
        vostrel::CloudApi api(fx.baseUrl, {std::chrono::seconds(5), std::chrono::seconds(10), fx.caFile()});
        common::FakeClock clock;
        vostrel::Registrar registrar(id, vostreltest::providerKey().pkcs8Base64, api, store, clock);
        // Requests pile up across iterations, so the count is taken before and compared as before
        // + 1.
        size_t before = fx.cloud->requests("device_register").size();
        auto creds = registrar.getCredentials(false);
        ASSERT_TRUE(creds) << c.name;
        // "device" is the user name in the fake cloud's default registration answer, so a match
        // proves the credentials came from registration and not from the file.
        EXPECT_EQ(creds->Username, "device") << c.name;
        EXPECT_EQ(fx.cloud->requests("device_register").size(), before + 1) << c.name;
    }

    TempDir empty;
    common::LogCapture logs;
    // A missing file is its own case with its own log text, separate from decrypt or unmarshal
    // failures.
    EXPECT_FALSE(vostrel::CredentialStore(empty.file("absent.dat"), kSecret).LoadCredentials());
    EXPECT_TRUE(logs.contains("no credentials saved"));
}

// Proves a save writes a new file and renames it over the old one, instead of truncating and
// rewriting the existing file.
TEST(CredentialsFile, ASaveReplacesTheFileWholeInsteadOfRewritingItInPlace) {
    TempDir dir;
    std::string path = dir.file("c.dat");
    vostrel::CredentialStore store(path, kSecret);
    ASSERT_TRUE(store.SaveCredentials("h", 1, "u", "first"));
    std::string first = readFile(path);
    // A second name for the first file: rewriting in place would change what it shows.
    ASSERT_EQ(::link(path.c_str(), dir.file("snapshot").c_str()), 0);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    ASSERT_TRUE(store.SaveCredentials("h", 1, "u", "second-password"));
    EXPECT_EQ(readFile(dir.file("snapshot")), first);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // A new inode number at the same path shows the file was replaced.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0600);
    EXPECT_EQ(store.LoadCredentials()->Password, "second-password");
    // Nothing is left behind beside it.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    // Only the two names remain, so no temporary file is left in the folder after the save.
    EXPECT_EQ(names, (std::vector<std::string>{"c.dat", "snapshot"}));
}

// The parent folder does not exist, so the write fails; SaveCredentials returns false and logs
// instead of throwing.
TEST(CredentialsFile, AnUnwritableFileIsReportedNotFatal) {
    TempDir dir;
    vostrel::CredentialStore store(dir.file("missing-folder/c.dat"), kSecret);
    common::LogCapture logs;
    EXPECT_FALSE(store.SaveCredentials("h", 1, "u", "p"));
    EXPECT_TRUE(logs.contains("write file error: "));
}

TEST(CredentialsFile, PathIsBesideTheExecutable) {
    EXPECT_EQ(vostrel::credentialsPath("/opt/agent", "hestavo-release.dat"),
              "/opt/agent/hestavo-release.dat");
    // An empty folder yields the bare name, and an absolute name ignores the folder.
    EXPECT_EQ(vostrel::credentialsPath("", "hestavo-release.dat"), "hestavo-release.dat");
    EXPECT_EQ(vostrel::credentialsPath("/opt/agent", "/var/lib/hestavo/c.dat"), "/var/lib/hestavo/c.dat");
    // The folder of the running test binary must always resolve to something.
    EXPECT_FALSE(vostrel::executableFolder().empty());
}
