#include "addr.h"

#include "fixed_resolver.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t quad(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

struct text_case {
    const char *text;
    int shape;        // is_dotted_quad
    uint32_t address; // dotted_to_addr
};

TEST(addr_test, dotted_quad_shape_and_conversion)
{
    const std::vector<text_case> cases = {
        {"192.168.1.20", 0, quad(192, 168, 1, 20)},
        {"1.2.3.4", 0, quad(1, 2, 3, 4)},
        {"0.0.0.0", 0, 0},
        {"255.255.255.255", 0, 0xffffffffu},
        {"01.002.3.4", 0, quad(1, 2, 3, 4)}, // leading zeros are decimal
        {"010.0.0.1", 0, quad(10, 0, 0, 1)},
        {"256.1.1.1", 0, 0}, // shape only: values are not compared with 255
        {"1.2.3.256", 0, 0},
        {"999.999.999.999", 0, 0},
        {"1..2.3", 0, 0}, // empty parts have the shape, but do not convert
        {"...", 0, 0},
        {"1.2.3.", 0, 0},
        {"1.2.3.4 anything", 0, 0}, // nothing after a blank is looked at by the shape test
        {"1.2.3", -1, 0},
        {"1.2.3.4.5", -1, quad(1, 2, 3, 4)}, // conversion stops after the fourth part
        {"1.2.3.4.", -1, quad(1, 2, 3, 4)},
        {"1.2.3.4.x", -1, quad(1, 2, 3, 4)},
        {"a1.2.3.4", -1, 0},
        {"1.2.3.4a", -1, 0},
        {"1.2.x.4", -1, 0},
        {"1234.1.1.1", -1, 0},
        {"1.2.3.0004", -1, 0},
        {"", -1, 0},
        {" 1.2.3.4", -1, 0},
        {"-1.2.3.4", -1, 0},
        {"localhost", -1, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(is_dotted_quad(c.text), c.shape) << '"' << c.text << '"';
        EXPECT_EQ(dotted_to_addr(c.text), c.address) << '"' << c.text << '"';
    }
}

struct dotted_case {
    uint32_t address;
    const char *text;
};

TEST(addr_test, address_to_dotted_quad)
{
    const std::vector<dotted_case> cases = {
        {quad(10, 0, 0, 1), "10.0.0.1"},     {0, "0.0.0.0"},
        {0xffffffffu, "255.255.255.255"},    {quad(192, 0, 2, 1), "192.0.2.1"},
        {quad(1, 20, 255, 7), "1.20.255.7"}, {quad(100, 105, 9, 250), "100.105.9.250"},
    };
    for (const auto &c : cases) {
        char buffer[DOTTED_QUAD_SIZE];
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(addr_to_dotted(buffer, c.address), static_cast<int>(strlen(c.text))) << c.text;
        EXPECT_STREQ(buffer, c.text);
        EXPECT_STREQ(addr_to_dotted_static(c.address), c.text);
        EXPECT_EQ(dotted_to_addr(c.text), c.address) << c.text;
    }
    // Every value of a part, in every place, without leading zeros.
    for (uint32_t part = 0; part < 256; ++part) {
        char buffer[DOTTED_QUAD_SIZE];
        const std::string p = std::to_string(part);
        addr_to_dotted(buffer, quad(part, 0, part, 255 - part));
        EXPECT_EQ(std::string(buffer), p + ".0." + p + "." + std::to_string(255 - part));
    }
    // The static buffer belongs to the helper and is reused by the next call.
    const char *first = addr_to_dotted_static(quad(1, 1, 1, 1));
    const char *second = addr_to_dotted_static(quad(2, 2, 2, 2));
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second, "2.2.2.2");
}

TEST(addr_test, host_names_through_the_resolver)
{
    EXPECT_EQ(hostname_to_addr("localhost"), quad(127, 0, 0, 1));
    EXPECT_EQ(hostname_to_addr("192.0.2.77"), quad(192, 0, 2, 77));
    EXPECT_EQ(hostname_to_addr("no-such-host.invalid"), 0u);
    // 0.0.0.0 parses to the failure value: a caller cannot tell it from an unknown name.
    EXPECT_EQ(hostname_to_addr("0.0.0.0"), 0u);
    EXPECT_EQ(hostname_to_addr("256.1.1.1"), 0u);

    // An address without a reverse entry comes back as its dotted quad.
    uint32_t unnamed = unique_loopback_addr();
    EXPECT_EQ(std::string(addr_to_hostname(unnamed)), dotted(unnamed));
}

TEST(address_helpers, host_names_come_from_the_installed_resolver)
{
    // The daemon asks the same replaceable resolver as libkr, so that tests and fuzz targets
    // answer from a table of their own and no lookup leaves the process.
    fixed_resolver table({{"nas-1.example.test", quad(127, 9, 8, 7)}});
    EXPECT_EQ(hostname_to_addr("nas-1.example.test"), quad(127, 9, 8, 7));
    EXPECT_STREQ(addr_to_hostname(quad(127, 9, 8, 7)), "nas-1.example.test");
    EXPECT_EQ(hostname_to_addr("localhost"), 0u); // not in the table: the system is not asked
    EXPECT_STREQ(addr_to_hostname(quad(127, 0, 0, 1)), "127.0.0.1");
    EXPECT_EQ(hostname_to_addr("127.9.8.7"), quad(127, 9, 8, 7)); // a dotted quad needs no lookup
    EXPECT_EQ(table.lookups(), 4);
    // A name too long for the helpers' buffer is no answer, never a cut one.
    table.add_reverse(quad(127, 9, 8, 6), std::string(KR_HOST_NAME_SIZE, 'n'));
    EXPECT_STREQ(addr_to_hostname(quad(127, 9, 8, 6)), "127.9.8.6");
}

} // namespace
