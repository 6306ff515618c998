// An app on the device's local network, for tests and the sandbox: discovery probes and
// advertisements over UDP, and a forward request over a pre-shared-key TLS connection, written on
// plain sockets and OpenSSL (apart from the device library, so that each side checks the other).
#pragma once

#include "fake_bridge.h"

#include <openssl/ssl.h>

#include <optional>
#include <string>

namespace sandbox {

// The payload of a forward request packet as apps and bridges send it.
std::string forwardPayload(const ForwardRequest& request);
// A response packet's payload, its content opened with the key.
std::optional<ForwardResponse> decodeResponse(uint8_t type, const std::string& payload, const std::string& psk);

struct LanAdvert {
    std::string publicUdid;
    int64_t intervalMs = 0;
    int port = 0;
    std::string from;     // sender address
    std::string to;       // destination address the datagram was sent to
};

// A UDP socket (SO_REUSEADDR, SO_REUSEPORT, SO_BROADCAST) bound to addr:port (port 0: any).
class LanUdp {
public:
    LanUdp(const std::string& addr, int port);
    ~LanUdp();
    LanUdp(const LanUdp&) = delete;
    LanUdp& operator=(const LanUdp&) = delete;
    bool ok() const { return mFd >= 0; }
    int localPort() const;
    bool sendTo(const std::string& ip, int port, const std::string& bytes);
    // The next advertisement (type 0) within `ms`; other datagrams are skipped.
    std::optional<LanAdvert> nextAdvert(int ms);
    // Any datagram within `ms`: its bytes.
    std::optional<std::string> next(int ms, std::string* to = nullptr);

private:
    int mFd = -1;
};

// A discovery probe for a public UDID.
std::string discoveryProbe(const std::string& publicUdid);

// One local connection to a device: TLS 1.2 with a pre-shared key under an identity.
class LanTcpClient {
public:
    LanTcpClient() = default;
    ~LanTcpClient();
    LanTcpClient(const LanTcpClient&) = delete;
    LanTcpClient& operator=(const LanTcpClient&) = delete;
    // Plain TCP connect (no handshake) within `ms`.
    bool connectPlain(const std::string& ip, int port, int ms = 3000);
    // Connect and handshake; false when either fails.
    bool connect(const std::string& ip, int port, const std::string& identity, const std::string& psk, int ms = 3000);
    bool sendBytes(const std::string& bytes);
    // The next response packet (type 4 or 17) within `ms`, opened with `psk`.
    std::optional<ForwardResponse> readResponse(const std::string& psk, int ms = 5000);
    // Whatever bytes arrive within `ms` (empty when none).
    std::string readRaw(int ms);
    // Whether the device closed the connection within `ms` (reads and discards until then).
    bool closedByPeer(int ms);
    void close();

private:
    bool readSome(std::string& into, int ms);
    int mFd = -1;
    SSL_CTX* mCtx = nullptr;
    SSL* mSsl = nullptr;
    std::string mIdentity, mPsk, mIn;
};

} // namespace sandbox
