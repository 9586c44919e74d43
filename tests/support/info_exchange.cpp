/*
 * Compares a reply field by field and stops at the first mismatch, so that the failure message
 * names it; the size check precedes every indexed read.
 */
#include "info_exchange.h"

#include <cstring>

testing::AssertionResult is_signed_reply(const std::optional<bytes> &reply, int code, uint8_t id,
                                         const authenticator &request_auth, const std::string &secret)
{
    if (!reply)
        return testing::AssertionFailure() << "no reply";
    const bytes &r = *reply;
    if (r.size() != PACKET_HEADER_LENGTH)
        return testing::AssertionFailure() << "reply of " << r.size() << " bytes";
    if (r[0] != code)
        return testing::AssertionFailure() << "code " << int(r[0]) << ", expected " << code;
    if (r[1] != id)
        return testing::AssertionFailure() << "id " << int(r[1]) << ", expected " << int(id);
    // The length field is big-endian, so for a bare header its high byte must be 0 and its low
    // byte the header length.
    if (r[LENGTH_OFFSET] != 0 || r[LENGTH_OFFSET + 1] != PACKET_HEADER_LENGTH)
        return testing::AssertionFailure() << "length field " << (r[2] << 8 | r[3]);
    authenticator got;
    std::memcpy(got.data(), r.data() + AUTHENTICATOR_OFFSET, AUTHENTICATOR_LENGTH);
    // Checked last, over a reply whose other fields are already known to be right, so a failure
    // here points to the secret or the request's authenticator.
    if (got != expected_reply_authenticator(r, request_auth, secret))
        return testing::AssertionFailure() << "authenticator does not verify";
    return testing::AssertionSuccess();
}
