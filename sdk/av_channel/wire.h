// The AV channel's messages: encoding, and a reader that splits a byte stream into checked
// messages (see AvChannelAPIs.h for the format).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "yotra_json.h"

namespace av {

enum MsgType : uint8_t { kHello = 1, kFrame = 2, kJsonRequest = 3, kJsonResponse = 4, kBye = 5 };
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 8;
constexpr size_t kHelloSize = 16;

struct Message {
    uint8_t type = 0;
    uint16_t infoLen = 0;
    std::vector<uint8_t> body;
};

// The 8-byte header of a message.
void EncodeHeader(uint8_t out[kHeaderSize], MsgType type, uint16_t infoLen, uint32_t bodyLen);
void PutU32(std::string& out, uint32_t v);
uint32_t GetU32(const uint8_t* p);

// Feeds bytes in any pieces; complete messages come out of Next. A malformed header makes the
// reader fail for good (Failed()); nothing is buffered beyond the bound of the current message.
class MessageReader {
  public:
    // Consumes up to n bytes; returns how many were taken (fewer once a message is complete and
    // waiting, or after a failure).
    size_t Feed(const uint8_t* data, size_t n);
    // The next complete message, if any.
    bool Next(Message& out);
    bool Failed() const { return failed_; }

  private:
    bool CheckHeader();
    uint8_t header_[kHeaderSize] = {};
    size_t headerHave_ = 0;
    Message cur_;
    size_t bodyLen_ = 0;
    size_t bodyHave_ = 0;
    bool ready_ = false;
    bool failed_ = false;
};

// A decoded JSON request: the function name and the arguments (an empty object when absent),
// owned by the request.
struct JsonRequest {
    JsonRequest() = default;
    JsonRequest(const JsonRequest&) = delete;
    JsonRequest& operator=(const JsonRequest&) = delete;
    ~JsonRequest();
    uint32_t id = 0;
    std::string func;
    YOTRA_Json_Obj* root = nullptr;
    YOTRA_Json_Obj* args = nullptr; // borrowed from root, or emptyArgs
    YOTRA_Json_Obj* emptyArgs = nullptr;
};
// Decodes a JSON_REQUEST body; false when it is no request (answered 400).
bool DecodeJsonRequest(const std::vector<uint8_t>& body, JsonRequest& out);

} // namespace av
