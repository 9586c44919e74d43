// The packets the load generator speaks: info-requests to orvand and the bare responders, and
// RADIUS Access-Requests with a PAP password to the peer server. The info-request, its sizes and
// its reply check come from the protocol library (through tools/common).
#pragma once

#include "secret.h"

#include "proto/wire.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What a reply turned out to be. accept and reject carry a verified response authenticator.
enum class wire_answer {
    accept,
    reject,
    bad_authenticator, // the right id and a known code, but not signed with our secret
    malformed,         // too short, a length beyond the datagram, or an unknown code
    other_id,          // not the answer to this request
};

// An info-request asking whether address (host order) is in the list named filter.
bool encode_info_request(const std::string &filter, uint32_t address, uint8_t id,
                         const uint8_t authenticator[AUTHENTICATOR_LENGTH], std::vector<uint8_t> &out,
                         std::string &error);
wire_answer check_info_reply(const uint8_t *data, size_t count, uint8_t id,
                             const uint8_t request_authenticator[AUTHENTICATOR_LENGTH], const secret_text &secret);

// A RADIUS Access-Request with User-Name and a User-Password hidden with the shared secret.
bool encode_access_request(const std::string &user, const secret_text &password, uint8_t id,
                           const uint8_t authenticator[AUTHENTICATOR_LENGTH], const secret_text &secret,
                           std::vector<uint8_t> &out, std::string &error);
// Access-Accept or Access-Reject whose response authenticator verifies with the secret.
wire_answer check_access_reply(const uint8_t *data, size_t count, uint8_t id,
                               const uint8_t request_authenticator[AUTHENTICATOR_LENGTH], const secret_text &secret);
