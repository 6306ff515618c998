// The connection manager: one thread with an epoll set, a queue of posted jobs and the registry
// of connections.
#include "conn_internal.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <vector>

namespace yconn {

// Uses the monotonic clock, so deadlines are unaffected by changes to wall-clock time.
uint64_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Queues a job for the manager's thread and wakes its epoll_wait by adding 1 to the eventfd
// counter. Returns false only when the queue cannot grow. Jobs run in the order they were posted.
bool postJob(TConnManager* mgr, std::function<void()> job) {
    {
        std::lock_guard<std::mutex> g(mgr->lock);
        try {
            mgr->posts.push_back(std::move(job));
        } catch (...) {
            return false;
        }
    }
    uint64_t one = 1;
    ssize_t n = write(mgr->wake, &one, sizeof one);
    (void)n;
    return true;
}

// Ids start at 1 and only grow, which keeps 0 free for the wake eventfd's epoll events.
void registerConn(TConnManager* mgr, TConnection* conn) {
    std::lock_guard<std::mutex> g(mgr->lock);
    conn->id = mgr->nextId++;
    mgr->conns[conn->id] = conn;
}

TConnection* findConn(TConnManager* mgr, uint64_t id) {
    std::lock_guard<std::mutex> g(mgr->lock);
    auto it = mgr->conns.find(id);
    return it == mgr->conns.end() ? nullptr : it->second;
}

// Removes the socket from epoll at once, so no new events arrive for it. The close and the TLS
// free are posted to the manager's thread, which may still be using the fd and session it copied
// in handleEvent. Queued output is discarded.
void detachSocket(TConnection* conn) {
    int fd = conn->fd;
    SSL* ssl = conn->ssl;
    conn->fd = -1;
    conn->ssl = nullptr;
    conn->out.clear();
    conn->sslWantsWrite = false;
    if (fd < 0) return;
    epoll_ctl(conn->mgr->ep, EPOLL_CTL_DEL, fd, nullptr);
    postJob(conn->mgr, [fd, ssl] {
        if (ssl) SSL_free(ssl);
        close(fd);
    });
}

// Runs on the manager's thread: the connection is already detached from its socket.
void releaseConn(TConnManager* mgr, TConnection* conn) {
    {
        std::lock_guard<std::mutex> g(mgr->lock);
        // Erasing first makes later lookups of this id return null, so stale events and deadline
        // checks skip the deleted record.
        mgr->conns.erase(conn->id);
    }
    delete conn;
}

}  // namespace yconn

namespace {

using namespace yconn;

// Takes the whole queue at once and runs it unlocked, so jobs may post more jobs; those wait for
// the next round.
void runPosts(TConnManager* mgr) {
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard<std::mutex> g(mgr->lock);
        jobs.swap(mgr->posts);
    }
    // A job or callback that throws (a host's callback, an allocation failure) is dropped; the
    // manager's thread goes on with the next one.
    for (auto& job : jobs) {
        try {
            job();
        } catch (...) {
        }
    }
}

// Copies the ids and looks each up again, so the registry lock is not held while failure callbacks
// run; those callbacks may create or close connections.
void checkDeadlines(TConnManager* mgr) {
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> g(mgr->lock);
        for (auto& kv : mgr->conns) ids.push_back(kv.first);
    }
    uint64_t now = nowMs();
    for (uint64_t id : ids)
        if (TConnection* c = findConn(mgr, id)) checkDeadline(c, now);
}

// Waits at most tickMs for events, so deadlines are checked at least that often. Events with data
// 0 come from the wake eventfd, which is read to reset its counter so it stops reporting readable.
void loop(TConnManager* mgr) {
    pthread_setname_np(pthread_self(), "YotraConnMgr");
    epoll_event events[64];
    while (!mgr->stopping.load()) {
        int n = epoll_wait(mgr->ep, events, 64, mgr->tickMs.load());
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == 0) {
                uint64_t v;
                ssize_t r = read(mgr->wake, &v, sizeof v);
                (void)r;
            } else if (TConnection* c = findConn(mgr, events[i].data.u64)) {
                try {
                    handleEvent(c, events[i].events);
                } catch (...) {
                }
            }
        }
        runPosts(mgr);
        try {
            checkDeadlines(mgr);
        } catch (...) {
        }
    }
    // Runs the posts queued up to the stop once more, so nothing posted before it is lost.
    runPosts(mgr);
}

void closeOnThread(TConnManager* mgr, TConnection* conn) {
    {
        std::lock_guard<std::mutex> g(conn->lock);
        detachSocket(conn);
    }
    // The socket's own release was posted after this job; run it before the record goes.
    postJob(mgr, [mgr, conn] { releaseConn(mgr, conn); });
}

}  // namespace

extern "C" {

// Creates the epoll set, the wake eventfd and both TLS contexts, then starts the thread. On any
// failure everything made so far is released and *out stays null.
int TConnManager_create(TConnManager** out) {
    if (!out) return YOTRA_ER_INVALID_ARG;
    *out = nullptr;
    TConnManager* mgr = new (std::nothrow) TConnManager;
    if (!mgr) return YOTRA_ER_MEM_INSUFFICIENT;
    mgr->ep = epoll_create1(EPOLL_CLOEXEC);
    mgr->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (mgr->ep < 0 || mgr->wake < 0 || epoll_ctl(mgr->ep, EPOLL_CTL_ADD, mgr->wake, &ev) != 0 ||
        !tlsInit(mgr)) {
        if (mgr->ep >= 0) close(mgr->ep);
        if (mgr->wake >= 0) close(mgr->wake);
        tlsFree(mgr);
        delete mgr;
        return YOTRA_ER_SOCKET;
    }
    try {
        mgr->thread = std::thread(loop, mgr);
    } catch (...) {
        close(mgr->ep);
        close(mgr->wake);
        tlsFree(mgr);
        delete mgr;
        return YOTRA_ER_FAIL;
    }
    *out = mgr;
    return 0;
}

void TConnManager_destroy(TConnManager* mgr) {
    if (!mgr) return;
    // Joining the manager's own thread would never return, so a call from a callback does nothing.
    if (mgr->thread.get_id() == std::this_thread::get_id()) return;  // not from a callback
    // Posting the stop as a job lets every job posted earlier run first.
    postJob(mgr, [mgr] { mgr->stopping.store(true); });
    mgr->thread.join();
    while (!mgr->posts.empty()) runPosts(mgr);  // closes and releases already asked for
    // Connections that were never closed are torn down directly, and no callbacks run.
    for (auto& kv : mgr->conns) {
        TConnection* c = kv.second;
        if (c->ssl) SSL_free(c->ssl);
        if (c->fd >= 0) close(c->fd);
        delete c;
    }
    mgr->conns.clear();
    close(mgr->ep);
    close(mgr->wake);
    tlsFree(mgr);
    delete mgr;
}

// A new connection starts Idle, registered under a fresh id. Returns null for an unknown type or
// when allocation fails.
TConnection* TConnManager_createNewConnection(TConnManager* mgr, int type, int listen, int option) {
    if (!mgr || (type != YOTRA_CONN_STREAM && type != YOTRA_CONN_DATAGRAM)) return nullptr;
    TConnection* c = new (std::nothrow) TConnection;
    if (!c) return nullptr;
    c->mgr = mgr;
    c->type = type;
    c->listen = listen != 0;
    c->option = option;
    registerConn(mgr, c);
    return c;
}

int TConnManager_close(TConnManager* mgr, TConnection* conn) {
    if (!mgr) return YOTRA_ER_INVALID_ARG;
    if (!conn) return 0;
    {
        std::lock_guard<std::mutex> g(conn->lock);
        // A second close returns YOTRA_ER_CLOSED. Marking the connection Closed at once makes
        // sends fail and stops delivery, while detaching and deleting happen later on the
        // manager's thread.
        if (conn->state == ConnState::Closed) return YOTRA_ER_CLOSED;
        conn->state = ConnState::Closed;
    }
    return postJob(mgr, [mgr, conn] { closeOnThread(mgr, conn); }) ? 0 : YOTRA_ER_MEM_INSUFFICIENT;
}

int TConnManager_resetConnection(TConnManager* mgr, TConnection* conn) {
    if (!mgr || !conn) return YOTRA_ER_INVALID_ARG;
    // An accepted connection cannot be set up again, so reset closes it.
    if (conn->accepted) return TConnManager_close(mgr, conn);
    std::lock_guard<std::mutex> g(conn->lock);
    if (conn->state == ConnState::Closed) return YOTRA_ER_CLOSED;
    // A listener that still has its socket is left as is; one without a socket is reopened on its
    // saved address and port.
    if (conn->listen) return conn->fd >= 0 ? 0 : openListener(conn);
    detachSocket(conn);
    // Other connections return to Idle and must be set up again.
    conn->state = ConnState::Idle;
    return 0;
}

int TConnManager_setTimeout(TConnManager* mgr, int ms) {
    // The tick is limited to 1 to 60000 ms.
    if (!mgr || ms < 1 || ms > 60000) return YOTRA_ER_INVALID_ARG;
    mgr->tickMs.store(ms);
    return 0;
}

// The new timeout applies only to deadlines set after this call; pending setups keep theirs.
int TConnManager_setConnectTimeout(TConnManager* mgr, int ms) {
    if (!mgr || ms < 1) return YOTRA_ER_INVALID_ARG;
    mgr->connectTimeoutMs.store(ms);
    return 0;
}

// Runs fn(arg) on the manager's thread after every job posted before it.
int TConnManager_post(TConnManager* mgr, TConnPostFn fn, void* arg) {
    if (!mgr || !fn) return YOTRA_ER_INVALID_ARG;
    return postJob(mgr, [fn, arg] { fn(arg); }) ? 0 : YOTRA_ER_MEM_INSUFFICIENT;
}

}  // extern "C"
