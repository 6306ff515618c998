#include "common/log.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace common {

struct LogCapture::State {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::string> lines;
};

namespace {

std::mutex& sinkMutex() {
    static std::mutex mu;
    return mu;
}

std::vector<LogCapture::State*>& captures() {
    static std::vector<LogCapture::State*> list;
    return list;
}

void emit(FILE* stream, std::string_view line, std::string_view message) {
    std::lock_guard lock(sinkMutex());
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
    for (auto* c : captures()) {
        std::lock_guard l(c->mu);
        c->lines.emplace_back(message);
        c->cv.notify_all();
    }
}

} // namespace

std::string logTimestamp(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&secs, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
    return buf;
}

void logLine(std::string_view text) {
    std::string line = logTimestamp(std::chrono::system_clock::now());
    line += ' ';
    line += text;
    line += '\n';
    emit(stderr, line, text);
}

void printLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    emit(stdout, line, text);
}

LogCapture::LogCapture() : mState(new State) {
    std::lock_guard lock(sinkMutex());
    captures().push_back(mState);
}

LogCapture::~LogCapture() {
    {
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
    return mState->cv.wait_for(l, limit, [&] {
        return std::any_of(mState->lines.begin(), mState->lines.end(), [&](const std::string& s) {
            return s.find(fragment) != std::string::npos;
        });
    });
}

} // namespace common
