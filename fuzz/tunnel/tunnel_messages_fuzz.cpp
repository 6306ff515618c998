// A stream of tunnel messages from a peer: header checks, then the parser of each type that has
// one (setup, login request and answer, port and service checks).
#include <cstddef>
#include <cstdint>

#include "message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool first = true;
    while (size >= tunnel::kHeaderSize) {
        tunnel::Header h = tunnel::DecodeHeader(data);
        data += tunnel::kHeaderSize;
        size -= tunnel::kHeaderSize;
        if (h.length > size) break;
        if (first && h.type == tunnel::kWake) {
            tunnel::LoginRequest req;
            tunnel::ParseLoginRequest(data, h.length, req);
        } else if (!tunnel::LengthFits(h)) {
            break;  // the session would end here
        }
        first = false;
        tunnel::Setup setup;
        tunnel::LoginAnswer answer;
        tunnel::Verify verify;
        switch (h.type) {
            case tunnel::kSetupService: tunnel::ParseSetup(data, h.length, setup); break;
            case tunnel::kLoginPass:
            case tunnel::kLoginReject: tunnel::ParseLoginAnswer(data, h.length, answer); break;
            case tunnel::kPortVerifyReq:
            case tunnel::kPortVerifyResp:
            case tunnel::kServiceVerifyReq:
            case tunnel::kServiceVerifyResp: tunnel::ParseVerify(h.type, data, h.length, verify); break;
            default: break;
        }
        data += h.length;
        size -= h.length;
    }
    return 0;
}
