/*
 * Builds client datagrams byte by byte, parses them into request records, prints their attributes
 * and frees the records again. Bytes from attr and address_attr are joined behind a header by
 * packet, then go to parse_datagram, mostly through parse, which hands over an exact-size copy.
 * What gets logged is read back through scoped_settings, whose second argument turns debug mode
 * on. The tests about freeing swap in checking_release, which appends to the shared list released,
 * so each of them clears that list first and puts the earlier release back when it ends.
 */
#include "packet.h"
#include "scoped_settings.h"
#include "settings.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t CLIENT = 0xc0000209; // 192.0.2.9
constexpr uint16_t CLIENT_PORT = 5004;

// The length byte counts the two header bytes too, so "office" goes out with length 8. As it is a
// single byte, a value can have at most 253 characters before the length wraps.
bytes attr(uint8_t type, const std::string &value)
{
    bytes out;
    out.reserve(2 + value.size());
    out.push_back(type);
    out.push_back(static_cast<uint8_t>(value.size() + 2));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// The address goes out most significant byte first, so 0xc0000201 becomes c0 00 02 01, or
// 192.0.2.1. The length 6 is the two header bytes plus these four.
bytes address_attr(uint32_t addr)
{
    return {ATTR_IP_ADDRESS,
            6,
            static_cast<uint8_t>(addr >> 24),
            static_cast<uint8_t>(addr >> 16),
            static_cast<uint8_t>(addr >> 8),
            static_cast<uint8_t>(addr)};
}

// Header (code 20, id 7, authenticator 0xa0..0xaf) and the parts, back to back. The header
// length is the total unless claimed says otherwise.
bytes packet(std::initializer_list<bytes> parts, int claimed = -1)
{
    bytes out(PACKET_HEADER_LENGTH, 0);
    out[0] = CODE_INFO_REQUEST;
    out[1] = 7;
    for (size_t i = 0; i < AUTHENTICATOR_LENGTH; ++i)
        out[4 + i] = static_cast<uint8_t>(0xa0 + i);
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    // Taken only after the parts are appended, so that the total covers them. It is written high
    // byte first: a claimed 300 becomes 1 and 44, whatever the real size is.
    size_t length = claimed < 0 ? out.size() : static_cast<size_t>(claimed);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    return out;
}

// Parses a copy in a heap block of exactly the datagram's size, so that the sanitizer build
// reports any read past the received bytes.
request_ptr parse(const bytes &datagram)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[datagram.size()]);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!datagram.empty())
        memcpy(copy.get(), datagram.data(), datagram.size());
    // The copy is freed on return while the request lives on, so a record still pointing into the
    // datagram would show up as a use after free in the sanitizer build.
    return request_ptr(parse_datagram(CLIENT, CLIENT_PORT, copy.get(), datagram.size()));
}

TEST(packet_test, parse_datagram_keeps_the_header_and_leaves_the_rest_clear)
{
    scoped_settings log("", false);
    request_ptr request = parse(packet({attr(1, "office"), address_attr(0xc0000201)}));
    ASSERT_NE(request, nullptr);
    // The decoder's list, handed over whole.
    const attribute_item *name = request->attributes;
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name->name, "Filter-Name");
    EXPECT_STREQ(name->text_value, "office");
    ASSERT_NE(name->next, nullptr);
    // The four address bytes come back as one number with the first byte on top, the reverse of
    // address_attr.
    EXPECT_EQ(name->next->numeric_value, 0xc0000201u);
    EXPECT_EQ(name->next->next, nullptr);
    EXPECT_EQ(request->client_addr, CLIENT);
    EXPECT_EQ(request->client_port, CLIENT_PORT);
    EXPECT_EQ(request->code, CODE_INFO_REQUEST);
    EXPECT_EQ(request->id, 7);
    for (size_t i = 0; i < AUTHENTICATOR_LENGTH; ++i)
        EXPECT_EQ(request->authenticator[i], 0xa0 + i);
    // The datagram carries no secret, so parsing has to leave this field empty.
    EXPECT_EQ(request->secret[0], '\0');

    // The code is left for the dispatcher to judge.
    bytes other = packet({});
    // A header without attributes is a whole datagram and is accepted. 99 takes the place of the
    // code packet wrote, and 255 is the largest id its byte can hold.
    other[0] = 99;
    other[1] = 255;
    request = parse(other);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->code, 99);
    EXPECT_EQ(request->id, 255);
}

TEST(packet_test, parse_datagram_logs_drops_and_debug_trace)
{
    {
        scoped_settings log("", false);
        bytes short_one = packet({attr(1, "a")});
        // One byte less than a header, so the length field is there but must not be acted on.
        short_one.resize(PACKET_HEADER_LENGTH - 1);
        EXPECT_EQ(parse(short_one), nullptr);
        EXPECT_EQ(log.log(), "") << "a short datagram is dropped silently";
        // The 23 bytes found are the header's 20 and the 3 of the one attribute. A claim beyond
        // the received bytes drops the datagram, and this is logged even with debug mode off.
        EXPECT_EQ(parse(packet({attr(1, "a")}, 300)), nullptr);
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{
                      "filterrecv: request from client 192.0.2.9 claimed length 300, only 23 bytes found"});
    }
    {
        scoped_settings log("", false);
        // An unknown type and a value of 128 characters cost only those attributes: the request is
        // still returned, not dropped.
        EXPECT_NE(parse(packet({attr(9, "x"), attr(1, std::string(128, 'q')), attr(1, "office")})), nullptr);
        EXPECT_EQ(log.log(), "") << "no debug messages outside debug mode";
    }
    {
        scoped_settings log("", true);
        // The walk's stop at the broken last attribute is not logged.
        bytes datagram = packet(
            {attr(9, "x"), attr(1, std::string(128, 'q')), attr(1, "office\007"), address_attr(0xc0000201), {1, 0}});
        // The last attribute has length 0, less than its own two header bytes, so the walk has no
        // way to step past it. It ends there and the request is still returned.
        EXPECT_NE(parse(datagram), nullptr);
        // The size logged is 170: 20 for the header, then 3, 130, 9, 6 and 2 for the attributes.
        // The host is logged as plain hex, unlike the dotted form of the address attribute.
        const std::vector<std::string> want = {
            "filterrecv: Request from host c0000209 code=20, id=7, length=" + std::to_string(datagram.size()),
            "received unknown attribute 9",
            "attribute 1 too long, length of 128 >= 128",
            "Filter-Name = \"office\\007\"",
            "IP-Address = 192.0.2.1",
        };
        EXPECT_EQ(log.messages(), want);
    }
}

attribute_item make_item(const char *name, int type, uint32_t numeric, const std::string &text = "")
{
    // Zeroing the item leaves next null and text_value terminated, as the copy below stops one
    // byte short of the array's end.
    attribute_item item{};
    snprintf(item.name, sizeof item.name, "%s", name);
    item.number = 1;
    item.value_type = type;
    item.numeric_value = numeric;
    memcpy(item.text_value, text.data(), std::min(text.size(), sizeof item.text_value - 1));
    return item;
}

std::string printed(const attribute_item &item)
{
    char *data = nullptr;
    size_t size = 0;
    // The buffer and its size are only settled once the stream is flushed or closed, so fclose
    // comes before they are read. The buffer then belongs to the caller, who copies it and frees
    // it.
    FILE *stream = open_memstream(&data, &size);
    print_attribute(stream, &item);
    fclose(stream);
    std::string text(data, size);
    free(data);
    return text;
}

// The line is the whole output with no newline, since print_attribute adds none when it is given a
// stream.
struct print_case {
    attribute_item item;
    std::string line;
};

TEST(packet_test, print_attribute_formats_each_value_type)
{
    // The decoder refuses 128 characters, so 127 is the longest text a received value can have.
    // Each control character prints as four, which makes 508 characters between the quotes.
    std::string controls;
    for (int i = 0; i < 127; ++i)
        controls += "\\001";
    // Bytes outside the printable ASCII range come out as a backslash and three octal digits, so
    // 0x7f gives \177, while quotes and backslashes stay as they are. Integers print as signed
    // 32-bit numbers, so 0xffffffff gives -1. The day of a date is padded to two columns. The
    // dates are exact midnights in UTC, so local time west of it would show the day before. A type
    // with no format prints its number in place of the name and value.
    const std::vector<print_case> cases = {
        {make_item("Filter-Name", VT_STRING, 0, "office"), "Filter-Name = \"office\""},
        {make_item("Filter-Name", VT_STRING, 0, "a\007b"), "Filter-Name = \"a\\007b\""},
        {make_item("Filter-Name", VT_STRING, 0, "say \"hi\" \\ bye"), "Filter-Name = \"say \"hi\" \\ bye\""},
        {make_item("Filter-Name", VT_STRING, 0, "\t\n\x7f\x80\xff~ "), "Filter-Name = \"\\011\\012\\177\\200\\377~ \""},
        {make_item("Filter-Name", VT_STRING, 0, ""), "Filter-Name = \"\""},
        {make_item("Filter-Name", VT_STRING, 0, std::string(127, '\001')), "Filter-Name = \"" + controls + "\""},
        {make_item("Count", VT_INTEGER, 42), "Count = 42"},
        {make_item("Count", VT_INTEGER, 0xffffffffu), "Count = -1"},
        {make_item("Count", VT_INTEGER, 0x80000000u), "Count = -2147483648"},
        {make_item("IP-Address", VT_ADDRESS, 0xc0000201), "IP-Address = 192.0.2.1"},
        {make_item("IP-Address", VT_ADDRESS, 0), "IP-Address = 0.0.0.0"},
        {make_item("Expires", VT_DATE, 858643200), "Expires = \"Mar 18 1997\""},
        {make_item("Expires", VT_DATE, 857347200), "Expires = \"Mar  3 1997\""},
        {make_item("Expires", VT_DATE, 0), "Expires = \"Jan  1 1970\""},
        {make_item("Odd", 7, 1), "Unknown type 7"},
        {make_item("Odd", -1, 1), "Unknown type -1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(printed(c.item), c.line);
}

TEST(packet_test, print_attribute_null_stream_means_the_debug_log)
{
    scoped_settings log("", false);
    attribute_item item = make_item("Filter-Name", VT_STRING, 0, "a\007b");
    // debug_attribute stays quiet outside debug mode; print_attribute itself does not ask.
    debug_attribute(&item);
    EXPECT_EQ(log.log(), "");
    print_attribute(nullptr, &item);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Filter-Name = \"a\\007b\""});
    // In the log the line ends with a newline, which the stream output above does not have.
    EXPECT_EQ(log.log().back(), '\n');
    settings().debug_mode = 1;
    attribute_item address = make_item("IP-Address", VT_ADDRESS, 0xc0000201);
    debug_attribute(&address);
    // The log keeps what it had, so the first line is still there before the one debug_attribute
    // adds now that debug mode is on.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Filter-Name = \"a\\007b\"", "IP-Address = 192.0.2.1"}));
}

// What the replaced release saw of each record handed back.
struct released_record {
    // Kept for comparison only: checking_release frees the memory right after noting it.
    const void *at;
    bool zero; // every byte of the record
};
std::vector<released_record> released;

// Stands in for the normal release. It has to look at the bytes before free, and it reads a full
// request_record, so nothing smaller may be passed to it.
void checking_release(void *memory)
{
    const auto *bytes = static_cast<const unsigned char *>(memory);
    bool zero = true;
    for (size_t i = 0; i < sizeof(request_record); ++i)
        zero = zero && bytes[i] == 0;
    released.push_back({memory, zero});
    free(memory);
}

TEST(packet_test, free_request_zeroes_the_whole_record_before_it_goes_back)
{
    // Installing the hook returns the earlier release, which the destructor puts back. A
    // destructor does this even when a failed ASSERT leaves the test early; otherwise later tests
    // would run with the hook.
    struct restore {
        request_release saved = set_request_release(checking_release);
        ~restore() { set_request_release(saved); }
    } hook;
    released.clear();
    free_request(nullptr);
    free_attribute_list(nullptr);
    EXPECT_TRUE(released.empty());

    scoped_settings log("", false);
    // The temporary packet lives until the end of this statement, long enough for the parse. The
    // two attributes of one character take 3 bytes each, hence the 6.
    request_record *request =
        parse_datagram(CLIENT, CLIENT_PORT, packet({attr(1, "a"), attr(1, "b")}).data(), PACKET_HEADER_LENGTH + 6);
    ASSERT_NE(request, nullptr);
    ASSERT_NE(request->attributes, nullptr);
    snprintf(request->secret, sizeof request->secret, "%s", "testing123");
    const void *at = request;
    free_request(request); // the sanitizer build also sees the attribute list go, once
    // Exactly one entry shows that the attribute items do not come through this release, which
    // would read past their end if they were smaller than a record.
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].at, at);
    EXPECT_TRUE(released[0].zero) << "the secret or another field outlived the record";

    // The request owner frees the same way.
    released.clear();
    {
        request_ptr owned(parse_datagram(CLIENT, CLIENT_PORT, packet({attr(1, "c")}).data(), PACKET_HEADER_LENGTH + 3));
        ASSERT_NE(owned, nullptr);
        snprintf(owned->secret, sizeof owned->secret, "%s", "other-secret");
    }
    ASSERT_EQ(released.size(), 1u);
    EXPECT_TRUE(released[0].zero);
}

bool all_zero(const void *memory, size_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(memory);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// The receive batch's records: every one in use at once (and one more from calloc), each one
// zeroed when it is freed and kept for the next request rather than handed back; after the batch,
// records come from calloc again.
TEST(packet_test, a_receive_batch_uses_its_records_again_zeroed)
{
    struct restore {
        request_release saved = set_request_release(checking_release);
        ~restore()
        {
            // Ends the batch before the release is put back, so that a failed ASSERT in mid-batch
            // does not leave it open for later tests. On a full run the batch has already ended by
            // then.
            end_record_batch();
            set_request_release(saved);
        }
    } hook;
    released.clear();
    scoped_settings log("", false);
    const bytes first = packet({attr(ATTR_FILTER_NAME, "first"), address_attr(0x0a000001)});
    const bytes second = packet({attr(ATTR_FILTER_NAME, "second")});

    constexpr uint64_t RECEIVED_NS = 123456789;
    begin_record_batch(RECEIVED_NS);
    std::vector<request_record *> taken;
    // One more request than the batch has records, all held at once, so the last has to come from
    // calloc.
    for (unsigned i = 0; i < RECORD_BATCH + 1; ++i) {
        request_record *request = parse_datagram(CLIENT, CLIENT_PORT, first.data(), first.size());
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->secret[0], '\0');
        ASSERT_NE(request->attributes, nullptr);
        EXPECT_STREQ(request->attributes->text_value, "first");
        EXPECT_EQ(request->received_ns, RECEIVED_NS) << "the batch's time of receipt";
        snprintf(request->secret, sizeof request->secret, "%s", "testing123");
        taken.push_back(request);
    }
    // A set drops duplicates, so equal sizes mean no record was handed out twice while in use.
    EXPECT_EQ(std::set<request_record *>(taken.begin(), taken.end()).size(), taken.size());
    for (request_record *request : taken)
        free_request(request);
    // Only the one beyond the batch's records went back through the release, zeroed.
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].at, taken.back());
    EXPECT_TRUE(released[0].zero);
    // The last record has really been freed and must not be read. The others can be checked after
    // free_request only because the batch keeps their memory.
    taken.pop_back();
    const std::set<request_record *> kept(taken.begin(), taken.end());
    for (request_record *request : taken)
        EXPECT_TRUE(all_zero(request, sizeof *request)) << "the secret or another field outlived the request";

    // The next request takes a kept record and finds nothing of the last one in it.
    request_record *again = parse_datagram(CLIENT, CLIENT_PORT + 1, second.data(), second.size());
    // The port, the text and the number of attributes all differ from the first round, so anything
    // left over from it would show.
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(kept.count(again), 1u);
    EXPECT_EQ(again->client_port, CLIENT_PORT + 1);
    EXPECT_EQ(again->secret[0], '\0');
    ASSERT_NE(again->attributes, nullptr);
    EXPECT_STREQ(again->attributes->text_value, "second");
    EXPECT_EQ(again->attributes->next, nullptr);
    snprintf(again->secret, sizeof again->secret, "%s", "other-secret");
    // Freed after the batch's end: still kept, and zeroed.
    end_record_batch();
    free_request(again);
    EXPECT_EQ(released.size(), 1u);
    EXPECT_TRUE(all_zero(again, sizeof *again));

    // Without an open batch a record comes from calloc and goes back through the release.
    request_record *outside = parse_datagram(CLIENT, CLIENT_PORT, second.data(), second.size());
    ASSERT_NE(outside, nullptr);
    EXPECT_EQ(kept.count(outside), 0u);
    // The made-up time belongs to the batch and must not reach a request parsed after its end.
    EXPECT_NE(outside->received_ns, RECEIVED_NS);
    free_request(outside);
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[1].at, outside);
    EXPECT_TRUE(released[1].zero);
}

} // namespace
