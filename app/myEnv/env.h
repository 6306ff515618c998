// The agent's configuration: one text of KEY=VALUE lines read once at start-up and only read
// afterwards.
#pragma once

#include "common/error.h"

#include <map>
#include <string>
#include <string_view>

namespace myEnv {

using EnvTable = std::map<std::string, std::string>;

// Splits the text into lines; trims each; skips empty lines, lines starting with "#" and lines
// without "="; splits at the first "=" and stores the trimmed value under the trimmed key. A
// later line with the same key replaces the earlier value.
EnvTable parseEnv(std::string_view text);

// The values every deployment gets unless its configuration says otherwise. The two secrets
// (SECRECT_KEY, PROVIDER_PRIVATE_KEY) and the cloud address are not among them: they come only
// from the deployment's configuration.
const EnvTable& defaultEnv();

class Env {
public:
    Env() = default;
    explicit Env(std::string_view text) { Init(text); }

    // envTable = the defaults, overlaid with parseEnv of the text.
    void Init(std::string_view text);
    // The value of a key, or the empty text when it is absent.
    std::string Getenv(const std::string& key) const;

private:
    EnvTable envTable;
};

// Reads the configuration file; its error names the file.
common::Result<std::string> readConfigFile(const std::string& path);

} // namespace myEnv
