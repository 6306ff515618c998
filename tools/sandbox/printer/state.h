// The simulated Klipper behind the fake printer (private to the fake).
#pragma once

#include "fake_printer.h"

namespace fakeprinter {

enum class Phase { Idle, Heating, Printing, Paused };

struct FakePrinter::State {
    Json objects = Json::object(); // Klipper object name -> values
    double eventtime = 100.0;
    Phase phase = Phase::Idle;
    Phase pausedFrom = Phase::Idle;
    std::string file;
    uint64_t fileSize = 0;
    int ticks = 0; // steps spent in the current phase
    int layer = 0;
    double printDuration = 0, totalDuration = 0;
    double startTime = 0;
    std::string jobId;
    int jobSeq = 0;
    Json history = Json::array(); // newest last
    bool caseLight = false;
    Json ams = {{"dev_id", 1},      {"active_dev_id", 1}, {"dev_mode", 0}, {"cache_empty", 0},
                {"cache_full", 0},  {"cache_exist", 1},   {"mc_state", 0}, {"ma_state", 0},
                {"entry_state", 0}, {"park_state", 0}};
};

// The objects a fresh simulated Klipper reports.
Json initialObjects();
// Wall-clock seconds since the epoch, with a fraction.
double unixSeconds();
// True when a path given by a client stays inside its root (no ".." element, not absolute).
bool insideRoot(const std::string& relative);

} // namespace fakeprinter
