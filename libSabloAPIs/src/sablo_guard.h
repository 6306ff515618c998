// Nothing thrown inside the library (an allocation failure of a container, a host's handler
// that throws) may leave it through its C interface or through a callback it gave to C code.
// Every exported function and every such callback runs its body through one of these guards.
#ifndef SABLO_GUARD_H
#define SABLO_GUARD_H

#include "sablo_errors.h"
#include "sablo_log.h"

#include <new>

// Runs body() and returns its result; an allocation failure becomes SABLO_ER_MEM_INSUFFICIENT,
// anything else thrown SABLO_ER_RESOURCE_ERROR, each with a log line naming `where`.
template <class Body>
int SabloGuard(const char* where, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        SABLO_LOG(SABLO_ERROR, "[%s] out of memory, return SABLO_ER_MEM_INSUFFICIENT(%d) @%d", where,
                  SABLO_ER_MEM_INSUFFICIENT, __LINE__);
        return SABLO_ER_MEM_INSUFFICIENT;
    } catch (...) {
        SABLO_LOG(SABLO_ERROR, "[%s] unexpected failure, return SABLO_ER_RESOURCE_ERROR(%d) @%d", where,
                  SABLO_ER_RESOURCE_ERROR, __LINE__);
        return SABLO_ER_RESOURCE_ERROR;
    }
}

// The same for callbacks without a result (connection manager callbacks, task bodies).
template <class Body>
void SabloGuardVoid(const char* where, Body&& body) noexcept {
    SabloGuard(where, [&] {
        body();
        return 0;
    });
}

#endif
