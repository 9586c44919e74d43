/*
 * Signs replies and checks them with an MD5 digest over the packet and the shared secret. Signing
 * and verifying both go through the same digest function; they differ in where the request
 * authenticator comes from, the reply's own field or the caller. The check of a received datagram
 * settles its framing first, so the digest runs only over a length known to lie within the data.
 */
#include "proto/authenticator.h"

#include "wipe/secret_wipe.h"

#include <cstring>
#include <md5.h>

namespace {
constexpr size_t SIGNED_HEADER = AUTHENTICATOR_OFFSET; // code, id and length

// Equal bytes, in time that depends only on the length.
bool same_in_constant_time(const uint8_t *a, const uint8_t *b, size_t length)
{
    // Volatile keeps each step of the loop in place: the compiler may not leave early once a
    // difference is found.
    volatile uint8_t difference = 0;
    for (size_t i = 0; i < length; ++i)
        difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

// What the digest library's frames and the copying functions' registers keep of the secret.
[[gnu::noinline]] void wipe_digest_leftovers() { secret_wipe_body(); }
} // namespace

bool response_authenticator(const uint8_t *reply, size_t length,
                            const uint8_t request_authenticator[AUTHENTICATOR_LENGTH], const char *secret,
                            size_t secret_length, uint8_t out[AUTHENTICATOR_LENGTH])
{
    if (length < PACKET_HEADER_LENGTH)
        return false;
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, reply, SIGNED_HEADER);
    MD5Update(&context, request_authenticator, AUTHENTICATOR_LENGTH);
    // The reply's own authenticator field is not hashed; the request's went in at its place. A
    // reply of exactly 20 bytes adds nothing here.
    MD5Update(&context, reply + PACKET_HEADER_LENGTH, length - PACKET_HEADER_LENGTH);
    // An empty secret may come as a null pointer.
    if (secret_length > 0)
        MD5Update(&context, reinterpret_cast<const uint8_t *>(secret), secret_length);
    MD5Final(out, &context);
    // The context has seen the secret, and so have the library's frame and the registers.
    explicit_bzero(&context, sizeof context);
    wipe_digest_leftovers();
    return true;
}

void sign_reply(uint8_t *reply, size_t length, const char *secret, size_t secret_length)
{
    uint8_t digest[AUTHENTICATOR_LENGTH];
    // The field must still hold the request authenticator, so a reply is signed once, after its
    // last change: a second call would hash the first digest instead.
    if (!response_authenticator(reply, length, reply + AUTHENTICATOR_OFFSET, secret, secret_length, digest))
        return;
    memcpy(reply + AUTHENTICATOR_OFFSET, digest, sizeof digest);
}

bool verify_reply(const uint8_t *reply, size_t length, const uint8_t request_authenticator[AUTHENTICATOR_LENGTH],
                  const char *secret, size_t secret_length)
{
    uint8_t digest[AUTHENTICATOR_LENGTH];
    if (!response_authenticator(reply, length, request_authenticator, secret, secret_length, digest))
        return false;
    const bool same = same_in_constant_time(digest, reply + AUTHENTICATOR_OFFSET, sizeof digest);
    // For a forged reply this digest is the authenticator that would have passed, so it is not
    // left on the stack.
    explicit_bzero(digest, sizeof digest);
    return same;
}

reply_check check_reply(const uint8_t *data, size_t count, uint8_t id,
                        const uint8_t request_authenticator[AUTHENTICATOR_LENGTH], const char *secret,
                        size_t secret_length)
{
    if (count < PACKET_HEADER_LENGTH)
        return reply_check::malformed;
    // Compared before the length and code, so a datagram with another id is reported as other_id
    // even when the rest is malformed.
    if (data[ID_OFFSET] != id)
        return reply_check::other_id;
    const size_t length = static_cast<size_t>(data[LENGTH_OFFSET]) << 8 | data[LENGTH_OFFSET + 1];
    // Bytes received beyond the header's length are ignored: with 30 received and a length of 20,
    // only the first 20 are checked.
    if (length < PACKET_HEADER_LENGTH || length > count)
        return reply_check::malformed;
    const int code = data[CODE_OFFSET];
    if (code != CODE_INFO_ACCEPT && code != CODE_INFO_REJECT)
        return reply_check::malformed;
    if (!verify_reply(data, length, request_authenticator, secret, secret_length))
        return reply_check::bad_authenticator;
    // Only a verified reply gets here, so accept and reject both imply a matching authenticator.
    return code == CODE_INFO_ACCEPT ? reply_check::accept : reply_check::reject;
}
