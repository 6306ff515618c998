// The peer-to-peer functions the tunnel library takes from the process that loads it.
#pragma once

#include "PELXAPIs.h"
#include "RDTAPIs.h"

namespace tunnel {

struct P2PFunctions {
#define TUNNEL_P2P_FUNCTION(name) decltype(&::name) name = nullptr;
#include "p2p_functions.inc"
#undef TUNNEL_P2P_FUNCTION
};

// Filled by Bind(); callers use P().RDT_Read(...) and so on.
const P2PFunctions& P();
// Looks every function up in the process (dlsym with RTLD_DEFAULT); false when one is missing.
bool Bind();

}  // namespace tunnel
