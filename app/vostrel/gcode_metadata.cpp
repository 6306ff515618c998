/*
 * Reads slicer comments from G-code files and fills a GcodeComments, each value taken from the
 * first line that gives a usable one. scanGcodeFile reads 1 MiB at a time and passes only whole
 * lines to scanComments, which hands each comment line to scanGcodeLine and stops once complete()
 * holds. parseGCodeFileInfoExtend checks the name, stats the file and looks in a mutex-guarded map
 * keyed by path, size and nanosecond mtime, so a file that scanned without error is not read again
 * while unchanged. Found values only fill FileInfo fields that are still unset.
 */
#include "vostrel/gcode_metadata.h"

#include "common/log.h"
#include "vostrel/gcode_paths.h"
#include "common/text.h"

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vostrel {

using common::Error;

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A whole decimal integer (optional sign), or 0.
int64_t atoiOrZero(std::string_view s) {
    // from_chars takes no '+', so it is dropped first: "+12" gives 12, while "12x", "", "+" and
    // out-of-range text give 0.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
    return v;
}

double atofOrZero(std::string_view s) {
    if (s.empty()) return 0;
    std::string text(s);
    char* end = nullptr;
    errno = 0;
    // strtod needs a NUL-terminated string, hence the copy; trailing text ("1.5g"), ERANGE,
    // infinity and NaN all give 0.
    double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) return 0;
    return v;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

} // namespace

// Trace of "1h 2m 3s": 1*3600 + 2*60 + 3*1 = 3723. "1h30m" is one piece whose digits "1h30" are
// not a whole integer, so it adds 0, as does "5d".
int64_t parseDurationString(std::string_view text) {
    int64_t total = 0;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::string_view piece = text.substr(start, i - start);
        if (piece.empty()) continue;
        std::string_view digits = piece;
        while (!digits.empty() && !std::isdigit(static_cast<unsigned char>(digits.front()))) digits.remove_prefix(1);
        while (!digits.empty() && !std::isdigit(static_cast<unsigned char>(digits.back()))) digits.remove_suffix(1);
        if (digits.empty()) continue;
        int64_t n = atoiOrZero(digits);
        // The bound keeps n * 3600 far inside int64_t.
        if (n > 1'000'000'000 || n < -1'000'000'000) n = 0;  // no real print lasts that long
        int64_t unit = piece.back() == 'h' ? 3600 : piece.back() == 'm' ? 60 : piece.back() == 's' ? 1 : 0;
        int64_t add = n * unit;
        // A piece that would overflow the total is skipped, not clamped.
        if ((add > 0 && total > INT64_MAX - add) || (add < 0 && total < INT64_MIN - add)) continue;
        total += add;
    }
    return total;
}

void scanGcodeLine(std::string_view raw, GcodeComments& f) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() != ';') return;
    // A line giving 0 (e.g. ";TIME:abc") leaves the value unset, so a later line can still set it.
    if (f.estimatedTime <= 0) {
        if (startsWith(line, ";TIME:")) {
            f.estimatedTime = atoiOrZero(trim(line.substr(6)));
        } else if (startsWith(line, "; estimated printing time")) {
            size_t eq = line.find('=');
            // Only a line with exactly one '=' counts.
            if (eq != std::string_view::npos && line.find('=', eq + 1) == std::string_view::npos)
                f.estimatedTime = parseDurationString(trim(line.substr(eq + 1)));
        }
    }
    if (f.layerCount <= 0) {
        if (startsWith(line, ";LAYER_COUNT:")) f.layerCount = atoiOrZero(trim(line.substr(13)));
        else if (startsWith(line, "; total layer number:")) f.layerCount = atoiOrZero(trim(line.substr(21)));
    }
    if (f.filamentWeight <= 0 && startsWith(line, "; total filament used [g] ="))
        f.filamentWeight = atofOrZero(trim(line.substr(27)));
    if (f.filamentType.empty() && startsWith(line, "; filament_type = ")) f.filamentType = std::string(line.substr(18));
    // Split on ';' with pieces kept as they are: "a;;b" gives three entries with an empty middle
    // one, and a trailing ';' adds an empty last entry; at least one entry is always stored, so
    // later lines never replace it.
    if (!f.filamentColors && startsWith(line, "; filament_colour = ")) {
        std::vector<std::string> colours;
        std::string_view rest = line.substr(20);
        size_t pos = 0;
        for (;;) {
            size_t semi = rest.find(';', pos);
            colours.emplace_back(rest.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
            if (semi == std::string_view::npos) break;
            pos = semi + 1;
        }
        f.filamentColors = std::move(colours);
    }
}

namespace {

// Like isspace but without '\n', so the walk back to a line start never crosses into the previous
// line.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The end of the part of buf[0, n) (whole lines) before the first line of kMaxGcodeLine bytes or
// more; n when there is none. Each step looks for the last line end within one line's limit.
size_t beforeLongLine(const char* buf, size_t n) {
    size_t s = 0;
    while (s < n) {
        // buf[0, n) ends with '\n', so no line end within the window happens only when a line
        // starting at s has at least kMaxGcodeLine bytes.
        size_t window = std::min(n - s, kMaxGcodeLine);
        const void* nl = ::memrchr(buf + s, '\n', window);
        if (!nl) return s;
        s = static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1;
    }
    return n;
}

// Feeds every comment line of buf[0, n) (whole lines) to `found`: only the ";" that begin a
// line (after blanks) are looked at, so the moves in between cost one memchr.
bool scanComments(const char* buf, size_t n, GcodeComments& found) {
    size_t pos = 0;
    while (pos < n) {
        const char* semi = static_cast<const char*>(std::memchr(buf + pos, ';', n - pos));
        if (!semi) return false;
        size_t q = static_cast<size_t>(semi - buf);
        size_t lineStart = q;
        while (lineStart > 0 && blank(buf[lineStart - 1])) --lineStart;
        const char* nl = static_cast<const char*>(std::memchr(semi, '\n', n - q));
        size_t lineEnd = nl ? static_cast<size_t>(nl - buf) : n;
        if (lineStart == 0 || buf[lineStart - 1] == '\n') {
            scanGcodeLine(std::string_view(buf + lineStart, lineEnd - lineStart), found);
            if (found.complete()) return true;
        }
        // Jumps past the whole line, so further ';' on it are not looked at; past n when the text
        // has no final line end, which ends the loop.
        pos = lineEnd + 1;
    }
    return false;
}

} // namespace

common::Status scanGcodeFile(const std::string& path, GcodeComments& found) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::format("open {}: {}", path, std::strerror(errno));
    // Closes the descriptor on every return path.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const Error tooLong("bufio.Scanner: token too long");
    std::vector<char> buf(1 << 20);
    size_t have = 0;  // bytes of an unfinished line at the front of buf
    for (;;) {
        ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::format("read {}: {}", path, std::strerror(errno));
        size_t end = have + static_cast<size_t>(n);
        if (n == 0) {  // the last line, without a line end
            // The final unterminated line must also stay under the limit.
            if (end >= kMaxGcodeLine) return tooLong;
            scanComments(buf.data(), end, found);
            return {};
        }
        const void* lastNl = ::memrchr(buf.data(), '\n', end);
        size_t whole = lastNl ? static_cast<size_t>(static_cast<const char*>(lastNl) - buf.data()) + 1 : 0;
        size_t good = beforeLongLine(buf.data(), whole);
        if (scanComments(buf.data(), good, found)) return {};
        // Everything before the long line was scanned first, so its values stay in found. The kept
        // tail is shorter than kMaxGcodeLine, so the next read always has room.
        if (good < whole || end - whole >= kMaxGcodeLine) return tooLong;
        std::memmove(buf.data(), buf.data() + whole, end - whole);
        have = end - whole;
    }
}

void mergeComments(const GcodeComments& f, FileInfo& info) {
    if (info.EstimatedPrintingTime <= 0) info.EstimatedPrintingTime = f.estimatedTime;
    if (info.LayerCount <= 0) info.LayerCount = f.layerCount;
    if (info.FilamentWeightTotal <= 0) info.FilamentWeightTotal = f.filamentWeight;
    if (info.FilamentType.empty()) info.FilamentType = f.filamentType;
    if (!info.FilamentColors) info.FilamentColors = f.filamentColors;
}

FileInfo GcodeMetadata::parseGCodeFileInfoExtend(const std::string& root, const std::string& name, FileInfo info) {
    std::string path = root + "/" + name;
    if (hasParentElement(name)) {
        common::logf("Can't read gcode file: {}", path);
        return info;
    }
    struct stat st {};
    // Directories and other non-regular files are refused without being opened.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        common::logf("Can't read gcode file: {}", path);
        return info;
    }
    Key key{path, static_cast<int64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    {
        // The lock covers only the lookup, not the file read, so other listings go on while a file
        // is scanned.
        std::lock_guard l(mMu);
        if (auto it = mCache.find(key); it != mCache.end()) {
            mergeComments(it->second, info);
            return info;
        }
    }
    GcodeComments found;
    auto scanned = scanGcodeFile(path, found);
    if (!scanned) {
        // Only errors starting with "open " leave info unchanged. Read and overlong-line errors
        // are logged, and the partial values are still merged but not cached.
        if (scanned.error().message().rfind("open ", 0) == 0) {
            common::logf("Can't read gcode file: {}", path);
            return info;
        }
        common::logf("error reading file: {}", scanned.error().message());
    } else {
        std::lock_guard l(mMu);
        // The cache is emptied whole when full rather than evicting single entries.
        if (mCache.size() >= mMax) mCache.clear();
        mCache[key] = found;
    }
    mergeComments(found, info);
    return info;
}

} // namespace vostrel
