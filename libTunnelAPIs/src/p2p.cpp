/*
 * Resolves each function listed in p2p_functions.inc from the loaded process with dlsym and keeps
 * them in one table that P() returns. Bind fills a local copy and publishes it only when every
 * lookup succeeded, so a failure leaves the earlier table untouched.
 */
#include "p2p.h"

#include <dlfcn.h>

#include "log.h"

namespace tunnel {

namespace {
P2PFunctions functions;
}

const P2PFunctions& P() { return functions; }

bool Bind() {
    P2PFunctions found;
    bool complete = true;
#define TUNNEL_P2P_FUNCTION(name)                                                     \
    found.name = reinterpret_cast<decltype(&::name)>(dlsym(RTLD_DEFAULT, #name));     \
    if (found.name == nullptr) {                                                      \
        TLOG_ERROR("[%s] the process provides no %s", __func__, #name);               \
        complete = false;                                                             \
    }
#include "p2p_functions.inc"
#undef TUNNEL_P2P_FUNCTION
    if (complete) functions = found;
    return complete;
}

}  // namespace tunnel
