/*
 * Writes one-line log and progress messages and copies them to every live LogCapture. logLine and
 * printLine flatten text through oneLine, and logLine also adds a timestamp. emit writes and
 * flushes under one global mutex, then appends the bare message to each registered capture and
 * wakes its waiters. Captures register and unregister under that same mutex, so emit only ever
 * visits live states. The lock order is the sink mutex, then a capture's own mutex.
 */
#include "common/log.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace common {

struct LogCapture::State {
    // Guards lines. Readers take only this mutex, never the sink mutex.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::string> lines;
};

namespace {

// Built on first use, so even the earliest log call finds it constructed.
std::mutex& sinkMutex() {
    static std::mutex mu;
    return mu;
}

std::vector<LogCapture::State*>& captures() {
    static std::vector<LogCapture::State*> list;
    return list;
}

void emit(FILE* stream, std::string_view line, std::string_view message) {
    // Holding the sink mutex across the write and the capture appends keeps every capture's lines
    // in the same order as the stream's.
    std::lock_guard lock(sinkMutex());
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
    for (auto* c : captures()) {
        std::lock_guard l(c->mu);
        // The capture gets the message without the timestamp or newline.
        c->lines.emplace_back(message);
        c->cv.notify_all();
    }
}

} // namespace

std::string logTimestamp(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    // Uses the reentrant localtime_r, so threads logging at once do not share a static tm.
    localtime_r(&secs, &local);
    char buf[32];
    // The 19 characters of this format fit easily in the 32-byte buffer.
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
    return buf;
}

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

void appendEscaped(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        // Bytes of 0x80 and above pass unchanged, so UTF-8 text stays readable.
        if (!isControl(c)) {
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Any other control byte becomes hex. For example, ESC (0x1b) is written as \x1b and DEL
        // as \x7f.
        default: out += fmt::format("\\x{:02x}", c);
        }
    }
}

// One message is one line, whatever its parts held: line breaks and other control characters
// that reached a message are escaped here as a last guard.
std::string oneLine(std::string_view text) {
    // Most messages have no control characters, and for them a plain copy is returned.
    if (std::none_of(text.begin(), text.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); }))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    appendEscaped(out, text);
    return out;
}

} // namespace

std::string loggable(std::string_view text, size_t max) {
    std::string out;
    // The cut is made before escaping, so the result can exceed `max`. A 300-byte text with max
    // 256 gives 256 escaped bytes followed by "...(300 bytes)".
    appendEscaped(out, text.substr(0, max));
    if (text.size() > max) out += fmt::format("...({} bytes)", text.size());
    return out;
}

bool withinLimit(std::string_view what, std::string_view text, size_t max) {
    if (text.size() <= max) return true;
    logLine(fmt::format("{} refused: {} bytes, above the limit of {}", what, text.size(), max));
    return false;
}

void logLine(std::string_view text) {
    std::string message = oneLine(text);
    std::string line = logTimestamp(std::chrono::system_clock::now());
    line += ' ';
    line += message;
    line += '\n';
    emit(stderr, line, message);
}

void printLine(std::string_view text) {
    std::string message = oneLine(text);
    std::string line(message);
    line += '\n';
    emit(stdout, line, message);
}

LogCapture::LogCapture() : mState(new State) {
    // Registering under the sink mutex means the capture sees every line emitted after this point
    // and none that were half-emitted before it.
    std::lock_guard lock(sinkMutex());
    captures().push_back(mState);
}

LogCapture::~LogCapture() {
    {
        // Unregistering under the sink mutex before the delete ensures that no emit is still
        // appending to this state when it is freed.
        std::lock_guard lock(sinkMutex());
        auto& list = captures();
        list.erase(std::remove(list.begin(), list.end(), mState), list.end());
    }
    delete mState;
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard l(mState->mu);
    return mState->lines;
}

size_t LogCapture::count(std::string_view fragment) const {
    std::lock_guard l(mState->mu);
    return std::count_if(mState->lines.begin(), mState->lines.end(), [&](const std::string& s) {
        return s.find(fragment) != std::string::npos;
    });
}

bool LogCapture::contains(std::string_view fragment) const { return count(fragment) > 0; }

bool LogCapture::waitFor(std::string_view fragment, std::chrono::milliseconds limit) const {
    std::unique_lock l(mState->mu);
    // The predicate is checked before the first wait, so a line captured earlier counts at once.
    // On timeout, the predicate's final value is returned.
    return mState->cv.wait_for(l, limit, [&] {
        return std::any_of(mState->lines.begin(), mState->lines.end(), [&](const std::string& s) {
            return s.find(fragment) != std::string::npos;
        });
    });
}

} // namespace common
