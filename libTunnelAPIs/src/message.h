// Messages inside a tunnel session: a 4-byte header (type, channel, payload length) and a
// payload. Every reader of a peer's message goes through these checks first.
#pragma once

#include <cstdint>
#include <string>

namespace tunnel {

enum MessageType : uint8_t {
    kSetupService = 1,
    kData = 2,
    kDataEnd = 3,
    kDataClose = 4,
    kPause = 5,
    kResume = 6,
    kWake = 7,        // also the login request, as the first message on a new channel
    kLoginPass = 8,
    kLoginReject = 9,
    kPortVerifyReq = 12,
    kPortVerifyResp = 13,
    kServiceVerifyReq = 14,
    kServiceVerifyResp = 15,
};

inline constexpr size_t kHeaderSize = 4;
inline constexpr size_t kMaxChunk = 8192;             // data read from a local socket at once
inline constexpr size_t kMaxPayload = 8 + 1000;       // the largest payload any message has
inline constexpr uint32_t kLibraryVersion = 0x04030601u;

struct Header {
    uint8_t type = 0;
    uint8_t channel = 0;
    uint16_t length = 0;
};

Header DecodeHeader(const uint8_t* bytes);
std::string Encode(uint8_t type, uint8_t channel, const void* payload, size_t size);

// False when a message of this type cannot have this payload length (the peer lies: the session
// ends). Login messages are checked by their own readers.
bool LengthFits(const Header& h);

struct Setup {
    uint16_t port = 0;           // host order
    std::string serviceId;       // empty for a port mapping
};
// The 52-byte (or 16-byte) setup payload; false when malformed.
bool ParseSetup(const uint8_t* p, size_t n, Setup& out);
std::string EncodeSetup(uint16_t port, const std::string& serviceId);

struct LoginRequest {
    uint32_t version = 0;
    std::string authData;
};
// Payload of a login request. An empty payload is a request with empty data. False for a
// payload of 1..7 bytes or one whose data length disagrees with its size.
bool ParseLoginRequest(const uint8_t* p, size_t n, LoginRequest& out);
std::string EncodeLoginRequest(const void* auth, uint32_t authLen);

struct LoginAnswer {
    int32_t result = 0;
    bool haveFlags = false;
    bool portVerify = false;
    bool lanDirect = false;
    bool serviceVerify = false;
};
bool ParseLoginAnswer(const uint8_t* p, size_t n, LoginAnswer& out);
std::string EncodeLoginAnswer(bool pass, int32_t result, bool portVerify, bool lanDirect,
                              bool serviceVerify);

struct Verify {
    uint16_t requestId = 0;
    uint16_t port = 0;
    std::string serviceId;
    bool valid = false;
};
// Port check request / answer (6 bytes) and service check request / answer (36 bytes).
bool ParseVerify(uint8_t type, const uint8_t* p, size_t n, Verify& out);
std::string EncodeVerify(uint8_t type, const Verify& v);

}  // namespace tunnel
