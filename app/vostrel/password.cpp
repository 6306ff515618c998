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
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path().string();
}

std::string credentialsPath(const std::string& folder, const std::string& fileName) {
    if (folder.empty()) return fileName;
    return folder + "/" + fileName;
}

Key32 CredentialStore::key() const { return common::crypto::sha256(common::trimView(mSecret)); }

bool CredentialStore::SaveCredentials(const std::string& host, int64_t port,
                                      const std::string& user, const std::string& password) const {
    Credentials c{host, port, user, password};
    auto sealed = encrypt(key(), common::json::encode(c));
    if (!sealed) {
        common::logf("encrypt credentials error: {}", sealed.error().message());
        return false;
    }
    int fd = ::open(mPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        common::logf("write file error: open {}: {}", mPath, std::strerror(errno));
        return false;
    }
    ::fchmod(fd, 0600);  // the file holds secrets, whoever created it
    const char* p = sealed->data();
    size_t left = sealed->size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            common::logf("write file error: write {}: {}", mPath, std::strerror(errno));
            ::close(fd);
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
    return true;
}

std::optional<Credentials> CredentialStore::LoadCredentials() const {
    std::ifstream in(mPath, std::ios::binary);
    if (!in) {
        common::logf("no credentials saved");
        return std::nullopt;
    }
    std::stringstream ss;
    ss << in.rdbuf();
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
