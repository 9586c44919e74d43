#include "proto/request.h"

#include <cstdlib>
#include <cstring>

namespace {
uint16_t read_be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t read_be32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

bool is_numeric(int value_type) { return value_type == VT_INTEGER || value_type == VT_ADDRESS; }

// Every hook of a missing listener does nothing.
decode_listener silent;
} // namespace

decode_status decode_request(const uint8_t *data, size_t count, decoded_request &out, decode_listener *listener,
                             const attribute_def *dictionary)
{
    decode_listener &tell = listener != nullptr ? *listener : silent;
    out.attributes.reset();
    if (count < PACKET_HEADER_LENGTH)
        return decode_status::too_short;

    out.code = data[CODE_OFFSET];
    out.id = data[ID_OFFSET];
    out.length = read_be16(data + LENGTH_OFFSET);
    memcpy(out.authenticator, data + AUTHENTICATOR_OFFSET, AUTHENTICATOR_LENGTH);
    const size_t length = out.length;
    if (length > count)
        return decode_status::length_beyond_data;
    tell.header(out);

    // The walk never goes past the header length, which is at most the bytes received. An
    // attribute whose length byte would take it past that end, or an integer or address shorter
    // than 4 bytes, means the framing cannot be trusted from there on: the walk stops and the
    // attributes before it are kept.
    attribute_list_ptr first;
    attribute_item **tail = nullptr;
    size_t offset = PACKET_HEADER_LENGTH;
    while (offset < length) {
        const size_t remaining = length - offset;
        if (remaining < ATTR_HEADER_LENGTH) {
            tell.stopped(stop_reason::stray_byte, offset);
            break;
        }
        const int number = data[offset];
        const size_t attr_length = data[offset + 1];
        if (attr_length < ATTR_HEADER_LENGTH) {
            tell.stopped(stop_reason::length_below_header, offset);
            break;
        }
        if (attr_length > remaining) {
            tell.stopped(stop_reason::past_the_end, offset);
            break;
        }
        const uint8_t *value = data + offset + ATTR_HEADER_LENGTH;
        const size_t value_length = attr_length - ATTR_HEADER_LENGTH;

        const attribute_def *def = lookup_attribute_def(dictionary, number);
        if (def == nullptr) {
            tell.skipped({skip_reason::unknown_attribute, number, value_length, nullptr});
            offset += attr_length;
            continue;
        }
        if (value_length > MAX_TEXT_VALUE) {
            tell.skipped({skip_reason::value_too_long, number, value_length, def});
            offset += attr_length;
            continue;
        }
        if (is_numeric(def->value_type) && value_length < NUMERIC_VALUE_LENGTH) {
            tell.stopped(stop_reason::short_numeric, offset);
            break;
        }
        if (def->value_type != VT_STRING && !is_numeric(def->value_type)) {
            tell.skipped({skip_reason::unknown_value_type, number, value_length, def});
            offset += attr_length;
            continue;
        }

        // Made here, then copied into a block from malloc: the C library hands a block freed a
        // moment ago (the last request's items) back from its per-thread cache to malloc only,
        // and a zeroed malloc block would be turned into a calloc by the compiler.
        attribute_item made{};
        memcpy(made.name, def->name, strnlen(def->name, sizeof made.name - 1));
        made.number = def->number;
        made.value_type = def->value_type;
        if (def->value_type == VT_STRING)
            memcpy(made.text_value, value, value_length); // the zeroing put the NUL behind it
        else
            made.numeric_value = read_be32(value);
        auto *item = static_cast<attribute_item *>(malloc(sizeof(attribute_item)));
        if (item == nullptr)
            return decode_status::out_of_memory; // first frees what was collected
        memcpy(item, &made, sizeof made);
        tell.accepted(*item);
        if (tail == nullptr)
            first.reset(item);
        else
            *tail = item;
        tail = &item->next;
        offset += attr_length;
    }
    out.attributes = std::move(first);
    return decode_status::ok;
}
