// The only translation unit of the fake printer that includes Boost.Beast.
#include "server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace fakeprinter {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class WsSession;
class HttpSession;

// State shared by the server, its sessions and every posted handler; each holds a shared_ptr, so
// it outlives whichever of them ends last. All socket work runs on one I/O thread, and `mu` guards
// sessions, exchanges and nextId against calls from other threads.
struct WsHttpServer::Impl : std::enable_shared_from_this<WsHttpServer::Impl> {
    Handlers handlers;
    uint64_t maxBody;
    asio::io_context ioc{1};
    // Keeps ioc.run() from returning while no I/O is pending; stop() releases it so the thread can
    // end.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    mutable std::mutex mu;
    // Weak pointers: sessions live only as long as their pending operations hold them, and expired
    // entries are skipped by find() and all().
    std::map<uint64_t, std::weak_ptr<WsSession>> sessions; // from the upgrade request on
    // HTTP connections still open, so closeAll() can close them; each HttpSession erases itself on
    // destruction.
    std::map<uint64_t, std::weak_ptr<HttpSession>> exchanges;
    // One counter for HTTP exchanges and WebSocket sessions, so ids never collide; an upgraded
    // connection takes a fresh id.
    uint64_t nextId = 1;
    unsigned short port = 0; // the bound port, for listening again after goDown()
    // Set once by stop(); goDown() and comeUp() then do nothing.
    std::atomic<bool> stopped{false};
    std::mutex freezeMu;
    std::condition_variable freezeCv;
    bool frozen = false;

    void accept();
    void add(uint64_t id, const std::shared_ptr<WsSession>& s) {
        std::lock_guard l(mu);
        sessions[id] = s;
    }
    void remove(uint64_t id) {
        std::lock_guard l(mu);
        sessions.erase(id);
    }
    uint64_t newId() {
        std::lock_guard l(mu);
        return nextId++;
    }
    void closeAll();
    std::shared_ptr<WsSession> find(uint64_t id) {
        std::lock_guard l(mu);
        auto it = sessions.find(id);
        return it == sessions.end() ? nullptr : it->second.lock();
    }
    // Snapshot of the live sessions taken under `mu`, so callers can use them without holding the
    // lock.
    std::vector<std::shared_ptr<WsSession>> all() {
        std::lock_guard l(mu);
        std::vector<std::shared_ptr<WsSession>> out;
        for (auto& [id, w] : sessions)
            if (auto s = w.lock()) out.push_back(s);
        return out;
    }
};

class WsSession : public std::enable_shared_from_this<WsSession> {
  public:
    WsSession(std::shared_ptr<WsHttpServer::Impl> server, beast::tcp_stream&& stream, uint64_t id)
        : mServer(std::move(server)), mWs(std::move(stream)), mId(id) {}

    bool isOpen() const { return mOpen; }

    // Registers the session before the handshake, though isOpen() stays false until it succeeds.
    // The 60-second HTTP timeout is lifted, idle timeouts and pings are off, and
    // read_message_max(0) removes the message size limit.
    void run(http::request<http::string_body> req) {
        mServer->add(mId, shared_from_this());
        beast::get_lowest_layer(mWs).expires_never();
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        mWs.set_option(timeouts);
        mWs.read_message_max(0);
        mWs.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            // A failed handshake only unregisters the session; onOpen and onClose are never called
            // for it.
            if (ec) return self->mServer->remove(self->mId);
            self->mWs.text(true);
            self->mOpen = true;
            if (self->mServer->handlers.onOpen) self->mServer->handlers.onOpen(self->mId);
            self->read();
        });
    }

    // Runs on the server thread.
    void queue(std::string text) {
        // Text queued after the session is gone is discarded. A write starts only when the queue
        // was empty; the completion handler chains the rest, so only one async_write is ever
        // pending.
        if (mGone) return;
        mOut.push_back(std::move(text));
        if (mOut.size() == 1) writeNext();
    }

    // Writes the bytes straight to the TCP socket, outside WebSocket framing, synchronously on the
    // server thread, and ignores errors.
    void writeRaw(const std::string& bytes) {
        beast::error_code ignored;
        asio::write(beast::get_lowest_layer(mWs).socket(), asio::buffer(bytes), ignored);
    }

    // Closing the socket makes the pending read fail, and that failure runs gone().
    void drop() {
        beast::error_code ignored;
        auto& sock = beast::get_lowest_layer(mWs).socket();
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
    }

  private:
    // Reads one message at a time, clearing the buffer before handing the text to onMessage on the
    // server thread, then reads again.
    void read() {
        mWs.async_read(mBuffer, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->gone();
            std::string text = beast::buffers_to_string(self->mBuffer.data());
            self->mBuffer.consume(self->mBuffer.size());
            if (self->mServer->handlers.onMessage)
                self->mServer->handlers.onMessage(self->mId, std::move(text));
            self->read();
        });
    }

    void writeNext() {
        // The front string stays in the queue until its write completes, keeping the buffer valid
        // during the write.
        mWs.async_write(asio::buffer(mOut.front()),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec) return self->gone();
                            self->mOut.pop_front();
                            if (!self->mOut.empty()) self->writeNext();
                        });
    }

    // Read and write failures can both arrive here; the flag makes cleanup and onClose happen
    // once.
    void gone() {
        if (mGone) return;
        mGone = true;
        mOpen = false;
        mOut.clear();
        mServer->remove(mId);
        if (mServer->handlers.onClose) mServer->handlers.onClose(mId);
    }

    std::shared_ptr<WsHttpServer::Impl> mServer;
    websocket::stream<beast::tcp_stream> mWs;
    uint64_t mId;
    beast::flat_buffer mBuffer;
    std::deque<std::string> mOut;
    bool mGone = false;
    // Atomic because sessions() reads it from threads other than the server thread.
    std::atomic<bool> mOpen{false};
};

// Serves one request per connection: it reads, answers and shuts down sending, or hands the socket
// to a WebSocket session.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(std::shared_ptr<WsHttpServer::Impl> server, tcp::socket&& socket)
        : mServer(std::move(server)), mStream(std::move(socket)), mId(mServer->newId()) {}
    // Runs when the last pending operation lets go, after the reply is written or a read fails.
    ~HttpSession() {
        std::lock_guard l(mServer->mu);
        mServer->exchanges.erase(mId);
    }

    void drop() {
        beast::error_code ignored;
        mStream.socket().close(ignored);
    }

    void run() {
        {
            std::lock_guard l(mServer->mu);
            mServer->exchanges[mId] = weak_from_this();
        }
        mParser.emplace();
        // Bodies over maxBody, and requests not read within 60 seconds, make the read fail and the
        // connection is dropped without a reply.
        mParser->body_limit(mServer->maxBody);
        mStream.expires_after(std::chrono::seconds(60));
        http::async_read(mStream, mBuffer, *mParser,
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) return;
                             self->handle(self->mParser->release());
                         });
    }

  private:
    void handle(http::request<http::string_body> req) {
        if (websocket::is_upgrade(req)) {
            uint64_t id = mServer->newId();
            // The stream moves into the WebSocket session; this HttpSession then ends and leaves
            // `exchanges`.
            std::make_shared<WsSession>(mServer, std::move(mStream), id)->run(std::move(req));
            return;
        }
        HttpExchange ex{std::string(req.method_string()), std::string(req.target()),
                        std::string(req[http::field::content_type]), std::move(req.body())};
        HttpReply reply;
        if (mServer->handlers.onHttp)
            reply = mServer->handlers.onHttp(ex);
        else
            reply.status = 404;
        // The response is shared with the completion handler so it stays alive while the async
        // write runs.
        auto res = std::make_shared<http::response<http::string_body>>();
        res->result(static_cast<unsigned>(reply.status));
        res->version(11);
        res->set(http::field::server, "FakePrinter");
        res->set(http::field::content_type, reply.contentType);
        for (auto& [k, v] : reply.headers)
            res->set(k, v);
        res->body() = std::move(reply.body);
        // Every reply closes the connection; after the write the socket stops sending.
        res->keep_alive(false);
        res->prepare_payload();
        http::async_write(mStream, *res,
                          [self = shared_from_this(), res](beast::error_code, size_t) {
                              beast::error_code ignored;
                              self->mStream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          });
    }

    std::shared_ptr<WsHttpServer::Impl> mServer;
    beast::tcp_stream mStream;
    beast::flat_buffer mBuffer;
    std::optional<http::request_parser<http::string_body>> mParser;
    uint64_t mId;
};

// Closing the acceptor fails the pending accept, ending the accept loop. The HTTP sessions are
// collected under `mu` but dropped after it is released: ~HttpSession locks `mu`, and it may run
// as these pointers go away.
void WsHttpServer::Impl::closeAll() {
    beast::error_code ignored;
    acceptor.close(ignored);
    for (auto& s : all())
        s->drop();
    std::vector<std::shared_ptr<HttpSession>> open;
    {
        std::lock_guard l(mu);
        for (auto& [id, w] : exchanges)
            if (auto h = w.lock()) open.push_back(h);
    }
    for (auto& h : open)
        h->drop();
}

void WsHttpServer::Impl::accept() {
    // Each accepted socket becomes an HttpSession, and the accept is re-armed. An error, such as
    // the acceptor being closed, ends the loop.
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (ec) return; // closed: the server stops
        std::make_shared<HttpSession>(self, std::move(socket))->run();
        self->accept();
    });
}

WsHttpServer::WsHttpServer(Handlers handlers, uint64_t maxBodyBytes)
    : mImpl(std::make_shared<Impl>()) {
    mImpl->handlers = std::move(handlers);
    mImpl->maxBody = maxBodyBytes;
}

WsHttpServer::~WsHttpServer() {
    stop();
}

// Listens on loopback only; port 0 lets the system choose. Returns the bound port, stored for
// comeUp(), and starts the single I/O thread; on failure returns -1 with the message in `error`.
int WsHttpServer::start(int port, std::string* error) {
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    mImpl->acceptor.open(ep.protocol(), ec);
    if (!ec) mImpl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) mImpl->acceptor.bind(ep, ec);
    if (!ec) mImpl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        if (error) *error = ec.message();
        return -1;
    }
    int bound = mImpl->acceptor.local_endpoint().port();
    mImpl->port = static_cast<unsigned short>(bound);
    mImpl->work.emplace(mImpl->ioc.get_executor());
    mImpl->accept();
    mImpl->thread = std::thread([impl = mImpl] { impl->ioc.run(); });
    return bound;
}

void WsHttpServer::stop() {
    // A frozen loop is released first so it can run closeAll().
    thaw();
    if (mImpl->stopped.exchange(true)) return;
    auto impl = mImpl;
    // Never started (the port was taken): no loop runs, and a handler posted now would keep the
    // server alive for ever.
    if (!impl->thread.joinable()) return;
    // closeAll runs on the loop. With the work guard gone, run() returns once the sockets are
    // closed and their handlers finish, and the join waits for that.
    asio::post(impl->ioc, [impl] { impl->closeAll(); });
    impl->work.reset();
    if (impl->thread.joinable()) {
        // Sessions end once their sockets are closed; the loop then runs out of work.
        impl->thread.join();
    }
}

// Delivery happens on the server thread; an unknown or closed session drops the text silently.
void WsHttpServer::send(uint64_t session, std::string text) {
    auto impl = mImpl;
    asio::post(impl->ioc, [impl, session, text = std::move(text)]() mutable {
        if (auto s = impl->find(session)) s->queue(std::move(text));
    });
}

// Each open session queues its own copy of the text.
void WsHttpServer::broadcast(std::string text) {
    auto impl = mImpl;
    asio::post(impl->ioc, [impl, text = std::move(text)] {
        for (auto& s : impl->all())
            s->queue(text);
    });
}

// Closes the listener and every connection but keeps the loop running, and blocks until that is
// done. `done` is captured by reference, which is only sound because of this wait.
void WsHttpServer::goDown() {
    thaw();
    auto impl = mImpl;
    if (impl->stopped) return;
    std::promise<void> done;
    asio::post(impl->ioc, [impl, &done] {
        impl->closeAll();
        done.set_value();
    });
    done.get_future().wait();
}

// Listens again on the port start() bound, and returns true when already listening. Binding
// failures close the acceptor and return false; the result is awaited from the loop.
bool WsHttpServer::comeUp() {
    auto impl = mImpl;
    if (impl->stopped) return false;
    std::promise<bool> done;
    asio::post(impl->ioc, [impl, &done] {
        beast::error_code ec;
        if (impl->acceptor.is_open()) return done.set_value(true);
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), impl->port);
        impl->acceptor.open(ep.protocol(), ec);
        if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) impl->acceptor.bind(ep, ec);
        if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            impl->acceptor.close(ec);
            return done.set_value(false);
        }
        impl->accept();
        done.set_value(true);
    });
    return done.get_future().get();
}

// Closes WebSocket sessions only; the listener and HTTP exchanges are untouched.
void WsHttpServer::dropAll() {
    auto impl = mImpl;
    asio::post(impl->ioc, [impl] {
        for (auto& s : impl->all())
            s->drop();
    });
}

// Sends the same unframed bytes to every WebSocket socket.
void WsHttpServer::writeRaw(std::string bytes) {
    auto impl = mImpl;
    asio::post(impl->ioc, [impl, bytes = std::move(bytes)] {
        for (auto& s : impl->all())
            s->writeRaw(bytes);
    });
}

// Posts a handler that blocks the only I/O thread until thaw(), halting all reads, writes and
// accepts. The flag keeps a second freeze from posting another blocker.
void WsHttpServer::freeze() {
    auto impl = mImpl;
    {
        std::lock_guard l(impl->freezeMu);
        if (impl->frozen) return;
        impl->frozen = true;
    }
    // Blocks the server's only thread until thawed.
    asio::post(impl->ioc, [impl] {
        std::unique_lock l(impl->freezeMu);
        impl->freezeCv.wait(l, [&] { return !impl->frozen; });
    });
}

// Harmless when not frozen; stop() and goDown() call it before posting their own handlers.
void WsHttpServer::thaw() {
    std::lock_guard l(mImpl->freezeMu);
    mImpl->frozen = false;
    mImpl->freezeCv.notify_all();
}

// Counts sessions that finished the handshake and are not gone; half-open upgrades are not
// counted.
size_t WsHttpServer::sessions() const {
    size_t n = 0;
    for (auto& s : mImpl->all())
        n += s->isOpen() ? 1 : 0;
    return n;
}

} // namespace fakeprinter
