// The text helpers of the rule codec: words, case, hexadecimal numbers and address texts.
#include "fixed_resolver.h"

#include "kr/rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Collects every word of the text by calling kr_next_word until its cursor rests on the
// terminator. The loop body runs before the test, so an empty or all-blank text still yields one
// empty word. Trailing blanks must be skipped together with the word before them, or "tcp   "
// would add an empty word at the end.
std::vector<std::string> split(const char *text, size_t size = 64)
{
    std::vector<std::string> words;
    const char *cursor = text;
    do {
        // One byte more than kr_next_word is told about, filled with 'Z', so that a write at index
        // size shows up in the check below.
        std::vector<char> word(size + 1, 'Z');
        cursor = kr_next_word(cursor, word.data(), size);
        EXPECT_EQ(word[size], 'Z') << "written past the word";
        words.emplace_back(word.data());
    } while (*cursor != '\0');
    return words;
}

TEST(rules_words_test, next_word_splits_at_blanks_only)
{
    using list = std::vector<std::string>;
    EXPECT_EQ(split("permit tcp"), (list{"permit", "tcp"}));
    EXPECT_EQ(split("   permit    tcp   "), (list{"permit", "tcp"}));
    // Only the space separates words. Tabs and line ends stay inside the word, so a line read with
    // its "\r\n" still on would carry them into its last word.
    EXPECT_EQ(split("a\tb c"), (list{"a\tb", "c"}));
    EXPECT_EQ(split("\tx\t"), (list{"\tx\t"}));
    EXPECT_EQ(split(""), (list{""}));
    EXPECT_EQ(split("    "), (list{""}));
    EXPECT_EQ(split("x\r\n"), (list{"x\r\n"}));
}

TEST(rules_words_test, next_word_longer_than_its_output)
{
    char word[5] = "ZZZZ";
    size_t length = 0;
    const char *text = "  abcdefgh next";
    // The size counts the terminator, so 4 bytes hold "abc". The length is that of the word in the
    // text, 8 here, which is how a caller can tell that the word was cut.
    const char *cursor = kr_next_word(text, word, 4, &length);
    EXPECT_STREQ(word, "abc");
    EXPECT_EQ(word[4], '\0'); // untouched beyond the 4 bytes given: still the initial terminator
    EXPECT_EQ(length, 8u);
    EXPECT_STREQ(cursor, "next") << "the cursor passes the whole word";
    cursor = kr_next_word(cursor, word, 4, &length);
    EXPECT_STREQ(word, "nex");
    EXPECT_EQ(length, 4u);
    EXPECT_STREQ(cursor, "");

    // Exactly fitting.
    cursor = kr_next_word("abc", word, 4, &length);
    EXPECT_STREQ(word, "abc");
    EXPECT_EQ(length, 3u);

    // No room at all: nothing written, the cursor still moves.
    char none = 'Z';
    cursor = kr_next_word("abc def", &none, 0, &length);
    EXPECT_EQ(none, 'Z');
    EXPECT_STREQ(cursor, "def");
}

TEST(rules_words_test, lowercase)
{
    char out[8];
    kr_lowercase(out, sizeof out, "PeRmIt");
    EXPECT_STREQ(out, "permit");
    // Only ASCII capitals change; a byte above 0x7f such as 0xC4 passes through as it is.
    kr_lowercase(out, sizeof out, "ABC-\t9\xC4");
    EXPECT_STREQ(out, "abc-\t9\xC4");
    char small[4] = "ZZZ";
    kr_lowercase(small, 3, "ABCDEF");
    EXPECT_STREQ(small, "ab");
    EXPECT_EQ(small[3], '\0');
    char none = 'Z';
    kr_lowercase(&none, 0, "ABC");
    EXPECT_EQ(none, 'Z');
}

TEST(rules_words_test, parse_hex)
{
    // A lowercase 'x' as the second character makes the first two characters a prefix, whatever
    // the first one is: "zx1F" reads as 1F, 31. "x1F" and "0X1F" have no such prefix and stop at
    // the x, giving 0. Reading ends at the first character that is no hex digit, so "451g7" is
    // 0x451, and of more than eight digits the last eight remain.
    const struct {
        const char *text;
        uint32_t value;
    } cases[] = {
        {"0x1f", 31},
        {"1F", 31},
        {"x1F", 0},
        {"0X1F", 0},
        {"zx1F", 31},
        {"", 0},
        {"0", 0},
        {"x", 0},
        {"4000", 0x4000},
        {"451g7", 0x451},
        {"ffffffff", 0xffffffff},
        {"123456789", 0x23456789},
        {"0x", 0},
        {"-1", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kr_parse_hex(c.text), c.value) << c.text;
}

TEST(rules_words_test, parse_hex_bytes)
{
    // Each character fills half a byte, high half first, so "f" gives 0xf0. A character that is no
    // hex digit counts as a zero half and is not skipped: "08:00:20" pairs up as 08, :0, 0:, 20
    // and gives 08 00 00 20. Missing digits leave zeros, and those past the twelfth are ignored.
    const struct {
        const char *text;
        uint8_t bytes[6];
    } cases[] = {
        {"0800201a2b3c", {0x08, 0x00, 0x20, 0x1a, 0x2b, 0x3c}},
        {"08", {0x08, 0, 0, 0, 0, 0}},
        {"", {0, 0, 0, 0, 0, 0}},
        {"ABCDEF", {0xab, 0xcd, 0xef, 0, 0, 0}},
        {"0g1", {0x00, 0x10, 0, 0, 0, 0}},
        {"08:00:20", {0x08, 0x00, 0x00, 0x20, 0x00, 0}},
        {"112233445566778899", {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
        {"f", {0xf0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        uint8_t out[7];
        // The fill is not zero, so the zero bytes expected for short texts must have been written
        // by the call, and the seventh byte shows whether it went past six.
        memset(out, 0xee, sizeof out);
        kr_parse_hex_bytes(out, c.text);
        EXPECT_EQ(0, memcmp(out, c.bytes, 6)) << c.text;
        EXPECT_EQ(out[6], 0xee) << c.text;
    }
}

TEST(rules_words_test, parse_prefix)
{
    const struct {
        const char *text;
        int rc;
        uint32_t addr;
        uint32_t bits;
    } cases[] = {
        {"10.0.0.0/8", 0, 0x0a000000, 8},
        {"192.168.1.255/32", 0, 0xc0a801ff, 32},
        {"0.0.0.0/0", 0, 0, 0},
        {"1.2.3.4/00032", 0, 0x01020304, 32},
        {"127.0.0.1/24/7", -1, 0, 0},
        {"localhost/8", 0, 0x7f000001, 8},
        {"10.0.0.0/33", -1, 0, 0},
        {"10.0.0.0/4294967304", -1, 0, 0},
        {"10.0.0.0/-8", -1, 0, 0},
        {"10.0.0.0/8 ", -1, 0, 0},
        {"10.0.0.0/", -1, 0, 0},
        {"10.0.0.0", -1, 0, 0},
        {"", -1, 0, 0},
        {"300.1.1.1/8", -1, 0, 0},
        {"1.2.3.4 /8", -1, 0, 0},
        // Dotted-quad shape with empty parts is no address, 0.0.0.0 least of all.
        {".../8", -1, 0, 0},
        {"0..0./2", -1, 0, 0},
        {"0.0.0./8", -1, 0, 0},
        {"0.0.0.0./8", -1, 0, 0},
        {"00.000.0.0/8", 0, 0, 8},
    };
    for (const auto &c : cases) {
        // Values that no accepted case expects, so that a refusal can be seen to leave both
        // outputs untouched.
        uint32_t addr = 0xdeadbeef;
        uint32_t bits = 0xdeadbeef;
        int rc = kr_parse_prefix(c.text, &addr, &bits);
        EXPECT_EQ(rc, c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(addr, c.addr) << c.text;
            EXPECT_EQ(bits, c.bits) << c.text;
        } else {
            EXPECT_EQ(addr, 0xdeadbeef) << c.text;
            EXPECT_EQ(bits, 0xdeadbeef) << c.text;
        }
    }
}

TEST(rules_words_test, host_words_through_the_installed_resolver)
{
    const std::string long_name = std::string(200, 'r') + ".example";
    fixed_resolver resolver({{"gateway.example", 0x0a000001}, {long_name, 0xc0a80001}});
    EXPECT_STREQ(kr_host_to_dotted("gateway.example"), "10.0.0.1");
    // The table has no entry for this name, so the answer is empty while the resolver is
    // installed. In address_texts, without it, the same name gives 127.0.0.1.
    EXPECT_STREQ(kr_host_to_dotted("localhost"), "");
    // A dotted quad is no name to ask about.
    const int asked = resolver.lookups();
    EXPECT_STREQ(kr_host_to_dotted("10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(resolver.lookups(), asked);

    uint32_t addr = 0;
    uint32_t bits = 0;
    ASSERT_EQ(kr_parse_prefix((long_name + "/24").c_str(), &addr, &bits), 0);
    EXPECT_EQ(addr, 0xc0a80001u);
    EXPECT_EQ(bits, 24u);

    // And the IP parser reads such a word whole.
    kr_ip_rule rule;
    char msg[256];
    ASSERT_EQ(kr_parse_ip_rule(&rule, ("permit " + long_name + "/32 gateway.example/8").c_str(), 1, msg, sizeof msg), 0)
        << msg;
    // The rule holds the resolved address as dotted text, not the name that was written.
    EXPECT_STREQ(rule.src, "192.168.0.1");
    EXPECT_EQ(rule.src_bits, 32u);
    EXPECT_STREQ(rule.dst, "10.0.0.1");
    EXPECT_EQ(rule.dst_bits, 8u);
}

TEST(rules_words_test, host_to_addr_reads_dotted_quads_and_asks_the_resolver_for_names)
{
    fixed_resolver resolver({{"gateway.example", 0x0a000001}});
    struct host_case {
        const char *text;
        uint32_t addr;
        int lookups; // questions to the resolver
    };
    const host_case cases[] = {
        {"10.1.2.3", 0x0a010203, 0},
        {"255.255.255.255", 0xffffffff, 0},
        {"gateway.example", 0x0a000001, 1},
        {"unknown.example", 0, 1},
        {"", 0, 0},
        {"0.0.0.0", 0, 0},
    };
    for (const host_case &c : cases) {
        SCOPED_TRACE(c.text);
        // The resolver's count runs on over all cases, so each one is measured by the difference.
        const int before = resolver.lookups();
        EXPECT_EQ(kr_host_to_addr(c.text), c.addr);
        EXPECT_EQ(resolver.lookups() - before, c.lookups);
    }
    EXPECT_EQ(kr_host_to_addr(nullptr), 0u);
}

TEST(rules_words_test, address_texts)
{
    EXPECT_STREQ(kr_host_to_dotted("10.1.2.3"), "10.1.2.3");
    EXPECT_STREQ(kr_host_to_dotted("localhost"), "127.0.0.1");
    EXPECT_STREQ(kr_host_to_dotted(""), "");

    char out[16];
    kr_addr_to_dotted(out, sizeof out, 0xc0a80a01);
    EXPECT_STREQ(out, "192.168.10.1");
    kr_addr_to_dotted(out, sizeof out, 0xffffffff);
    EXPECT_STREQ(out, "255.255.255.255");
    kr_addr_to_dotted(out, sizeof out, 0);
    EXPECT_STREQ(out, "0.0.0.0");
    // Six bytes hold five characters and the terminator, so the text is cut in the middle of a
    // number.
    kr_addr_to_dotted(out, 6, 0xc0a80a01);
    EXPECT_STREQ(out, "192.1");

    // The first byte is the leftmost number, whatever the byte order of the machine.
    const uint8_t bytes[4] = {10, 0, 200, 255};
    kr_bytes_to_dotted(bytes, out, sizeof out);
    EXPECT_STREQ(out, "10.0.200.255");
}

} // namespace
