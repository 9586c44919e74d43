/*
 * Builds info-requests and replies in a caller's buffer through one packet writer. Each encoder
 * calls begin, adds its attributes and returns what finish gives; a failed add makes later adds do
 * nothing, so the encoders need not test each step. The length functions add up the same parts
 * without writing, and share the helpers that choose what is encoded, so a change to an encoder's
 * contents must be made there as well.
 */
#include "proto/encode.h"

#include <cstring>

namespace {
// The bound matches the field, which has one more byte for the NUL, so text filling it without one
// is not read past its end.
size_t text_length(const attribute_item &item) { return strnlen(item.text_value, MAX_TEXT_VALUE); }

size_t item_size(const attribute_item &item)
{
    if (item.value_type == VT_STRING)
        return ATTR_HEADER_LENGTH + text_length(item);
    return ATTR_HEADER_LENGTH + NUMERIC_VALUE_LENGTH;
}

// An empty message passes and becomes an attribute of 2 bytes, unlike in an info-accept, where it
// adds none.
bool reject_carries(const char *message) { return message != nullptr && strlen(message) <= MAX_TEXT_VALUE; }
} // namespace

packet_writer::packet_writer(uint8_t *buffer, size_t size) : buffer_(buffer), size_(size) {}

void packet_writer::begin(int code, uint8_t id, const uint8_t authenticator[AUTHENTICATOR_LENGTH])
{
    // Starting over clears an earlier failure, so one writer can build several packets in turn. A
    // buffer below 20 bytes fails here, before anything is written.
    length_ = 0;
    ok_ = size_ >= PACKET_HEADER_LENGTH;
    if (!ok_)
        return;
    buffer_[CODE_OFFSET] = static_cast<uint8_t>(code);
    buffer_[ID_OFFSET] = id;
    buffer_[LENGTH_OFFSET] = 0;
    buffer_[LENGTH_OFFSET + 1] = 0;
    memcpy(buffer_ + AUTHENTICATOR_OFFSET, authenticator, AUTHENTICATOR_LENGTH);
    length_ = PACKET_HEADER_LENGTH;
}

void packet_writer::add(int number, const void *value, size_t length)
{
    if (!ok_)
        return;
    const size_t size = ATTR_HEADER_LENGTH + length;
    // The value limit comes first: it keeps size at 255 or less, which fits the length byte, and
    // rejects a length so large that the sum above wrapped. The subtraction cannot wrap, as
    // length_ never exceeds size_.
    if (length > MAX_ATTR_VALUE || size > size_ - length_ || length_ + size > MAX_PACKET_LENGTH) {
        ok_ = false;
        return;
    }
    buffer_[length_] = static_cast<uint8_t>(number);
    buffer_[length_ + 1] = static_cast<uint8_t>(size);
    // An empty value may come with a null pointer, which memcpy must not be given.
    if (length > 0)
        memcpy(buffer_ + length_ + ATTR_HEADER_LENGTH, value, length);
    length_ += size;
}

void packet_writer::add_number(int number, uint32_t value)
{
    const uint8_t bytes[NUMERIC_VALUE_LENGTH] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                                                 static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    add(number, bytes, sizeof bytes);
}

size_t packet_writer::finish()
{
    if (!ok_)
        return 0;
    // The length is known only now, so begin left zeros here. A packet of 300 bytes gets 1 and 44.
    buffer_[LENGTH_OFFSET] = static_cast<uint8_t>(length_ >> 8);
    buffer_[LENGTH_OFFSET + 1] = static_cast<uint8_t>(length_);
    return length_;
}

size_t encode_info_request(uint8_t *buffer, size_t size, uint8_t id, const uint8_t authenticator[AUTHENTICATOR_LENGTH],
                           const char *filter_name, size_t name_length, uint32_t address)
{
    // The daemon would skip a longer name and find none.
    if (name_length == 0 || name_length > MAX_TEXT_VALUE)
        return 0;
    // The largest request, with a name of 127 bytes, takes 20 + 129 + 6 = 155 bytes.
    packet_writer packet(buffer, size);
    packet.begin(CODE_INFO_REQUEST, id, authenticator);
    packet.add(ATTR_FILTER_NAME, filter_name, name_length);
    packet.add_number(ATTR_IP_ADDRESS, address);
    return packet.finish();
}

bool reply_encodes(const attribute_item &item)
{
    return item.value_type == VT_STRING || item.value_type == VT_INTEGER || item.value_type == VT_ADDRESS;
}

size_t info_accept_length(const attribute_item *attributes, const char *message)
{
    size_t length = PACKET_HEADER_LENGTH;
    for (const attribute_item *item = attributes; item != nullptr; item = item->next)
        if (reply_encodes(*item))
            length += item_size(*item);
    if (message != nullptr) {
        const size_t text = strlen(message);
        // Rounds up to whole pieces: 300 bytes of text need (300 + 127) / 128 = 3 attributes, 306
        // bytes in all. The total is not capped, so it can exceed what a packet may hold; encoding
        // then returns 0.
        length += text + ATTR_HEADER_LENGTH * ((text + MESSAGE_PIECE - 1) / MESSAGE_PIECE);
    }
    return length;
}

size_t info_reject_length(const char *message)
{
    if (!reject_carries(message))
        return PACKET_HEADER_LENGTH;
    return PACKET_HEADER_LENGTH + ATTR_HEADER_LENGTH + strlen(message);
}

size_t encode_info_accept(uint8_t *buffer, size_t size, uint8_t id,
                          const uint8_t request_authenticator[AUTHENTICATOR_LENGTH], const attribute_item *attributes,
                          const char *message)
{
    packet_writer packet(buffer, size);
    packet.begin(CODE_INFO_ACCEPT, id, request_authenticator);
    for (const attribute_item *item = attributes; item != nullptr; item = item->next) {
        // The length function skips the same items; the two must agree.
        if (!reply_encodes(*item))
            continue;
        if (item->value_type == VT_STRING)
            packet.add(item->number, item->text_value, text_length(*item));
        else
            packet.add_number(item->number, item->numeric_value);
    }
    if (message != nullptr) {
        // Ends at the first piece that does not fit; finish then returns 0, so a partly written
        // message is not reported as a packet.
        for (size_t remaining = strlen(message); remaining > 0 && packet.ok();) {
            const size_t piece = remaining < MESSAGE_PIECE ? remaining : MESSAGE_PIECE;
            packet.add(ATTR_REPLY_MESSAGE, message, piece);
            message += piece;
            remaining -= piece;
        }
    }
    return packet.finish();
}

size_t encode_info_reject(uint8_t *buffer, size_t size, uint8_t id,
                          const uint8_t request_authenticator[AUTHENTICATOR_LENGTH], const char *message)
{
    packet_writer packet(buffer, size);
    packet.begin(CODE_INFO_REJECT, id, request_authenticator);
    // The same test as in info_reject_length, so a message left out here is not counted there.
    if (reject_carries(message))
        packet.add(ATTR_REPLY_MESSAGE, message, strlen(message));
    return packet.finish();
}
