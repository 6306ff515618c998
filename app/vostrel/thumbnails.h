// Thumbnails of G-code files in the cloud's object storage.
//
// For each listed file (and for the file being printed, on the cloud's "thumbnail" command) the
// picture is found — the image Moonraker extracted, or the Base64 block inside the G-code — made
// a PNG (PNG bytes unchanged, JPEG decoded and encoded as PNG) and posted as a multipart form
// with the policy the cloud supplied: its fields first ("key" completed with the thumbnail key
// and ".png"), the file part last. Non-success answers are retried after 6, 9, 14, 21 and 30 s.
// Successful uploads are remembered for an hour (older entries are forgotten). Uploads run on a
// small bounded pool.
#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "common/tasks.h"
#include "vostrel/handle_mqtt_message.h"
#include "vostrel/mqtt_commands.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

namespace vostrel {

// The thumbnail key of a file: SHA-256 of "<name>:<modified with six decimals>", in lower-case
// hexadecimal. The name is used exactly as the caller has it.
std::string HashFileName(const std::string& name, double modified);

using RawAnswer = std::function<void(const std::string& raw)>;

struct ThumbnailHooks {
    std::function<common::Status(const std::string& fileName, RawAnswer)> fileThumbnails;  // server.files.thumbnails
    std::function<common::Status(const std::string& fileName, RawAnswer)> fileMetadata;    // server.files.metadata
    std::function<std::string()> gcodesRoot;
    std::function<std::string()> currentFilePath;  // the file being printed ("" when none)
};

struct ThumbnailOptions {
    size_t workers = 2;
    size_t maxQueued = 256;
    common::Millis remember = std::chrono::hours(1);
    common::Millis connectTimeout = std::chrono::seconds(30);
    common::Millis postTimeout = std::chrono::minutes(5);
    size_t maxImageBytes = 16 << 20;
    int maxDimension = 4096;
};

// Base64 block of "; thumbnail begin" .. "; thumbnail end" in a G-code file, decoded; a file
// without a block gives an error (nothing is uploaded for it).
common::Result<std::string> extractThumbnail(const std::string& path, size_t maxBytes = 16 << 20);

// The image as PNG: PNG bytes unchanged, JPEG decoded and encoded as PNG.
common::Result<std::string> toPng(const std::string& image, int maxDimension = 4096);

class Thumbnails {
public:
    Thumbnails(common::Clock& clock, ThumbnailHooks hooks, ThumbnailOptions options = {});
    ~Thumbnails();
    void install(MqttDispatcher& dispatcher);

    void onGetThumbnailCmd(const AwsPostPolicy& policy);
    void uploadThumbnails(const std::string& fileName, const AwsPostPolicy& policy, const std::string& key);
    void uploadThumbnailsWithInfo(const std::string& fileName, const AwsPostPolicy& policy, const std::string& key,
                                  const std::string& relativePath);
    // One upload with its retries, in the caller's task.
    void uploadThumbnailFromFile(const std::string& key, const std::string& relativePath, const AwsPostPolicy& policy,
                                 int attempt);
    void uploadThumbnailFromSource(const std::string& key, const std::string& fileName, const AwsPostPolicy& policy,
                                   int attempt);

    // True when `key` was uploaded within the last hour.
    bool recentlyUploaded(const std::string& key);
    size_t remembered();
    void drain() { mPool.drain(); }
    void Close();

private:
    enum class Outcome { Done, Retry };
    Outcome post(const std::string& key, const std::string& png, const std::string& fileName,
                 const AwsPostPolicy& policy);
    bool retryWait(int attempt);
    void remember(const std::string& key);
    void run(std::function<void()> task);

    common::Clock& mClock;
    ThumbnailHooks mHooks;
    ThumbnailOptions mOptions;
    std::mutex thumbnailUploadLock;
    std::map<std::string, std::chrono::system_clock::time_point> thumbnailUploadTimes;
    std::stop_source mStop;
    std::atomic<bool> mCancel{false};  // ends a POST in progress
    common::TaskRunner mPool;
};

} // namespace vostrel
