// Directory listings, file metadata and thumbnails, and the files roots.
#include "common/log.h"
#include "common/text.h"
#include "moonraker/client.h"

namespace moonraker {

using common::Error;

// Maps a client path into the "gcodes" root. A path flagged by common::hasParentElement is
// refused, and at most one leading slash is dropped. So "/a/b" and "a/b" both give "gcodes/a/b",
// "" gives "gcodes/", and "//a" gives "gcodes//a".
common::Result<std::string> Client::directoryParam(const std::string& path) {
    // A listing stays inside the "gcodes" root.
    if (common::hasParentElement(path))
        return Error::format("directory path \"{}\" leaves the gcodes root", path);
    std::string_view rest = path;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return "gcodes/" + std::string(rest);
}

common::Result<int64_t> Client::SendServerFilesGetDirectory(const std::string& path,
                                                            OnGetMessageCallback callback) {
    auto dir = directoryParam(path);
    // A refused path returns before send is called, so the callback never runs and the caller gets
    // the path error instead of a request id.
    if (!dir) return dir.error();
    // Each Send method falls back to its own logging handler when the caller passes none.
    if (!callback)
        callback = [](const std::string& raw) { OnServerFilesGetDirectoryResponse(raw); };
    return send("server.files.get_directory", {{"path", *dir}, {"extended", true}},
                std::move(callback));
}

common::Result<int64_t> Client::SendServerFilesMetadata(const std::string& filename,
                                                        OnGetMessageCallback callback) {
    // The default handler for metadata is OnServerFilesListResponse, which decodes a
    // FileMetadataResponse.
    if (!callback) callback = [](const std::string& raw) { OnServerFilesListResponse(raw); };
    return send("server.files.metadata", {{"filename", filename}}, std::move(callback));
}

common::Result<int64_t> Client::SendServerFilesRoot(OnGetMessageCallback callback) {
    // This default captures `this` because the roots answer updates the client's stored gcodes
    // root; the client therefore has to outlive the pending request.
    if (!callback) callback = [this](const std::string& raw) { OnServerFilesRootResponse(raw); };
    return send("server.files.roots", json::Value::object(), std::move(callback));
}

common::Result<int64_t> Client::SendServerFilesThumbnails(const std::string& filename,
                                                          OnGetMessageCallback callback) {
    if (!callback) callback = [](const std::string& raw) { OnServerFilesThumbnailsResponse(raw); };
    return send("server.files.thumbnails", {{"filename", filename}}, std::move(callback));
}

void Client::OnServerFilesGetDirectoryResponse(const std::string& raw) {
    common::logf("OnServerFilesGetDirectoryResponse {}", raw);
    // decodeResponse looks for a JSON-RPC error first, so a printer error is logged with its code
    // and message instead of passing as an empty listing.
    auto response = decodeResponse<FileDirectoryResponse>(raw);
    if (!response)
        common::logf("parse FileDirectoryResponse error: {}", response.error().message());
}

void Client::OnServerFilesListResponse(const std::string& raw) {
    common::logf("OnServerFilesListResponse {}", raw);
    auto response = decodeResponse<FileMetadataResponse>(raw);
    if (!response) common::logf("parse FileMetadataResponse error: {}", response.error().message());
}

void Client::OnServerFilesRootResponse(const std::string& raw) {
    common::logf("OnServerFilesRootResponse {}", raw);
    auto response = decodeResponse<FileRootResponse>(raw);
    if (!response) {
        common::logf("parse FileRootResponse error: {}", response.error().message());
        return;
    }
    common::logf("Files root: {}", json::encode(response->Result));
    std::optional<std::string> found;
    for (const auto& root : response->Result)
        if (root.Name == "gcodes") found = root.Path; // the last one wins
    // When no root named "gcodes" is listed, the stored root keeps its previous value.
    if (!found) return;
    // mRootLock serialises this write with the read in gcodesRoot().
    std::lock_guard l(mRootLock);
    mGcodesRoot = std::move(*found);
}

void Client::OnServerFilesThumbnailsResponse(const std::string& raw) {
    common::logf("OnServerFilesThumbnailsResponse {}", raw);
    auto response = decodeResponse<FileThumbnailsResponse>(raw);
    if (!response) {
        common::logf("parse FileThumbnailsResponse error: {}", response.error().message());
        return;
    }
    common::logf("FileThumbnailsResponse: {}", json::encode(*response));
}

// Returns a copy taken under the lock, so the caller's string stays valid after a later roots
// answer replaces the stored one.
std::string Client::gcodesRoot() const {
    std::lock_guard l(mRootLock);
    return mGcodesRoot;
}

} // namespace moonraker
