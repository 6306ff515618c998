// What the two tunnel host programs share: the secret, option parsing, waiting for a signal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tunnel_host {

// The shared secret from the file named by --secret-file, else from TUNNEL_SECRET; empty when
// neither is given. Never from the command line, where other users could read it.
std::string LoadSecret(const std::string& secretFile);
// "A:B" into two port numbers; false when either is not 1..65535.
bool ParsePortPair(const std::string& text, uint16_t& a, uint16_t& b);
bool ParsePort(const std::string& text, uint16_t& port);
// Blocks SIGINT and SIGTERM in every thread started afterwards; call first in main.
void BlockStopSignals();
// Waits for SIGINT/SIGTERM, or until stop() returns true (checked every 200 ms).
void WaitForStop(bool (*stop)());
// Compares in time independent of the contents.
bool SameSecret(const void* a, size_t aLen, const std::string& b);

}  // namespace tunnel_host
