// What the media uploads (print history, time-lapse videos, screenshots) share: the cloud API,
// the device's serial number and its stored credentials, and the object-storage PUT.
#pragma once

#include "common/error.h"
#include "common/http.h"
#include "vostrel/cloud_http.h"
#include "vostrel/identity.h"
#include "vostrel/password.h"

#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace vostrel {

struct MediaCloud {
    const Identity* identity = nullptr;
    const CloudApi* cloud = nullptr;
    // The stored credentials (registering first when none are stored); nothing when stopped.
    std::function<std::optional<Credentials>(std::stop_token)> credentials;

    // The stored password, or "no credentials found".
    common::Result<std::string> password(std::stop_token stop) const;
};

struct PutOptions {
    common::Millis connectTimeout = std::chrono::seconds(30);
    common::Millis totalTimeout = std::chrono::minutes(30);  // 0: none
    size_t maxAnswerBytes = 64 * 1024;                       // the rest of an answer is dropped
};

// One PUT to object storage, from memory (`body`) or streamed from a file (`bodyFile`).
// Returns the HTTP status; a request that cannot be built or sent gives -1 with its error.
// `answer` receives the answer body (cut at the limit).
struct PutResult {
    long status = -1;
    common::Status error;
    std::string answer;
};
PutResult putObject(const std::string& url, const std::string& contentType, const std::string& body,
                    const std::string& bodyFile, const PutOptions& options, const std::atomic<bool>* cancel);

// The content type of the bytes after the MIME sniffing rules for images, falling back to
// "application/octet-stream" (binary) or "text/plain; charset=utf-8".
std::string sniffContentType(std::string_view bytes);

} // namespace vostrel
