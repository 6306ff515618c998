/*
 * Serves the cloud's "fileList" command. A page request is normalised and, for the first page
 * while the printer is neither printing nor paused, the AMS state is refreshed. The directory is
 * then requested through the getDirectory hook. The answer comes back later in onDirectory, which
 * keeps non-hidden directories and ".gcode" files, directories first. It builds one page, enriches
 * each file with metadata and a thumbnail key, and publishes the page as "fileList". A failed
 * request or an undecodable answer is only logged, and the cloud gets no reply.
 */
#include "vostrel/mqtt_fileList.h"

#include "common/log.h"

#include <cmath>
#include "moonraker/files.h"
#include "vostrel/thumbnails.h"

namespace vostrel {

namespace {

// Truncated toward zero; values beyond the integer range (or not numbers) count as 0.
int64_t wholeSeconds(double seconds) {
    // The negated comparison also catches NaN, because every comparison with NaN is false. 9.0e18
    // lies below the int64 maximum (about 9.22e18), so the cast that follows is always in range.
    // For example, 3.9 gives 3 and -3.9 gives -3.
    if (!(std::fabs(seconds) < 9.0e18)) return 0;
    return static_cast<int64_t>(seconds);
}

} // namespace

FileList::FileList(MqttSender& mqtt, FileListHooks hooks) : mMqtt(mqtt), mHooks(std::move(hooks)) {}

void FileList::install(MqttDispatcher& dispatcher) {
    dispatcher.handle<FileListRequest>("fileList", [this](const FileListRequest& r) {
        onGetFileListCmd(r.Path, r.Page, r.ItemsPerPage, r.UploadThumbnailsPolicy);
    });
}

void FileList::onGetFileListCmd(const std::string& path, int64_t page, int64_t itemsPerPage,
                                const AwsPostPolicy& policy) {
    // Any bad pair resets both values; for example, page -1 with 5 items becomes page 0 with 10
    // items.
    if (itemsPerPage < 1 || page < 0) {
        page = 0;
        itemsPerPage = 10;
    }
    // When no printerState hook is set, state is "" and the refresh still runs.
    if (page == 0 && mHooks.refreshAms) {
        std::string state = mHooks.printerState ? mHooks.printerState() : "";
        if (state != "print" && state != "pause") mHooks.refreshAms();
    }
    // Everything the answer needs is captured by value, because the handler runs after this call
    // returns; `this` must outlive the request.
    auto st = mHooks.getDirectory(path, [this, path, page, itemsPerPage, policy](const std::string& raw) {
        onDirectory(raw, path, page, itemsPerPage, policy);
    });
    if (!st) common::logf("fileList error: {}", st.error().message());
}

void FileList::onDirectory(const std::string& raw, const std::string& path, int64_t page, int64_t itemsPerPage,
                           const AwsPostPolicy& policy) {
    auto response = common::json::decode<moonraker::FileDirectoryResponse>(raw);
    if (!response) {
        common::logf("parse FileDirectoryResponse error: {}", response.error().message());
        return;
    }
    const auto& result = response->Result;
    std::vector<const moonraker::Directory*> dirs;
    std::vector<const moonraker::FileExtend*> files;
    for (const auto& d : result.Dirs)
        if (d.DirName.empty() || d.DirName.front() != '.') dirs.push_back(&d);
    for (const auto& f : result.Files)
        if (f.FileName.size() >= 6 && f.FileName.compare(f.FileName.size() - 6, 6, ".gcode") == 0)
            files.push_back(&f);
    const int64_t total = static_cast<int64_t>(dirs.size() + files.size());

    std::string base = path;
    // One trailing slash is dropped so names join cleanly: "a/" with "x.gcode" gives "a/x.gcode".
    // An empty path gives "/x.gcode".
    if (!base.empty() && base.back() == '/') base.pop_back();
    std::string root = mHooks.gcodesRoot ? mHooks.gcodesRoot() : "";
    auto prefix = policy.FormData.find("key");

    std::vector<FileInfo> list;
    // The offset cannot overflow: both factors are checked against the total first.
    if (page < total && (page == 0 || itemsPerPage <= total / page)) {
        int64_t offset = page * itemsPerPage;
        for (int64_t i = offset; i < total && i - offset < itemsPerPage; ++i) {
            FileInfo info;
            // The combined index covers dirs first, then files; a directory name ends in '/'.
            if (i < static_cast<int64_t>(dirs.size())) {
                const auto& d = *dirs[static_cast<size_t>(i)];
                info.Name = base + "/" + d.DirName + "/";
                info.Modified = d.Modified;
                list.push_back(std::move(info));
                continue;
            }
            const auto& f = *files[static_cast<size_t>(i) - dirs.size()];
            info.Name = base + "/" + f.FileName;
            info.Modified = f.Modified;
            info.EstimatedPrintingTime = wholeSeconds(f.EstimatedTime);
            info.FilamentWeightTotal = f.FilamentWeightTotal;
            info.LayerCount = f.LayerCount;
            info.FilamentType = f.FilamentType;
            // The last thumbnail's relative path is used, or "" when the file has none.
            std::string relative = f.Thumbnails.empty() ? "" : f.Thumbnails.back().RelativePath;
            std::string name = info.Name;
            info = mMetadata.parseGCodeFileInfoExtend(root, name, std::move(info));
            // The key is computed after the metadata pass, so it hashes the name and modification
            // time that pass returned.
            std::string key = HashFileName(info.Name, info.Modified);
            if (mHooks.uploadThumbnail) mHooks.uploadThumbnail(info.Name, policy, key, relative);
            if (prefix != policy.FormData.end()) info.ThumbnailUrl = prefix->second + key + ".png";
            list.push_back(std::move(info));
        }
    }
    // The reply is sent even when the page is empty, with the total and the path as requested, not
    // the trimmed base.
    SendFileList(list, page, itemsPerPage, total, path);
}

void FileList::SendFileList(const std::vector<FileInfo>& list, int64_t page, int64_t itemsPerPage,
                            int64_t totalItems, const std::string& path) {
    FileListInfo reply{list, page, itemsPerPage, totalItems, path};
    mMqtt.sendMqttMessage("fileList", common::json::encode(reply), 0);
}

} // namespace vostrel
