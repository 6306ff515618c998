// The only translation unit that includes Boost.Beast on the client side.
#include "moonraker/websocket.h"

#include "common/log.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <future>
#include <thread>

namespace moonraker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using common::Error;

namespace {

Error fromCode(const beast::error_code& ec) {
    return Error(ec.message());
}

// Splits "host:port"; a missing port means 80.
std::pair<std::string, std::string> splitAddress(const std::string& address) {
    // Example: "host:7125" gives ("host", "7125"); "[::1]:7125" gives ("::1", "7125"); "[::1]" has
    // its last colon inside the brackets, so a "]" follows it and it returns ("[::1]", "80") with
    // the brackets kept.
    auto colon = address.rfind(':');
    if (colon == std::string::npos || address.find(']', colon) != std::string::npos)
        return {address, "80"};
    std::string host = address.substr(0, colon);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return {host, address.substr(colon + 1)};
}

} // namespace

struct WsConnection::Impl {
    asio::io_context ioc{1};
    // The work guard keeps ioc.run() from returning while nothing is pending, so the thread lives
    // until the destructor resets it.
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    tcp::resolver resolver{ioc};
    websocket::stream<tcp::socket> ws{ioc};
    beast::flat_buffer buffer;
    std::atomic<bool> closed{false};
    std::atomic<uint64_t> frames{0};
    bool pinging = false; // touched on the connection's thread only
    size_t maxMessage;
    std::thread thread;

    // The thread is declared last, so it starts only after every other member has been
    // constructed.
    explicit Impl(size_t maxMessageBytes) : maxMessage(maxMessageBytes), thread([this] { run(); }) {}

    // The connection's thread. Whatever a step throws (an allocation failure included) is
    // logged and ends the connection, never the process; waiting callers then fail.
    void run() {
        for (;;) {
            try {
                // After an exception the loop runs the context again, so handlers posted later
                // still execute and see the closed flag.
                ioc.run();
                return;
            } catch (const std::exception& e) {
                common::logf("moonraker connection failed: {}", e.what());
            } catch (...) {
                common::logf("moonraker connection failed");
            }
            closed = true;
            shutSocket();
        }
    }

    void shutSocket() {
        beast::error_code ignored;
        // Cancelling the resolver and closing the socket make every pending operation complete
        // with an error, which sets each waiting promise.
        resolver.cancel();
        auto& sock = ws.next_layer();
        if (sock.is_open()) {
            sock.shutdown(tcp::socket::shutdown_both, ignored);
            sock.close(ignored);
        }
    }

    void handshake(std::shared_ptr<std::promise<common::Status>> done, std::string host,
                   std::string path) {
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
        // 0 passes through to Beast as no limit.
        ws.read_message_max(maxMessage);
        // Pings, pongs and close frames are counted here; data messages are counted in read().
        ws.control_callback([this](websocket::frame_type, beast::string_view) { ++frames; });
        ws.async_handshake(host, path, [this, done](beast::error_code ec) {
            // A handshake that succeeds after close() still counts as aborted, so open() fails.
            if (!ec && closed) ec = asio::error::operation_aborted;
            if (ec) return done->set_value(fromCode(ec));
            // Every later write sends text frames.
            ws.text(true);
            done->set_value(common::Status{});
        });
    }
};

WsConnection::WsConnection(size_t maxMessageBytes)
    : mImpl(std::make_unique<Impl>(maxMessageBytes)) {}

WsConnection::~WsConnection() {
    // close() first marks the connection closed so no new step starts; dropping the guard and
    // stopping the context end run(), and the join waits for the thread before Impl's members are
    // destroyed.
    close();
    mImpl->work.reset();
    mImpl->ioc.stop();
    if (mImpl->thread.joinable()) mImpl->thread.join();
}

common::Status WsConnection::open(const std::string& address, const std::string& path,
                                  common::Clock& clock, common::Millis limit) {
    auto [host, port] = splitAddress(address);
    // The promise is shared so each handler in the chain keeps it alive until one of them sets it.
    auto done = std::make_shared<std::promise<common::Status>>();
    auto result = done->get_future();
    Impl* impl = mImpl.get();
    // Each step runs on the connection's thread and first checks whether close() came in
    // meanwhile: a step already under way is ended by the socket's close, a later one here.
    asio::post(impl->ioc, [impl, done, host = host, port = port, hostHeader = address, path] {
        if (impl->closed) return done->set_value(Error("connection closed"));
        impl->resolver.async_resolve(host, port, [impl, done, hostHeader, path](
                                                     beast::error_code ec,
                                                     tcp::resolver::results_type rs) {
            if (!ec && impl->closed) ec = asio::error::operation_aborted;
            if (ec) return done->set_value(fromCode(ec));
            asio::async_connect(
                impl->ws.next_layer(), rs,
                [impl, done, hostHeader, path](beast::error_code ec2, const tcp::endpoint&) {
                    if (!ec2 && impl->closed) ec2 = asio::error::operation_aborted;
                    if (ec2) return done->set_value(fromCode(ec2));
                    impl->handshake(done, hostHeader, path);
                });
        });
    });
    std::atomic<bool> timedOut{false};
    {
        // Leaving this block requests stop and joins the watchdog, so it never outlives the locals
        // it holds by reference. When the limit runs out, close() aborts the pending step, which
        // sets the promise and ends the wait.
        std::jthread watchdog([&, this](std::stop_token stop) {
            if (clock.sleepFor(limit, stop)) {
                timedOut = true;
                close();
            }
        });
        result.wait();
    }
    common::Status st;
    try {
        // get() can throw when the promise was destroyed without a value.
        st = result.get();
    } catch (const std::exception& e) {
        st = Error::format("connection failed: {}", e.what());
    }
    // A timeout is reported even when a result also arrived.
    if (timedOut) return Error::format("opening handshake timed out after {}ms", limit.count());
    // A failed open closes the connection so it is not left half-open.
    if (!st) close();
    return st;
}

common::Result<std::string> WsConnection::read() {
    if (mImpl->closed) return Error("use of closed connection");
    auto done = std::make_shared<std::promise<common::Result<std::string>>>();
    auto result = done->get_future();
    Impl* impl = mImpl.get();
    asio::post(impl->ioc, [impl, done] {
        impl->ws.async_read(impl->buffer, [impl, done](beast::error_code ec, size_t) {
            if (ec) return done->set_value(fromCode(ec));
            ++impl->frames;
            std::string text = beast::buffers_to_string(impl->buffer.data());
            // The shared buffer is emptied after each message so the next read starts clean.
            impl->buffer.consume(impl->buffer.size());
            done->set_value(std::move(text));
        });
    });
    try {
        return result.get();
    } catch (const std::exception& e) { // the read ended with its connection's thread failing
        return Error::format("connection failed: {}", e.what());
    }
}

void WsConnection::ping() {
    if (mImpl->closed) return;
    Impl* impl = mImpl.get();
    asio::post(impl->ioc, [impl] {
        // One ping at a time: a peer that does not even take the last one is dead already.
        if (impl->closed || impl->pinging) return;
        impl->pinging = true;
        // The flag is cleared however the ping ends, so one failed ping does not block later ones.
        impl->ws.async_ping({}, [impl](beast::error_code) { impl->pinging = false; });
    });
}

uint64_t WsConnection::framesReceived() const {
    return mImpl->frames;
}

common::Status WsConnection::write(const std::string& text, common::Millis limit) {
    if (mImpl->closed) return Error("use of closed connection");
    auto done = std::make_shared<std::promise<common::Status>>();
    auto result = done->get_future();
    // The text is copied into storage owned by the handler, because after a timeout this call
    // returns while the write may still be using the bytes.
    auto data = std::make_shared<std::string>(text);
    Impl* impl = mImpl.get();
    asio::post(impl->ioc, [impl, done, data] {
        impl->ws.async_write(asio::buffer(*data), [done, data](beast::error_code ec, size_t) {
            done->set_value(ec ? common::Status(fromCode(ec)) : common::Status{});
        });
    });
    // On timeout close() aborts the write; its handler later sets a promise nobody waits for.
    if (result.wait_for(limit) != std::future_status::ready) {
        close();
        return Error::format("write timed out after {}ms", limit.count());
    }
    try {
        return result.get();
    } catch (const std::exception& e) {
        return Error::format("connection failed: {}", e.what());
    }
}

void WsConnection::close() {
    // exchange makes close() idempotent: only the first caller posts shutSocket.
    if (mImpl->closed.exchange(true)) return;
    Impl* impl = mImpl.get();
    asio::post(impl->ioc, [impl] { impl->shutSocket(); });
}

bool WsConnection::closed() const {
    return mImpl->closed;
}

} // namespace moonraker
