// One client WebSocket connection (text messages), safe to use from several threads: one
// reader, writers serialised by the caller, and close() from anywhere. Its network work runs
// on a thread of its own, joined when the object is destroyed.
#pragma once

#include "common/clock.h"
#include "common/error.h"

#include <memory>
#include <string>

namespace moonraker {

class WsConnection {
  public:
    // `maxMessageBytes`: a message (or a frame header) announcing more fails the read and
    // ends the connection; 0 means no limit.
    explicit WsConnection(size_t maxMessageBytes = 64u << 20);
    ~WsConnection();
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    // Opens ws://<address><path> ("host:port"). The whole opening (name lookup, connection and
    // handshake) must end within `limit` as measured by `clock`, or it fails. close() from
    // another thread ends it early.
    common::Status open(const std::string& address, const std::string& path, common::Clock& clock,
                        common::Millis limit);
    // Waits for the next whole message (text or binary). Fails once the connection ends.
    common::Result<std::string> read();
    // Writes one text message; fails when the connection is closed or the write does not end
    // within `limit` of real time (the connection is then closed).
    common::Status write(const std::string& text, common::Millis limit);
    // Sends a ping frame (the peer answers with a pong while it reads). Never blocks.
    void ping();
    // Frames received so far (messages, pings, pongs): a count that stops moving means the
    // peer went silent.
    uint64_t framesReceived() const;
    // Ends the connection; pending reads and writes fail. Idempotent.
    void close();
    bool closed() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

} // namespace moonraker
