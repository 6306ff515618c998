// Peer-driven work runs through this: one bad message never ends the task (or the process) that
// handles it; whatever its handling throws is logged and the task goes on.
#pragma once

#include "common/log.h"

#include <exception>
#include <string_view>

namespace vostrel {

template <typename Fn>
void runLoggingExceptions(std::string_view what, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        common::logf("{}: {}", what, common::loggable(e.what()));
    } catch (...) {
        common::logf("{}: unknown exception", what);
    }
}

} // namespace vostrel
