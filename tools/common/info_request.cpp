/*
 * Wraps the protocol code for the tools: requests are built in a vector of the caller's, and
 * replies are checked with a secret_text.
 */
#include "info_request.h"

#include "proto/encode.h"

bool build_info_request(const std::string &filter, uint32_t address, uint8_t id,
                        const uint8_t authenticator[AUTHENTICATOR_LENGTH], std::vector<uint8_t> &out,
                        std::string &error)
{
    // Checked first to give the name its own message; out is then left untouched.
    if (filter.empty() || filter.size() > MAX_TEXT_VALUE) {
        error = "a filter name has 1 to " + std::to_string(MAX_TEXT_VALUE) + " characters";
        return false;
    }
    // Starts at full packet size for the encoder and is cut to the encoded length, 0 on failure.
    out.assign(PACKET_BUFFER_SIZE, 0);
    const size_t length =
        encode_info_request(out.data(), out.size(), id, authenticator, filter.data(), filter.size(), address);
    out.resize(length);
    if (length == 0) {
        error = "the info-request does not fit in a packet";
        return false;
    }
    return true;
}

reply_check check_reply(const uint8_t *data, size_t count, uint8_t id,
                        const uint8_t request_authenticator[AUTHENTICATOR_LENGTH], const secret_text &secret)
{
    return check_reply(data, count, id, request_authenticator, secret.c_str(), secret.size());
}
