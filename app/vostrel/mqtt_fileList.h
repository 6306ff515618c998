// The cloud's file pages (kind "fileList"): one directory of the printer's "gcodes" root, its
// visible sub-directories and G-code files, each file completed with the metadata from its
// comments and given the storage name of its thumbnail, whose upload starts in the background.
// A page holds at most itemsPerPage entries.
#pragma once

#include "common/error.h"
#include "vostrel/gcode_metadata.h"
#include "vostrel/handle_mqtt_message.h"
#include "vostrel/mqtt_commands.h"
#include "vostrel/mqtt_message.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vostrel {

struct FileListInfo {
    std::vector<FileInfo> List;
    int64_t Page = 0;
    int64_t ItemsPerPage = 0;
    int64_t TotalItems = 0;
    std::string Path;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("list", &FileListInfo::List), field("page", &FileListInfo::Page),
                          field("itemsPerPage", &FileListInfo::ItemsPerPage),
                          field("totalItems", &FileListInfo::TotalItems), field("path", &FileListInfo::Path)};
    }
};

using RawHandler = std::function<void(const std::string& raw)>;

// What the file list needs from the rest of the agent.
struct FileListHooks {
    std::function<common::Status(const std::string& path, RawHandler onAnswer)> getDirectory;
    std::function<void()> refreshAms;          // "P114" with the AMS-state handler
    std::function<std::string()> printerState; // "print", "pause", "idle" or ""
    std::function<std::string()> gcodesRoot;
    // Starts the thumbnail upload of one listed file (may be empty).
    std::function<void(const std::string& name, const AwsPostPolicy& policy, const std::string& key,
                       const std::string& relativePath)>
        uploadThumbnail;
};

class FileList {
public:
    FileList(MqttSender& mqtt, FileListHooks hooks);
    void install(MqttDispatcher& dispatcher);

    void onGetFileListCmd(const std::string& path, int64_t page, int64_t itemsPerPage, const AwsPostPolicy& policy);
    // The listing handler: decodes the directory answer and replies.
    void onDirectory(const std::string& raw, const std::string& path, int64_t page, int64_t itemsPerPage,
                     const AwsPostPolicy& policy);
    void SendFileList(const std::vector<FileInfo>& list, int64_t page, int64_t itemsPerPage, int64_t totalItems,
                      const std::string& path);

    GcodeMetadata& metadata() { return mMetadata; }

private:
    MqttSender& mMqtt;
    FileListHooks mHooks;
    GcodeMetadata mMetadata;
};

} // namespace vostrel
