// The simulated Klipper: objects, query and subscription, G-code scripts and the print.
#include "fake_printer.h"

#include "server.h"
#include "state.h"

#include <cmath>
#include <filesystem>
#include <sstream>

namespace fakeprinter {

namespace fs = std::filesystem;

namespace {

// Temperature that the extruder and bed start at in initialObjects() and drift back toward in
// tick() whenever their target is not positive.
constexpr double kRoom = 25.0;

// Serialises on one line with no indentation. Invalid UTF-8 in strings is replaced instead of
// making dump() throw, so an odd file name cannot abort a console line or a notification.
std::string dumpJson(const Json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The values of `current` selected by a subscription entry (null: every field).
Json select(const Json& current, const Json& fields) {
    // Any non-array, not only null, yields the whole object. Array entries that are not strings,
    // or that name absent fields, are skipped: ["temperature","nope"] on the initial extruder
    // gives {"temperature":25}.
    if (!fields.is_array()) return current;
    Json out = Json::object();
    for (const auto& f : fields)
        if (f.is_string() && current.contains(f.get<std::string>()))
            out[f.get<std::string>()] = current[f.get<std::string>()];
    return out;
}

// "KEY=VALUE" of a G-code command line.
std::string argument(const std::string& line, const std::string& key) {
    // Splits on whitespace and returns the first word that starts with exactly "KEY=", so a value
    // can never contain a space. For "SET_HEATER_TEMPERATURE HEATER=extruder TARGET=210", key
    // "TARGET" gives "210". The match is case-sensitive, and an absent key gives an empty string.
    std::istringstream in(line);
    for (std::string word; in >> word;)
        if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
    return {};
}

// An empty text, or one stod rejects (no leading number, out of range), gives `fallback`. Trailing
// junk is ignored by stod, so "200abc" gives 200.
double number(const std::string& text, double fallback = 0) {
    try {
        return text.empty() ? fallback : std::stod(text);
    } catch (...) {
        return fallback;
    }
}

} // namespace

// Wall-clock seconds since the epoch, with the fraction kept; used for job start and end times.
double unixSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Purely textual check with no file system access. It rejects empty and absolute paths and any
// path with a ".." component, so "a/../b" fails and "sub/part.gcode" passes.
bool insideRoot(const std::string& relative) {
    if (relative.empty() || relative.front() == '/') return false;
    for (const auto& part : fs::path(relative))
        if (part == "..") return false;
    return true;
}

// Object names with a space must match the prefixes gcodeScript builds: SET_FAN_SPEED
// FAN=cooling_fan targets "fan_generic cooling_fan". homed_axes stays empty until a G28. The
// four-element arrays are the position vectors.
Json initialObjects() {
    Json o = Json::object();
    o["webhooks"] = {{"state", "ready"}, {"state_message", "Printer is ready"}};
    o["print_stats"] = {{"filename", ""},
                        {"total_duration", 0.0},
                        {"print_duration", 0.0},
                        {"filament_used", 0.0},
                        {"state", "standby"},
                        {"message", ""},
                        {"info", {{"total_layer", nullptr}, {"current_layer", nullptr}}}};
    o["display_status"] = {{"progress", 0.0}, {"message", nullptr}};
    o["virtual_sdcard"] = {{"file_path", nullptr},
                           {"progress", 0.0},
                           {"is_active", false},
                           {"file_position", 0},
                           {"file_size", 0}};
    o["extruder"] = {{"temperature", kRoom},   {"target", 0.0},           {"power", 0.0},
                     {"can_extrude", false},   {"pressure_advance", 0.0}, {"smooth_time", 0.04},
                     {"motion_queue", nullptr}};
    o["heater_bed"] = {{"temperature", kRoom}, {"target", 0.0}, {"power", 0.0}};
    o["fan"] = {{"speed", 0.0}, {"rpm", nullptr}};
    o["fan_generic cooling_fan"] = {{"speed", 0.0}, {"rpm", nullptr}};
    o["fan_generic Chamber_fan"] = {{"speed", 0.0}, {"rpm", nullptr}};
    o["output_pin fan_assist"] = {{"value", 0.0}};
    o["gcode_move"] = {{"speed_factor", 1.0},
                       {"speed", 1500.0},
                       {"extrude_factor", 1.0},
                       {"absolute_coordinates", true},
                       {"absolute_extrude", true},
                       {"homing_origin", {0.0, 0.0, 0.0, 0.0}},
                       {"position", {0.0, 0.0, 0.0, 0.0}},
                       {"gcode_position", {0.0, 0.0, 0.0, 0.0}}};
    o["toolhead"] = {{"homed_axes", ""},
                     {"axis_minimum", {0.0, 0.0, 0.0, 0.0}},
                     {"axis_maximum", {250.0, 250.0, 250.0, 0.0}},
                     {"print_time", 0.0},
                     {"stalls", 0},
                     {"estimated_print_time", 0.0},
                     {"extruder", "extruder"},
                     {"position", {0.0, 0.0, 0.0, 0.0}},
                     {"max_velocity", 300.0},
                     {"max_accel", 3000.0},
                     {"max_accel_to_decel", 1500.0},
                     {"square_corner_velocity", 5.0}};
    o["idle_timeout"] = {{"state", "Idle"}, {"printing_time", 0.0}};
    o["pause_resume"] = {{"is_paused", false}};
    return o;
}

// Reads mState without taking mMu; builtIn calls it with mMu already held. Unknown object names
// are left out of the status, and a non-object request gives an empty status.
Json FakePrinter::queryObjects(const Json& objects) const {
    Json status = Json::object();
    if (!objects.is_object()) return status;
    for (auto it = objects.begin(); it != objects.end(); ++it)
        if (mState->objects.contains(it.key()))
            status[it.key()] = select(mState->objects[it.key()], it.value());
    return status;
}

// Merges `changes` one field deep, so a nested value such as print_stats.info is replaced whole.
// It records only the fields whose value really differs, sends each subscriber its filtered share,
// and wakes waitForPrintState. A name not yet in the table becomes a new object.
void FakePrinter::update(const Json& changes) {
    std::vector<std::pair<uint64_t, std::string>> out;
    {
        std::lock_guard l(mMu);
        Json changed = Json::object();
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            Json& current = mState->objects[it.key()];
            for (auto f = it.value().begin(); f != it.value().end(); ++f) {
                // Equal values are skipped so they produce no notification. A field that did not
                // exist before always counts as changed.
                if (current.contains(f.key()) && current[f.key()] == f.value()) continue;
                current[f.key()] = f.value();
                changed[it.key()][f.key()] = f.value();
            }
        }
        // eventtime advances by 0.25 on every call, even when nothing changed, and each
        // notification carries it.
        mState->eventtime += 0.25;
        for (const auto& [session, subscribed] : mSubscriptions) {
            Json diff = Json::object();
            for (auto it = changed.begin(); it != changed.end(); ++it) {
                if (!subscribed.contains(it.key())) continue;
                Json part = select(it.value(), subscribed[it.key()]);
                // An empty part means none of the fields this session subscribed to changed, so
                // the object is omitted rather than sent as {}.
                if (!part.empty()) diff[it.key()] = part;
            }
            // Sessions with nothing relevant get no message at all.
            if (diff.empty()) continue;
            Json msg = {{"jsonrpc", "2.0"},
                        {"method", "notify_status_update"},
                        {"params", Json::array({diff, mState->eventtime})}};
            out.emplace_back(session, dumpJson(msg));
        }
        // Wakes waitForPrintState after each merge. Its predicate re-reads print_stats.state.
        mCv.notify_all();
    }
    // Sending happens after mMu is released, so the server call is never made while the model lock
    // is held.
    for (auto& [session, text] : out)
        mServer->send(session, std::move(text));
}

Json FakePrinter::object(const std::string& name) const {
    std::lock_guard l(mMu);
    // Returns a copy of the object, or JSON null for an unknown name.
    return mState->objects.contains(name) ? mState->objects[name] : Json(nullptr);
}

std::string FakePrinter::printState() const {
    std::lock_guard l(mMu);
    return mState->objects["print_stats"]["state"].get<std::string>();
}

// The predicate is tested before any waiting, so this returns true at once if the state already
// matches. Otherwise it returns true when some update() produces the state, and false once `limit`
// elapses.
bool FakePrinter::waitForPrintState(const std::string& state, Millis limit) const {
    std::unique_lock l(mMu);
    return mCv.wait_for(l, limit, [&] {
        return mState->objects["print_stats"]["state"].get<std::string>() == state;
    });
}

Json FakePrinter::historyJobs() const {
    std::lock_guard l(mMu);
    Json jobs = Json::array();
    // History is appended in start order, so walking it backwards gives the newest job first.
    for (auto it = mState->history.rbegin(); it != mState->history.rend(); ++it)
        jobs.push_back(*it);
    return jobs;
}

// Handles the script one line at a time, taking the command as the text before the first space. It
// always replies ok: unknown commands only produce a console line, and empty lines are ignored.
Reply FakePrinter::gcodeScript(const std::string& script) {
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) {
        std::string cmd = line.substr(0, line.find(' '));
        if (cmd == "P114") {
            Json ams;
            {
                std::lock_guard l(mMu);
                ams = mState->ams;
            }
            consoleLine("// " + dumpJson(ams));
        } else if (line == "P0 LED_GetState") {
            // The answer is broadcast to every session as a G-code response, "P0 LED_State=1" or
            // "P0 LED_State=0", not sent only to the asking session.
            std::lock_guard l(mMu);
            bool on = mState->caseLight;
            mServer->broadcast(
                dumpJson({{"jsonrpc", "2.0"},
                          {"method", "notify_gcode_response"},
                          {"params", {std::string("P0 LED_State=") + (on ? "1" : "0")}}}));
        } else if (line.rfind("P0 LED_SetState=", 0) == 0) {
            std::lock_guard l(mMu);
            // The 16 characters skipped are "P0 LED_SetState=". Only an exact "1" turns the light
            // on; any other value turns it off.
            mState->caseLight = line.substr(16) == "1";
        } else if (cmd == "SET_HEATER_TEMPERATURE") {
            // HEATER is used verbatim as the object name, so HEATER=heater_bed TARGET=60 sets
            // heater_bed.target to 60. A missing TARGET sets 0.
            update({{argument(line, "HEATER"), {{"target", number(argument(line, "TARGET"))}}}});
        } else if (cmd == "SET_FAN_SPEED") {
            update({{"fan_generic " + argument(line, "FAN"),
                     {{"speed", number(argument(line, "SPEED"))}}}});
        } else if (cmd == "SET_PIN") {
            // VALUE is read on a 0–255 scale and stored as a fraction: 255 gives 1.0, 128 about
            // 0.502.
            update({{"output_pin " + argument(line, "PIN"),
                     {{"value", number(argument(line, "VALUE")) / 255.0}}}});
        } else if (cmd == "VSL_PAUSE") {
            pausePrint();
        } else if (cmd == "VSL_RESUME") {
            resumePrint();
        } else if (cmd == "VSL_CANCEL") {
            cancelPrint();
        } else if (cmd == "G28") {
            // Any G28, whatever axes it names, marks all three axes homed.
            update({{"toolhead", {{"homed_axes", "xyz"}}}});
        } else if (cmd != "TP_PUT" && cmd != "TP_OUT" && cmd != "P1" && cmd != "P2" &&
                   cmd != "G90" && cmd != "G91" && cmd != "G1" && !cmd.empty()) {
            // The commands listed above are accepted silently with no effect on the state.
            consoleLine("// Unknown command:\"" + cmd + "\"");
        }
    }
    return Reply::ok();
}

// Validates the name and file, then under mMu moves Idle to Heating, resets the counters and
// records a new history job. Outside the lock it announces the job and pushes the print state in
// one update. From then on tick() drives the phases.
bool FakePrinter::startPrint(const std::string& filename, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    // The name is checked textually before it is joined to the files directory.
    if (!insideRoot(filename)) return fail("Invalid file name");
    std::error_code ec;
    // A missing file, or a path whose size cannot be read such as a directory, ends here with
    // "Unable to open file".
    auto size = fs::file_size(fs::path(mFilesDir) / filename, ec);
    if (ec) return fail("Unable to open file");
    Json job;
    {
        std::lock_guard l(mMu);
        State& s = *mState;
        // The busy check comes after the file checks, so a bad name is reported even while
        // printing.
        if (s.phase != Phase::Idle) return fail("Print is already in progress");
        s.phase = Phase::Heating;
        s.file = filename;
        s.fileSize = size;
        s.ticks = 0;
        s.layer = 0;
        s.printDuration = s.totalDuration = 0;
        s.startTime = unixSeconds();
        char id[16];
        // Job ids are the sequence number as six upper-case hex digits: the first job is "000001",
        // the 26th "00001A".
        std::snprintf(id, sizeof id, "%06X", ++s.jobSeq);
        s.jobId = id;
        job = {{"job_id", s.jobId},
               {"user", "_TRUSTED_USER_"},
               {"filename", filename},
               {"status", "in_progress"},
               {"start_time", s.startTime},
               {"end_time", nullptr},
               {"print_duration", 0.0},
               {"total_duration", 0.0},
               {"filament_used", 0.0},
               {"metadata",
                {{"size", size}, {"modified", s.startTime}, {"layer_count", mOptions.layers}}},
               {"auxiliary_data", Json::array()},
               {"exists", true}};
        // finishPrint later finds this entry by job_id to fill in its end fields.
        s.history.push_back(job);
    }
    notify("notify_history_changed", Json::array({{{"action", "added"}, {"job", job}}}));
    consoleLine("File opened:" + filename + " Size:" + std::to_string(size));
    consoleLine("File selected");
    // All fields go in one update so each subscriber gets them in a single notification. tick()
    // then heats toward these targets.
    update({{"print_stats",
             {{"filename", filename},
              {"state", "printing"},
              {"message", ""},
              {"print_duration", 0.0},
              {"total_duration", 0.0},
              {"info", {{"total_layer", mOptions.layers}, {"current_layer", 0}}}}},
            {"virtual_sdcard",
             {{"file_path", (fs::path(mFilesDir) / filename).string()},
              {"is_active", true},
              {"file_size", size},
              {"file_position", 0},
              {"progress", 0.0}}},
            {"extruder", {{"target", mOptions.extruderTarget}}},
            {"heater_bed", {{"target", mOptions.bedTarget}}},
            {"idle_timeout", {{"state", "Printing"}}}});
    return true;
}

void FakePrinter::pausePrint() {
    {
        std::lock_guard l(mMu);
        // Pausing when idle or already paused is a no-op. The interrupted phase is saved so resume
        // returns to Heating or Printing as it was.
        if (mState->phase == Phase::Idle || mState->phase == Phase::Paused) return;
        mState->pausedFrom = mState->phase;
        mState->phase = Phase::Paused;
    }
    // While Paused, tick() neither counts heating ticks nor advances layers, but total_duration
    // keeps growing.
    update({{"print_stats", {{"state", "paused"}}}, {"pause_resume", {{"is_paused", true}}}});
}

void FakePrinter::resumePrint() {
    {
        std::lock_guard l(mMu);
        // Resume only acts on a paused print.
        if (mState->phase != Phase::Paused) return;
        mState->phase = mState->pausedFrom;
    }
    update({{"print_stats", {{"state", "printing"}}}, {"pause_resume", {{"is_paused", false}}}});
}

void FakePrinter::cancelPrint() {
    finishPrint("cancelled");
}

// A no-op when no print is running, so a second finish or cancel changes nothing. History records
// "complete" as "completed" and other states as given, while print_stats.state gets `state`
// unchanged. Heater targets are zeroed, and tick() then cools both heaters toward kRoom.
void FakePrinter::finishPrint(const std::string& state) {
    Json job;
    {
        std::lock_guard l(mMu);
        State& s = *mState;
        if (s.phase == Phase::Idle) return;
        s.phase = Phase::Idle;
        for (auto& j : s.history) {
            if (j["job_id"] != s.jobId) continue;
            j["status"] = state == "complete" ? "completed" : state;
            j["end_time"] = unixSeconds();
            j["print_duration"] = s.printDuration;
            j["total_duration"] = s.totalDuration;
            job = j;
        }
    }
    // This update precedes the history notification, so clients see the state change first.
    update({{"print_stats", {{"state", state}}},
            {"virtual_sdcard", {{"is_active", false}}},
            {"pause_resume", {{"is_paused", false}}},
            {"extruder", {{"target", 0.0}}},
            {"heater_bed", {{"target", 0.0}}},
            {"idle_timeout", {{"state", "Idle"}}}});
    if (state == "complete") consoleLine("Done printing file");
    notify("notify_history_changed", Json::array({{{"action", "finished"}, {"job", job}}}));
}

// Sleeps one tick on mCv, waking early only if a wakeup finds a stop requested. update() notifies
// the same variable, but its predicate then stays false.
void FakePrinter::simulate(std::stop_token stop) {
    std::unique_lock l(mMu);
    while (!stop.stop_requested()) {
        mCv.wait_for(l, mOptions.tick, [&] { return stop.stop_requested(); });
        if (stop.stop_requested()) return;
        // tick() takes mMu itself, and the mutex is not recursive, so the lock is dropped around
        // it.
        l.unlock();
        tick();
        l.lock();
    }
}

// Heats each heater by step = max(1, |goal−room|/heatTicks): target 200 with heatTicks 10 rises
// 17.5 a tick, 25→200 in 10 ticks. With target 0, goal is room, step 1, so a 60° bed takes 35
// ticks to cool. While printing it adds durations, filament and layers, and derives progress.
void FakePrinter::tick() {
    const double seconds = std::chrono::duration<double>(mOptions.tick).count();
    Json changes = Json::object();
    bool done = false;
    {
        std::lock_guard l(mMu);
        State& s = *mState;
        auto heat = [&](const char* name, double target) {
            double now = s.objects[name]["temperature"].get<double>();
            double goal = target > 0 ? target : kRoom;
            // max(1, heatTicks) keeps a zero or negative option from dividing by zero.
            double step = std::max(1.0, std::fabs(goal - kRoom) / std::max(1, mOptions.heatTicks));
            double next = now < goal ? std::min(goal, now + step) : std::max(goal, now - step);
            // Temperatures are rounded to hundredths and only emitted when they moved.
            if (next != now) changes[name]["temperature"] = std::round(next * 100) / 100;
            // Power is 1.0 while below a positive target, 0.3 once at or above it, and 0 when off.
            // update() drops it when unchanged.
            changes[name]["power"] = target > 0 && next < goal ? 1.0 : (target > 0 ? 0.3 : 0.0);
        };
        heat("extruder", s.objects["extruder"]["target"].get<double>());
        heat("heater_bed", s.objects["heater_bed"]["target"].get<double>());
        if (s.phase != Phase::Idle) {
            s.totalDuration += seconds;
            changes["print_stats"]["total_duration"] = s.totalDuration;
        }
        // The switch to Printing comes after heatTicks ticks of Heating, whatever the temperatures
        // reached.
        if (s.phase == Phase::Heating && ++s.ticks >= mOptions.heatTicks) {
            s.phase = Phase::Printing;
            s.ticks = 0;
            s.layer = 1;
            changes["print_stats"]["info"] = {{"total_layer", mOptions.layers},
                                              {"current_layer", 1}};
        } else if (s.phase == Phase::Printing) {
            s.printDuration += seconds;
            changes["print_stats"]["print_duration"] = s.printDuration;
            // Filament grows at 2.5 per second of print time.
            changes["print_stats"]["filament_used"] = s.printDuration * 2.5;
            if (++s.ticks >= mOptions.ticksPerLayer) {
                s.ticks = 0;
                // Passing the last layer marks the print done instead of reporting a layer beyond
                // total_layer.
                if (++s.layer > mOptions.layers)
                    done = true;
                else
                    changes["print_stats"]["info"] = {{"total_layer", mOptions.layers},
                                                      {"current_layer", s.layer}};
            }
            double total = static_cast<double>(mOptions.layers) * mOptions.ticksPerLayer;
            // Progress is ((layer−1)·ticksPerLayer + ticks)/(layers·ticksPerLayer): with 10 layers
            // of 4 ticks, layer 3 tick 2 gives 10/40 = 0.25. It is 1.0 on the finishing tick.
            double progress =
                done ? 1.0
                     : std::min(1.0, ((s.layer - 1) * mOptions.ticksPerLayer + s.ticks) / total);
            changes["display_status"]["progress"] = progress;
            changes["virtual_sdcard"]["progress"] = progress;
            changes["virtual_sdcard"]["file_position"] =
                static_cast<int64_t>(progress * s.fileSize);
        }
    }
    update(changes);
    // The print finishes after the final progress update, so subscribers see progress 1.0 before
    // the state "complete".
    if (done) finishPrint("complete");
}

} // namespace fakeprinter
