// The rule parsers: what each line gives, and the message of each error.
#include "kr/rules.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <string>

namespace {

// The line number handed to the parsers. The expected messages spell it out as 7, so the two must
// change together.
constexpr int LINE = 7;

// Everything a parse produces, kept by value so that a check can look at the return code, the rule
// and the message after the call.
struct ip_result {
    int rc;
    kr_ip_rule rule;
    std::string msg;
};

// The rule is filled with 0x5a first, so a field that the parser forgot to clear shows up as
// garbage instead of a lucky zero. The message buffer isn't initialised at all: copying it relies
// on the parser ending it on success too, with an empty text.
ip_result parse_ip(const std::string &text)
{
    ip_result r{};
    char msg[256];
    memset(&r.rule, 0x5a, sizeof r.rule);
    r.rc = kr_parse_ip_rule(&r.rule, text.c_str(), LINE, msg, sizeof msg);
    r.msg = msg;
    return r;
}

// The text before the word is 37 characters long. The cases with overlong words rely on that
// number to work out where the message is cut.
std::string unknown(const std::string &word) { return "Error: Unknown parameter on line 7 - " + word; }

// Expected fields of a line that parses. A side without an address or name has an empty text and
// length 0.
struct ip_good {
    const char *text;
    uint32_t flags;
    const char *src;
    uint32_t src_bits;
    const char *dst;
    uint32_t dst_bits;
    int32_t protocol;
    uint32_t src_port;
    uint32_t dst_port;
};

TEST(rules_parse_test, ip_lines)
{
    const ip_good cases[] = {
        {"permit 10.0.0.0/8 0.0.0.0/0 tcp dst eq 23", IPF_SRC_ADDR | IPF_PROTO | IPF_DST_PORT, "10.0.0.0", 8, "", 0, 6,
         0, 23},
        {"deny 10.1.2.3/32 192.168.1.0/24 tcp src lt 1024 dst gt 80 established log notify",
         IPF_DENY | IPF_SRC_ADDR | IPF_DST_ADDR | IPF_PROTO | IPF_SRC_PORT | IPF_SRC_LT | IPF_DST_PORT | IPF_DST_GT |
             IPF_ESTAB | IPF_LOG | IPF_NOTIFY,
         "10.1.2.3", 32, "192.168.1.0", 24, 6, 1024, 80},
        {"deny 0.0.0.0/0 10.1.1.1/32 icmp type 8 ", IPF_DENY | IPF_DST_ADDR | IPF_PROTO | IPF_SRC_PORT, "", 0,
         "10.1.1.1", 32, 1, 8, 0},
        {"permit =office 0.0.0.0/0 udp   log", IPF_SRC_NAME | IPF_PROTO | IPF_LOG, "=office", 0, "", 0, 17, 0, 0},
        {"permit tcp src eq 1024  ", IPF_PROTO | IPF_SRC_PORT, "", 0, "", 0, 6, 1024, 0},
        {"deny     ", IPF_DENY, "", 0, "", 0, 0, 0, 0},
        // The address is written back in its plain form.
        {"permit 010.001.0.0/16", IPF_SRC_ADDR, "10.1.0.0", 16, "", 0, 0, 0, 0},
        {"permit 0.0.0.0/8", IPF_SRC_ADDR, "0.0.0.0", 8, "", 0, 0, 0, 0},
        // Keywords in any case and abbreviated down to their minimum.
        {"PERMIT Tc DS GREAT 22 ES", IPF_PROTO | IPF_DST_PORT | IPF_DST_GT | IPF_ESTAB, "", 0, "", 0, 6, 0, 22},
        {"Perm ud sr less 53 dst lessthan 54 estab",
         IPF_PROTO | IPF_SRC_PORT | IPF_SRC_LT | IPF_DST_PORT | IPF_DST_LT | IPF_ESTAB, "", 0, "", 0, 17, 53, 54},
        {"deny permit ip udp tcp", IPF_PROTO, "", 0, "", 0, 6, 0, 0},
        {"permit tcp dst greaterthan 1 src gt 65535", IPF_PROTO | IPF_SRC_PORT | IPF_SRC_GT | IPF_DST_PORT | IPF_DST_GT,
         "", 0, "", 0, 6, 65535, 1},
        // A later comparison of the same side replaces the earlier one.
        {"tcp src lt 10 src eq 20", IPF_PROTO | IPF_SRC_PORT, "", 0, "", 0, 6, 20, 0},
        // Third address words: a length other than 0, or a name, replaces the destination.
        {"1.1.1.1/32 2.2.2.2/32 3.3.3.3/24", IPF_SRC_ADDR | IPF_DST_ADDR, "1.1.1.1", 32, "3.3.3.3", 24, 0, 0, 0},
        {"1.1.1.1/32 2.2.2.2/32 =lab", IPF_SRC_ADDR | IPF_DST_NAME, "1.1.1.1", 32, "=lab", 0, 0, 0, 0},
        {"1.1.1.1/32 =lab 4.4.4.0/24", IPF_SRC_ADDR | IPF_DST_ADDR, "1.1.1.1", 32, "4.4.4.0", 24, 0, 0, 0},
        {"1.1.1.1/32 2.2.2.2/32 0.0.0.0/0", IPF_SRC_ADDR | IPF_DST_ADDR, "1.1.1.1", 32, "2.2.2.2", 32, 0, 0, 0},
        {"0.0.0.0/0 0.0.0.0/0 =any", IPF_DST_NAME, "", 0, "=any", 0, 0, 0, 0},
        // The longest name that fits the field.
        {"=abcdefghijklmn", IPF_SRC_NAME, "=abcdefghijklmn", 0, "", 0, 0, 0, 0},
        {"localhost/32", IPF_SRC_ADDR, "127.0.0.1", 32, "", 0, 0, 0, 0},
        {"icmp type 255", IPF_PROTO | IPF_SRC_PORT, "", 0, "", 0, 1, 255, 0},
        {"icmp type 0", IPF_PROTO | IPF_SRC_PORT, "", 0, "", 0, 1, 0, 0},
        // "type" at the end of the line with no number: type 0.
        {"icmp type", IPF_PROTO | IPF_SRC_PORT, "", 0, "", 0, 1, 0, 0},
        {"icmp TYPE 3 ", IPF_PROTO | IPF_SRC_PORT, "", 0, "", 0, 1, 3, 0},
    };
    for (const auto &c : cases) {
        ip_result r = parse_ip(c.text);
        // Stops the test at the first line refused, since the fields compared below mean nothing
        // after an error.
        ASSERT_EQ(r.rc, 0) << c.text << ": " << r.msg;
        EXPECT_EQ(r.msg, "") << c.text;
        EXPECT_EQ(r.rule.flags, c.flags) << c.text;
        EXPECT_STREQ(r.rule.src, c.src) << c.text;
        EXPECT_EQ(r.rule.src_bits, c.src_bits) << c.text;
        EXPECT_STREQ(r.rule.dst, c.dst) << c.text;
        EXPECT_EQ(r.rule.dst_bits, c.dst_bits) << c.text;
        EXPECT_EQ(r.rule.protocol, c.protocol) << c.text;
        EXPECT_EQ(r.rule.src_port, c.src_port) << c.text;
        EXPECT_EQ(r.rule.dst_port, c.dst_port) << c.text;
        // The line has no words for these two members, yet the parser must clear them: they held
        // the fill pattern before the call.
        EXPECT_EQ(r.rule.number, 0) << c.text;
        EXPECT_EQ(r.rule.next, nullptr) << c.text;
    }
}

// Asks the same system database as a reference. The port comes in network byte order and has to be
// swapped before it is compared with a rule's; 0 means not found, which is free for that use
// because it isn't a valid port in a rule.
uint32_t service_port(const char *name, const char *protocol)
{
    const servent *s = getservbyname(name, protocol);
    return s == nullptr ? 0 : ntohs(static_cast<uint16_t>(s->s_port));
}

TEST(rules_parse_test, ip_service_names)
{
    // The checks below are meaningless on a system without this entry, so its absence is reported
    // under its own message.
    ASSERT_EQ(service_port("telnet", "tcp"), 23u) << "the services database lacks telnet";
    ip_result r = parse_ip("permit tcp dst eq telnet");
    ASSERT_EQ(r.rc, 0) << r.msg;
    EXPECT_EQ(r.rule.dst_port, 23u);

    // Looked up for the protocol word given last.
    const uint32_t domain = service_port("domain", "udp");
    ASSERT_NE(domain, 0u);
    r = parse_ip("tcp udp src eq domain");
    ASSERT_EQ(r.rc, 0) << r.msg;
    EXPECT_EQ(r.rule.src_port, domain);

    // Before any protocol word the name is that of a TCP service.
    r = parse_ip("dst eq telnet tcp");
    ASSERT_EQ(r.rc, 0) << r.msg;
    EXPECT_EQ(r.rule.dst_port, 23u);

    // No ICMP service has that name.
    r = parse_ip("icmp dst eq telnet");
    // The name exists for TCP, so success here would mean that the protocol word had been ignored.
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.msg, unknown("telnet"));

    // A name that starts with digits is still a name, not its leading number.
    const uint32_t tsmux = service_port("3com-tsmux", "tcp");
    // Not every services database has this entry. Without it the check is left out, not failed.
    if (tsmux != 0) {
        r = parse_ip("tcp dst eq 3com-tsmux");
        ASSERT_EQ(r.rc, 0) << r.msg;
        EXPECT_EQ(r.rule.dst_port, tsmux);
    }
}

// Holds strings instead of pointers because some rows are put together at run time. The IPX and
// SAP error tables use it as well.
struct ip_bad {
    std::string text;
    std::string msg;
};

TEST(rules_parse_test, ip_errors)
{
    // Sixteen characters with the equals sign, one more than the longest name that leaves room for
    // the terminator.
    const std::string long_name = "=" + std::string(15, 'n');
    const std::string huge(5000, 'q');
    // A comparison needs src or dst just before it, so a second one after "eq 23" is an unknown
    // command, and "type" is accepted only once icmp has been read. Blanks alone separate words: a
    // tab or carriage return stays inside its word. The message shows a keyword in lower case,
    // "TY" as "ty", but a port word as written, and service names are matched with their case.
    const ip_bad cases[] = {
        {"tcp dst eq 0", unknown("0")},
        {"tcp dst eq 65536", unknown("65536")},
        {"tcp dst eq 99999999999999999999", unknown("99999999999999999999")},
        {"tcp dst eq nosuchservice", unknown("nosuchservice")},
        {"tcp dst eq Telnet", unknown("Telnet")},
        {"tcp dst eq 23x", unknown("23x")},
        {"eq 23", "Error: Unknown command on line 7"},
        {"tcp dst eq 23 gt 24", "Error: Unknown command on line 7"},
        {"udp type 3", unknown("type")},
        {"udp TY 3", unknown("ty")},
        {"type 3 icmp", unknown("type")},
        {"icmp type 256", unknown("256")},
        {"icmp type echo", unknown("echo")},
        {"icmp type -1", unknown("-1")},
        {"", unknown("")},
        {"   ", unknown("")},
        {"p", unknown("p")},
        {"e", unknown("e")},
        {"permit establishedx", unknown("establishedx")},
        {"tcp dst le 5", unknown("le")},
        {"tcp\tdst eq 23", unknown("tcp\tdst")},
        {"permit tcp\r", unknown("tcp\r")},
        // A comparison at the end of the line has an empty port word.
        {"tcp dst eq", unknown("")},
        {"tcp dst eq   ", unknown("")},
        {"permit 10.0.0.0/33", unknown("10.0.0.0/33")},
        {"permit 10.0.0.0/-1", unknown("10.0.0.0/-1")},
        {"permit 10.0.0.0/8x", unknown("10.0.0.0/8x")},
        {"permit 10.0.0.0/", unknown("10.0.0.0/")},
        {"permit 10.0.0.256/8", unknown("10.0.0.256/8")},
        {"permit 1..2.3/8", unknown("1..2.3/8")},
        {"permit 10.0.0.0", unknown("10.0.0.0")},
        {"permit " + long_name, unknown(long_name)},
        {"permit 0.0.0.0/0 " + long_name, unknown(long_name)},
        {"permit " + huge, unknown(huge.substr(0, 256 - 38))},
    };
    for (const auto &c : cases) {
        // In the last row the 255 characters of the message hold the 37 of the prefix and the
        // first 218 of the word, which is the 256 - 38 in the table.
        ip_result r = parse_ip(c.text);
        EXPECT_EQ(r.rc, -1) << c.text;
        EXPECT_EQ(r.msg, c.msg) << c.text;
    }
}

TEST(rules_parse_test, message_is_cut_to_its_buffer)
{
    const std::string word(300, 'w');
    const std::string line = "permit " + word;
    // With a five-digit line number the prefix is 41 characters long. Sizes 10 and 40 therefore
    // cut inside the prefix, and 100 cuts after 58 characters of the word. Size 1 leaves an empty
    // string.
    for (size_t size : {size_t{0}, size_t{1}, size_t{10}, size_t{40}, size_t{100}}) {
        char msg[128];
        memset(msg, 'Z', sizeof msg);
        kr_ip_rule rule;
        ASSERT_EQ(kr_parse_ip_rule(&rule, line.c_str(), 12345, msg, size), -1);
        // With size 0 nothing may be written, not even a terminator, so the buffer can't be read
        // as a string and the checks below are skipped.
        if (size == 0) {
            EXPECT_EQ(msg[0], 'Z');
            continue;
        }
        EXPECT_EQ(strlen(msg), size - 1);
        EXPECT_EQ(std::string(msg), ("Error: Unknown parameter on line 12345 - " + word).substr(0, size - 1));
        EXPECT_EQ(msg[size], 'Z');
    }
    // No message buffer at all.
    kr_ip_rule rule;
    // The return code must still tell good from bad when the caller doesn't want the text.
    EXPECT_EQ(kr_parse_ip_rule(&rule, "bogus", 1, nullptr, 0), -1);
    EXPECT_EQ(kr_parse_ip_rule(&rule, "permit", 1, nullptr, 0), 0);
}

struct ipx_result {
    int rc;
    kr_ipx_rule rule;
    std::string msg;
};

// Works as parse_ip does, with the same fill pattern and message size, so the cut lengths are the
// same.
ipx_result parse_ipx(const std::string &text)
{
    ipx_result r{};
    char msg[256];
    memset(&r.rule, 0x5a, sizeof r.rule);
    r.rc = kr_parse_ipx_rule(&r.rule, text.c_str(), LINE, msg, sizeof msg);
    r.msg = msg;
    return r;
}

TEST(rules_parse_test, ipx_lines)
{
    // Socket numbers are read as hexadecimal: 0451 is 0x451, not 451.
    ipx_result r = parse_ipx("permit srcnet 0000ABCD srcsocket gt 0451 dstsocket lt 4000");
    ASSERT_EQ(r.rc, 0) << r.msg;
    EXPECT_EQ(r.rule.flags, IPXF_SRC_NET | IPXF_SRC_SOCKET | IPXF_SRC_GT | IPXF_DST_SOCKET | IPXF_DST_LT);
    EXPECT_STREQ(r.rule.src_net, "0000ABCD");
    EXPECT_EQ(r.rule.src_socket, 0x451u);
    EXPECT_EQ(r.rule.dst_socket, 0x4000u);
    EXPECT_STREQ(r.rule.dst_net, "");

    // Fields as long as they may be; words copied as written, keywords in any case.
    r = parse_ipx("DENY SRCH 0800201a2b3c:ffff dstn 123456789 dsthost AABBCCDDEEFF srcs eq 0x1F dsts GREATERTHAN 2");
    ASSERT_EQ(r.rc, 0) << r.msg;
    // "eq" sets no comparison bit, so the source side has its socket flag alone, while
    // "GREATERTHAN" adds the destination's.
    EXPECT_EQ(r.rule.flags, IPXF_DENY | IPXF_SRC_HOST | IPXF_DST_NET | IPXF_DST_HOST | IPXF_SRC_SOCKET |
                                IPXF_DST_SOCKET | IPXF_DST_GT);
    // Seventeen characters, the most a host field takes. One more is refused in the error table.
    EXPECT_STREQ(r.rule.src_host, "0800201a2b3c:ffff");
    EXPECT_STREQ(r.rule.dst_net, "123456789");
    EXPECT_STREQ(r.rule.dst_host, "AABBCCDDEEFF");
    // A leading 0x is accepted, although the formatter doesn't write one.
    EXPECT_EQ(r.rule.src_socket, 0x1Fu);
    EXPECT_EQ(r.rule.dst_socket, 2u);
}

TEST(rules_parse_test, ipx_errors)
{
    // Socket 0 counts as a missing number, just like a word that isn't hexadecimal or no word at
    // all. The socket messages name no line. A comparison is tied to the socket keyword before it
    // and uses it up, so "lt 2" after "eq 1" has none left.
    const ip_bad cases[] = {
        {"", unknown("")},
        {"permit tcp", unknown("tcp")},
        {"srcsocket eq 0", "Error: missing socket number"},
        {"srcsocket eq x1", "Error: missing socket number"},
        {"srcsocket eq", "Error: missing socket number"},
        // A net keyword at the end of the line has no value: an empty field would be written as
        // two blanks that make the next keyword its value.
        {"permit srcnet", "Error: missing value on line 7 - srcnet"},
        {"srcsocket", "Error: missing socket number"},
        {"eq 451", "Error: missing socket keyword"},
        {"srcsocket eq 1 lt 2", "Error: missing socket keyword"},
        {"srcnet 1234567890", unknown("1234567890")},
        {"dstnet 1234567890", unknown("1234567890")},
        {"srchost 0800201a2b3c:fffff", unknown("0800201a2b3c:fffff")},
        {"dsthost 0800201a2b3c:fffff", unknown("0800201a2b3c:fffff")},
        {"permit le 4", unknown("le")},
        {"srcs eq " + std::string(400, '1'), unknown(std::string(400, '1').substr(0, 255 - 37))},
    };
    for (const auto &c : cases) {
        // The row with 400 digits is cut like the IP one: 255 - 37 leaves 218 digits in the
        // message.
        ipx_result r = parse_ipx(c.text);
        EXPECT_EQ(r.rc, -1) << c.text;
        EXPECT_EQ(r.msg, c.msg) << c.text;
    }
}

struct sap_result {
    int rc;
    kr_sap_rule rule;
    std::string msg;
};

// The third of the same kind: fill pattern, parse, then copy the message, which has to be
// terminated even when empty.
sap_result parse_sap(const std::string &text)
{
    sap_result r{};
    char msg[256];
    memset(&r.rule, 0x5a, sizeof r.rule);
    r.rc = kr_parse_sap_rule(&r.rule, text.c_str(), LINE, msg, sizeof msg);
    r.msg = msg;
    return r;
}

// The SAP parser has a prefix of its own. It too is 37 characters long, so the arithmetic for cut
// messages carries over.
std::string sap_unknown(const std::string &word) { return "Error: Unknown paramtere on line 7 - " + word; }

TEST(rules_parse_test, sap_lines)
{
    sap_result r = parse_sap("permit service 4 server FS1 socket lt 0451");
    ASSERT_EQ(r.rc, 0) << r.msg;
    // "lt" sets its bit beside the socket flag. There is one socket in a SAP rule, so the
    // comparison bits need no side.
    EXPECT_EQ(r.rule.flags, SAPF_SERVICE | SAPF_SERVER | SAPF_SOCKET | SAPF_LT);
    EXPECT_EQ(r.rule.service, 4u);
    EXPECT_STREQ(r.rule.server, "FS1");
    EXPECT_EQ(r.rule.socket, 0x451u);

    // The longest server name that fits. The error table has the same with 48 letters.
    const std::string server(47, 'S');
    r = parse_sap("deny servi 0 serve " + server + " ne 123456789 ho 0800201a2b3c:ffff so gr 8060");
    ASSERT_EQ(r.rc, 0) << r.msg;
    // The line uses keywords cut to their shortest or nearly so: "servi" and "serve" differ in the
    // last letter, and that letter alone decides between a service number and a server name.
    EXPECT_EQ(r.rule.flags, SAPF_DENY | SAPF_SERVICE | SAPF_SERVER | SAPF_NETWORK | SAPF_HOST | SAPF_SOCKET | SAPF_GT);
    EXPECT_EQ(r.rule.service, 0u);
    EXPECT_EQ(r.rule.server, server);
    EXPECT_STREQ(r.rule.network, "123456789");
    EXPECT_STREQ(r.rule.host, "0800201a2b3c:ffff");
    EXPECT_EQ(r.rule.socket, 0x8060u);

    // "service" at the end of the line: service 0.
    r = parse_sap("permit service");
    ASSERT_EQ(r.rc, 0) << r.msg;
    // The flag is set although no number followed, so this rule isn't the same as one without a
    // service.
    EXPECT_EQ(r.rule.flags, SAPF_SERVICE);
    EXPECT_EQ(r.rule.service, 0u);
}

TEST(rules_parse_test, sap_errors)
{
    // "serv" could begin either service or server and is refused. An overlong value is reported by
    // the word itself and not by its keyword.
    const ip_bad cases[] = {
        {"", sap_unknown("")},
        {"permit serv FS1", sap_unknown("serv")},
        {"permit srcnet 1", sap_unknown("srcnet")},
        {"socket eq 0", "Error: missing socket number"},
        {"socket lt", "Error: missing socket number"},
        {"eq 451", "Error: missing socket keyword"},
        {"socket eq 1 eq 2", "Error: missing socket keyword"},
        {"server " + std::string(48, 'S'), sap_unknown(std::string(48, 'S'))},
        {"network 1234567890", sap_unknown("1234567890")},
        {"host 0800201a2b3c:fffff", sap_unknown("0800201a2b3c:fffff")},
        {"service " + std::string(300, 'a'), sap_unknown(std::string(300, 'a').substr(0, 255 - 37))},
    };
    for (const auto &c : cases) {
        sap_result r = parse_sap(c.text);
        EXPECT_EQ(r.rc, -1) << c.text;
        EXPECT_EQ(r.msg, c.msg) << c.text;
    }
}

TEST(rules_parse_test, keyword_tables_in_row_order)
{
    // Each table ends with an empty row of code -1.
    for (const kr_keyword *table : {kr_ip_keywords, kr_ipx_keywords, kr_sap_keywords}) {
        size_t rows = 0;
        while (table[rows].code != -1)
            ++rows;
        EXPECT_STREQ(table[rows].minimum, "");
        EXPECT_STREQ(table[rows].keyword, "");
    }
    // Fixed positions near the start or end of each table catch a row added, lost or moved: 17
    // rows for IP, 13 for IPX and 12 for SAP before the closing one.
    EXPECT_STREQ(kr_ip_keywords[0].keyword, "deny");
    EXPECT_STREQ(kr_ip_keywords[16].keyword, "notify");
    EXPECT_EQ(kr_ip_keywords[17].code, -1);
    EXPECT_STREQ(kr_ipx_keywords[12].minimum, "les");
    EXPECT_EQ(kr_ipx_keywords[13].code, -1);
    EXPECT_STREQ(kr_sap_keywords[6].minimum, "servi");
    EXPECT_EQ(kr_sap_keywords[12].code, -1);

    // A word matches if it is at least the row's minimum and no more than a beginning of its
    // keyword: "perm" lies between "pe" and "permit", but "permits" goes too far. The comparison
    // heeds case, so PERMIT fails here although the parser accepts it. The code isn't the row's
    // position: SAP row 6 has code 7. "gt" and "greaterthan" share code 11 without one being a
    // beginning of the other.
    const struct {
        const char *word;
        const kr_keyword *table;
        int code;
    } cases[] = {
        {"permit", kr_ip_keywords, 2},       {"perm", kr_ip_keywords, 2},     {"pe", kr_ip_keywords, 2},
        {"p", kr_ip_keywords, -1},           {"PERMIT", kr_ip_keywords, -1},  {"permits", kr_ip_keywords, -1},
        {"es", kr_ip_keywords, 8},           {"estab", kr_ip_keywords, 8},    {"established", kr_ip_keywords, 8},
        {"e", kr_ip_keywords, -1},           {"gt", kr_ip_keywords, 11},      {"great", kr_ip_keywords, 11},
        {"greaterthan", kr_ip_keywords, 11}, {"less", kr_ip_keywords, 10},    {"lt", kr_ip_keywords, 10},
        {"le", kr_ip_keywords, -1},          {"", kr_ip_keywords, -1},        {"ty", kr_ip_keywords, 15},
        {"ip", kr_ip_keywords, 14},          {"srcn", kr_ipx_keywords, 3},    {"src", kr_ipx_keywords, -1},
        {"dstsocket", kr_ipx_keywords, 8},   {"serv", kr_sap_keywords, -1},   {"serve", kr_sap_keywords, 3},
        {"servi", kr_sap_keywords, 7},       {"service", kr_sap_keywords, 7}, {"servers", kr_sap_keywords, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kr_match_keyword(c.word, c.table), c.code) << c.word;
}

TEST(rules_parse_test, arbitrary_bytes_never_overrun)
{
    // Every byte value, in lines of many lengths, through all three parsers; the message buffer is
    // guarded on both sides.
    uint32_t state = 12345;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // Runs through the lengths 0 to 299, ten times in 3000 rounds.
        size_t length = round % 300;
        for (size_t i = 0; i < length; ++i) {
            // The arithmetic is unsigned, so it wraps around at 32 bits by definition instead of
            // overflowing.
            state = state * 1103515245u + 12345u;
            // The character comes from bits 16 to 23 and the choice of a blank below from bits 8
            // and 9. A zero byte is replaced further down, because it would end the line early for
            // a parser that reads a C string.
            char c = static_cast<char>((state >> 16) & 0xff);
            // Many blanks and keyword letters, so that the parsers get past the first word.
            if ((state >> 8) % 4 == 0)
                c = ' ';
            // No "/": a host part would go to the resolver.
            text.push_back(c == '\0' || c == '/' ? 'x' : c);
        }
        // Arrays of char need no padding between them, so the guards lie directly against the
        // message buffer and a write one byte too far changes a G.
        struct {
            char before[8];
            char msg[64];
            char after[8];
        } guard;
        memset(&guard, 'G', sizeof guard);
        // Left uninitialised, so whatever is found in the rules after the loop was put there by
        // the parsers.
        kr_ip_rule ip;
        kr_ipx_rule ipx;
        kr_sap_rule sap;
        for (int parser = 0; parser < 3; ++parser) {
            int rc = parser == 0   ? kr_parse_ip_rule(&ip, text.c_str(), round, guard.msg, sizeof guard.msg)
                     : parser == 1 ? kr_parse_ipx_rule(&ipx, text.c_str(), round, guard.msg, sizeof guard.msg)
                                   : kr_parse_sap_rule(&sap, text.c_str(), round, guard.msg, sizeof guard.msg);
            // Random text may happen to form a valid line, so both results are allowed; what
            // matters is that there is no third.
            ASSERT_TRUE(rc == 0 || rc == -1);
            ASSERT_NE(memchr(guard.msg, '\0', sizeof guard.msg), nullptr);
            // A failure must come with a message, while on success the text may be empty.
            if (rc == -1) {
                ASSERT_NE(guard.msg[0], '\0');
            }
            for (char g : guard.before)
                ASSERT_EQ(g, 'G');
            for (char g : guard.after)
                ASSERT_EQ(g, 'G');
        }
        // Checked whatever the parsers returned: even a refused line has to leave these text
        // fields terminated within their width, so that a caller can print them.
        ASSERT_NE(memchr(ip.src, '\0', sizeof ip.src), nullptr);
        ASSERT_NE(memchr(ip.dst, '\0', sizeof ip.dst), nullptr);
        ASSERT_NE(memchr(ipx.src_net, '\0', sizeof ipx.src_net), nullptr);
        ASSERT_NE(memchr(ipx.dst_host, '\0', sizeof ipx.dst_host), nullptr);
        ASSERT_NE(memchr(sap.server, '\0', sizeof sap.server), nullptr);
    }
}

} // namespace
