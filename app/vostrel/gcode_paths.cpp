/*
 * Returns the first rule a name breaks, checking in turn emptiness, length over 1024, a leading
 * '/', forbidden bytes and ".." elements.
 */
#include "vostrel/gcode_paths.h"

namespace vostrel {

using common::Error;

common::Status checkGcodeName(const std::string& name) {
    if (name.empty()) return Error("empty file name");
    if (name.size() > 1024) return Error("file name is too long");
    if (name.front() == '/') return Error::format("file name \"{}\" is absolute", name);
    // Bytes from 0x80 up pass, so UTF-8 names are accepted.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\')
            return Error::format("file name \"{}\" has a forbidden character", name);
    if (hasParentElement(name)) return Error::format("file name \"{}\" leaves the gcodes root", name);
    return {};
}

} // namespace vostrel
