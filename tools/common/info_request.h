// The access server's side of the request protocol: the info-request that asks the daemon a
// question, and the check of the daemon's reply.
#pragma once

#include "secret.h"

#include "proto/authenticator.h"
#include "proto/wire.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// An info-request with Filter-Name = filter and IP-Address = address (host order; 0.0.0.0 asks
// for the filter to be loaded). false with a message when the name does not fit one attribute.
bool build_info_request(const std::string &filter, uint32_t address, uint8_t id,
                        const uint8_t authenticator[AUTHENTICATOR_LENGTH], std::vector<uint8_t> &out,
                        std::string &error);

// Checks a received reply against our request and secret (reply_check in proto/authenticator.h).
reply_check check_reply(const uint8_t *data, size_t count, uint8_t id,
                        const uint8_t request_authenticator[AUTHENTICATOR_LENGTH], const secret_text &secret);
