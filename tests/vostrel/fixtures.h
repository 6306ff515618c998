// Shared fixtures of the agent-core tests: a provider key pair and the fake cloud over HTTPS.
#pragma once

#include "fake_cloud.h"
#include "pki.h"

#include <memory>
#include <string>

namespace vostreltest {

using testsupport::providerKey;

// The fake cloud on a free port with a certificate from its own test CA.
struct CloudFixture {
    testsupport::TempDir dir;
    std::unique_ptr<testsupport::TestCa> ca;
    std::unique_ptr<sandbox::FakeCloud> cloud;
    std::string baseUrl;

    CloudFixture();
    std::string caFile() const { return ca->certFile(); }
    // A configuration text pointing the agent at this cloud.
    std::string config(const std::string& extra = "") const;
};

} // namespace vostreltest
