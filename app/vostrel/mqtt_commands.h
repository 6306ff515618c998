// The "data" records of the cloud's commands, as the dispatcher decodes them.
#pragma once

#include "common/json.h"

#include <map>
#include <string>
#include <vector>

namespace vostrel {

// Nested "control" object of a printer action, decoded field by field under the lower-case JSON
// keys listed in jsonFields; Parms keeps each parameter as an undecoded JSON value, so its type is
// checked only by whoever reads it.
struct PrinterControl {
    std::string Target;
    std::string Action;
    std::vector<common::json::Value> Parms;
    int64_t Sequence = 0;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("target", &PrinterControl::Target), field("action", &PrinterControl::Action),
                          field("parms", &PrinterControl::Parms), field("sequence", &PrinterControl::Sequence)};
    }
};

// Kind "printer": an action chosen by "ac".
struct PrinterActionCmd {
    // The dispatcher routes on Ac ("live" and "stopLive" reach LiveView); Udid and Region are
    // passed on to the live session, where a Region of "cn" selects the China setting of the
    // native service.
    std::string Ac;
    std::string Udid;
    std::string Region;
    PrinterControl Control;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("ac", &PrinterActionCmd::Ac), field("udid", &PrinterActionCmd::Udid),
                          field("region", &PrinterActionCmd::Region),
                          field("control", &PrinterActionCmd::Control)};
    }
};

// A cloud storage upload policy.
struct AwsPostPolicy {
    // FileList builds thumbnail URLs from FormData's "key" entry: that value plus the storage key
    // plus ".png". Without a "key" entry, entries get no URL.
    std::string PostURL;
    std::map<std::string, std::string> FormData;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("postURL", &AwsPostPolicy::PostURL), field("formData", &AwsPostPolicy::FormData)};
    }
};

// Page is zero-based. FileList replaces a negative Page or an ItemsPerPage below 1 with page 0 of
// 10 items; a decoded value of 0 for either is treated the same way.
struct FileListRequest {
    int64_t Page = 0;
    int64_t ItemsPerPage = 0;
    AwsPostPolicy UploadThumbnailsPolicy;
    std::string Path;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("page", &FileListRequest::Page),
                          field("itemsPerPage", &FileListRequest::ItemsPerPage),
                          field("upload_thumbnails_policy", &FileListRequest::UploadThumbnailsPolicy),
                          field("path", &FileListRequest::Path)};
    }
};

// Carries only the upload policy, under the same "upload_thumbnails_policy" key that
// FileListRequest uses.
struct ThumbnailRequest {
    AwsPostPolicy UploadThumbnailsPolicy;
    static auto jsonFields() {
        return std::tuple{common::json::field("upload_thumbnails_policy", &ThumbnailRequest::UploadThumbnailsPolicy)};
    }
};

// Params maps each key to a raw JSON value, so any key and value type decodes here.
struct RemotePrintRequest {
    std::string Type;
    std::string Url;
    std::string Checksum;
    std::string FileName;
    int64_t Sequence = 0;
    std::map<std::string, common::json::Value> Params;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("type", &RemotePrintRequest::Type), field("url", &RemotePrintRequest::Url),
                          field("checksum", &RemotePrintRequest::Checksum),
                          field("fileName", &RemotePrintRequest::FileName),
                          field("sequence", &RemotePrintRequest::Sequence),
                          field("params", &RemotePrintRequest::Params)};
    }
};

// One field, "name"; an absent key leaves Name empty.
struct ChangeNameRequest {
    std::string Name;
    static auto jsonFields() { return std::tuple{common::json::field("name", &ChangeNameRequest::Name)}; }
};

} // namespace vostrel
