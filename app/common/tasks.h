// The background-task runner: a fixed set of worker threads fed by a bounded queue, so that a
// flood of messages queues up to a limit and is then refused, instead of creating threads
// without bound.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace common {

class TaskRunner {
public:
    TaskRunner(std::string name, size_t workers, size_t maxQueued);
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Queues a task. Returns false (and logs) when the queue is full or the runner stopped.
    bool post(std::function<void()> task);
    // Queues a task even when the queue is full (for work whose amount the caller bounds, such
    // as answers to requests it is waiting for). Returns false only once the runner stopped.
    bool postAlways(std::function<void()> task);
    // Refuses new tasks, runs what is queued, joins the workers. Idempotent.
    void shutdown();
    // Waits until the queue is empty and no task runs (for tests and orderly stops).
    void drain();

private:
    void work();

    std::string mName;
    size_t mMaxQueued;
    std::mutex mMu;
    std::condition_variable mCv;
    std::condition_variable mIdle;
    std::deque<std::function<void()>> mQueue;
    size_t mRunning = 0;
    bool mStopping = false;
    std::vector<std::thread> mWorkers;
};

} // namespace common
