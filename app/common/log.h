// Agent logging: one line per message, "YYYY/MM/DD HH:MM:SS text", to standard error; the few
// plain progress lines go to standard output. Tests capture both through LogCapture.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

void logLine(std::string_view text);
void printLine(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
    logLine(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
    printLine(fmt::format(f, std::forward<Args>(args)...));
}

// How much of an outside text a log line shows.
inline constexpr size_t kLoggedTextBytes = 256;

// An outside text as a log line may show it: every control character (and DEL) written as \n,
// \r, \t or \xNN, so that no peer can start a line of its own, and at most `max` bytes of it
// kept, followed by "...(N bytes)" with the full length when it was longer.
std::string loggable(std::string_view text, size_t max = kLoggedTextBytes);

// Whether an outside text fits `max` bytes; when it does not, logs
// "<what> refused: N bytes, above the limit of M" (without the text itself) and returns false.
bool withinLimit(std::string_view what, std::string_view text, size_t max);

// The local date and time as the log prefix writes it.
std::string logTimestamp(std::chrono::system_clock::time_point t);

// Collects every log and standard-output line while it lives (the lines still reach the
// streams). Captures nest; each sees every line written during its life.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Message texts without the timestamp, in order; standard-output lines are included.
    std::vector<std::string> lines() const;
    bool contains(std::string_view fragment) const;
    size_t count(std::string_view fragment) const;
    // Waits, at most `limit` of real time, until a line containing `fragment` was written.
    bool waitFor(std::string_view fragment,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    struct State;

private:
    State* mState;
};

} // namespace common
