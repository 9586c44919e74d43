// The frame header codec: the bytes of a header, both ways, and the payload a length field announces.
#include "kr/frame.h"
#include "kr/message.h"

#include <array>
#include <gtest/gtest.h>

namespace {
using header_bytes = std::array<uint8_t, KR_HEADER_LENGTH>;

TEST(frame_test, header_is_marker_type_and_length_in_network_order)
{
    struct row {
        int type;
        uint16_t length;
        header_bytes bytes;
    };
    const row rows[] = {
        {KR_MSG_COMMAND, 0, {0x65, 4, 0, 0}},
        {KR_MSG_LOGIN, 17, {0x65, 2, 0, 17}},
        {KR_MSG_TABLE, 0x0102, {0x65, 17, 1, 2}},
        {KR_MSG_PAIR, 0xffff, {0x65, 20, 0xff, 0xff}},
        // The type is one byte on the wire: only its low 8 bits go out.
        {0x1ff, 2048, {0x65, 0xff, 8, 0}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        header_bytes out{};
        kr_encode_frame_header(out.data(), r.type, r.length);
        EXPECT_EQ(out, r.bytes);
        kr_frame_header back = kr_decode_frame_header(r.bytes.data());
        EXPECT_EQ(back.marker, KR_MARKER);
        EXPECT_EQ(back.type, static_cast<uint8_t>(r.type));
        EXPECT_EQ(back.length, r.length);
    }
    // A header that did not come from the encoder is read as it stands.
    const header_bytes foreign{0x12, 99, 0x80, 0x01};
    kr_frame_header h = kr_decode_frame_header(foreign.data());
    EXPECT_EQ(h.marker, 0x12);
    EXPECT_EQ(h.type, 99);
    EXPECT_EQ(h.length, 0x8001);
}

TEST(frame_test, payload_length_is_the_field_unless_it_says_none_follows)
{
    const std::pair<uint16_t, size_t> rows[] = {
        {0, 0}, {1, 1}, {2048, 2048}, {0x7fff, 0x7fff}, {0x8000, 0}, {0x8001, 0}, {0xffff, 0},
    };
    for (const auto &[field, payload] : rows)
        EXPECT_EQ(kr_frame_payload_length(field), payload) << "field " << field;
}
} // namespace
