/*
 * Builds the request datagrams and judges the replies to them, in two pairs: the info pair hands
 * the work to build_info_request and check_reply, while the access pair does its own RADIUS
 * encoding and MD5 work here. No state is kept between calls, so the caller must hold on to the id
 * and authenticator it encoded with and pass the same ones when checking the reply. Both checks
 * answer in wire_answer, so callers can treat either protocol alike.
 */
#include "wire.h"

#include "info_request.h"

#include <cstring>
#include <md5.h>
#include <string.h>

namespace {
constexpr uint8_t RADIUS_ACCESS_REQUEST = 1;
constexpr uint8_t RADIUS_ACCESS_ACCEPT = 2;
constexpr uint8_t RADIUS_ACCESS_REJECT = 3;
constexpr uint8_t RADIUS_USER_NAME = 1;
constexpr uint8_t RADIUS_USER_PASSWORD = 2;
constexpr size_t ATTR_HEADER = 2;
constexpr size_t PASSWORD_BLOCK = 16;
constexpr size_t MAX_PASSWORD = 128;

// Call it last, once out holds the whole packet: it writes the current size, high byte first, over
// bytes 2 and 3. A 300-byte packet gets 1 and 44.
void put_length(std::vector<uint8_t> &out)
{
    out[2] = static_cast<uint8_t>(out.size() >> 8);
    out[3] = static_cast<uint8_t>(out.size() & 0xff);
}
} // namespace

bool encode_info_request(const std::string &filter, uint32_t address, uint8_t id,
                         const uint8_t authenticator[AUTHENTICATOR_LENGTH], std::vector<uint8_t> &out,
                         std::string &error)
{
    return build_info_request(filter, address, id, authenticator, out, error);
}

wire_answer check_info_reply(const uint8_t *data, size_t count, uint8_t id,
                             const uint8_t request_authenticator[AUTHENTICATOR_LENGTH], const secret_text &secret)
{
    // A result without a case of its own falls through to the malformed return below.
    switch (check_reply(data, count, id, request_authenticator, secret)) {
    case reply_check::accept:
        return wire_answer::accept;
    case reply_check::reject:
        return wire_answer::reject;
    case reply_check::bad_authenticator:
        return wire_answer::bad_authenticator;
    case reply_check::other_id:
        return wire_answer::other_id;
    case reply_check::malformed:
        break;
    }
    return wire_answer::malformed;
}

bool encode_access_request(const std::string &user, const secret_text &password, uint8_t id,
                           const uint8_t authenticator[AUTHENTICATOR_LENGTH], const secret_text &secret,
                           std::vector<uint8_t> &out, std::string &error)
{
    // Both length checks run before out is touched, so a refusal leaves the caller's buffer as it
    // was.
    if (user.empty() || user.size() > MAX_ATTR_VALUE) {
        error = "a user name has 1 to " + std::to_string(MAX_ATTR_VALUE) + " characters";
        return false;
    }
    if (password.empty() || password.size() > MAX_PASSWORD) {
        error = "a PAP password has 1 to " + std::to_string(MAX_PASSWORD) + " characters";
        return false;
    }
    out.assign(PACKET_HEADER_LENGTH, 0);
    out[0] = RADIUS_ACCESS_REQUEST;
    out[1] = id;
    memcpy(&out[4], authenticator, AUTHENTICATOR_LENGTH);
    out.push_back(RADIUS_USER_NAME);
    out.push_back(static_cast<uint8_t>(user.size() + ATTR_HEADER));
    out.insert(out.end(), user.begin(), user.end());

    // The password, padded to whole blocks, each block XORed with MD5(secret, previous block),
    // the first with MD5(secret, request authenticator).
    size_t padded = (password.size() + PASSWORD_BLOCK - 1) / PASSWORD_BLOCK * PASSWORD_BLOCK;
    out.push_back(RADIUS_USER_PASSWORD);
    // A 17-byte password gives (17 + 15) / 16 * 16 = 32 padded bytes and a length byte of 34.
    out.push_back(static_cast<uint8_t>(padded + ATTR_HEADER));
    size_t start = out.size();
    // Supplies the zero padding, and is the last growth of out: chain points into the vector
    // below, and a reallocation would leave it dangling.
    out.resize(start + padded, 0);
    memcpy(&out[start], password.c_str(), password.size());
    const uint8_t *chain = authenticator;
    for (size_t block = 0; block < padded; block += PASSWORD_BLOCK) {
        MD5_CTX context;
        uint8_t pad[16];
        MD5Init(&context);
        MD5Update(&context, reinterpret_cast<const uint8_t *>(secret.c_str()), secret.size());
        MD5Update(&context, chain, PASSWORD_BLOCK);
        MD5Final(pad, &context);
        for (size_t i = 0; i < PASSWORD_BLOCK; ++i)
            out[start + block + i] ^= pad[i];
        // The block was XORed in place, so the next round hashes its hidden form, not the plain
        // password.
        chain = &out[start + block];
        explicit_bzero(&context, sizeof context);
        explicit_bzero(pad, sizeof pad);
    }
    put_length(out);
    return true;
}

wire_answer check_access_reply(const uint8_t *data, size_t count, uint8_t id,
                               const uint8_t request_authenticator[AUTHENTICATOR_LENGTH], const secret_text &secret)
{
    if (count < PACKET_HEADER_LENGTH)
        return wire_answer::malformed;
    // Tested ahead of length and code, so a datagram with another id reports other_id even if the
    // rest is malformed.
    if (data[1] != id)
        return wire_answer::other_id;
    size_t length = static_cast<size_t>(data[2]) << 8 | data[3];
    // The lower bound keeps the subtraction in the digest from wrapping; bytes beyond length are
    // ignored.
    if (length < PACKET_HEADER_LENGTH || length > count)
        return wire_answer::malformed;
    if (data[0] != RADIUS_ACCESS_ACCEPT && data[0] != RADIUS_ACCESS_REJECT)
        return wire_answer::malformed;
    MD5_CTX context;
    uint8_t digest[16];
    MD5Init(&context);
    MD5Update(&context, data, 4);
    // The request's authenticator is hashed where the reply carries its own, which ties the reply
    // to this request.
    MD5Update(&context, request_authenticator, AUTHENTICATOR_LENGTH);
    MD5Update(&context, data + PACKET_HEADER_LENGTH, length - PACKET_HEADER_LENGTH);
    MD5Update(&context, reinterpret_cast<const uint8_t *>(secret.c_str()), secret.size());
    MD5Final(digest, &context);
    bool signed_by_peer = equal_in_constant_time(digest, sizeof digest, data + 4, AUTHENTICATOR_LENGTH);
    explicit_bzero(&context, sizeof context);
    if (!signed_by_peer)
        return wire_answer::bad_authenticator;
    return data[0] == RADIUS_ACCESS_ACCEPT ? wire_answer::accept : wire_answer::reject;
}
