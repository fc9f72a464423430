// What the end-to-end tests expect of a pairing handshake with the real program.
#pragma once

#include <gtest/gtest.h>

#include "sv-testclient/client.hpp"

namespace sorvala::e2e {

// The handshake reached the user's decision: the code is known, and the decision itself may
// already have arrived (the console answers at once, sometimes before handshake() looks).
inline ::testing::AssertionResult reached_decision(const sv::testclient::HandshakeResult& shake,
                                                   sv::testclient::ClientState decided) {
    using sv::testclient::ClientState;
    if (shake.pairing_code && (shake.state == ClientState::awaiting_decision || shake.state == decided))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "state " << sv::testclient::to_string(shake.state) << ": " << shake.failure;
}

}  // namespace sorvala::e2e
