/*
 * Rewrites the printer's feeder settings file with an operator's choice. applyFeederChoice first
 * checks the JSON's size and depth, then parses it. It reads three top-level integers and sixteen
 * tool slots T0 to T15, applies the choice, and re-emits the object while keeping members it does
 * not know. setAMSConfig reads the file under a mutex, passes it through applyFeederChoice, and
 * replaces the file with a synced temporary through rename.
 */
#include "vostrel/feeder_settings.h"

#include "common/json.h"
#include "common/log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vostrel {

using common::Error;
using Json = common::json::Value;

namespace {

constexpr size_t kMaxSettingsBytes = 1 << 20;
constexpr const char* kTopKeys[] = {"Auto_Replace_state", "Tessel_Kit_state", "Tessel_Kit_num",
                                    "Tessel_Kit_access"};

// The value stored under `key` (exact match first, then without regard to case), or null.
const Json* findKey(const Json& object, std::string_view key) {
    // The exact key is tried first. Only if it is absent is every member tested with keyMatches,
    // and the first match in iteration order wins.
    if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (common::json::detail::keyMatches(key, it.key())) return &*it;
    return nullptr;
}

bool isKnown(std::string_view key, std::initializer_list<std::string_view> known) {
    for (auto k : known)
        if (common::json::detail::keyMatches(k, key)) return true;
    return false;
}

// An integer member: absent or null gives 0; any other type fails the record.
common::Result<int64_t> intMember(const Json& object, std::string_view key) {
    const Json* v = findKey(object, key);
    if (!v || v->is_null()) return int64_t{0};
    // Strings, booleans and floating numbers fail, so "1" or 1.5 in such a field rejects the whole
    // file.
    if (!v->is_number_integer())
        return Error::format("json: cannot unmarshal {} into field {} of type int",
                             common::json::detail::typeName(*v), key);
    return v->get<int64_t>();
}

// True when arrays and objects nest at most `limit` deep (strings skipped), so that parsing,
// copying and writing the value never recurse without bound.
bool depthWithin(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // A backslash skips the next character, so an escaped quote does not end the string
            // and brackets inside strings are not counted.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

std::string tool(int n) { return "T" + std::to_string(n); }

} // namespace

common::Result<std::string> applyFeederChoice(std::string_view current, const FeederChoice& choice,
                                              std::string* logRecord) {
    if (current.size() > kMaxSettingsBytes)
        return Error::format("failed to unmarshal JSON: file of {} bytes is too large", current.size());
    if (!depthWithin(current, 32)) return Error("failed to unmarshal JSON: nested too deeply");
    Json in = Json::parse(current, nullptr, false);
    if (in.is_discarded()) return Error("failed to unmarshal JSON: invalid JSON");
    if (!in.is_object())
        return Error::format("failed to unmarshal JSON: json: cannot unmarshal {} into a record",
                             common::json::detail::typeName(in));
    int64_t top[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        auto v = intMember(in, kTopKeys[i]);
        if (!v) return Error::wrap("failed to unmarshal JSON", v.error());
        top[i] = *v;
    }
    Json access = Json::object();
    // A null or missing Tessel_Kit_access is treated as an empty object, which makes every slot 0.
    if (const Json* a = findKey(in, kTopKeys[3]); a && !a->is_null()) {
        if (!a->is_object())
            return Error::format("failed to unmarshal JSON: json: cannot unmarshal {} into field Tessel_Kit_access",
                                 common::json::detail::typeName(*a));
        access = *a;
    }
    int64_t slots[16];
    for (int i = 0; i < 16; ++i) {
        auto v = intMember(access, tool(i));
        if (!v) return Error::wrap("failed to unmarshal JSON", v.error());
        slots[i] = *v;
    }

    // Refill only ever sets Auto_Replace_state to 1; an unset refill keeps the file's value.
    if (choice.refill) top[0] = 1;
    for (int i = 0; i < 4; ++i) {
        if (choice.t[i] == -1) continue;
        slots[i] = choice.t[i];
        // Tessel_Kit_num ends as one past the highest chosen tool. For example, t = {2, -1, 5, -1}
        // sets T0 to 2, T2 to 5 and the count to 3. With all four at -1, the file's count is kept.
        top[2] = i + 1;
    }

    if (logRecord) {
        std::string r = fmt::format("{{AutoReplaceState:{} TesselKitState:{} TesselKitNum:{} TesselKitAccess:{{",
                                    top[0], top[1], top[2]);
        for (int i = 0; i < 16; ++i) r += fmt::format("{}T{}:{}", i ? " " : "", i, slots[i]);
        *logRecord = r + "}}";
    }

    Json out = Json::object();
    // Known members are written under the spellings in kTopKeys with the merged values, whatever
    // spelling the input used.
    for (int i = 0; i < 3; ++i) out[kTopKeys[i]] = top[i];
    Json outAccess = Json::object();
    for (int i = 0; i < 16; ++i) outAccess[tool(i)] = slots[i];
    for (auto it = access.begin(); it != access.end(); ++it) {
        bool known = false;
        for (int i = 0; i < 16 && !known; ++i) known = common::json::detail::keyMatches(tool(i), it.key());
        if (!known) outAccess[it.key()] = *it;
    }
    out[kTopKeys[3]] = std::move(outAccess);
    // Top-level members other than the four known ones are carried over, so unrelated settings
    // survive the rewrite.
    for (auto it = in.begin(); it != in.end(); ++it)
        if (!isKnown(it.key(), {kTopKeys[0], kTopKeys[1], kTopKeys[2], kTopKeys[3]})) out[it.key()] = *it;
    // Dumped with one tab per level and non-ASCII characters kept as they are; invalid UTF-8 is
    // replaced instead of throwing.
    return common::json::detail::escapeHtml(out.dump(1, '\t', false, Json::error_handler_t::replace));
}

common::Status FeederSettings::setAMSConfig(const FeederChoice& choice) {
    // The mutex serialises the read-modify-write cycle, so two concurrent choices cannot overwrite
    // each other's result.
    std::lock_guard lock(mLock);
    std::ifstream in(mPath, std::ios::binary);
    if (!in) return Error::format("failed to read file: open {}: {}", mPath, std::strerror(errno));
    std::string current;
    // One byte beyond the limit is read, so an oversized file reaches applyFeederChoice longer
    // than the limit and is refused rather than silently cut.
    current.resize(kMaxSettingsBytes + 1);
    in.read(current.data(), static_cast<std::streamsize>(current.size()));
    // Reaching end of file sets eof and fail but not bad, so a short file is normal; gcount then
    // gives its length.
    if (in.bad()) return Error::format("failed to read file: read {}", mPath);
    current.resize(static_cast<size_t>(in.gcount()));

    std::string record;
    auto text = applyFeederChoice(current, choice, &record);
    if (!text) return text.error();
    common::logf("print config: {}", record);

    // A temporary file beside it, then a rename: the printer never reads half a file.
    std::string tmp = mPath + ".XXXXXX";
    // The template sits in the same directory, which keeps the rename on one filesystem so it
    // replaces the file in one step.
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return Error::format("failed to write file: {}: {}", tmp, std::strerror(errno));
    auto fail = [&](const char* what) {
        Error e = Error::format("failed to write file: {} {}: {}", what, mPath, std::strerror(errno));
        ::close(fd);
        ::unlink(tmp.c_str());
        return e;
    };
    // mkstemp creates the file readable only by its owner; 0644 gives the settings file the usual
    // permissions.
    if (::fchmod(fd, 0644) != 0) return fail("chmod");
    size_t done = 0;
    while (done < text->size()) {
        ssize_t w = ::write(fd, text->data() + done, text->size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail("write");
        done += static_cast<size_t>(w);
    }
    if (::fsync(fd) != 0) return fail("sync");
    ::close(fd);
    if (::rename(tmp.c_str(), mPath.c_str()) != 0) {
        Error e = Error::format("failed to write file: rename {}: {}", mPath, std::strerror(errno));
        ::unlink(tmp.c_str());
        return e;
    }
    return {};
}

} // namespace vostrel
