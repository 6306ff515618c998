// Names of files in the printer's "gcodes" root, as the cloud and Moonraker give them: checked
// so that none of them reaches outside the root.
#pragma once

#include "common/error.h"
#include "common/text.h"

#include <string>
#include <string_view>

namespace vostrel {

using common::hasParentElement;

// Refuses a name that could leave the "gcodes" root: empty, absolute, with a ".." element, a
// control character, a backslash or a quote.
common::Status checkGcodeName(const std::string& name);

} // namespace vostrel
