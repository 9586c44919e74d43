// The response authenticator: MD5 over the reply's code, id and length, the request's
// authenticator, the reply's attributes and the shared secret, in this order.
#pragma once

#include "proto/wire.h"

#include <cstddef>
#include <cstdint>

// Computes the response authenticator of a reply of length bytes (at least a header) into out.
// false, and out untouched, when length is below a header.
bool response_authenticator(const uint8_t *reply, size_t length,
                            const uint8_t request_authenticator[AUTHENTICATOR_LENGTH], const char *secret,
                            size_t secret_length, uint8_t out[AUTHENTICATOR_LENGTH]);

// Replaces the request authenticator in a reply built by encode.h with the response
// authenticator. Does nothing to a reply shorter than a header.
void sign_reply(uint8_t *reply, size_t length, const char *secret, size_t secret_length);

// Whether the reply's authenticator is the one this request and secret give; compared in
// constant time.
bool verify_reply(const uint8_t *reply, size_t length, const uint8_t request_authenticator[AUTHENTICATOR_LENGTH],
                  const char *secret, size_t secret_length);

enum class reply_check {
    accept,
    reject,
    bad_authenticator, // the right id and a reply code, but not signed with this secret
    malformed,         // shorter than a header, a length outside the datagram, or not a reply code
    other_id,          // not the answer to this request
};

// How an access server judges a datagram received in answer to its request.
reply_check check_reply(const uint8_t *data, size_t count, uint8_t id,
                        const uint8_t request_authenticator[AUTHENTICATOR_LENGTH], const char *secret,
                        size_t secret_length);
