// What the end-to-end suites of this build's program share: the program under test, whose path
// the build gives as SORVALA_HOST_PATH, the time its start may take, and the test client's
// names that they all use.
#pragma once

#include <chrono>
#include <filesystem>

#include "sv-testclient/client.hpp"

#ifndef SORVALA_HOST_PATH
#error "SORVALA_HOST_PATH must name the program under test"
#endif

namespace sorvala::e2e {

using sv::testclient::ClientConfig;
using sv::testclient::ClientIdentity;
using sv::testclient::ClientState;
using sv::testclient::TestClient;

inline const std::filesystem::path PROGRAM = SORVALA_HOST_PATH;
// The encoder probe (or plan) runs first, slowly under sanitizers.
inline constexpr std::chrono::seconds START_TIMEOUT{30};

}  // namespace sorvala::e2e
