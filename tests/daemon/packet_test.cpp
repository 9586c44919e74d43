#include "packet.h"
#include "settings.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t CLIENT = 0xc0000209; // 192.0.2.9
constexpr uint16_t CLIENT_PORT = 5004;

// Sends the log to a file of its own for the test; every setting back to its default after.
class scoped_log {
  public:
    explicit scoped_log(bool debug)
    {
        reset_settings("orvand");
        settings().log_file = path_.c_str();
        settings().debug_mode = debug ? 1 : 0;
    }
    ~scoped_log() { reset_settings("orvand"); }
    std::string text() const { return read_file(path_); }
    // The log's messages without their date and pid prefix.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        std::string all = text();
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find('\n', at);
            std::string line = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
            size_t mark = line.find("] ");
            out.push_back(mark == std::string::npos ? line : line.substr(mark + 2));
            at = end == std::string::npos ? all.size() : end + 1;
        }
        return out;
    }

  private:
    temp_dir dir_;
    std::string path_ = dir_.file("orvand.log");
};

bytes attr(uint8_t type, const std::string &value)
{
    bytes out;
    out.reserve(2 + value.size());
    out.push_back(type);
    out.push_back(static_cast<uint8_t>(value.size() + 2));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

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
    if (!datagram.empty())
        memcpy(copy.get(), datagram.data(), datagram.size());
    return request_ptr(filterrecv(CLIENT, CLIENT_PORT, copy.get(), datagram.size()));
}

struct expected_attr {
    int number;
    std::string text; // Filter-Name
    uint32_t numeric; // IP-Address
};
expected_attr name_is(const std::string &text) { return {ATTR_FILTER_NAME, text, 0}; }
expected_attr address_is(uint32_t addr) { return {ATTR_IP_ADDRESS, "", addr}; }

struct hostile_case {
    const char *name;
    bytes datagram;
    bool dropped;
    std::vector<expected_attr> attributes = {};
};

TEST(filterrecv, survives_hostile_datagrams)
{
    const std::string long127(127, 'q');
    const std::string long128(128, 'q');
    const std::string long253(253, 'q');
    bytes only19 = packet({});
    only19.pop_back();
    bytes header_cut_inside = packet({attr(1, "a"), attr(1, "bcdef")});
    header_cut_inside[3] = static_cast<uint8_t>(PACKET_HEADER_LENGTH + 3 + 4); // 4 of the second's 7 bytes
    bytes all_ones(RECV_BUFFER_SIZE, 0xff);
    // 15 skipped Filter-Names of 253 bytes, an unknown attribute and a last name, 4096 in all.
    bytes full = packet({});
    for (int i = 0; i < 15; ++i) {
        bytes skipped = attr(ATTR_FILTER_NAME, long253);
        full.insert(full.end(), skipped.begin(), skipped.end());
    }
    bytes unknown = attr(9, std::string(149, 'u'));
    full.insert(full.end(), unknown.begin(), unknown.end());
    const std::string last_name(RECV_BUFFER_SIZE - full.size() - 2, 'z');
    bytes last = attr(ATTR_FILTER_NAME, last_name);
    full.insert(full.end(), last.begin(), last.end());
    full[2] = static_cast<uint8_t>(full.size() >> 8);
    full[3] = static_cast<uint8_t>(full.size());
    ASSERT_EQ(full.size(), RECV_BUFFER_SIZE);

    const std::vector<hostile_case> cases = {
        {"nothing received", {}, true},
        {"one byte", {CODE_INFO_REQUEST}, true},
        {"19 bytes", only19, true},
        {"bare header", packet({}), false},
        {"header length 0", packet({attr(1, "a")}, 0), false},
        {"header length 2", packet({attr(1, "a")}, 2), false},
        {"header length 19", packet({attr(1, "a")}, 19), false},
        {"header length one above the datagram", packet({}, 21), true},
        {"header length far above", packet({attr(1, "a")}, 4096), true},
        {"header length 65535", packet({attr(1, "a")}, 65535), true},
        {"every byte 0xff", all_ones, true},
        {"shorter header length ignores the rest", packet({attr(1, "a"), attr(1, "b")}, 23), false, {name_is("a")}},
        {"attribute length 0 ends the walk", packet({attr(1, "a"), {1, 0}, attr(1, "b")}), false, {name_is("a")}},
        {"attribute length 1 ends the walk", packet({attr(1, "a"), {1, 1}, attr(1, "b")}), false, {name_is("a")}},
        {"attribute length 255 past the end", packet({attr(1, "a"), {1, 255, 'x', 'y'}}), false, {name_is("a")}},
        {"unknown attribute past the end", packet({attr(1, "a"), {9, 200}}), false, {name_is("a")}},
        {"attribute past the header length", header_cut_inside, false, {name_is("a")}},
        {"one stray byte at the end", packet({attr(1, "a"), {1}}), false, {name_is("a")}},
        {"type byte alone after the header", packet({{ATTR_FILTER_NAME}}), false},
        {"Filter-Name of 127 bytes", packet({attr(1, long127)}), false, {name_is(long127)}},
        {"Filter-Name of 128 bytes skipped", packet({attr(1, long128), attr(1, "next")}), false, {name_is("next")}},
        {"Filter-Name of 253 bytes skipped", packet({attr(1, long253), attr(1, "next")}), false, {name_is("next")}},
        {"empty Filter-Name", packet({attr(1, "")}), false, {name_is("")}},
        {"IP-Address of 0 bytes", packet({attr(1, "a"), {8, 2}, attr(1, "b")}), false, {name_is("a")}},
        {"IP-Address of 1 byte", packet({attr(1, "a"), {8, 3, 1}, attr(1, "b")}), false, {name_is("a")}},
        {"IP-Address of 2 bytes", packet({attr(1, "a"), {8, 4, 1, 2}, attr(1, "b")}), false, {name_is("a")}},
        {"IP-Address of 3 bytes", packet({attr(1, "a"), {8, 5, 1, 2, 3}, attr(1, "b")}), false, {name_is("a")}},
        {"IP-Address of 3 bytes at the very end", packet({{8, 5, 192, 0, 2}}), false},
        {"IP-Address", packet({address_attr(0xc0000201)}), false, {address_is(0xc0000201)}},
        {"IP-Address of 6 bytes uses the first 4",
         packet({{8, 8, 10, 0, 0, 1, 99, 99}, attr(1, "b")}),
         false,
         {address_is(0x0a000001), name_is("b")}},
        {"unknown numbers skipped",
         packet({{0, 2}, attr(2, "x"), attr(1, "a"), attr(18, "msg"), attr(255, "y")}),
         false,
         {name_is("a")}},
        {"two Filter-Names kept in order",
         packet({attr(1, "first"), address_attr(0), attr(1, "second")}),
         false,
         {name_is("first"), address_is(0), name_is("second")}},
        {"a full 4096-byte datagram", full, false, {name_is(last_name)}},
    };
    scoped_log log(true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        request_ptr request = parse(c.datagram);
        if (c.dropped) {
            EXPECT_EQ(request, nullptr);
            continue;
        }
        ASSERT_NE(request, nullptr);
        const attribute_item *item = request->attributes;
        for (const auto &want : c.attributes) {
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->number, want.number);
            if (want.number == ATTR_FILTER_NAME) {
                EXPECT_STREQ(item->name, "Filter-Name");
                EXPECT_EQ(item->value_type, VT_STRING);
                EXPECT_EQ(std::string(item->text_value), want.text);
            } else {
                EXPECT_STREQ(item->name, "IP-Address");
                EXPECT_EQ(item->value_type, VT_ADDRESS);
                EXPECT_EQ(item->numeric_value, want.numeric);
            }
            item = item->next;
        }
        EXPECT_EQ(item, nullptr) << "more attributes than expected";
    }
}

TEST(filterrecv, keeps_the_header_and_leaves_the_rest_clear)
{
    scoped_log log(false);
    request_ptr request = parse(packet({attr(1, "office")}));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->client_addr, CLIENT);
    EXPECT_EQ(request->client_port, CLIENT_PORT);
    EXPECT_EQ(request->code, CODE_INFO_REQUEST);
    EXPECT_EQ(request->id, 7);
    for (size_t i = 0; i < AUTHENTICATOR_LENGTH; ++i)
        EXPECT_EQ(request->authenticator[i], 0xa0 + i);
    EXPECT_EQ(request->secret[0], '\0');
    EXPECT_EQ(request->worker_pid, -1);
    EXPECT_EQ(request->time_stamp, 0u);
    EXPECT_EQ(request->next, nullptr);

    // The code is left for the dispatcher to judge.
    bytes other = packet({});
    other[0] = 99;
    other[1] = 255;
    request = parse(other);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->code, 99);
    EXPECT_EQ(request->id, 255);
}

TEST(filterrecv, stores_a_text_value_as_received_nul_bytes_included)
{
    scoped_log log(false);
    request_ptr request = parse(packet({attr(1, std::string("ab\0cd", 5))}));
    ASSERT_NE(request, nullptr);
    ASSERT_NE(request->attributes, nullptr);
    EXPECT_EQ(memcmp(request->attributes->text_value, "ab\0cd\0", 6), 0);
    EXPECT_STREQ(request->attributes->text_value, "ab"); // as text it ends at the NUL
}

TEST(filterrecv, logs_drops_and_debug_trace)
{
    {
        scoped_log log(false);
        bytes short_one = packet({attr(1, "a")});
        short_one.resize(PACKET_HEADER_LENGTH - 1);
        EXPECT_EQ(parse(short_one), nullptr);
        EXPECT_EQ(log.text(), "") << "a short datagram is dropped silently";
        EXPECT_EQ(parse(packet({attr(1, "a")}, 300)), nullptr);
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{
                      "filterrecv: request from client 192.0.2.9 claimed length 300, only 23 bytes found"});
    }
    {
        scoped_log log(false);
        EXPECT_NE(parse(packet({attr(9, "x"), attr(1, std::string(128, 'q')), attr(1, "office")})), nullptr);
        EXPECT_EQ(log.text(), "") << "no debug messages outside debug mode";
    }
    {
        scoped_log log(true);
        bytes datagram =
            packet({attr(9, "x"), attr(1, std::string(128, 'q')), attr(1, "office\007"), address_attr(0xc0000201)});
        EXPECT_NE(parse(datagram), nullptr);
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

TEST(filterrecv, random_datagrams_stay_inside_the_received_bytes)
{
    scoped_log log(false);
    std::mt19937 random(20240318);
    for (int round = 0; round < 5000; ++round) {
        size_t size = random() % (RECV_BUFFER_SIZE + 1);
        if (round % 4 == 0)
            size %= 64;
        bytes datagram(size);
        for (auto &b : datagram)
            b = static_cast<uint8_t>(random());
        if (size >= 4 && round % 2 == 0) {
            // Mostly believable header lengths and attribute types, so that the walk goes deep.
            size_t length = random() % (size + 1);
            datagram[2] = static_cast<uint8_t>(length >> 8);
            datagram[3] = static_cast<uint8_t>(length);
            for (size_t at = PACKET_HEADER_LENGTH; at < size; at += 2 + random() % 8)
                datagram[at] = (random() % 2) ? ATTR_FILTER_NAME : ATTR_IP_ADDRESS;
        }
        request_ptr request = parse(datagram);
        if (size < PACKET_HEADER_LENGTH) {
            ASSERT_EQ(request, nullptr);
            continue;
        }
        for (const attribute_item *item = request ? request->attributes : nullptr; item != nullptr; item = item->next) {
            ASSERT_TRUE(item->number == ATTR_FILTER_NAME || item->number == ATTR_IP_ADDRESS);
            ASSERT_NE(memchr(item->text_value, '\0', sizeof item->text_value), nullptr);
        }
    }
}

TEST(lookup_attribute_def, finds_the_dictionary_rows_only)
{
    const attribute_def *name = lookup_attribute_def(ATTR_FILTER_NAME);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name->name, "Filter-Name");
    EXPECT_EQ(name->value_type, VT_STRING);
    const attribute_def *address = lookup_attribute_def(ATTR_IP_ADDRESS);
    ASSERT_NE(address, nullptr);
    EXPECT_STREQ(address->name, "IP-Address");
    EXPECT_EQ(address->value_type, VT_ADDRESS);
    for (int number : {0, 2, 7, 9, ATTR_REPLY_MESSAGE, 255, -1})
        EXPECT_EQ(lookup_attribute_def(number), nullptr) << number;
}

attribute_item make_item(const char *name, int type, uint32_t numeric, const std::string &text = "")
{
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
    FILE *stream = open_memstream(&data, &size);
    print_attribute(stream, &item);
    fclose(stream);
    std::string text(data, size);
    free(data);
    return text;
}

struct print_case {
    attribute_item item;
    std::string line;
};

TEST(print_attribute, formats_each_value_type)
{
    std::string controls;
    for (int i = 0; i < 127; ++i)
        controls += "\\001";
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

TEST(print_attribute, null_stream_means_the_debug_log)
{
    scoped_log log(false);
    attribute_item item = make_item("Filter-Name", VT_STRING, 0, "a\007b");
    // debug_attribute stays quiet outside debug mode; print_attribute itself does not ask.
    debug_attribute(&item);
    EXPECT_EQ(log.text(), "");
    print_attribute(nullptr, &item);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Filter-Name = \"a\\007b\""});
    EXPECT_EQ(log.text().back(), '\n');
    settings().debug_mode = 1;
    attribute_item address = make_item("IP-Address", VT_ADDRESS, 0xc0000201);
    debug_attribute(&address);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Filter-Name = \"a\\007b\"", "IP-Address = 192.0.2.1"}));
}

TEST(free_request, releases_records_lists_and_null)
{
    free_request(nullptr);
    free_attribute_list(nullptr);
    scoped_log log(false);
    request_record *request =
        filterrecv(CLIENT, CLIENT_PORT, packet({attr(1, "a"), attr(1, "b")}).data(), PACKET_HEADER_LENGTH + 6);
    ASSERT_NE(request, nullptr);
    snprintf(request->secret, sizeof request->secret, "%s", "testing123");
    free_request(request); // the sanitizer build reports a leak or a double free here
}

} // namespace
