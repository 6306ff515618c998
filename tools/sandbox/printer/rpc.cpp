// The built-in answers of the fake printer, shaped like the recorded Moonraker answers.
#include "fake_printer.h"

#include "server.h"
#include "state.h"

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace fakeprinter {

namespace fs = std::filesystem;

namespace {

// File modification time from POSIX stat, including nanoseconds, or 0 when stat fails.
double modifiedSeconds(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// A few of the values Moonraker's metadata scan finds in slicer comments.
void scanComments(const fs::path& file, Json& out) {
    std::ifstream in(file);
    std::string line;
    for (int i = 0; i < 400 && std::getline(in, line); ++i) {
        if (line.rfind(";TIME:", 0) == 0) out["estimated_time"] = std::atof(line.c_str() + 6);
        if (line.rfind(";LAYER_COUNT:", 0) == 0) out["layer_count"] = std::atoi(line.c_str() + 13);
    }
}

// The fields shared by plain listings and metadata, with the name stored under `nameKey`.
Json fileEntry(const fs::path& file, const std::string& nameKey, const std::string& name) {
    Json e = {{"modified", modifiedSeconds(file)},
              {"size", static_cast<int64_t>(fs::file_size(file))},
              {"permissions", "rw"}};
    e[nameKey] = name;
    return e;
}

Json metadata(const fs::path& file, const std::string& name) {
    Json m = fileEntry(file, "filename", name);
    // The uuid depends only on the file size, so two files of equal size get the same uuid.
    m["uuid"] = "00000000-0000-4000-8000-" + std::to_string(100000000000 + fs::file_size(file));
    m["slicer"] = "Unknown";
    m["slicer_version"] = "?";
    m["thumbnails"] = Json::array();
    scanComments(file, m);
    return m;
}

} // namespace

// Sets *handled to true on entry and back to false only when no files method matched. A null
// result with *handled true means the path or file was rejected, and builtIn turns that into an
// error.
Json FakePrinter::filesMethod(const Request& r, bool* handled) {
    *handled = true;
    const fs::path root(mFilesDir);
    if (r.method == "server.files.roots") {
        // The config and logs roots are reported as siblings of the files directory.
        return Json::array(
            {{{"name", "config"}, {"path", root.parent_path() / "config"}, {"permissions", "rw"}},
             {{"name", "logs"}, {"path", root.parent_path() / "logs"}, {"permissions", "r"}},
             {{"name", "gcodes"}, {"path", mFilesDir}, {"permissions", "rw"}}});
    }
    if (r.method == "server.files.get_directory") {
        std::string path = r.params.value("path", std::string("gcodes"));
        // The path must start with "gcodes"; the rest, stripped of leading slashes, is relative to
        // the files directory, so "gcodes/sub/dir" lists root/sub/dir.
        if (path.rfind("gcodes", 0) != 0) return nullptr;
        std::string rel = path.substr(6);
        while (!rel.empty() && rel.front() == '/')
            rel.erase(0, 1);
        fs::path dir = rel.empty() ? root : root / rel;
        std::error_code ec;
        // A non-empty relative path must pass insideRoot, and the target must be an existing
        // directory.
        if ((!rel.empty() && !insideRoot(rel)) || !fs::is_directory(dir, ec)) return nullptr;
        Json dirs = Json::array(), files = Json::array();
        // With the error code form, a directory that cannot be opened lists nothing instead of
        // throwing.
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            std::string name = entry.path().filename().string();
            if (entry.is_directory()) {
                // Directories are reported with a fixed size of 4096.
                Json d = {{"modified", modifiedSeconds(entry.path())},
                          {"size", 4096},
                          {"permissions", "rw"},
                          {"dirname", name}};
                dirs.push_back(d);
            } else if (r.params.value("extended", false)) {
                files.push_back(metadata(entry.path(), name));
            } else {
                files.push_back(fileEntry(entry.path(), "filename", name));
            }
        }
        auto space = fs::space(root, ec);
        return {{"dirs", dirs},
                {"files", files},
                {"disk_usage",
                 {{"total", space.capacity},
                  {"used", space.capacity - space.free},
                  {"free", space.free}}},
                {"root_info", {{"name", "gcodes"}, {"permissions", "rw"}}}};
    }
    if (r.method == "server.files.metadata" || r.method == "server.files.thumbnails") {
        std::string name = r.params.value("filename", std::string());
        std::error_code ec;
        // The file must be a relative path inside the root and a regular file. Thumbnails are
        // always an empty list.
        if (!insideRoot(name) || !fs::is_regular_file(root / name, ec)) return nullptr;
        return r.method == "server.files.thumbnails" ? Json::array() : metadata(root / name, name);
    }
    *handled = false;
    return nullptr;
}

// Files methods are dispatched first, then the fixed table. Files requests that come back null get
// per-method errors: get_directory a 400, thumbnails an empty list, metadata -32601.
Reply FakePrinter::builtIn(const Request& r) {
    bool handled = false;
    Json files = filesMethod(r, &handled);
    if (handled) {
        if (!files.is_null()) return Reply::ok(files);
        if (r.method == "server.files.get_directory")
            return Reply::error(400, "Directory does not exist (" + mFilesDir + "/" +
                                         r.params.value("path", std::string()) + ")");
        if (r.method == "server.files.thumbnails") return Reply::ok(Json::array());
        return Reply::error(-32601, "Metadata not available for <" +
                                        r.params.value("filename", std::string()) + ">");
    }
    const std::string& m = r.method;
    // The session id doubles as the connection id.
    if (m == "server.connection.identify") return Reply::ok({{"connection_id", r.session}});
    if (m == "server.info")
        return Reply::ok({{"klippy_connected", true},
                          {"klippy_state", "ready"},
                          {"components", {"file_manager", "history", "webcam", "proc_stats"}},
                          {"failed_components", Json::array()},
                          {"registered_directories", {"config", "logs", "gcodes"}},
                          {"warnings", Json::array()},
                          {"websocket_count", connections()},
                          {"moonraker_version", "v0.10.0-fake"},
                          {"api_version", {1, 5, 0}},
                          {"api_version_string", "1.5.0"}});
    if (m == "printer.info")
        return Reply::ok({{"state", "ready"},
                          {"state_message", "Printer is ready"},
                          {"hostname", "fake-printer"},
                          {"software_version", "fake"},
                          {"config_file", "printer.cfg"}});
    if (m == "printer.objects.list") {
        std::lock_guard l(mMu);
        Json names = Json::array();
        for (auto it = mState->objects.begin(); it != mState->objects.end(); ++it)
            names.push_back(it.key());
        return Reply::ok({{"objects", names}});
    }
    // Query and subscribe share one reply. A subscribe replaces the session's whole earlier
    // subscription, which update() then uses to filter notifications. mMu is held because
    // queryObjects does not lock.
    if (m == "printer.objects.query" || m == "printer.objects.subscribe") {
        std::lock_guard l(mMu);
        Json objects = r.params.value("objects", Json::object());
        if (m == "printer.objects.subscribe") mSubscriptions[r.session] = objects;
        return Reply::ok({{"eventtime", mState->eventtime}, {"status", queryObjects(objects)}});
    }
    if (m == "printer.gcode.script") return gcodeScript(r.params.value("script", std::string()));
    if (m == "printer.print.start") {
        std::string why;
        if (!startPrint(r.params.value("filename", std::string()), &why))
            return Reply::error(400, why);
        return Reply::ok();
    }
    // The comma runs the action, then replies ok whether or not anything changed.
    if (m == "printer.print.pause") return pausePrint(), Reply::ok();
    if (m == "printer.print.resume") return resumePrint(), Reply::ok();
    if (m == "printer.print.cancel") return cancelPrint(), Reply::ok();
    // Pages the newest-first list, reversed for "asc". count is the total number of jobs, not the
    // page size: with 5 jobs, start 3 and limit 50 return the last two.
    if (m == "server.history.list") {
        Json jobs = historyJobs(); // newest first
        if (r.params.value("order", std::string("desc")) == "asc")
            std::reverse(jobs.begin(), jobs.end());
        size_t start = r.params.value("start", 0), limit = r.params.value("limit", 50);
        Json page = Json::array();
        for (size_t i = start; i < jobs.size() && page.size() < limit; ++i)
            page.push_back(jobs[i]);
        return Reply::ok({{"count", jobs.size()}, {"jobs", page}});
    }
    if (m == "server.webcams.list")
        return Reply::ok({{"webcams",
                           {{{"name", "cam1"},
                             {"enabled", true},
                             {"icon", "mdiWebcam"},
                             {"aspect_ratio", "4:3"},
                             {"target_fps", 15},
                             {"target_fps_idle", 5},
                             {"location", "printer"},
                             {"service", "mjpegstreamer"},
                             {"stream_url", "/webcam/?action=stream"},
                             {"snapshot_url", "/webcam/?action=snapshot"},
                             {"flip_horizontal", false},
                             {"flip_vertical", false},
                             {"rotation", 0},
                             {"source", "config"},
                             {"extra_data", Json::object()},
                             {"uid", "a2eb2c8f-3389-5d11-81a3-2f25a5b0066c"}}}}});
    // -32601 is the JSON-RPC "method not found" code.
    return Reply::error(-32601, "Method not found");
}

} // namespace fakeprinter
