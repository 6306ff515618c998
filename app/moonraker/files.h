// Records of the file, history and webcam answers. Each is decoded from the complete raw
// JSON-RPC response; unknown keys are ignored, missing ones keep their zero values.
#pragma once

#include "common/json.h"
#include "moonraker/response.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace moonraker {

namespace json = common::json;

// Each record lists its JSON keys in jsonFields as (key, member) pairs; json::decode fills members
// whose keys are present and leaves the rest at their defaults.
struct Directory {
    std::string DirName;
    double Modified = 0;
    int64_t Size = 0;
    std::string Permissions;
    // The tuple order is only the listing order; decoding matches by key name.
    static auto jsonFields() {
        return std::tuple{json::field("dirname", &Directory::DirName),
                          json::field("modified", &Directory::Modified),
                          json::field("size", &Directory::Size),
                          json::field("permissions", &Directory::Permissions)};
    }
};

// One thumbnail entry nested in a file listing; RelativePath is kept as the text the printer sent.
struct FileExtendThumbnail {
    int64_t Width = 0, Height = 0, Size = 0;
    std::string RelativePath;
    static auto jsonFields() {
        using S = FileExtendThumbnail;
        return std::tuple{json::field("width", &S::Width), json::field("height", &S::Height),
                          json::field("size", &S::Size),
                          json::field("relative_path", &S::RelativePath)};
    }
};

// One file entry of a directory listing. Numeric fields default to 0, so a file without slicer
// data reads as zero time, weight and layers.
struct FileExtend {
    std::string FileName;
    double Modified = 0;
    int64_t Size = 0;
    std::string Permissions, Uuid;
    double EstimatedTime = 0, FilamentWeightTotal = 0;
    int64_t LayerCount = 0;
    std::string FilamentType;
    // Decoded element by element through FileExtendThumbnail::jsonFields; an absent "thumbnails"
    // key leaves the vector empty.
    std::vector<FileExtendThumbnail> Thumbnails;
    static auto jsonFields() {
        using S = FileExtend;
        return std::tuple{json::field("filename", &S::FileName),
                          json::field("modified", &S::Modified),
                          json::field("size", &S::Size),
                          json::field("permissions", &S::Permissions),
                          json::field("uuid", &S::Uuid),
                          json::field("estimated_time", &S::EstimatedTime),
                          json::field("filament_weight_total", &S::FilamentWeightTotal),
                          json::field("layer_count", &S::LayerCount),
                          json::field("filament_type", &S::FilamentType),
                          json::field("thumbnails", &S::Thumbnails)};
    }
};

// Disk figures are whole integers, in whatever unit the printer reports.
struct DiskUsage {
    int64_t Total = 0, Used = 0, Free = 0;
    static auto jsonFields() {
        return std::tuple{json::field("total", &DiskUsage::Total),
                          json::field("used", &DiskUsage::Used),
                          json::field("free", &DiskUsage::Free)};
    }
};

struct RootInfo {
    std::string Name, Permissions;
    static auto jsonFields() {
        return std::tuple{json::field("name", &RootInfo::Name),
                          json::field("permissions", &RootInfo::Permissions)};
    }
};

// The "result" object of a directory listing.
struct FileDirectoryResult {
    std::vector<Directory> Dirs;
    std::vector<FileExtend> Files;
    // Qualified because a member with the same name as its type would change what the name means
    // inside the class; moonraker:: keeps the type reference unambiguous.
    moonraker::DiskUsage DiskUsage;
    moonraker::RootInfo RootInfo;
    static auto jsonFields() {
        using S = FileDirectoryResult;
        return std::tuple{json::field("dirs", &S::Dirs), json::field("files", &S::Files),
                          json::field("disk_usage", &S::DiskUsage),
                          json::field("root_info", &S::RootInfo)};
    }
};

// Wraps the full response text the callbacks receive, so decode starts at the top-level object
// rather than at "result".
struct FileDirectoryResponse {
    std::string JSONRPC;
    FileDirectoryResult Result;
    int64_t ID = 0;
    static auto jsonFields() {
        return std::tuple{json::field("jsonrpc", &FileDirectoryResponse::JSONRPC),
                          json::field("result", &FileDirectoryResponse::Result),
                          json::field("id", &FileDirectoryResponse::ID)};
    }
};

// Unlike FileExtend, every field is optional, so a caller can tell a missing value from a real 0.
struct FileMetadata {
    std::optional<std::string> Uuid;
    std::optional<double> EstimatedTime, FilamentWeightTotal, Modified;
    static auto jsonFields() {
        using S = FileMetadata;
        return std::tuple{json::field("uuid", &S::Uuid),
                          json::field("estimated_time", &S::EstimatedTime),
                          json::field("filament_weight_total", &S::FilamentWeightTotal),
                          json::field("modified", &S::Modified)};
    }
};

// Same envelope pattern as FileDirectoryResponse, around metadata.
struct FileMetadataResponse {
    std::string JSONRPC;
    FileMetadata Result;
    int64_t ID = 0;
    static auto jsonFields() {
        return std::tuple{json::field("jsonrpc", &FileMetadataResponse::JSONRPC),
                          json::field("result", &FileMetadataResponse::Result),
                          json::field("id", &FileMetadataResponse::ID)};
    }
};

// One entry of a flat file list, identified by Path rather than a name.
struct Files {
    std::string Path;
    double Modified = 0;
    int64_t Size = 0;
    std::string Permissions;
    static auto jsonFields() {
        return std::tuple{
            json::field("path", &Files::Path), json::field("modified", &Files::Modified),
            json::field("size", &Files::Size), json::field("permissions", &Files::Permissions)};
    }
};

// Here "result" is a JSON array, decoded into the vector.
struct FileListResponse {
    std::string JSONRPC;
    std::vector<Files> Result;
    int64_t ID = 0;
    static auto jsonFields() {
        return std::tuple{json::field("jsonrpc", &FileListResponse::JSONRPC),
                          json::field("result", &FileListResponse::Result),
                          json::field("id", &FileListResponse::ID)};
    }
};

// One root entry; Path is the absolute folder that the client records as its gcodes root.
struct FileRootInfo {
    std::string Name, Path, Permissions;
    static auto jsonFields() {
        return std::tuple{json::field("name", &FileRootInfo::Name),
                          json::field("path", &FileRootInfo::Path),
                          json::field("permissions", &FileRootInfo::Permissions)};
    }
};

// "result" is an array of roots; the caller picks the entry it needs by Name.
struct FileRootResponse {
    std::string JSONRPC;
    std::vector<FileRootInfo> Result;
    int64_t ID = 0;
    static auto jsonFields() {
        return std::tuple{json::field("jsonrpc", &FileRootResponse::JSONRPC),
                          json::field("result", &FileRootResponse::Result),
                          json::field("id", &FileRootResponse::ID)};
    }
};

// One thumbnail of a thumbnails answer; ThumbnailPath is kept unchanged.
struct FileThumbnailsInfo {
    int64_t Width = 0, Height = 0, Size = 0;
    std::string ThumbnailPath;
    static auto jsonFields() {
        using S = FileThumbnailsInfo;
        return std::tuple{json::field("width", &S::Width), json::field("height", &S::Height),
                          json::field("size", &S::Size),
                          json::field("thumbnail_path", &S::ThumbnailPath)};
    }
};

// Array result, as in FileRootResponse.
struct FileThumbnailsResponse {
    std::string JSONRPC;
    std::vector<FileThumbnailsInfo> Result;
    int64_t ID = 0;
    static auto jsonFields() {
        return std::tuple{json::field("jsonrpc", &FileThumbnailsResponse::JSONRPC),
                          json::field("result", &FileThumbnailsResponse::Result),
                          json::field("id", &FileThumbnailsResponse::ID)};
    }
};

// Only the two metadata keys listed are read; other metadata is ignored.
struct JobMetadata {
    double Modified = 0;
    int64_t LayerCount = 0;
    static auto jsonFields() {
        return std::tuple{json::field("modified", &JobMetadata::Modified),
                          json::field("layer_count", &JobMetadata::LayerCount)};
    }
};

// Times are doubles as received; JobID is a string even if it looks numeric.
struct Job {
    double EndTime = 0;
    std::string Filename;
    JobMetadata Metadata;
    double PrintDuration = 0;
    std::string Status;
    double StartTime = 0;
    std::string JobID;
    static auto jsonFields() {
        return std::tuple{json::field("end_time", &Job::EndTime),
                          json::field("filename", &Job::Filename),
                          json::field("metadata", &Job::Metadata),
                          json::field("print_duration", &Job::PrintDuration),
                          json::field("status", &Job::Status),
                          json::field("start_time", &Job::StartTime),
                          json::field("job_id", &Job::JobID)};
    }
};

// Count is read from the answer, not taken from Jobs.size(), so the two may differ when a page is
// requested.
struct HistoryResult {
    int64_t Count = 0;
    std::vector<Job> Jobs;
    static auto jsonFields() {
        return std::tuple{json::field("count", &HistoryResult::Count),
                          json::field("jobs", &HistoryResult::Jobs)};
    }
};

// No "id" member: the key is ignored when decoding, and this record does not carry the request id.
struct HistoryResponse {
    std::string JSONRPC;
    HistoryResult Result;
    static auto jsonFields() {
        return std::tuple{json::field("jsonrpc", &HistoryResponse::JSONRPC),
                          json::field("result", &HistoryResponse::Result)};
    }
};

// Field names keep their underscores to match the keys; flips default to false and Rotation to 0.
struct WebcamInfo {
    std::string Name, Location, Service;
    int64_t Target_fps = 0;
    std::string Stream_url, Snapshot_url; // paths under the camera service's base address
    bool FlipHorizontal = false, FlipVertical = false;
    int64_t Rotation = 0;
    std::string Source;
    static auto jsonFields() {
        using S = WebcamInfo;
        return std::tuple{json::field("name", &S::Name),
                          json::field("location", &S::Location),
                          json::field("service", &S::Service),
                          json::field("target_fps", &S::Target_fps),
                          json::field("stream_url", &S::Stream_url),
                          json::field("snapshot_url", &S::Snapshot_url),
                          json::field("flip_horizontal", &S::FlipHorizontal),
                          json::field("flip_vertical", &S::FlipVertical),
                          json::field("rotation", &S::Rotation),
                          json::field("source", &S::Source)};
    }
};

// The "result" object holds the list under "webcams".
struct WebcamsList {
    std::vector<WebcamInfo> Webcams;
    static auto jsonFields() { return std::tuple{json::field("webcams", &WebcamsList::Webcams)}; }
};

// Also maps "method" and "id"; a plain response carries no method, so Method then stays empty.
struct WebcamsListResponse {
    std::string JSONRPC, Method;
    int64_t Id = 0;
    WebcamsList Result;
    static auto jsonFields() {
        using S = WebcamsListResponse;
        return std::tuple{json::field("jsonrpc", &S::JSONRPC), json::field("method", &S::Method),
                          json::field("id", &S::Id), json::field("result", &S::Result)};
    }
};

} // namespace moonraker
