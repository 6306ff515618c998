// The multi-material feeder settings file that the printer's own software reads before a print:
// a JSON object with "Auto_Replace_state", "Tessel_Kit_state", "Tessel_Kit_num" and
// "Tessel_Kit_access" {"T0".."T15"}. Updates read, change and rewrite it whole under one lock,
// through a temporary file and a rename, so a reader never sees half a file; keys the record
// does not know are kept after the known ones.
#pragma once

#include "common/error.h"

#include <mutex>
#include <string>

namespace vostrel {

// The print options that touch the feeder: refill with the same colour, and the slot (counted
// from 1; -1: not given) for tools 0 to 3.
struct FeederChoice {
    bool refill = false;
    int t[4] = {-1, -1, -1, -1};
};

class FeederSettings {
public:
    explicit FeederSettings(std::string path) : mPath(std::move(path)) {}

    // Sets "Auto_Replace_state" to 1 when refill is asked (else leaves it), stores each given
    // slot in "T<n>" and sets "Tessel_Kit_num" to the highest given tool + 1. Logs
    // "print config: ..." and rewrites the file, tab-indented.
    common::Status setAMSConfig(const FeederChoice& choice);

    const std::string& path() const { return mPath; }

private:
    std::string mPath;
    std::mutex mLock;
};

// The file's new text for `choice`, from its current text (exposed for tests and fuzzing).
common::Result<std::string> applyFeederChoice(std::string_view current, const FeederChoice& choice,
                                              std::string* logRecord = nullptr);

} // namespace vostrel
