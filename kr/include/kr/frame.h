// The frame of the command interface, in both directions: a 4-byte header (the marker, the type,
// the payload length in network order) and then the payload. The library, the simulated device and
// the tests encode and decode headers here and nowhere else.
#pragma once

#include "kr/api.h"

KR_BEGIN_DECLS

#define KR_MARKER 0x65
#define KR_HEADER_LENGTH 4
// A length field with this bit set, like a length field of 0, says that no payload follows.
#define KR_NO_PAYLOAD_BIT 0x8000

// The payload area of a message buffer: the longest reply the library reads.
#define KR_MSGBUF_PAYLOAD 2048
// The batch: queued messages, sent in one write.
#define KR_BATCH_SIZE 4000

// A frame header and its payload area, as replies are read into it.
typedef struct kr_message kr_message;
struct kr_message {
    uint8_t marker;
    uint8_t type;
    uint16_t length; // host order after a read
    uint8_t payload[KR_MSGBUF_PAYLOAD];
};

// A header as it arrived: the length field as it stands, the no-payload bit included.
typedef struct kr_frame_header kr_frame_header;
struct kr_frame_header {
    uint8_t marker;
    uint8_t type;
    uint16_t length;
};

// Writes the header of a frame of type with the length field length into out. The length field
// is 16 bits: a caller checks first that its payload fits.
void kr_encode_frame_header(uint8_t out[KR_HEADER_LENGTH], int type, uint16_t length);
// The header in the 4 bytes of in.
kr_frame_header kr_decode_frame_header(const uint8_t in[KR_HEADER_LENGTH]);
// The number of payload bytes that follow a header with this length field: 0 for 0 and for a field
// with the no-payload bit set, else the field.
size_t kr_frame_payload_length(uint16_t length);

KR_END_DECLS
