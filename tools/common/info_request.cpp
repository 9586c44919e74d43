#include "info_request.h"

#include "packet.h"

#include <cstring>
#include <md5.h>
#include <string.h>

namespace {
constexpr size_t ATTR_HEADER = 2;
constexpr size_t ADDRESS_VALUE = 4;
} // namespace

bool build_info_request(const std::string &filter, uint32_t address, uint8_t id, const uint8_t authenticator[16],
                        std::vector<uint8_t> &out, std::string &error)
{
    if (filter.empty() || filter.size() >= ATTR_TEXT_SIZE) {
        error = "a filter name has 1 to " + std::to_string(ATTR_TEXT_SIZE - 1) + " characters";
        return false;
    }
    out.assign(PACKET_HEADER_LENGTH, 0);
    out[0] = CODE_INFO_REQUEST;
    out[1] = id;
    memcpy(&out[4], authenticator, AUTHENTICATOR_LENGTH);
    out.push_back(ATTR_FILTER_NAME);
    out.push_back(static_cast<uint8_t>(filter.size() + ATTR_HEADER));
    out.insert(out.end(), filter.begin(), filter.end());
    out.push_back(ATTR_IP_ADDRESS);
    out.push_back(static_cast<uint8_t>(ADDRESS_VALUE + ATTR_HEADER));
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(address >> shift));
    out[2] = static_cast<uint8_t>(out.size() >> 8);
    out[3] = static_cast<uint8_t>(out.size() & 0xff);
    return true;
}

reply_kind check_reply(const uint8_t *data, size_t count, uint8_t id, const uint8_t request_authenticator[16],
                       const secret_text &secret)
{
    if (count < PACKET_HEADER_LENGTH)
        return reply_kind::malformed;
    if (data[1] != id)
        return reply_kind::other_id;
    size_t length = static_cast<size_t>(data[2]) << 8 | data[3];
    if (length < PACKET_HEADER_LENGTH || length > count)
        return reply_kind::malformed;
    if (data[0] != CODE_INFO_ACCEPT && data[0] != CODE_INFO_REJECT)
        return reply_kind::malformed;
    MD5_CTX context;
    uint8_t digest[16];
    MD5Init(&context);
    MD5Update(&context, data, 4);
    MD5Update(&context, request_authenticator, AUTHENTICATOR_LENGTH);
    MD5Update(&context, data + PACKET_HEADER_LENGTH, length - PACKET_HEADER_LENGTH);
    MD5Update(&context, reinterpret_cast<const uint8_t *>(secret.c_str()), secret.size());
    MD5Final(digest, &context);
    bool signed_by_peer = equal_in_constant_time(digest, sizeof digest, data + 4, AUTHENTICATOR_LENGTH);
    explicit_bzero(&context, sizeof context);
    if (!signed_by_peer)
        return reply_kind::bad_authenticator;
    return data[0] == CODE_INFO_ACCEPT ? reply_kind::accept : reply_kind::reject;
}
