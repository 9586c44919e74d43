// The decoder of received packets. It reads nothing beyond the bytes it is given, logs nothing
// and keeps no state: what it skips and where it stops it reports to a listener, and the caller
// decides what to say about it.
#pragma once

#include "proto/attribute.h"

#include <cstddef>
#include <cstdint>

enum class decode_status {
    ok,                 // header read; the attributes before any framing fault are kept
    too_short,          // fewer bytes than a header
    length_beyond_data, // the header claims more bytes than were received
    out_of_memory,      // an attribute item could not be allocated; nothing is kept
};

// The header fields and the accepted attributes of one packet. The code is not judged here.
struct decoded_request {
    uint8_t code = 0;
    uint8_t id = 0;
    uint16_t length = 0; // as the header claims it
    uint8_t authenticator[AUTHENTICATOR_LENGTH] = {};
    attribute_list_ptr attributes; // in the order received
};

// Why an attribute was skipped; the walk goes on behind it.
enum class skip_reason {
    unknown_attribute,  // its number is not in the dictionary
    value_too_long,     // more than MAX_TEXT_VALUE bytes of value
    unknown_value_type, // the dictionary gives it a type the decoder does not read
};

struct skipped_attribute {
    skip_reason reason;
    int number;
    size_t value_length;
    const attribute_def *def; // null for an unknown attribute
};

// Why the walk ended before the header length: from there on the framing cannot be trusted.
// The attributes before it are kept.
enum class stop_reason {
    stray_byte,          // one byte left, no room for a length byte
    length_below_header, // a length byte of 0 or 1
    past_the_end,        // a length byte that reaches beyond the header length
    short_numeric,       // an integer or address of fewer than 4 bytes
};

// Told of the walk as it happens, in wire order. Every hook does nothing unless overridden.
class decode_listener {
  public:
    virtual ~decode_listener() = default;
    // The header is sound; the walk starts next. attributes is still empty.
    virtual void header(const decoded_request &) {}
    virtual void accepted(const attribute_item &) {}
    virtual void skipped(const skipped_attribute &) {}
    // offset: where the untrusted attribute starts.
    virtual void stopped(stop_reason, size_t /*offset*/) {}
};

// Decodes count bytes at data into out, with the built-in dictionary unless another is given.
// The walk covers the header length only: bytes received beyond it are never looked at, and a
// header length below 20 gives no attributes. An integer or address value longer than 4 bytes
// is read from its first 4.
decode_status decode_request(const uint8_t *data, size_t count, decoded_request &out,
                             decode_listener *listener = nullptr,
                             const attribute_def *dictionary = attribute_dictionary);
