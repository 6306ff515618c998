/*
 * Uploads a preview image of a G-code file to the address in a cloud-supplied post policy. The
 * metadata hook gives the file's modification time, which is hashed with the name into the upload
 * key. The thumbnails hook then says whether an extracted image exists. Each upload runs as a task
 * on a bounded pool. It reads either that image (converted when its name is not .png) or the
 * Base64 block inside the G-code, posts it, and sleeps and retries after non-success statuses.
 * Keys of successful uploads sit in a timed table that suppresses repeats, and Close stops waits,
 * cancels a running POST and shuts the pool.
 */
#include "vostrel/thumbnails.h"

#include "common/crypto.h"
#include "common/http.h"
#include "common/log.h"
#include "vostrel/gcode_paths.h"
#include "moonraker/files.h"

#include <spng.h>
#include <turbojpeg.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace vostrel {

using common::Error;

std::string HashFileName(const std::string& name, double modified) {
    return common::crypto::sha256Hex(fmt::format("{}:{:.6f}", name, modified));
}

namespace {

// substr clamps on short input, so a buffer under eight bytes simply fails the signature
// comparison.
bool isPng(std::string_view data) { return data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8); }
// Only the two-byte start marker and a minimum of four bytes are checked; the decoder validates
// the rest.
bool isJpeg(std::string_view data) { return data.size() > 3 && data.substr(0, 2) == std::string_view("\xff\xd8", 2); }

// Lower-cases its own copy, so "A.PNG" counts as PNG; a name shorter than four characters never
// does.
bool endsWithPng(std::string path) {
    for (auto& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return path.size() >= 4 && path.compare(path.size() - 4, 4, ".png") == 0;
}

// Refuses non-regular files and anything whose size at open time exceeds maxBytes.
common::Result<std::string> readSmallFile(const std::string& path, size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::format("open {}: {}", path, std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error::format("open {}: not a file", path);
    if (static_cast<size_t>(st.st_size) > maxBytes) return Error::format("{}: {} bytes is too large", path, st.st_size);
    std::string out(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    // read may return fewer bytes than asked, so it loops; EINTR retries, and an error or end of
    // file stops early.
    while (done < out.size()) {
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Trims to the bytes actually read, so a file that shrank after fstat yields a shorter string,
    // not trailing zeros.
    out.resize(done);
    return out;
}

} // namespace

common::Result<std::string> toPng(const std::string& image, int maxDimension) {
    if (isPng(image)) return image;
    if (!isJpeg(image)) return Error("unknown image format");
    std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitDecompress(), tjDestroy);
    if (!tj) return Error("cannot start the JPEG decoder");
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    auto* src = reinterpret_cast<const unsigned char*>(image.data());
    if (tjDecompressHeader3(tj.get(), src, image.size(), &width, &height, &subsamp, &colorspace) != 0)
        return Error(tjGetErrorStr2(tj.get()));
    // Dimensions are checked before any pixels are allocated; the default limit of 4096x4096 needs
    // 4096*4096*3 = 50,331,648 bytes of RGB.
    if (width <= 0 || height <= 0 || width > maxDimension || height > maxDimension)
        return Error::format("image of {}x{} is too large", width, height);
    std::vector<unsigned char> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    // Pitch 0 makes each row width*3 bytes, matching the buffer size computed above.
    if (tjDecompress2(tj.get(), src, image.size(), rgb.data(), width, 0, height, TJPF_RGB, 0) != 0)
        return Error(tjGetErrorStr2(tj.get()));

    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> enc(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
    if (!enc) return Error("encode png error: cannot start the encoder");
    spng_set_option(enc.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = static_cast<uint32_t>(width);
    ihdr.height = static_cast<uint32_t>(height);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    spng_set_ihdr(enc.get(), &ihdr);
    if (int rc = spng_encode_image(enc.get(), rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE); rc != 0)
        return Error::format("encode png error: {}", spng_strerror(rc));
    size_t len = 0;
    int rc = 0;
    // The buffer is handed to the caller, hence the free deleter; on failure rc carries the
    // reason.
    std::unique_ptr<void, decltype(&std::free)> png(spng_get_png_buffer(enc.get(), &len, &rc), std::free);
    if (!png) return Error::format("encode png error: {}", spng_strerror(rc));
    return std::string(static_cast<const char*>(png.get()), len);
}

common::Result<std::string> extractThumbnail(const std::string& path, size_t maxBytes) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return Error::format("open {}: {}", path, std::strerror(errno));
    std::unique_ptr<FILE, decltype(&std::fclose)> file(f, std::fclose);
    std::string text;
    bool collecting = false;
    // A line must fit 64 KiB plus newline and terminator; a longer line is an error unless it is
    // the unterminated last line of the file.
    std::vector<char> line(64 * 1024 + 2);
    while (std::fgets(line.data(), static_cast<int>(line.size()), f)) {
        std::string_view l(line.data());
        bool ended = !l.empty() && l.back() == '\n';
        if (!ended && !std::feof(f)) return Error("bufio.Scanner: token too long");
        if (ended) l.remove_suffix(1);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (l.rfind("; thumbnail begin", 0) == 0) {
            collecting = true;
        } else if (l.rfind("; thumbnail end", 0) == 0) {
            break;
        } else if (collecting) {
            if (l.rfind("; ", 0) == 0) l.remove_prefix(2);
            // Checked before appending, so the collected text never exceeds maxBytes.
            if (text.size() + l.size() > maxBytes) return Error("thumbnail block is too large");
            text.append(l);
        }
    }
    if (std::ferror(f)) return Error::format("read {}: {}", path, std::strerror(errno));
    if (text.empty()) return Error("no thumbnail block");
    auto decoded = common::crypto::base64Decode(text);
    if (!decoded) return Error::wrap("base64 decode error", decoded.error());
    return std::move(*decoded);
}

// mPool is declared after mOptions, so the pool is built from the options already stored here.
Thumbnails::Thumbnails(common::Clock& clock, ThumbnailHooks hooks, ThumbnailOptions options)
    : mClock(clock), mHooks(std::move(hooks)), mOptions(options), mPool("thumbnails", mOptions.workers, mOptions.maxQueued) {}

Thumbnails::~Thumbnails() { Close(); }

// The stop request reaches retryWait's sleep and the cancel flag reaches a running POST, both
// before the pool is shut down.
void Thumbnails::Close() {
    mStop.request_stop();
    mCancel = true;
    mPool.shutdown();
}

void Thumbnails::install(MqttDispatcher& dispatcher) {
    // Each "thumbnail" request uploads the picture of the file being printed, using the policy the
    // request carries.
    dispatcher.handle<ThumbnailRequest>("thumbnail",
                                        [this](const ThumbnailRequest& r) { onGetThumbnailCmd(r.UploadThumbnailsPolicy); });
}

void Thumbnails::run(std::function<void()> task) {
    // Exceptions are logged instead of escaping into the pool; post returns false when maxQueued
    // tasks are already waiting, and the upload is dropped.
    if (!mPool.post([task = std::move(task)] {
            try {
                task();
            } catch (const std::exception& e) {
                common::logf("thumbnail upload failed: {}", e.what());
            }
        }))
        common::logf("thumbnail upload dropped: too many waiting");
}

void Thumbnails::onGetThumbnailCmd(const AwsPostPolicy& policy) {
    std::string file = mHooks.currentFilePath ? mHooks.currentFilePath() : "";
    if (file.empty()) return;
    auto st = mHooks.fileMetadata(file, [this, file, policy](const std::string& raw) {
        auto meta = common::json::decode<moonraker::FileMetadataResponse>(raw);
        if (!meta) {
            common::logf("parse FileMetadataResponse error: {}", meta.error().message());
            return;
        }
        // Without a modification time no key can be formed, so the file is skipped.
        if (!meta->Result.Modified) return;
        std::string key = HashFileName(file, *meta->Result.Modified);
        uploadThumbnails(file, policy, key);
    });
    if (!st) common::logf("thumbnail metadata error: {}", st.error().message());
}

// Prunes on every call before the lookup: an entry stored at time t is erased once now exceeds t
// plus the remember option, so at exactly t + 1 h with the default it still counts.
bool Thumbnails::recentlyUploaded(const std::string& key) {
    std::lock_guard l(thumbnailUploadLock);
    auto now = mClock.now();
    // Entries older than the memory are forgotten, so the table cannot grow for ever.
    for (auto it = thumbnailUploadTimes.begin(); it != thumbnailUploadTimes.end();)
        it = now > it->second + mOptions.remember ? thumbnailUploadTimes.erase(it) : std::next(it);
    return thumbnailUploadTimes.count(key) > 0;
}

// Counts the table as the last prune left it.
size_t Thumbnails::remembered() {
    std::lock_guard l(thumbnailUploadLock);
    return thumbnailUploadTimes.size();
}

void Thumbnails::remember(const std::string& key) {
    std::lock_guard l(thumbnailUploadLock);
    thumbnailUploadTimes[key] = mClock.now();
}

void Thumbnails::uploadThumbnails(const std::string& fileName, const AwsPostPolicy& policy, const std::string& key) {
    // A remembered key makes no hook call at all.
    if (recentlyUploaded(key)) return;
    auto st = mHooks.fileThumbnails(fileName, [this, fileName, policy, key](const std::string& raw) {
        auto thumbs = common::json::decode<moonraker::FileThumbnailsResponse>(raw);
        if (!thumbs) {
            common::logf("parse FileThumbnailsResponse error: {}", thumbs.error().message());
            return;
        }
        // Only the first listed thumbnail is used; an empty list or path falls back to the Base64
        // block in the G-code itself.
        std::string rel = thumbs->Result.empty() ? "" : thumbs->Result.front().ThumbnailPath;
        run([this, fileName, policy, key, rel] {
            if (!rel.empty()) uploadThumbnailFromFile(key, rel, policy, 0);
            else uploadThumbnailFromSource(key, fileName, policy, 0);
        });
    });
    if (!st) common::logf("thumbnail query error: {}", st.error().message());
}

void Thumbnails::uploadThumbnailsWithInfo(const std::string& fileName, const AwsPostPolicy& policy,
                                          const std::string& key, const std::string& relativePath) {
    if (recentlyUploaded(key)) return;
    run([this, fileName, policy, key, relativePath] {
        if (!relativePath.empty()) uploadThumbnailFromFile(key, relativePath, policy, 0);
        else uploadThumbnailFromSource(key, fileName, policy, 0);
    });
}

// Attempts 0 to 4 sleep (attempt+1)^2 + 5 seconds, which is 6, 9, 14, 21 and 30 s, so there are at
// most six posts; a false result from the sleep also ends the caller's loop.
bool Thumbnails::retryWait(int attempt) {
    if (attempt > 4) {
        common::logf("Upload thumbnail error exceed retry limit.");
        return false;
    }
    auto wait = std::chrono::seconds((attempt + 1) * (attempt + 1) + 5);
    return mClock.sleepFor(wait, mStop.get_token());
}

void Thumbnails::uploadThumbnailFromFile(const std::string& key, const std::string& relativePath,
                                         const AwsPostPolicy& policy, int attempt) {
    std::string root = mHooks.gcodesRoot ? mHooks.gcodesRoot() : "";
    for (;; ++attempt) {
        std::string path = root + "/" + relativePath;
        // A path with a parent element is refused so the read stays under the gcodes root.
        if (hasParentElement(relativePath)) {
            common::logf("cant read thumbnails: {}, err: the path leaves the gcodes root", path);
            return;
        }
        // The file is read again on every attempt, so a retry posts its current contents.
        auto bytes = readSmallFile(path, mOptions.maxImageBytes);
        if (!bytes) {
            common::logf("cant read thumbnails: {}, err: {}", path, bytes.error().message());
            return;
        }
        std::string png = std::move(*bytes);
        // toPng passes PNG bytes through unchanged, so a mislabelled PNG still uploads.
        if (!endsWithPng(relativePath)) {
            auto converted = toPng(png, mOptions.maxDimension);
            if (!converted) {
                common::logf("decode image error: {}, err: {}", path, converted.error().message());
                return;
            }
            png = std::move(*converted);
        }
        // Done ends the loop, including after failures that are not retried; Retry waits and loops
        // with the next attempt number.
        if (post(key, png, key + ".png", policy) == Outcome::Done || !retryWait(attempt)) return;
    }
}

void Thumbnails::uploadThumbnailFromSource(const std::string& key, const std::string& fileName,
                                           const AwsPostPolicy& policy, int attempt) {
    std::string root = mHooks.gcodesRoot ? mHooks.gcodesRoot() : "";
    for (;; ++attempt) {
        if (hasParentElement(fileName)) {
            common::logf("extractThumbnail error: {} leaves the gcodes root", fileName);
            return;
        }
        // The decoded bytes are posted without conversion, under the part name thumbnail.png.
        auto image = extractThumbnail(root + "/" + fileName, mOptions.maxImageBytes);
        if (!image) {
            common::logf("extractThumbnail error: {}", image.error().message());
            return;
        }
        if (post(key, *image, "thumbnail.png", policy) == Outcome::Done || !retryWait(attempt)) return;
    }
}

Thumbnails::Outcome Thumbnails::post(const std::string& key, const std::string& png, const std::string& fileName,
                                     const AwsPostPolicy& policy) {
    // Any other scheme is logged and counted Done, so it is never retried.
    if (policy.PostURL.rfind("http://", 0) != 0 && policy.PostURL.rfind("https://", 0) != 0) {
        common::logf("NewRequest Post error: unsupported address \"{}\"", policy.PostURL);
        return Outcome::Done;
    }
    common::http::Request request;
    request.method = "POST";
    request.url = policy.PostURL;
    for (const auto& [name, value] : policy.FormData)
        request.multipart.push_back({name, name == "key" ? value + key + ".png" : value, "", "", ""});
    request.multipart.push_back({"file", png, "", fileName, "application/octet-stream"});  // always last
    common::http::Options options;
    options.connectTimeout = mOptions.connectTimeout;
    options.totalTimeout = mOptions.postTimeout;
    options.cancel = &mCancel;
    auto response = common::http::perform(request, options);
    // Transport failures, cancellation included, are not retried; only an HTTP status can lead to
    // a retry.
    if (!response) {
        common::logf("Sending Post error: {}", response.error().message());
        return Outcome::Done;
    }
    // Only 200 and 204 remember the key; any other status asks for a retry.
    if (response->status == 200 || response->status == 204) {
        remember(key);
        return Outcome::Done;
    }
    common::logf("Upload thumbnail answered HTTP {}", response->status);
    return Outcome::Retry;
}

} // namespace vostrel
