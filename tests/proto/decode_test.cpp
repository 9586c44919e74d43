// The decoder against the byte vectors of vectors/decode.txt, and what a table cannot show: other
// dictionaries, the listener's view, random datagrams.
#include "vector_file.h"

#include "proto/request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs datagrams through decode_request and compares the returned status, the attribute list and
// the events given to the listener. The expectations come from a vector file, from datagrams
// written out here, and from rules that must hold for random bytes. The name functions turn enum
// values into the vector file's words, so that recorder and expected_events produce strings that
// compare directly. The recorder also keeps pointers to items owned by the decoded_request, so
// they are valid only until that object is destroyed or decoded into again.
std::string status_name(decode_status status)
{
    switch (status) {
    case decode_status::ok:
        return "ok";
    case decode_status::too_short:
        return "too-short";
    case decode_status::length_beyond_data:
        return "length-beyond-data";
    case decode_status::out_of_memory:
        return "out-of-memory";
    }
    // The switch has no default label, so a compiler that warns about unhandled enumerators can
    // point out a new status here.
    return "?";
}

const char *skip_name(skip_reason reason)
{
    switch (reason) {
    case skip_reason::unknown_attribute:
        return "unknown-attribute";
    case skip_reason::value_too_long:
        return "value-too-long";
    case skip_reason::unknown_value_type:
        return "unknown-value-type";
    }
    return "?";
}

const char *stop_name(stop_reason reason)
{
    switch (reason) {
    case stop_reason::stray_byte:
        return "stray-byte";
    case stop_reason::length_below_header:
        return "length-below-header";
    case stop_reason::past_the_end:
        return "past-the-end";
    case stop_reason::short_numeric:
        return "short-numeric";
    }
    return "?";
}

// Two lower-case digits per byte, high half first, so 0x4a gives "4a". Control bytes and spaces in
// a value therefore cannot disturb the space-separated event line.
std::string hex(const void *data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const auto b = static_cast<const uint8_t *>(data)[i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A text item as an event: its number and its text (up to the first NUL) in hex.
std::string text_event(int number, const uint8_t *value, size_t length)
{
    return "attr " + std::to_string(number) + " text " + hex(value, length);
}

// Everything the decoder reports, one line per event, in the words of the vector files.
class recorder : public decode_listener {
  public:
    // Headers are kept apart from the events because the vectors state them on a line of their
    // own. The int casts matter: a uint8_t written to a stream would come out as a character.
    void header(const decoded_request &request) override
    {
        std::ostringstream line;
        line << "header " << int(request.code) << ' ' << int(request.id) << ' ' << request.length;
        headers.push_back(line.str());
        // The header must be announced before the list is filled. If not, this extra event makes
        // the comparison with the expected events fail.
        if (request.attributes != nullptr)
            events.push_back("header with attributes already");
    }
    void accepted(const attribute_item &item) override
    {
        // Text is cut at its first NUL, with the array's size as the limit. Every other type is
        // reported through its numeric value.
        if (item.value_type == VT_STRING)
            events.push_back(text_event(item.number, reinterpret_cast<const uint8_t *>(item.text_value),
                                        strnlen(item.text_value, sizeof item.text_value)));
        else
            events.push_back("attr " + std::to_string(item.number) + " number " + std::to_string(item.numeric_value));
        // The address is kept, not a copy, so that a test can check that the list holds the very
        // objects the listener was shown.
        items.push_back(&item);
    }
    void skipped(const skipped_attribute &skip) override
    {
        events.push_back(std::string("skip ") + skip_name(skip.reason) + " " + std::to_string(skip.number) + " " +
                         std::to_string(skip.value_length));
        // A skipped attribute comes without a dictionary row exactly when its number is unknown.
        // Any other combination adds an event that spoils the comparison.
        if ((skip.def == nullptr) != (skip.reason == skip_reason::unknown_attribute))
            events.push_back("skip with a wrong dictionary row");
    }
    void stopped(stop_reason reason, size_t offset) override
    {
        // The offset counts from the start of the datagram, header included, and points at the
        // attribute where the walk ended.
        events.push_back(std::string("stop ") + stop_name(reason) + " " + std::to_string(offset));
    }

    std::vector<std::string> headers;
    std::vector<std::string> events;
    std::vector<const attribute_item *> items;
};

// Decodes a copy in a heap block of exactly the datagram's size, so that the sanitizer build
// reports any read past the received bytes.
decode_status decode_copy(const bytes &datagram, decoded_request &out, decode_listener *listener,
                          const attribute_def *dictionary = attribute_dictionary)
{
    // For an empty datagram this is still a valid block of zero bytes. The block is freed on
    // return, so a result that kept pointing into the datagram would be caught by the sanitizer
    // when a test reads it.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[datagram.size()]);
    if (!datagram.empty())
        memcpy(copy.get(), datagram.data(), datagram.size());
    return decode_request(copy.get(), datagram.size(), out, listener, dictionary);
}

// The events a case expects, in the recorder's words.
std::vector<std::string> expected_events(const vector_case &c)
{
    // Only attr, skip and stop lines become events, in the order of the file. The other keys of a
    // case are compared separately by the test.
    std::vector<std::string> out;
    for (const auto &line : c.lines) {
        if (line.key == "attr") {
            if (line.words.size() < 3)
                throw std::runtime_error(c.where + ": attr needs a number, a kind and a value");
            const int number = static_cast<int>(c.number_in(line, 0));
            if (line.words[1] == "text") {
                bytes value = c.bytes_in(line, 2);
                // The item holds the value up to its first NUL as text; the bytes after it are
                // checked on the item itself.
                size_t text = value.empty() ? 0 : strnlen(reinterpret_cast<const char *>(value.data()), value.size());
                // A value of 61 00 62 gives the text "61" here, while the test later compares all
                // three bytes with the stored item.
                out.push_back(text_event(number, value.data(), text));
            } else if (line.words[1] == "number") {
                out.push_back("attr " + std::to_string(number) + " number " + std::to_string(c.number_in(line, 2)));
            } else {
                throw std::runtime_error(c.where + ": attr is text or number");
            }
        } else if (line.key == "skip" || line.key == "stop") {
            // These words are copied unchanged, so the file must write numbers as std::to_string
            // does, in plain decimal.
            std::string event = line.key;
            for (const auto &word : line.words)
                event += " " + word;
            out.push_back(event);
        }
    }
    return out;
}

TEST(decode_test, follows_the_vectors)
{
    const auto cases = read_vectors("decode.txt");
    // Guards against a vector file that is read only in part, which would otherwise pass with
    // fewer checks.
    ASSERT_GE(cases.size(), 40u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where + " " + c.name);
        const vector_line *status = c.find("status");
        ASSERT_NE(status, nullptr);
        ASSERT_EQ(status->words.size(), 1u);

        recorder seen;
        decoded_request out;
        const decode_status got = decode_copy(c.bytes_of("bytes"), out, &seen);
        EXPECT_EQ(status_name(got), status->words[0]);

        // Checked before the status is looked at, because a dropped packet may have a decoded
        // header too, for instance when its length exceeds the received data.
        if (const vector_line *header = c.find("header")) {
            ASSERT_EQ(header->words.size(), 3u);
            EXPECT_EQ(out.code, c.number_in(*header, 0));
            EXPECT_EQ(out.id, c.number_in(*header, 1));
            EXPECT_EQ(out.length, c.number_in(*header, 2));
        }
        if (c.find("auth") != nullptr) {
            bytes auth = c.bytes_of("auth");
            ASSERT_EQ(auth.size(), AUTHENTICATOR_LENGTH);
            EXPECT_EQ(memcmp(out.authenticator, auth.data(), AUTHENTICATOR_LENGTH), 0);
        }
        if (got != decode_status::ok) {
            EXPECT_EQ(out.attributes, nullptr);
            EXPECT_TRUE(seen.headers.empty()) << "a dropped packet is not announced";
            EXPECT_TRUE(seen.events.empty());
            continue;
        }
        // The listener hears of the header once, before anything else, as it was decoded.
        ASSERT_EQ(seen.headers.size(), 1u);
        if (const vector_line *header = c.find("header")) {
            EXPECT_EQ(seen.headers[0], "header " + header->words[0] + " " + header->words[1] + " " + header->words[2]);
        }
        EXPECT_EQ(seen.events, expected_events(c));

        // The list holds exactly the items the listener was shown, in order, each a
        // dictionary row's name and type with its value stored as received.
        std::vector<const vector_line *> attrs = c.all("attr");
        const attribute_item *item = out.attributes.get();
        for (size_t i = 0; i < attrs.size(); ++i) {
            ASSERT_NE(item, nullptr) << "attribute " << i << " missing";
            EXPECT_EQ(item, seen.items[i]);
            // Looks in the built-in dictionary, which is also the one decode_copy uses when none
            // is passed.
            const attribute_def *def = lookup_attribute_def(item->number);
            ASSERT_NE(def, nullptr);
            EXPECT_STREQ(item->name, def->name);
            EXPECT_EQ(item->value_type, def->value_type);
            if (attrs[i]->words[1] == "text") {
                bytes value = c.bytes_in(*attrs[i], 2);
                // Strictly less, because the array must also hold the NUL checked below at index
                // value.size().
                ASSERT_LT(value.size(), sizeof item->text_value);
                if (!value.empty()) {
                    EXPECT_EQ(memcmp(item->text_value, value.data(), value.size()), 0) << "stored as received";
                }
                EXPECT_EQ(item->text_value[value.size()], '\0');
            }
            item = item->next;
        }
        EXPECT_EQ(item, nullptr) << "more attributes than the vector lists";
    }
}

// A dictionary with the types the built-in one lacks: integers, dates and a type code the
// decoder does not know.
const attribute_def wider_dictionary[] = {
    {"Filter-Name", ATTR_FILTER_NAME, VT_STRING},
    {"Session-Limit", 27, VT_INTEGER},
    {"Expiry", 21, VT_DATE},
    {"Odd", 40, 9},
    {"Last", 0, VT_INTEGER},
};

TEST(decode_test, reads_integers_and_skips_types_it_does_not_decode)
{
    // The header states 48 bytes and leaves the authenticator zero. Six attributes follow, at
    // offsets 20, 26, 32, 36, 42 and 45.
    const bytes datagram = {
        CODE_INFO_REQUEST,
        1,
        0,
        48,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0, //
        27,
        6,
        0xff,
        0xff,
        0xff,
        0xfe, // integer
        21,
        6,
        0x33,
        0x42,
        0x1a,
        0x00, // date
        40,
        4,
        'z',
        'z', // type 9
        ATTR_IP_ADDRESS,
        6,
        10,
        0,
        0,
        1, // not in this one
        ATTR_FILTER_NAME,
        3,
        'a',
        27,
        3,
        1, // short integer
    };
    // Keeps the written-out bytes in step with the length in the header. After an edit that
    // changes only one of them, the walk would end somewhere else.
    ASSERT_EQ(datagram.size(), 48u);
    recorder seen;
    decoded_request out;
    ASSERT_EQ(decode_copy(datagram, out, &seen, wider_dictionary), decode_status::ok);
    // The last number of a skip is the value's length without the two bytes of type and length, so
    // a length byte of 6 gives 4. The integer 0xfffffffe is read as unsigned, not as -2. The
    // one-byte integer at 45 ends the walk.
    const std::vector<std::string> want = {
        "attr 27 number 4294967294",
        "skip unknown-value-type 21 4",
        "skip unknown-value-type 40 2",
        "skip unknown-attribute 8 4",
        "attr 1 text 61",
        "stop short-numeric 45",
    };
    EXPECT_EQ(seen.events, want);
    ASSERT_NE(out.attributes, nullptr);
    EXPECT_STREQ(out.attributes->name, "Session-Limit");
    EXPECT_EQ(out.attributes->value_type, VT_INTEGER);
    ASSERT_NE(out.attributes->next, nullptr);
    // Just the integer and the filter name are linked. Skipped attributes leave no entry, and the
    // stop at the end keeps what was accepted before it.
    EXPECT_EQ(out.attributes->next->next, nullptr);
}

TEST(decode_test, works_without_a_listener_and_replaces_what_out_held)
{
    // The length 25 is the 20-byte header plus one attribute of 5 bytes: type, length and "abc".
    const bytes first = {CODE_INFO_REQUEST, 9, 0,   25,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         ATTR_FILTER_NAME,  5, 'a', 'b', 'c'};
    decoded_request out;
    ASSERT_EQ(decode_copy(first, out, nullptr), decode_status::ok);
    ASSERT_NE(out.attributes, nullptr);
    EXPECT_STREQ(out.attributes->text_value, "abc");

    // A dropped packet leaves no list behind, not even the one of the previous packet.
    const bytes dropped(first.begin(), first.begin() + 19);
    // The same out is passed again on purpose, still holding the list from the first packet.
    EXPECT_EQ(decode_copy(dropped, out, nullptr), decode_status::too_short);
    EXPECT_EQ(out.attributes, nullptr);
}

TEST(decode_test, random_datagrams_stay_inside_the_received_bytes)
{
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failure
    // comes back on every run.
    std::mt19937 random(20240318);
    for (int round = 0; round < 5000; ++round) {
        size_t size = random() % (PACKET_BUFFER_SIZE + 1);
        // Every fourth round stays below 64 bytes, so that empty datagrams and sizes around the
        // header length turn up often.
        if (round % 4 == 0)
            size %= 64;
        bytes datagram(size);
        for (auto &b : datagram)
            b = static_cast<uint8_t>(random());
        // The length field at offsets 2 and 3 needs at least 4 bytes. Odd rounds keep fully random
        // headers, whose length often lies beyond the data.
        if (size >= 4 && round % 2 == 0) {
            // Mostly believable header lengths and attribute types, so that the walk goes deep.
            size_t length = random() % (size + 1);
            datagram[2] = static_cast<uint8_t>(length >> 8);
            datagram[3] = static_cast<uint8_t>(length);
            // Steps of 2 to 9 bytes ignore the random length bytes, so the walk lands on some of
            // these types and misses others.
            for (size_t at = PACKET_HEADER_LENGTH; at < size; at += 2 + random() % 8)
                datagram[at] = (random() % 2) ? ATTR_FILTER_NAME : ATTR_IP_ADDRESS;
        }
        recorder seen;
        decoded_request out;
        const decode_status status = decode_copy(datagram, out, &seen);
        if (size < PACKET_HEADER_LENGTH) {
            ASSERT_EQ(status, decode_status::too_short);
            continue;
        }
        // With a whole header received, a length beyond the data is the one accepted reason to
        // drop. A length field below 20, even 0, must therefore still give ok.
        if (status != decode_status::ok) {
            ASSERT_EQ(status, decode_status::length_beyond_data);
            ASSERT_GT(out.length, size);
            continue;
        }
        size_t count = 0;
        for (const attribute_item *item = out.attributes.get(); item != nullptr; item = item->next, ++count) {
            // The built-in dictionary is in use, so an item with another number would mean that an
            // unknown attribute was accepted.
            ASSERT_TRUE(item->number == ATTR_FILTER_NAME || item->number == ATTR_IP_ADDRESS);
            // Checked for address items as well: whatever the type, the text array can be read as
            // a C string without running past its end.
            ASSERT_NE(memchr(item->text_value, '\0', sizeof item->text_value), nullptr);
        }
        // Each item in the list was announced once, so a count that differs means one was lost or
        // reported without being linked.
        ASSERT_EQ(count, seen.items.size());
    }
}

} // namespace
