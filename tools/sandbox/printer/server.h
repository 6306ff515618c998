// A small loopback HTTP + WebSocket server: WebSocket text sessions on any path that asks for
// an upgrade, and plain HTTP requests handed to a callback. All network work runs on one thread
// of its own; every callback runs there, so callbacks must be quick and must not wait for the
// server. send(), broadcast() and dropAll() may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fakeprinter {

struct HttpExchange {
    std::string method;
    std::string target; // path and query as sent
    std::string contentType;
    std::string body;
};

struct HttpReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json; charset=UTF-8";
    std::vector<std::pair<std::string, std::string>> headers;
};

class WsHttpServer {
  public:
    struct Handlers {
        std::function<void(uint64_t session)> onOpen;
        std::function<void(uint64_t session, std::string text)> onMessage;
        std::function<void(uint64_t session)> onClose;
        std::function<HttpReply(const HttpExchange&)> onHttp;
    };

    WsHttpServer(Handlers handlers, uint64_t maxBodyBytes);
    ~WsHttpServer();
    WsHttpServer(const WsHttpServer&) = delete;
    WsHttpServer& operator=(const WsHttpServer&) = delete;

    // Listens on 127.0.0.1:port (0: a free port chosen by the system). Returns the port, or -1
    // with `error` set.
    int start(int port, std::string* error = nullptr);
    void stop();

    void send(uint64_t session, std::string text);
    void broadcast(std::string text);
    // Closes every WebSocket session abruptly (no close frame), as a crashed server would.
    void dropAll();
    // Writes raw bytes on every WebSocket session's socket, outside the framing (for a frame
    // header no sane server would send).
    void writeRaw(std::string bytes);
    // Stops all network work, as a frozen process would: connections stay open, nothing is
    // read, answered or written (pings get no pong) until thaw() or stop().
    void freeze();
    void thaw();
    // A restart of the server process: goDown() closes the listener and every connection (an
    // upload in progress is cut), so connecting is refused; comeUp() listens again on the same
    // port. Both return once done; comeUp() returns false when the port cannot be bound again.
    void goDown();
    bool comeUp();
    size_t sessions() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> mImpl;
};

} // namespace fakeprinter
