/*
 * Keeps the login credentials in one encrypted file. SaveCredentials encodes them as JSON, seals
 * them with aesGcmSeal under a key derived from the secret, and writes them through replaceFile.
 * LoadCredentials reverses this and returns nullopt, with a log line, at any failing step.
 * credentialsPath joins a file name to a folder.
 */
#include "vostrel/password.h"

#include "common/log.h"
#include "common/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vostrel {

common::Result<common::crypto::Bytes> encrypt(const Key32& key, std::string_view plain) {
    return common::crypto::aesGcmSeal(key, plain);
}

common::Result<common::crypto::Bytes> decrypt(const Key32& key, std::string_view sealed) {
    return common::crypto::aesGcmOpen(key, sealed);
}

std::string executableFolder() {
    std::error_code ec;
    // On Linux "/proc/self/exe" links to the running binary; failure gives an empty folder.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path().string();
}

std::string credentialsPath(const std::string& folder, const std::string& fileName) {
    // ("/opt/a", "cred") gives "/opt/a/cred", ("/opt/a", "/etc/c") gives "/etc/c", and an empty
    // folder returns the name unchanged.
    if (folder.empty() || (!fileName.empty() && fileName.front() == '/')) return fileName;
    return folder + "/" + fileName;
}

// The key is the SHA-256 of mSecret after trimView, so saving and loading must use the same secret
// or opening fails.
Key32 CredentialStore::key() const { return common::crypto::sha256(common::trimView(mSecret)); }

bool CredentialStore::SaveCredentials(const std::string& host, int64_t port,
                                      const std::string& user, const std::string& password) const {
    Credentials c{host, port, user, password};
    auto sealed = encrypt(key(), common::json::encode(c));
    if (!sealed) {
        common::logf("encrypt credentials error: {}", sealed.error().message());
        return false;
    }
    if (auto st = replaceFile(mPath, *sealed); !st) {
        common::logf("write file error: {}", st.error().message());
        return false;
    }
    return true;
}

// Writes `content` to a new file beside `path` (mode 0600), flushes it to the disk and renames
// it over `path`, so that a reader, a crash or a full disk never meets a half-written file:
// the old file stays whole until the new one is complete.
common::Status replaceFile(const std::string& path, std::string_view content) {
    // mkostemp replaces the six X's; the temporary file sits in the target's folder so the rename
    // stays within one filesystem.
    std::string temp = path + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return common::Error::format("open {}: {}", temp, std::strerror(errno));
    auto fail = [&](const char* what) {
        common::Error e = common::Error::format("{} {}: {}", what, temp, std::strerror(errno));
        ::close(fd);
        ::unlink(temp.c_str());
        return e;
    };
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        // EINTR retries; a zero-byte write counts as failure so the loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("write");
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("sync");
    // close can report write errors that were delayed, so its result is checked before the rename.
    if (::close(fd) != 0) {
        common::Error e = common::Error::format("close {}: {}", temp, std::strerror(errno));
        ::unlink(temp.c_str());
        return e;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        common::Error e = common::Error::format("rename {}: {}", path, std::strerror(errno));
        ::unlink(temp.c_str());
        return e;
    }
    // Make the rename itself durable.
    std::string folder = std::filesystem::path(path).parent_path().string();
    // A directory that cannot be opened or synced is not reported.
    if (int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

std::optional<Credentials> CredentialStore::LoadCredentials() const {
    std::ifstream in(mPath, std::ios::binary);
    // Any open failure, not only a missing file, logs "no credentials saved".
    if (!in) {
        common::logf("no credentials saved");
        return std::nullopt;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    // A file sealed under another secret fails here instead of decoding to garbage.
    auto plain = decrypt(key(), ss.str());
    if (!plain) {
        common::logf("decrypt credentials error: {}", plain.error().message());
        return std::nullopt;
    }
    auto c = common::json::decode<Credentials>(*plain);
    if (!c) {
        common::logf("unmarshal credentials error : {}", c.error().message());
        return std::nullopt;
    }
    return *c;
}

} // namespace vostrel
