// The rule codec's round trip: what the parser accepts, written back with numbers or with names
// and parsed again, is the same rule. Lines that no form could carry are refused instead.
#include "fixed_resolver.h"
#include "rule_roundtrip.h"

#include "kr/rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t SEED = 20240611;
constexpr int CASES = 5000;
// Lines of random words from each parser's vocabulary, per kind of rule.
constexpr int WORD_LINES = 20000;

// Host names for the named form, answered without any lookup leaving the process.
const std::string LONG_NAME = std::string(180, 'h') + ".example.net"; // 192 characters
std::vector<fixed_resolver::host> table_hosts()
{
    return {
        {"gateway.example", 0x0a000001},
        {LONG_NAME, 0x0a000002},
        {"lab-net", 0xc0a80100},
    };
}

class rule_maker {
  public:
    explicit rule_maker(uint32_t seed) : random_(seed) {}

    kr_ip_rule make()
    {
        kr_ip_rule r{};
        if (coin())
            r.flags |= IPF_DENY;
        side(&r.flags, r.src, &r.src_bits, IPF_SRC_ADDR, IPF_SRC_NAME);
        side(&r.flags, r.dst, &r.dst_bits, IPF_DST_ADDR, IPF_DST_NAME);
        const int32_t protocols[] = {KR_PROTO_ICMP, KR_PROTO_TCP, KR_PROTO_UDP};
        r.flags |= IPF_PROTO;
        r.protocol = protocols[pick(3)];
        if (r.protocol == KR_PROTO_ICMP) {
            if (coin()) {
                r.flags |= IPF_SRC_PORT;
                r.src_port = pick(256);
            }
        } else {
            if (coin()) {
                r.flags |= IPF_SRC_PORT | comparison(IPF_SRC_LT, IPF_SRC_GT);
                r.src_port = 1 + pick(65535);
            }
            if (coin()) {
                r.flags |= IPF_DST_PORT | comparison(IPF_DST_LT, IPF_DST_GT);
                r.dst_port = 1 + pick(65535);
            }
            if (coin())
                r.flags |= IPF_ESTAB;
        }
        if (coin())
            r.flags |= IPF_LOG;
        if (coin())
            r.flags |= IPF_NOTIFY;
        return r;
    }

  private:
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
    bool coin() { return pick(2) == 1; }

    uint32_t comparison(uint32_t lt, uint32_t gt)
    {
        const uint32_t choices[] = {0, lt, gt};
        return choices[pick(3)];
    }

    void side(uint32_t *flags, char *field, uint32_t *bits, uint32_t addr_bit, uint32_t name_bit)
    {
        switch (pick(3)) {
        case 0:
            break;
        case 1: {
            *flags |= addr_bit;
            // Now and then an address the resolver stand-in has a name for.
            const uint32_t named[] = {0x0a000001, 0x0a000002, 0xc0a80100, 0};
            const uint32_t addr = coin() ? named[pick(4)] : static_cast<uint32_t>(random_());
            kr_addr_to_dotted(field, KR_IP_ADDR_SIZE, addr);
            *bits = 1 + pick(32);
            break;
        }
        default: {
            *flags |= name_bit;
            std::string name = "=";
            const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789-_.";
            size_t length = 1 + pick(KR_IP_ADDR_SIZE - 2);
            for (size_t i = 0; i < length; ++i)
                name.push_back(letters[pick(sizeof letters - 1)]);
            snprintf(field, KR_IP_ADDR_SIZE, "%s", name.c_str());
            break;
        }
        }
    }

    std::mt19937 random_;
};

TEST(rules_roundtrip_test, numeric_ip_rules_parse_back)
{
    rule_maker maker(SEED);
    for (int i = 0; i < CASES; ++i) {
        const kr_ip_rule rule = maker.make();
        char line[256];
        kr_format_ip_rule(line, sizeof line, &rule, 1);
        kr_ip_rule back;
        char msg[256];
        ASSERT_EQ(kr_parse_ip_rule(&back, line, i, msg, sizeof msg), 0)
            << "seed " << SEED << ", case " << i << ": \"" << line << "\": " << msg;
        SCOPED_TRACE(testing::Message() << "seed " << SEED << ", case " << i << ": \"" << line << "\"");
        ASSERT_EQ(back.flags, rule.flags);
        ASSERT_STREQ(back.src, rule.src);
        ASSERT_EQ(back.src_bits, rule.src_bits);
        ASSERT_STREQ(back.dst, rule.dst);
        ASSERT_EQ(back.dst_bits, rule.dst_bits);
        ASSERT_EQ(back.protocol, rule.protocol);
        ASSERT_EQ(back.src_port, rule.src_port);
        ASSERT_EQ(back.dst_port, rule.dst_port);

        // And the line it gives is the line it came from.
        char again[256];
        kr_format_ip_rule(again, sizeof again, &back, 1);
        ASSERT_STREQ(again, line);
    }
}

TEST(rules_roundtrip_test, random_ip_rules_hold_in_both_forms)
{
    fixed_resolver resolver(table_hosts());
    kr_set_numeric(0);
    rule_maker maker(SEED + 1);
    int named_hosts = 0;
    for (int i = 0; i < CASES; ++i) {
        const kr_ip_rule rule = maker.make();
        char line[256];
        kr_format_ip_rule(line, sizeof line, &rule, 1);
        const roundtrip_report r = ip_roundtrip(line);
        ASSERT_TRUE(r.accepted) << "case " << i << ": " << line;
        ASSERT_EQ(r.problem, "") << "case " << i << ": " << line;
        ASSERT_EQ(r.numeric, line);
        if (r.named.find(".example") != std::string::npos || r.named.find("lab-net") != std::string::npos)
            ++named_hosts;
    }
    // The named form really was tried with host names, long ones among them.
    EXPECT_GT(named_hosts, CASES / 20);
    EXPECT_GT(resolver.lookups(), 0);
}

struct finding {
    const char *text;
    const char *message; // "" when the line is accepted
    const char *numeric; // its normal form when accepted
};

template <class Rule> std::string refusal(int (*parse)(Rule *, const char *, int, char *, size_t), const char *text)
{
    Rule rule;
    char msg[256];
    if (parse(&rule, text, 1, msg, sizeof msg) == 0)
        return "(accepted)";
    return msg;
}

// What was found by feeding normal forms back to the checker: each line now either holds in both
// forms or is refused with a message that names what is missing or out of place.
TEST(rules_roundtrip_test, ip_findings)
{
    fixed_resolver resolver(table_hosts());
    kr_set_numeric(0);
    const finding cases[] = {
        // A port keyword without its comparison was written as port 0, which nothing reads.
        {"permit tcp dst", "Error: missing port number on line 1 - dst", ""},
        {"permit tcp SRC", "Error: missing port number on line 1 - SRC", ""},
        {"permit tcp dst src eq 80", "Error: missing port number on line 1 - dst", ""},
        {"permit tcp src eq 80 src", "Error: missing port number on line 1 - src", ""},
        {"permit tcp src src eq 80", "", "permit tcp src eq 80  "},
        {"permit tcp dst log eq 80", "", "permit tcp dst eq 80 log"},
        // Ports in an ICMP rule: the type is written in their place, or they vanish.
        {"permit icmp src eq 300", "Error: Unknown parameter on line 1 - src", ""},
        {"permit icmp src eq 8", "Error: Unknown parameter on line 1 - src", ""},
        {"permit icmp dst eq 80", "Error: Unknown parameter on line 1 - dst", ""},
        // ICMP after ports dropped what came before it.
        {"permit tcp dst eq 80 icmp", "Error: Unknown parameter on line 1 - dst", ""},
        {"permit tcp src lt 80 icmp", "Error: Unknown parameter on line 1 - src", ""},
        {"permit tcp icmp established", "Error: Unknown parameter on line 1 - established", ""},
        // ... also when a later protocol word makes the rule TCP or UDP again: the source port was
        // gone, and "src lt 0" is what was left.
        {"permit src lt smtp icmp udp", "Error: Unknown parameter on line 1 - src", ""},
        {"permit tcp src eq 80 icmp tcp", "Error: Unknown parameter on line 1 - src", ""},
        {"permit tcp dst eq 80 icmp udp", "", "permit udp dst eq 80"},
        {"permit icmp estab", "Error: Unknown parameter on line 1 - estab", ""},
        // A protocol after "type" turned the type into a source port.
        {"permit icmp type 8 tcp", "Error: Unknown parameter on line 1 - type", ""},
        {"permit icmp TY 8 udp", "Error: Unknown parameter on line 1 - ty", ""},
        // "icmp" again keeps the type.
        {"permit icmp type 8 icmp", "", "permit icmp type 8 "},
        // Ports and "established" without a protocol vanished: a wider rule than written.
        {"permit src eq 80", "Error: Unknown parameter on line 1 - src", ""},
        {"permit 10.0.0.0/8 dst gt 1023 log", "Error: Unknown parameter on line 1 - dst", ""},
        {"deny established", "Error: Unknown parameter on line 1 - established", ""},
        {"permit ip dst eq 80", "Error: Unknown parameter on line 1 - dst", ""},
        // Given before the protocol they are fine, as before.
        {"permit src eq 80 tcp", "", "permit tcp src eq 80  "},
        {"permit established udp dst eq domain", "", "permit udp dst eq 53 estab"},
        {"permit udp src eq domain tcp", "", "permit tcp src eq 53  "},
        // The named form of 0.0.0.0 was empty: "/8".
        {"permit 0.0.0.0/8", "", "permit 0.0.0.0/8 0.0.0.0/0   "},
        {"permit 0.0.0.0/0 000.0.00.0/32 tcp", "", "permit 0.0.0.0/0 0.0.0.0/32 tcp  "},
        // Malformed addresses were read as 0.0.0.0.
        {"permit .../8", "Error: Unknown parameter on line 1 - .../8", ""},
        {"permit 0..0./2", "Error: Unknown parameter on line 1 - 0..0./2", ""},
        {"permit 0.0.0./8", "Error: Unknown parameter on line 1 - 0.0.0./8", ""},
        {"permit .0.0.0/8", "Error: Unknown parameter on line 1 - .0.0.0/8", ""},
    };
    for (const finding &c : cases) {
        SCOPED_TRACE(c.text);
        const roundtrip_report r = ip_roundtrip(c.text);
        if (c.message[0] != '\0') {
            EXPECT_FALSE(r.accepted) << r.numeric;
            EXPECT_EQ(refusal(kr_parse_ip_rule, c.text), c.message);
            continue;
        }
        ASSERT_TRUE(r.accepted) << refusal(kr_parse_ip_rule, c.text);
        EXPECT_EQ(r.problem, "");
        EXPECT_EQ(r.numeric, c.numeric);
    }
    // The named form of 0.0.0.0 keeps the address.
    EXPECT_EQ(ip_roundtrip("permit 0.0.0.0/8").named, "permit 0.0.0.0/8 0.0.0.0/0   ");
}

TEST(rules_roundtrip_test, ipx_and_sap_findings)
{
    const finding ipx[] = {
        // A field keyword at the end stored an empty field that swallowed the next keyword.
        {"permit dsthost 1 srcnet", "Error: missing value on line 1 - srcnet", ""},
        {"permit srcnet", "Error: missing value on line 1 - srcnet", ""},
        {"permit SRCH ", "Error: missing value on line 1 - SRCH", ""},
        {"permit dstnet", "Error: missing value on line 1 - dstnet", ""},
        {"deny dsthost", "Error: missing value on line 1 - dsthost", ""},
        // A bare socket keyword was written as socket 0.
        {"permit srcsocket", "Error: missing socket number", ""},
        {"permit dstsocket", "Error: missing socket number", ""},
        {"permit srcsocket dstsocket eq 1", "Error: missing socket number", ""},
        {"permit srcsocket srcnet 1 eq 451", "", "permit srcnet 1 srcsocket eq 0451"},
        {"permit srcsocket srcsocket gt 1", "", "permit srcsocket gt 0001"},
        // A keyword as a field's value is a value, and reads back as one.
        {"permit srcnet dsthost", "", "permit srcnet dsthost"},
    };
    for (const finding &c : ipx) {
        SCOPED_TRACE(c.text);
        const roundtrip_report r = ipx_roundtrip(c.text);
        if (c.message[0] != '\0') {
            EXPECT_FALSE(r.accepted) << r.numeric;
            EXPECT_EQ(refusal(kr_parse_ipx_rule, c.text), c.message);
            continue;
        }
        ASSERT_TRUE(r.accepted) << refusal(kr_parse_ipx_rule, c.text);
        EXPECT_EQ(r.problem, "");
        EXPECT_EQ(r.numeric, c.numeric);
    }
    const finding sap[] = {
        {"permit host 1 server", "Error: missing value on line 1 - server", ""},
        {"permit network", "Error: missing value on line 1 - network", ""},
        {"permit ho", "Error: missing value on line 1 - ho", ""},
        {"permit socket", "Error: missing socket number", ""},
        {"permit socket server FS1", "Error: missing socket number", ""},
        {"permit socket server FS1 eq 451", "", "permit server FS1 socket eq 0451"},
        // "service" at the end is service 0, and reads back so.
        {"permit service", "", "permit service 0"},
    };
    for (const finding &c : sap) {
        SCOPED_TRACE(c.text);
        const roundtrip_report r = sap_roundtrip(c.text);
        if (c.message[0] != '\0') {
            EXPECT_FALSE(r.accepted) << r.numeric;
            EXPECT_EQ(refusal(kr_parse_sap_rule, c.text), c.message);
            continue;
        }
        ASSERT_TRUE(r.accepted) << refusal(kr_parse_sap_rule, c.text);
        EXPECT_EQ(r.problem, "");
        EXPECT_EQ(r.numeric, c.numeric);
    }
}

// The property itself tells a rule that reads back differently, with the form that does.
TEST(rules_roundtrip_test, property_reports_a_name_that_reads_back_differently)
{
    fixed_resolver resolver(table_hosts());
    resolver.add_reverse(0x0a000003, "moved.example");
    resolver.add_forward("moved.example", 0x0a000004);
    kr_set_numeric(0);

    roundtrip_report r = ip_roundtrip("permit 10.0.0.3/32 tcp");
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(r.numeric, "permit 10.0.0.3/32 0.0.0.0/0 tcp  ");
    EXPECT_EQ(r.named, "permit moved.example/32 0.0.0.0/0 tcp  ");
    EXPECT_EQ(r.problem, "would read differently: the named form \"permit moved.example/32 0.0.0.0/0 tcp  \" "
                         "gives another rule: src \"10.0.0.3\" became \"10.0.0.4\";");

    // A reverse name without the way back is refused on reading.
    resolver.add_reverse(0x0a000005, "gone.example");
    r = ip_roundtrip("permit 10.0.0.5/32");
    EXPECT_EQ(r.problem, "would read differently: the named form \"permit gone.example/32 0.0.0.0/0   \" is refused: "
                         "Error: Unknown parameter on line 1 - gone.example/32");

    // The longest name the helpers give reads back whole.
    const std::string longest(KR_HOST_NAME_SIZE - 1, 'x');
    resolver.add_reverse(0x0a000009, longest);
    resolver.add_forward(longest, 0x0a000009);
    r = ip_roundtrip("permit 10.0.0.9/32");
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.named, "permit " + longest + "/32 0.0.0.0/0   ");

    // Every form holds for names that lead back.
    r = ip_roundtrip("permit gateway.example/32 lab-net/24 tcp dst eq telnet");
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.numeric, "permit 10.0.0.1/32 192.168.1.0/24 tcp dst eq 23");
    EXPECT_EQ(r.named, "permit gateway.example/32 lab-net/24 tcp dst eq telnet");
}

// Lines of words drawn from each parser's vocabulary, valid or not: whatever is accepted holds.
class word_lines {
  public:
    word_lines(uint32_t seed, std::vector<std::string> vocabulary) : random_(seed), words_(std::move(vocabulary)) {}

    std::string next()
    {
        std::string line;
        const size_t count = 1 + std::uniform_int_distribution<size_t>(0, 7)(random_);
        for (size_t i = 0; i < count; ++i) {
            if (i > 0)
                line += std::uniform_int_distribution<int>(0, 3)(random_) == 0 ? "  " : " ";
            line += words_[std::uniform_int_distribution<size_t>(0, words_.size() - 1)(random_)];
        }
        return line;
    }

  private:
    std::mt19937 random_;
    std::vector<std::string> words_;
};

template <class Check> void check_word_lines(word_lines lines, Check check, int min_accepted)
{
    int accepted = 0;
    for (int i = 0; i < WORD_LINES; ++i) {
        const std::string line = lines.next();
        const roundtrip_report r = check(line);
        if (!r.accepted)
            continue;
        ++accepted;
        ASSERT_EQ(r.problem, "") << "line " << i << ": \"" << line << "\"";
    }
    // Enough of them are rules for the property to mean something.
    EXPECT_GE(accepted, min_accepted);
}

TEST(rules_roundtrip_test, random_word_lines_hold_when_accepted)
{
    fixed_resolver resolver(table_hosts());
    kr_set_numeric(0);
    check_word_lines(word_lines(SEED, {"permit",
                                       "deny",
                                       "Perm",
                                       "de",
                                       "tcp",
                                       "udp",
                                       "icmp",
                                       "ic",
                                       "ip",
                                       "src",
                                       "dst",
                                       "DS",
                                       "established",
                                       "estab",
                                       "eq",
                                       "lt",
                                       "gt",
                                       "greaterthan",
                                       "less",
                                       "type",
                                       "log",
                                       "notify",
                                       "0",
                                       "1",
                                       "8",
                                       "23",
                                       "80",
                                       "255",
                                       "300",
                                       "65535",
                                       "65536",
                                       "telnet",
                                       "domain",
                                       "echo",
                                       "10.0.0.0/8",
                                       "0.0.0.0/8",
                                       "0.0.0.0/0",
                                       ".../8",
                                       "0..0./2",
                                       "=office",
                                       "=",
                                       "1.2.3.4/32",
                                       "gateway.example/32",
                                       "lab-net/24",
                                       LONG_NAME + "/32",
                                       "256.1.1.1/8",
                                       "10.0.0.0/33"}),
                     ip_roundtrip, WORD_LINES / 40);
    check_word_lines(
        word_lines(SEED + 1,
                   {"permit", "deny", "srcnet", "srchost",  "srcsocket",    "dstnet",      "dsthost", "dstsocket",
                    "SRCS",   "dsts", "eq",     "lt",       "gt",           "greaterthan", "0",       "451",
                    "0x451",  "x1",   "ffff",   "0000ABCD", "0800201a2b3c", "1234567890"}),
        ipx_roundtrip, WORD_LINES / 40);
    check_word_lines(
        word_lines(SEED + 2, {"permit", "deny",   "server", "serve", "service",  "servi",        "network",
                              "host",   "socket", "so",     "eq",    "lt",       "gt",           "0",
                              "4",      "451",    "FS1",    "x",     "0000ABCD", "0800201a2b3c", "123456789"}),
        sap_roundtrip, WORD_LINES / 40);
}

TEST(rules_roundtrip_test, ipx_and_sap_lines_parse_back)
{
    const char *ipx_lines[] = {
        "permit srcnet 0000ABCD srcsocket gt 0451 dstsocket lt 4000",
        "deny   srcnet 1 srchost 0800201a2b3c srcsocket eq 12345 dstnet 2 dsthost ffffffffffff dstsocket lt 000A",
        "permit dsthost 0800201a2b3c:ffff",
        "deny  ",
    };
    for (const char *line : ipx_lines) {
        kr_ipx_rule rule;
        char msg[128];
        ASSERT_EQ(kr_parse_ipx_rule(&rule, line, 1, msg, sizeof msg), 0) << line << ": " << msg;
        char out[256];
        kr_format_ipx_rule(out, sizeof out, &rule);
        EXPECT_STREQ(out, line);
    }
    const char *sap_lines[] = {
        "permit service 4 server FS1 socket lt 0451",
        "deny   service 47 server PRINT-1 network 0000ABCD host 0800201a2b3c socket gt 8060",
        "permit service 0",
        "permit socket eq 0001",
    };
    for (const char *line : sap_lines) {
        kr_sap_rule rule;
        char msg[128];
        ASSERT_EQ(kr_parse_sap_rule(&rule, line, 1, msg, sizeof msg), 0) << line << ": " << msg;
        char out[256];
        kr_format_sap_rule(out, sizeof out, &rule);
        EXPECT_STREQ(out, line);
    }
}

} // namespace
