// The access server's side of the request protocol: the info-request that asks the daemon to
// load a filter, and the check of the daemon's reply.
#pragma once

#include "secret.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// An info-request with Filter-Name = filter and IP-Address = address (host order; 0.0.0.0 asks
// for the filter to be loaded). false with a message when the name does not fit one attribute.
bool build_info_request(const std::string &filter, uint32_t address, uint8_t id, const uint8_t authenticator[16],
                        std::vector<uint8_t> &out, std::string &error);

enum class reply_kind {
    accept,
    reject,
    bad_authenticator, // the right id and a known code, but not signed with our secret
    malformed,         // too short, a length beyond the datagram, or an unknown code
    other_id,          // not the answer to this request
};

// Checks a received reply: MD5 over the reply with the request authenticator in place of its
// own, then the secret, must equal the reply's authenticator (compared in constant time).
reply_kind check_reply(const uint8_t *data, size_t count, uint8_t id, const uint8_t request_authenticator[16],
                       const secret_text &secret);
