// Small blocking-socket helpers shared by the connection library and the sandbox relay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelx::net {

// Splits "host:port"; false when the text is not of that form.
bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port);
// A connected TCP socket (blocking, no-delay), or -1. Waits at most timeoutMs for the connect.
int ConnectTcp(const std::string& host, uint16_t port, int timeoutMs);
// A listening TCP socket bound to host:port (port 0: any), or -1; the bound port in boundPort.
int ListenTcp(const std::string& host, uint16_t port, uint16_t& boundPort, int backlog = 64);
// Waits up to timeoutMs for readability; 1 readable, 0 time-out, -1 error.
int WaitReadable(int fd, int timeoutMs);
// Sends every byte (no SIGPIPE); false on failure.
bool SendAll(int fd, const void* data, size_t size);
// Reads exactly size bytes, waiting at most timeoutMs between bytes; false on end, error or
// time-out.
bool RecvAll(int fd, void* data, size_t size, int timeoutMs);
// Reads one '\n'-terminated line of at most maxLen bytes byte by byte (so nothing after the line
// is consumed); false on end, error, time-out or an over-long line.
bool RecvLine(int fd, std::string& line, size_t maxLen, int timeoutMs);
// The peer's numeric address and port.
void PeerAddress(int fd, std::string& ip, uint16_t& port);
void CloseFd(int& fd);

}  // namespace pelx::net
