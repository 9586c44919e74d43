// The datagram decoder: any bytes at all, as a socket could deliver them. Whatever it accepts
// must survive being written out again by the encoder and read back, and the attribute printer
// must take every item it produces.
#include "fuzz_support.h"

#include "packet.h"

#include "proto/encode.h"
#include "proto/request.h"

#include <cstring>
#include <vector>

namespace {
// A dictionary with a row of every kind, so that the skips for a date and for a type no decoder
// reads are reached as well as the two attributes of the built-in one.
const attribute_def wide_dictionary[] = {
    {"Filter-Name", ATTR_FILTER_NAME, VT_STRING},
    {"IP-Address", ATTR_IP_ADDRESS, VT_ADDRESS},
    {"Session-Time", 2, VT_INTEGER},
    {"Expiry", 3, VT_DATE},
    {"Odd-Type", 4, 9},
    {"Reply-Message", ATTR_REPLY_MESSAGE, VT_STRING},
    {"", 0, 0},
};

class counting_listener : public decode_listener {
  public:
    void accepted(const attribute_item &) override { ++accepted_; }
    void skipped(const skipped_attribute &skip) override
    {
        if (skip.reason == skip_reason::value_too_long && skip.value_length <= MAX_TEXT_VALUE)
            fuzz_fail("a value of %zu bytes skipped as too long", skip.value_length);
    }
    int accepted_ = 0;
};

FILE *sink()
{
    static FILE *file = fopen("/dev/null", "w");
    return file;
}

// Writes the request back with the encoder: text values up to their first NUL, as every later use
// reads them.
size_t encode_again(const decoded_request &request, uint8_t *buffer, size_t size)
{
    packet_writer writer(buffer, size);
    writer.begin(request.code, request.id, request.authenticator);
    for (const attribute_item *item = request.attributes.get(); item != nullptr; item = item->next) {
        if (item->value_type == VT_STRING)
            writer.add(item->number, item->text_value, strnlen(item->text_value, sizeof item->text_value));
        else
            writer.add_number(item->number, item->numeric_value);
    }
    return writer.finish();
}

void check_same(const attribute_item *a, const attribute_item *b)
{
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
        if (a->number != b->number || a->value_type != b->value_type || a->numeric_value != b->numeric_value ||
            strcmp(a->text_value, b->text_value) != 0 || strcmp(a->name, b->name) != 0)
            fuzz_fail("attribute %d reads back as attribute %d with another value", a->number, b->number);
    }
    if (a != nullptr || b != nullptr)
        fuzz_fail("the attributes read back are not as many as were written");
}

void run(const uint8_t *data, size_t size, const attribute_def *dictionary)
{
    // A heap copy of exactly the received size, so that a read past the datagram is caught.
    std::vector<uint8_t> datagram(data, data + size);
    decoded_request request;
    counting_listener listener;
    decode_status status = decode_request(datagram.data(), datagram.size(), request, &listener, dictionary);
    if (status != decode_status::ok) {
        if (request.attributes)
            fuzz_fail("a dropped datagram kept attributes");
        return;
    }
    int count = 0;
    for (const attribute_item *item = request.attributes.get(); item != nullptr; item = item->next) {
        ++count;
        if (memchr(item->text_value, '\0', sizeof item->text_value) == nullptr)
            fuzz_fail("a text value without its terminating NUL");
        if (lookup_attribute_def(dictionary, item->number) == nullptr)
            fuzz_fail("attribute %d is not in the dictionary", item->number);
        print_attribute(sink(), item);
    }
    if (count != listener.accepted_)
        fuzz_fail("%d attributes kept, %d reported", count, listener.accepted_);

    uint8_t again[PACKET_BUFFER_SIZE];
    size_t length = encode_again(request, again, sizeof again);
    if (length == 0)
        fuzz_fail("decoded attributes that the encoder cannot write");
    decoded_request back;
    if (decode_request(again, length, back, nullptr, dictionary) != decode_status::ok)
        fuzz_fail("the encoder's packet is not read back");
    if (back.code != request.code || back.id != request.id ||
        memcmp(back.authenticator, request.authenticator, AUTHENTICATOR_LENGTH) != 0)
        fuzz_fail("the header reads back differently");
    check_same(request.attributes.get(), back.attributes.get());
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    run(data, size, attribute_dictionary);
    run(data, size, wide_dictionary);
    return 0;
}
