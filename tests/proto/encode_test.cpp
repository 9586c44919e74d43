// The encoders against the exact packets of vectors/encode.txt, and a request decoded again.
#include "vector_file.h"

#include "proto/encode.h"
#include "proto/request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Maps an item's type word to the value type given to the encoder. A word other than the four
// names is read as a number, so a vector can also ask for a type that has no name here: "9" gives
// 9.
int value_type_of(const vector_case &c, const std::string &word)
{
    if (word == "text")
        return VT_STRING;
    if (word == "integer")
        return VT_INTEGER;
    if (word == "address")
        return VT_ADDRESS;
    if (word == "date")
        return VT_DATE;
    try {
        return std::stoi(word);
    } catch (const std::exception &) {
        // std::stoi throws both for a word that does not start with a number and for one outside
        // int's range. Its own message would not say which case is at fault.
        throw std::runtime_error(c.where + ": unknown item type " + word);
    }
}

// The case's items as a linked list, in file order.
std::vector<attribute_item> items_of(const vector_case &c)
{
    std::vector<const vector_line *> lines = c.all("item");
    // The vector has its full size from the start, because the next pointers set below point into
    // its storage and would dangle if it grew afterwards.
    std::vector<attribute_item> items(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const vector_line &line = *lines[i];
        if (line.words.size() < 3)
            throw std::runtime_error(c.where + ": item needs a number, a type and a value");
        attribute_item &item = items[i];
        item = attribute_item{};
        snprintf(item.name, sizeof item.name, "item-%zu", i);
        // The cast lets a vector spell a negative number by its bit pattern: 0xffffffff becomes
        // -1.
        item.number = static_cast<int32_t>(c.number_in(line, 0));
        item.value_type = value_type_of(c, line.words[1]);
        if (item.value_type == VT_STRING) {
            // All 128 bytes may be filled, to show that the encoder does not rely on a NUL.
            bytes value = c.bytes_in(line, 2);
            if (value.size() > sizeof item.text_value)
                throw std::runtime_error(c.where + ": text item longer than its field");
            // data() of an empty vector may be null, which memcpy does not allow even for a length
            // of 0.
            if (!value.empty())
                memcpy(item.text_value, value.data(), value.size());
        } else {
            item.numeric_value = c.number_in(line, 2);
        }
    }
    // Written as i + 1 < size() because size() - 1 would wrap around for a case without items. The
    // last item keeps the next pointer it was initialised with.
    for (size_t i = 0; i + 1 < items.size(); ++i)
        items[i].next = &items[i + 1];
    // Returning the vector moves it or builds it in place, so the items stay at their addresses
    // and the links remain valid.
    return items;
}

TEST(encode_test, encoders_follow_the_vectors)
{
    const auto cases = read_vectors("encode.txt");
    // Without a minimum, a vector file that lost its cases would pass, since the loop would have
    // nothing to check.
    ASSERT_GE(cases.size(), 25u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where + " " + c.name);
        const vector_line *kind = c.find("encode");
        const vector_line *id_line = c.find("id");
        ASSERT_NE(kind, nullptr);
        ASSERT_NE(id_line, nullptr);
        const uint8_t id = static_cast<uint8_t>(c.number_in(*id_line, 0));
        const bytes auth = c.bytes_of("auth");
        // The encoders get the authenticator as a bare pointer, so its length has to be right
        // before any of them reads it.
        ASSERT_EQ(auth.size(), AUTHENTICATOR_LENGTH);
        const vector_line *size_line = c.find("size");
        const size_t size = size_line != nullptr ? c.number_in(*size_line, 0) : PACKET_BUFFER_SIZE;
        const vector_line *message_line = c.find("message");
        // Held in a named string because message points into it until the encoder and the length
        // function have run.
        const std::string message_text = [&] {
            bytes b = c.bytes_of("message");
            return std::string(b.begin(), b.end());
        }();
        // A missing message line gives null and an empty one gives "", so the vectors can tell no
        // message from an empty message.
        const char *message = message_line != nullptr ? message_text.c_str() : nullptr;
        std::vector<attribute_item> items = items_of(c);
        const attribute_item *first = items.empty() ? nullptr : &items[0];

        // Exactly the caller's size on the heap: a write past it shows in the sanitizer build.
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
        // The fill marks untouched bytes: after encoding, whatever lies behind the packet must
        // still be 0xee.
        memset(buffer.get(), 0xee, size);
        size_t length = 0;
        size_t predicted = 0;
        const std::string which = kind->words.at(0);
        if (which == "request") {
            const bytes name = c.bytes_of("name");
            const vector_line *address = c.find("address");
            ASSERT_NE(address, nullptr);
            // The name goes in with its length and has no terminating NUL, unlike the message of a
            // reply.
            length =
                encode_info_request(buffer.get(), size, id, auth.data(), reinterpret_cast<const char *>(name.data()),
                                    name.size(), c.number_in(*address, 0));
        } else if (which == "accept") {
            length = encode_info_accept(buffer.get(), size, id, auth.data(), first, message);
            // Measured from the same items and message but without the buffer size, so the result
            // can exceed size when the encoder refuses.
            predicted = info_accept_length(first, message);
        } else if (which == "reject") {
            // The reject encoder takes no item list, so items in such a case would otherwise be
            // ignored without notice.
            ASSERT_TRUE(items.empty()) << "an info-reject carries no items";
            length = encode_info_reject(buffer.get(), size, id, auth.data(), message);
            predicted = info_reject_length(message);
        } else {
            FAIL() << "unknown encoder " << which;
        }

        if (c.find("refused") != nullptr) {
            EXPECT_EQ(length, 0u);
            ASSERT_EQ(c.find("bytes"), nullptr);
            // A reply is refused only for want of room, and its measured length says so.
            if (which != "request") {
                EXPECT_TRUE(predicted > size || predicted > MAX_PACKET_LENGTH) << predicted;
            }
            continue;
        }
        const bytes want = c.bytes_of("bytes");
        // bytes_of gives nothing for a missing key, so this catches a case that has neither a
        // "refused" nor a "bytes" line.
        ASSERT_FALSE(want.empty());
        // Has to hold before the comparison below copies length bytes out of the buffer.
        ASSERT_EQ(length, want.size());
        EXPECT_EQ(bytes(buffer.get(), buffer.get() + length), want);
        if (which != "request") {
            EXPECT_EQ(predicted, want.size()) << "the measured length is the encoded one";
        }
        for (size_t i = length; i < size; ++i)
            ASSERT_EQ(buffer[i], 0xee) << "written beyond the packet at " << i;
    }
}

TEST(encode_test, encoders_a_request_decodes_to_what_was_encoded)
{
    struct request_case {
        std::string name;
        uint32_t address;
        uint8_t id;
    };
    // The cases cover the lowest and highest address and id, a name of the greatest length, and a
    // name with a blank, a newline and a control byte.
    const std::vector<request_case> cases = {
        {"office", 0, 7},
        {std::string(MAX_TEXT_VALUE, 'n'), 0xc0000201, 255},
        {"a b\nc\x01", 0xffffffff, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t auth[AUTHENTICATOR_LENGTH];
        // The pattern differs from byte to byte and with the id, so shifted or stale bytes show.
        // The cast keeps the low 8 bits: for id 255 and i = 1, 17 + 255 = 272 becomes 16.
        for (size_t i = 0; i < sizeof auth; ++i)
            auth[i] = static_cast<uint8_t>(i * 17 + c.id);
        uint8_t buffer[PACKET_BUFFER_SIZE];
        const size_t length =
            encode_info_request(buffer, sizeof buffer, c.id, auth, c.name.data(), c.name.size(), c.address);
        ASSERT_GT(length, 0u);

        decoded_request out;
        ASSERT_EQ(decode_request(buffer, length, out), decode_status::ok);
        EXPECT_EQ(out.code, CODE_INFO_REQUEST);
        EXPECT_EQ(out.id, c.id);
        EXPECT_EQ(out.length, length);
        EXPECT_EQ(memcmp(out.authenticator, auth, sizeof auth), 0);
        const attribute_item *name = out.attributes.get();
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->number, ATTR_FILTER_NAME);
        // This reads up to the first NUL, so the decoder has to terminate even a name of
        // MAX_TEXT_VALUE characters.
        EXPECT_EQ(std::string(name->text_value), c.name);
        const attribute_item *address = name->next;
        ASSERT_NE(address, nullptr);
        EXPECT_EQ(address->number, ATTR_IP_ADDRESS);
        EXPECT_EQ(address->numeric_value, c.address);
        // The request holds exactly two attributes, the name and then the address, even when the
        // address is 0.
        EXPECT_EQ(address->next, nullptr);
    }
}

TEST(encode_test, packet_writer_fails_whole_once_a_piece_does_not_fit)
{
    const uint8_t auth[AUTHENTICATOR_LENGTH] = {};
    uint8_t buffer[64];

    packet_writer unbegun(buffer, sizeof buffer);
    unbegun.add(ATTR_FILTER_NAME, "a", 1);
    EXPECT_EQ(unbegun.finish(), 0u) << "attributes need a header first";

    packet_writer too_long(buffer, sizeof buffer);
    too_long.begin(CODE_INFO_REQUEST, 1, auth);
    // One byte more than an attribute can hold. The last block below uses the same string without
    // its final byte.
    const std::string value(MAX_ATTR_VALUE + 1, 'v');
    too_long.add(ATTR_FILTER_NAME, value.data(), value.size());
    EXPECT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.finish(), 0u) << "a value the length byte cannot count";

    // After a piece that did not fit, a smaller one that would is not written either: a packet
    // with a hole in it would mean something else.
    packet_writer full(buffer, 30);
    full.begin(CODE_INFO_REQUEST, 1, auth);
    full.add(ATTR_FILTER_NAME, "0123456789", 10);
    // The length still counts the header alone, so no part of the refused attribute is left in the
    // packet.
    EXPECT_EQ(full.length(), PACKET_HEADER_LENGTH);
    full.add(ATTR_FILTER_NAME, "", 0);
    EXPECT_EQ(full.length(), PACKET_HEADER_LENGTH);
    EXPECT_EQ(full.finish(), 0u);

    // The largest value fits, and begin() starts a fresh packet.
    uint8_t big[PACKET_HEADER_LENGTH + 0xff];
    packet_writer largest(big, sizeof big);
    largest.begin(CODE_INFO_REQUEST, 1, auth);
    largest.add(ATTR_FILTER_NAME, value.data(), MAX_ATTR_VALUE);
    EXPECT_EQ(largest.finish(), sizeof big);
    // The length byte counts the whole attribute, its own two leading bytes included, so the
    // largest value brings it to exactly 0xff.
    EXPECT_EQ(big[PACKET_HEADER_LENGTH + 1], 0xff);
    // The writer is full at this point, so a header-only length afterwards shows that begin() went
    // back to the start of the buffer.
    largest.begin(CODE_INFO_REJECT, 2, auth);
    EXPECT_EQ(largest.finish(), PACKET_HEADER_LENGTH);
    EXPECT_EQ(big[0], CODE_INFO_REJECT);
    EXPECT_EQ(big[3], PACKET_HEADER_LENGTH);
}

} // namespace
