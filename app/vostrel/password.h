// The credentials file: the broker credentials encrypted with AES-256-GCM (nonce, ciphertext,
// tag) under the SHA-256 digest of the deployment's secret, so later starts skip registration.
#pragma once

#include "common/crypto.h"
#include "common/error.h"
#include "common/json.h"

#include <array>
#include <optional>
#include <string>

namespace vostrel {

struct Credentials {
    std::string MqttIp;
    int64_t MqttPort = 0;
    std::string Username;
    std::string Password;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("mqttIp", &Credentials::MqttIp),
                          field("mqttPort", &Credentials::MqttPort),
                          field("username", &Credentials::Username),
                          field("password", &Credentials::Password)};
    }
};

using Key32 = std::array<uint8_t, 32>;

common::Result<common::crypto::Bytes> encrypt(const Key32& key, std::string_view plain);
common::Result<common::crypto::Bytes> decrypt(const Key32& key, std::string_view sealed);

// "<folder>/<file name>", the folder being the running executable's; the file name alone when
// the executable's folder cannot be found; an absolute file name as it stands.
std::string credentialsPath(const std::string& folder, const std::string& fileName);
std::string executableFolder();

// Replaces the file at `path` with `content` as a whole: a new file (0600) beside it, flushed,
// then renamed over it. The old file is never truncated or left half written.
common::Status replaceFile(const std::string& path, std::string_view content);

class CredentialStore {
public:
    // `secret` is the deployment's SECRECT_KEY; the key is derived from it at each use.
    CredentialStore(std::string path, std::string secret)
        : mPath(std::move(path)), mSecret(std::move(secret)) {}

    // Replaces the whole file (0600, see replaceFile); false, logged, when it cannot.
    bool SaveCredentials(const std::string& host, int64_t port, const std::string& user,
                         const std::string& password) const;
    // The stored credentials, or nothing (logged) when the file is missing, altered, sealed
    // under another key or not a credentials record.
    std::optional<Credentials> LoadCredentials() const;

    const std::string& path() const { return mPath; }

private:
    Key32 key() const;

    std::string mPath;
    std::string mSecret;
};

} // namespace vostrel
