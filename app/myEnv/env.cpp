/*
 * Builds the agent's key-value configuration from a built-in table of defaults overlaid with
 * KEY=VALUE text, which readConfigFile can supply from a file. parseEnv turns the text into a
 * table, Init copies the defaults and lets each parsed key replace its default, and Getenv answers
 * lookups from that merged table.
 */
#include "myEnv/env.h"

#include "common/text.h"

#include <fstream>
#include <sstream>

namespace myEnv {

using common::trimView;

EnvTable parseEnv(std::string_view text) {
    EnvTable table;
    size_t start = 0;
    // Using <= lets a last line without a trailing newline be read. For text ending in "\n" the
    // final pass sees an empty line and skips it, and start then passes size() to end the loop;
    // "A=1\nB" gives only A="1".
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trimView(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // Only the first "=" splits, so "A = b=c" stores "b=c" under "A"; an empty key such as
        // "=x" is stored under "".
        table[std::string(trimView(line.substr(0, eq)))] = std::string(trimView(line.substr(eq + 1)));
    }
    return table;
}

const EnvTable& defaultEnv() {
    // Built once, on the first call, and then shared by every Init.
    static const EnvTable defaults = {
        {"CREDENTIALS_FILE", "hestavo-release.dat"},
        {"MOONRAKER_URL", "127.0.0.1:7125"},
        {"HESTAVO_PROVIDER", "VOZ300"},
        {"HESTAVO_MODULE_ID", "12"},
        {"DEVICE_UI_HOST", "127.0.0.1:8809"},
        {"ENABLE_UI", "true"},
        {"DOWNLOAD_DIR", "/var/lib/hestavo/downloads"},
        {"FEEDER_SETTINGS_FILE", "/home/mks/klipper/klippy/extras/vostrel_dev/serial-screen/plr_print_precfg.json"},
        {"CAMERA_URL", "http://127.0.0.1:8808"},
        {"TIMELAPSE_ENCODE_LIMIT", "3600"},
    };
    return defaults;
}

void Env::Init(std::string_view text) {
    envTable = defaultEnv();
    for (auto& [k, v] : parseEnv(text)) envTable[k] = v;
}

std::string Env::Getenv(const std::string& key) const {
    auto it = envTable.find(key);
    return it == envTable.end() ? std::string() : it->second;
}

common::Result<std::string> readConfigFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return common::Error::format("open {}: cannot read the configuration", path);
    std::stringstream ss;
    // The whole file is read as raw bytes, newlines included, for parseEnv to split.
    ss << in.rdbuf();
    return ss.str();
}

} // namespace myEnv
