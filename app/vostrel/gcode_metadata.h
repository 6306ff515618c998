// Print metadata from the comments that slicers write into G-code: estimated time, layer count,
// filament weight, type and colours. The first line that sets a value wins; reading stops once
// every value is found. Results are kept by path, size and modification time, so a second
// listing does not read the files again.
#pragma once

#include "common/error.h"
#include "common/json.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace vostrel {

// One entry of a "fileList" reply; every key is always written.
struct FileInfo {
    std::string Name;
    double Modified = 0;
    int64_t EstimatedPrintingTime = 0;
    double FilamentWeightTotal = 0;
    int64_t LayerCount = 0;
    std::string ThumbnailUrl;
    std::string FilamentType;
    std::optional<std::vector<std::string>> FilamentColors;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("name", &FileInfo::Name), field("modified", &FileInfo::Modified),
                          field("estimated_printing_time", &FileInfo::EstimatedPrintingTime),
                          field("filament_weight_total", &FileInfo::FilamentWeightTotal),
                          field("layer_count", &FileInfo::LayerCount), field("thumbnail_url", &FileInfo::ThumbnailUrl),
                          field("filament_type", &FileInfo::FilamentType),
                          field("filament_colors", &FileInfo::FilamentColors)};
    }
};

// What one file's comments say (each value as the first line that set it).
struct GcodeComments {
    int64_t estimatedTime = 0;
    int64_t layerCount = 0;
    double filamentWeight = 0;
    std::string filamentType;
    std::optional<std::vector<std::string>> filamentColors;
    bool complete() const {
        return estimatedTime > 0 && layerCount > 0 && filamentWeight > 0 && !filamentType.empty() && filamentColors;
    }
};

constexpr size_t kMaxGcodeLine = 64 * 1024;

// Sums "1h 2m 3s"-style durations: each white-space piece, stripped of non-digits at both ends,
// counts by its last character (h, m, s); anything else adds nothing.
int64_t parseDurationString(std::string_view text);

// Feeds one line (without its line end) into `found`.
void scanGcodeLine(std::string_view line, GcodeComments& found);

// Reads a G-code text in pieces until every value is found or it ends. A line over 64 KiB
// ends the reading with an error; what was found before stays in `found`.
common::Status scanGcodeFile(const std::string& path, GcodeComments& found);

// Completes the missing values of `info` from `found`.
void mergeComments(const GcodeComments& found, FileInfo& info);

class GcodeMetadata {
public:
    explicit GcodeMetadata(size_t maxEntries = 4096) : mMax(maxEntries) {}
    // Completes `info` from the file "<root>/<name>" (name as listed, possibly with a leading
    // "/"). A name with a ".." element, or a file that cannot be opened, leaves it unchanged.
    FileInfo parseGCodeFileInfoExtend(const std::string& root, const std::string& name, FileInfo info);

private:
    using Key = std::tuple<std::string, int64_t, int64_t>;  // path, size, mtime (ns)
    size_t mMax;
    std::mutex mMu;
    std::map<Key, GcodeComments> mCache;
};

} // namespace vostrel
