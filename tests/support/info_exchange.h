// Checks of the daemon's answers as an access server sees them.
#pragma once

#include "udp_peer.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

// A 20-byte reply of the given code that echoes id and whose authenticator verifies with the
// request's authenticator and secret.
testing::AssertionResult is_signed_reply(const std::optional<bytes> &reply, int code, uint8_t id,
                                         const authenticator &request_auth, const std::string &secret);
