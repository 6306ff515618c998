// A strict multipart/form-data parser for the fake printer's upload endpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakeprinter {

struct FormPart {
    std::string name;
    std::optional<std::string> fileName; // present for file parts
    std::string contentType;
    std::string data;
};

// Parses a body sent with `contentType` ("multipart/form-data; boundary=..."). Returns the
// parts in order, or nothing with `error` set when the body is not well formed.
std::optional<std::vector<FormPart>> parseMultipart(std::string_view contentType,
                                                    std::string_view body, std::string* error);

} // namespace fakeprinter
