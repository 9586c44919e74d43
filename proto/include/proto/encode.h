// Encoders of info-requests and of the replies, into a buffer the caller owns. A reply is built
// with the request authenticator in its authenticator field; sign_reply (authenticator.h) then
// puts the response authenticator there.
#pragma once

#include "proto/attribute.h"

#include <cstddef>
#include <cstdint>

// Builds one packet: the header, then attributes back to back. Once a piece does not fit the
// buffer (or the 16-bit length), nothing more is written and finish() returns 0.
class packet_writer {
  public:
    packet_writer(uint8_t *buffer, size_t size);

    void begin(int code, uint8_t id, const uint8_t authenticator[AUTHENTICATOR_LENGTH]);
    // A value of more than MAX_ATTR_VALUE bytes has no wire form and fails the packet.
    void add(int number, const void *value, size_t length);
    void add_number(int number, uint32_t value); // 4 bytes, big-endian
    // Writes the length field; returns the packet's length, or 0 when anything failed.
    size_t finish();

    bool ok() const { return ok_; }
    size_t length() const { return length_; }

  private:
    uint8_t *buffer_;
    size_t size_;
    size_t length_ = 0;
    bool ok_ = false; // until begin()
};

// An info-request: "Filter-Name" = the name (1 to MAX_TEXT_VALUE bytes), then "IP-Address" =
// address (host order). Returns its length, or 0 when the name is empty or too long, or the
// buffer too small.
size_t encode_info_request(uint8_t *buffer, size_t size, uint8_t id, const uint8_t authenticator[AUTHENTICATOR_LENGTH],
                           const char *filter_name, size_t name_length, uint32_t address);

// Whether an info-accept encodes this item: only text, integer and address values have a wire
// form in a reply; other items are left out.
bool reply_encodes(const attribute_item &item);

// The length an info-accept or info-reject with these contents will have; a null message is
// none.
size_t info_accept_length(const attribute_item *attributes, const char *message);
size_t info_reject_length(const char *message);

// An info-accept: each encodable item in list order (text cut to MAX_TEXT_VALUE bytes), then
// the message in pieces of MESSAGE_PIECE bytes. Returns its length, or 0 when it does not fit.
size_t encode_info_accept(uint8_t *buffer, size_t size, uint8_t id,
                          const uint8_t request_authenticator[AUTHENTICATOR_LENGTH], const attribute_item *attributes,
                          const char *message);
// An info-reject: the message in one attribute when it has at most MAX_TEXT_VALUE bytes; a
// longer one is left out rather than cut. Returns its length, or 0 when it does not fit.
size_t encode_info_reject(uint8_t *buffer, size_t size, uint8_t id,
                          const uint8_t request_authenticator[AUTHENTICATOR_LENGTH], const char *message);
