/*
 * Runs queued closures on a fixed pool of threads started by the constructor. post() and
 * postAlways() push under mMu and wake one worker. work() pops a task, counts it in mRunning, runs
 * it outside the lock and signals mIdle once nothing is queued or running. shutdown() sets
 * mStopping and wakes all workers, which keep emptying the queue before they return, and then
 * joins them.
 */
#include "common/tasks.h"

#include "common/log.h"

#include <exception>

namespace common {

TaskRunner::TaskRunner(std::string name, size_t workers, size_t maxQueued)
    : mName(std::move(name)), mMaxQueued(maxQueued) {
    // Each thread captures this and starts at once, so every member must already be initialized
    // when the loop runs.
    for (size_t i = 0; i < workers; ++i) mWorkers.emplace_back([this] { work(); });
}

TaskRunner::~TaskRunner() { shutdown(); }

bool TaskRunner::post(std::function<void()> task) {
    {
        std::lock_guard l(mMu);
        if (!mStopping && mQueue.size() < mMaxQueued) {
            mQueue.push_back(std::move(task));
            mCv.notify_one();
            return true;
        }
    }
    // The log is written after the lock is released, so logging never holds mMu.
    logf("{}: task queue full or stopped, task dropped", mName);
    return false;
}

bool TaskRunner::postAlways(std::function<void()> task) {
    {
        std::lock_guard l(mMu);
        if (!mStopping) {
            mQueue.push_back(std::move(task));
            mCv.notify_one();
            return true;
        }
    }
    logf("{}: runner stopped, task dropped", mName);
    return false;
}

void TaskRunner::shutdown() {
    {
        std::lock_guard l(mMu);
        // A second call after the workers have been cleared returns here without doing anything.
        if (mStopping && mWorkers.empty()) return;
        mStopping = true;
        mCv.notify_all();
    }
    for (auto& t : mWorkers)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    std::lock_guard l(mMu);
    mWorkers.clear();
}

void TaskRunner::drain() {
    std::unique_lock l(mMu);
    mIdle.wait(l, [&] { return mQueue.empty() && mRunning == 0; });
}

void TaskRunner::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock l(mMu);
            mCv.wait(l, [&] { return mStopping || !mQueue.empty(); });
            // Reached empty only when stopping, so workers exit only once all queued tasks have
            // run.
            if (mQueue.empty()) return;
            task = std::move(mQueue.front());
            mQueue.pop_front();
            // The count is raised under the same lock as the pop, so drain() never sees an empty
            // queue while a taken task is not yet counted.
            ++mRunning;
        }
        // The exception is caught here, because an exception escaping a std::thread would end the
        // process and a failing task must not stop its worker.
        try {
            task();
        } catch (const std::exception& e) {
            logf("{}: task failed: {}", mName, e.what());
        } catch (...) {
            logf("{}: task failed", mName);
        }
        std::lock_guard l(mMu);
        --mRunning;
        if (mQueue.empty() && mRunning == 0) mIdle.notify_all();
    }
}

} // namespace common
