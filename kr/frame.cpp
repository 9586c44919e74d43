/*
 * Writes and reads frame headers, length high byte first: 0x1234 is stored as 0x12, 0x34.
 */
#include "kr/frame.h"

void kr_encode_frame_header(uint8_t out[KR_HEADER_LENGTH], int type, uint16_t length)
{
    out[0] = KR_MARKER;
    out[1] = static_cast<uint8_t>(type);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length & 0xff);
}

kr_frame_header kr_decode_frame_header(const uint8_t in[KR_HEADER_LENGTH])
{
    return {in[0], in[1], static_cast<uint16_t>(in[2] << 8 | in[3])};
}

// With the flag bit set there is no payload, whatever the other bits say.
size_t kr_frame_payload_length(uint16_t length) { return (length & KR_NO_PAYLOAD_BIT) != 0 ? 0 : length; }
