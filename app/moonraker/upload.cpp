// The HTTP upload of a G-code file into the "gcodes" root, streamed from disk.
#include "common/http.h"
#include "common/log.h"
#include "common/text.h"
#include "moonraker/client.h"

#include <cstdio>
#include <memory>

namespace moonraker {

using common::Error;

namespace {

// A remote name stays inside the "gcodes" root and fits in a multipart header.
common::Status checkRemoteName(const std::string& name) {
    if (name.empty()) return Error("empty remote file name");
    if (name.front() == '/') return Error::format("remote file name \"{}\" is absolute", name);
    // Control bytes, DEL, the double quote and the backslash are refused, since each would break
    // the quoted file name in the header.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\')
            return Error::format("remote file name \"{}\" has a forbidden character", name);
    if (common::hasParentElement(name))
        return Error::format("remote file name \"{}\" leaves the gcodes root", name);
    return {};
}

common::Status checkReadable(const std::string& path) {
    // The file is opened only to prove it can be read and is closed again on return; the upload
    // later reads it by its path.
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) return Error::format("failed to open file: open {}: cannot read file", path);
    return {};
}

} // namespace

common::Status Client::UploadGCodeFile(const std::string& remoteName,
                                       const std::string& localPath) {
    // Both checks run before any request is built, so a bad name or an unreadable file never
    // reaches the server.
    if (auto st = checkRemoteName(remoteName); !st) return st;
    if (auto st = checkReadable(localPath); !st) return st;

    common::http::Request request;
    request.method = "POST";
    request.url = "http://" + serverAddress() + "/server/files/upload";
    // Moonraker creates the folder named in "path"; the file part carries the bare name.
    auto slash = remoteName.rfind('/');
    // Example: "a/b/part.gcode" gives folder "a/b" and name "part.gcode"; "part.gcode" sends no
    // "path" part; "a/" leaves an empty name and is refused below.
    std::string folder = slash == std::string::npos ? "" : remoteName.substr(0, slash);
    std::string name = slash == std::string::npos ? remoteName : remoteName.substr(slash + 1);
    if (name.empty()) return Error::format("remote file name \"{}\" names no file", remoteName);
    request.multipart.push_back({"root", "gcodes", "", "", ""});
    if (!folder.empty()) request.multipart.push_back({"path", folder, "", "", ""});
    request.multipart.push_back({"file", "", localPath, name, "application/octet-stream"});
    common::http::Options options;
    options.connectTimeout = mOptions.uploadConnectTimeout;
    options.stallTimeout = mOptions.uploadStallTimeout;
    // The client's closed flag is handed to the transfer as its cancel signal.
    options.cancel = &mClosed;

    auto response = common::http::perform(request, options);
    if (!response) {
        common::logf("server_files_upload error: {}", response.error().message());
        return Error::wrap("upload " + remoteName, response.error());
    }
    common::printf("server_files_upload Status Code: {}", response->status);
    common::printf("server_files_upload Response Body: {}", response->body);
    // Any answer outside 200–299, such as 404 or 500, becomes an error carrying the body;
    // transport failures above keep their own error, wrapped with the remote name.
    if (response->status < 200 || response->status > 299)
        return Error::format("upload {}: moonraker answered HTTP {}: {}", remoteName,
                             response->status, response->body);
    return {};
}

} // namespace moonraker
