// The rule formatters: whole lines compared byte for byte, trailing blanks included.
#include "fixed_resolver.h"

#include "kr/rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// snprintf ends the field with a zero byte and cuts text that is longer than width - 1. Passing
// the text through "%s" keeps a percent sign in it from being read as a format.
void set_text(char *field, size_t width, const char *text) { snprintf(field, width, "%s", text); }

// Value initialisation clears the rest of the rule, so a builder sets just the fields its flags
// announce, and a flag left out also means an empty or zero field.
kr_ip_rule ip_rule(uint32_t flags)
{
    kr_ip_rule r{};
    r.flags = flags;
    return r;
}

// Formats with the last argument 1, which keeps addresses and ports as numbers, and checks on the
// way that the returned count is the length of the text. A cut line would pass that check too,
// since the count is of what was written; comparing the text with the expected line is what
// catches it.
std::string numeric(const kr_ip_rule &rule)
{
    char out[256];
    int n = kr_format_ip_rule(out, sizeof out, &rule, 1);
    EXPECT_EQ(static_cast<size_t>(n), strlen(out));
    return out;
}

// One row of the table: the rule is built when the table is, and the label is printed when the
// comparison fails.
struct ip_case {
    const char *what;
    kr_ip_rule rule;
    const char *line;
};

kr_ip_rule tcp_dst_23()
{
    kr_ip_rule r = ip_rule(IPF_SRC_ADDR | IPF_PROTO | IPF_DST_PORT);
    set_text(r.src, sizeof r.src, "10.0.0.0");
    r.src_bits = 8;
    r.protocol = KR_PROTO_TCP;
    r.dst_port = 23;
    return r;
}

// Fills both addresses, both ports and the estab flag. Its line has 65 characters and no trailing
// blanks, which makes it the sample for the small-buffer test as well.
kr_ip_rule full_tcp()
{
    kr_ip_rule r =
        ip_rule(IPF_SRC_ADDR | IPF_DST_ADDR | IPF_PROTO | IPF_SRC_PORT | IPF_SRC_LT | IPF_DST_PORT | IPF_ESTAB);
    set_text(r.src, sizeof r.src, "10.1.2.3");
    r.src_bits = 32;
    set_text(r.dst, sizeof r.dst, "192.168.1.0");
    r.dst_bits = 24;
    r.protocol = KR_PROTO_TCP;
    r.src_port = 1024;
    r.dst_port = 80;
    return r;
}

kr_ip_rule tcp_src_only()
{
    kr_ip_rule r = ip_rule(IPF_PROTO | IPF_SRC_PORT);
    r.protocol = KR_PROTO_TCP;
    r.src_port = 1024;
    return r;
}

// An ICMP rule has no ports. Its type travels in src_port, under the source port flag, and is
// written as "type 8".
kr_ip_rule icmp_type_8()
{
    kr_ip_rule r = ip_rule(IPF_DENY | IPF_DST_ADDR | IPF_PROTO | IPF_SRC_PORT);
    set_text(r.dst, sizeof r.dst, "10.1.1.1");
    r.dst_bits = 32;
    r.protocol = KR_PROTO_ICMP;
    r.src_port = 8;
    return r;
}

kr_ip_rule udp_named_log()
{
    kr_ip_rule r = ip_rule(IPF_SRC_NAME | IPF_PROTO | IPF_LOG);
    set_text(r.src, sizeof r.src, "=office");
    r.protocol = KR_PROTO_UDP;
    return r;
}

// Sets both comparison bits on both sides, a state that one comparison word can't express, to fix
// which of the two is written.
kr_ip_rule both_comparisons()
{
    kr_ip_rule r = ip_rule(IPF_PROTO | IPF_SRC_PORT | IPF_SRC_LT | IPF_SRC_GT | IPF_DST_PORT | IPF_DST_LT | IPF_DST_GT);
    r.protocol = KR_PROTO_UDP;
    r.src_port = 5;
    r.dst_port = 6;
    return r;
}

kr_ip_rule gt_ports()
{
    kr_ip_rule r = ip_rule(IPF_PROTO | IPF_SRC_PORT | IPF_SRC_GT | IPF_DST_PORT | IPF_DST_GT);
    r.protocol = KR_PROTO_TCP;
    r.src_port = 1023;
    r.dst_port = 6000;
    return r;
}

// For protocol 47 the formatter writes "unknown" and leaves out the ports and estab although their
// flags are set, while notify still appears, since it doesn't depend on the protocol.
kr_ip_rule other_protocol()
{
    kr_ip_rule r = ip_rule(IPF_PROTO | IPF_SRC_PORT | IPF_DST_PORT | IPF_ESTAB | IPF_NOTIFY);
    r.protocol = 47;
    r.src_port = 1;
    r.dst_port = 2;
    return r;
}

kr_ip_rule log_notify_only() { return ip_rule(IPF_DENY | IPF_LOG | IPF_NOTIFY); }

// src_bits is 9 here to show that a name is written without a length: the line has "=lab", not
// "=lab/9".
kr_ip_rule named_both()
{
    kr_ip_rule r = ip_rule(IPF_SRC_NAME | IPF_DST_NAME | IPF_SRC_ADDR);
    // The name wins over an address flag on the same side.
    set_text(r.src, sizeof r.src, "=lab");
    r.src_bits = 9;
    set_text(r.dst, sizeof r.dst, "=servers");
    return r;
}

// Without the source port flag there is no type to show, and the destination port and estab flags
// are ignored for ICMP, so nothing but blanks follows the protocol.
kr_ip_rule icmp_no_type_with_ports()
{
    kr_ip_rule r = ip_rule(IPF_PROTO | IPF_DST_PORT | IPF_ESTAB);
    r.protocol = KR_PROTO_ICMP;
    r.dst_port = 80;
    return r;
}

TEST(rules_format_test, ip_rule_numeric_lines)
{
    // The blanks are part of the format. The action is padded to six characters and absent parts
    // still leave their separators: a bare permit is followed by three blanks, a bare deny by two
    // of padding and the same three. With log set, one more blank comes before the word, hence the
    // six between "deny" and "log".
    const ip_case cases[] = {
        {"tcp to port 23", tcp_dst_23(), "permit 10.0.0.0/8 0.0.0.0/0 tcp dst eq 23"},
        {"both ports and estab", full_tcp(), "permit 10.1.2.3/32 192.168.1.0/24 tcp src lt 1024 dst eq 80 estab"},
        {"source port only", tcp_src_only(), "permit tcp src eq 1024  "},
        {"deny nothing else", ip_rule(IPF_DENY), "deny     "},
        {"permit nothing else", ip_rule(0), "permit   "},
        {"icmp type", icmp_type_8(), "deny   0.0.0.0/0 10.1.1.1/32 icmp type 8 "},
        {"named source with log", udp_named_log(), "permit =office 0.0.0.0/0 udp   log"},
        {"lt wins over gt", both_comparisons(), "permit udp src lt 5 dst lt 6"},
        {"gt", gt_ports(), "permit tcp src gt 1023 dst gt 6000"},
        {"other protocol", other_protocol(), "permit unknown   notify"},
        {"log and notify without protocol", log_notify_only(), "deny      log notify"},
        {"names on both sides", named_both(), "permit =lab =servers   "},
        {"icmp shows no ports", icmp_no_type_with_ports(), "permit icmp  "},
    };
    for (const auto &c : cases)
        EXPECT_EQ(numeric(c.rule), c.line) << c.what;
}

TEST(rules_format_test, ip_rule_named_form_uses_services_and_hosts)
{
    // Port 1023 is paired with "gt" and port 23 with no comparison bit, so one line shows a port
    // that stays a number and one that becomes a service name.
    kr_ip_rule r = ip_rule(IPF_SRC_ADDR | IPF_PROTO | IPF_DST_PORT | IPF_SRC_PORT | IPF_SRC_GT);
    set_text(r.src, sizeof r.src, "127.0.0.1");
    r.src_bits = 32;
    r.protocol = KR_PROTO_TCP;
    r.src_port = 1023;
    r.dst_port = 23;
    char out[256];
    // This switch is shared state outside the rule. It is set explicitly so that the result
    // doesn't depend on which test ran before.
    kr_set_numeric(0);
    kr_format_ip_rule(out, sizeof out, &r, 0);
    // 127.0.0.1 is "localhost" in the hosts file; 1023 has no service entry and stays a number.
    EXPECT_STREQ(out, "permit localhost/32 0.0.0.0/0 tcp src gt 1023 dst eq telnet");

    // A port beyond 65535 is no service, even where its low 16 bits would be one.
    r.dst_port = 65536 + 23;
    kr_format_ip_rule(out, sizeof out, &r, 0);
    EXPECT_STREQ(out, "permit localhost/32 0.0.0.0/0 tcp src gt 1023 dst eq 65559");

    // The switch governs host lookups alone: the address turns numeric, yet port 23 is still
    // written as telnet. Service names are turned off by the last argument of the formatter
    // instead.
    kr_set_numeric(1);
    r.dst_port = 23;
    kr_format_ip_rule(out, sizeof out, &r, 0);
    EXPECT_STREQ(out, "permit 127.0.0.1/32 0.0.0.0/0 tcp src gt 1023 dst eq telnet");
    // Put back because the setting outlives this test and later ones expect names.
    kr_set_numeric(0);
}

// The two sides get different lengths, 32 and 24, so that a length attached to the wrong name
// would show in the line.
kr_ip_rule both_hosts(const char *src, const char *dst)
{
    kr_ip_rule r = ip_rule(IPF_SRC_ADDR | IPF_DST_ADDR | IPF_PROTO | IPF_DST_PORT | IPF_ESTAB | IPF_LOG);
    set_text(r.src, sizeof r.src, src);
    r.src_bits = 32;
    set_text(r.dst, sizeof r.dst, dst);
    r.dst_bits = 24;
    r.protocol = KR_PROTO_TCP;
    r.dst_port = 23;
    return r;
}

// Host names as long as the address helpers give them are written whole, with their lengths.
TEST(rules_format_test, ip_rule_named_form_keeps_long_host_names)
{
    // 178 letters and the 12 characters of ".example.net" make 190.
    const std::string name190 = std::string(178, 'a') + ".example.net";
    // One byte of the name buffer is kept for the terminator, so this is the longest name that
    // fits.
    const std::string longest(KR_HOST_NAME_SIZE - 1, 'b');
    // Addresses are given with the first byte highest: 0x0a000100 is 10.0.1.0. The table answers
    // for as long as this object lives, so it must outlast the formatting calls below.
    fixed_resolver resolver({{name190, 0x0a000001}, {longest, 0x0a000100}, {longest + "c", 0x0a000200}});
    kr_set_numeric(0);
    ASSERT_EQ(name190.size(), 190u);

    // Two names of the greatest length take less than half of this, which leaves ample room for
    // the other words, and the first line can't be cut by the buffer.
    std::vector<char> out(4 * KR_HOST_NAME_SIZE);
    kr_ip_rule r = both_hosts("10.0.0.1", "10.0.1.0");
    int n = kr_format_ip_rule(out.data(), out.size(), &r, 0);
    std::string expected = "permit " + name190 + "/32 " + longest + "/24 tcp dst eq telnet estab log";
    EXPECT_EQ(std::string(out.data()), expected);
    EXPECT_EQ(static_cast<size_t>(n), expected.size());

    // A name longer than that is no answer: the address is shown, never a part of the name.
    r = both_hosts("10.0.0.1", "10.0.2.0");
    kr_format_ip_rule(out.data(), out.size(), &r, 0);
    EXPECT_EQ(std::string(out.data()), "permit " + name190 + "/32 10.0.2.0/24 tcp dst eq telnet estab log");

    // A caller's buffer too small for the names cuts the line at its end, as for any line.
    r = both_hosts("10.0.0.1", "10.0.1.0");
    // The cut falls inside the source length: "permit " and the name take 197 characters, and "/3"
    // fills the remaining two before the terminator.
    char small[200];
    n = kr_format_ip_rule(small, sizeof small, &r, 0);
    EXPECT_EQ(std::string(small), expected.substr(0, sizeof small - 1));
    // Unlike snprintf, the formatter returns what it wrote, here 199, and not the length the whole
    // line would have had.
    EXPECT_EQ(static_cast<size_t>(n), sizeof small - 1);
}

// A resolver's name is shown only where it reads back as a host word; else the address is.
TEST(rules_format_test, ip_rule_named_form_shows_the_address_for_odd_names)
{
    fixed_resolver resolver({{"two words", 0x0a000001},
                             {"a/b", 0x0a000002},
                             {"=office", 0x0a000003},
                             {"10.9.9.9", 0x0a000004},
                             {"tab\there", 0x0a000005},
                             {"ok.example", 0x0a000006}});
    kr_set_numeric(0);
    const struct {
        const char *addr;
        const char *shown;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"10.0.0.2", "10.0.0.2"},
        {"10.0.0.3", "10.0.0.3"},
        {"10.0.0.4", "10.0.0.4"},
        {"10.0.0.5", "10.0.0.5"},
        {"10.0.0.6", "ok.example"},
        // Its display form is empty, yet the address is given.
        {"0.0.0.0", "0.0.0.0"},
    };
    for (const auto &c : cases) {
        kr_ip_rule r = ip_rule(IPF_SRC_ADDR);
        set_text(r.src, sizeof r.src, c.addr);
        r.src_bits = 8;
        char out[256];
        kr_format_ip_rule(out, sizeof out, &r, 0);
        EXPECT_EQ(std::string(out), "permit " + std::string(c.shown) + "/8 0.0.0.0/0   ") << c.addr;
    }
}

TEST(rules_format_test, ip_rule_cut_cleanly_in_a_small_buffer)
{
    const kr_ip_rule r = full_tcp();
    const std::string whole = numeric(r);
    // Size 1 has room for the terminator alone and gives an empty string. The last size, 66, is
    // the first that holds all 65 characters.
    for (size_t size = 1; size <= whole.size() + 1; ++size) {
        char out[128];
        // Refilled on each pass, because the byte at out[size] would otherwise still hold text if
        // an earlier pass had written there.
        memset(out, 'Z', sizeof out);
        int n = kr_format_ip_rule(out, size, &r, 1);
        ASSERT_EQ(std::string(out), whole.substr(0, size - 1)) << size;
        ASSERT_EQ(static_cast<size_t>(n), size - 1);
        ASSERT_EQ(out[size], 'Z') << "written past the buffer at size " << size;
    }
    // With size 0 there is no room even for a terminator, so the single byte must stay as it is
    // and the count is 0.
    char untouched = 'Z';
    EXPECT_EQ(kr_format_ip_rule(&untouched, 0, &r, 1), 0);
    EXPECT_EQ(untouched, 'Z');
}

TEST(rules_format_test, fields_without_terminator_are_read_within_their_width)
{
    kr_ip_rule r = ip_rule(IPF_SRC_NAME);
    // Leaves the field without a zero byte. Reading it as an ordinary string would run on into the
    // members that follow, so the formatter has to stop at the field's width.
    memset(r.src, 'a', sizeof r.src);
    r.src[0] = '=';
    // A length far out of range, which must not show because a name is written without one.
    r.src_bits = 0x41414141;
    EXPECT_EQ(numeric(r), "permit =aaaaaaaaaaaaaaa 0.0.0.0/0   ");

    kr_ipx_rule x{};
    x.flags = IPXF_SRC_NET;
    // The same for an IPX field: exactly its ten bytes are written.
    memset(x.src_net, '1', sizeof x.src_net);
    char out[128];
    kr_format_ipx_rule(out, sizeof out, &x);
    EXPECT_STREQ(out, "permit srcnet 1111111111");
}

struct ipx_case {
    const char *what;
    kr_ipx_rule rule;
    const char *line;
};

// Takes the texts and sockets whether or not their flags are set, which lets the table hold a rule
// with full fields and no flags.
kr_ipx_rule ipx(uint32_t flags, const char *src_net, const char *src_host, uint32_t src_socket, const char *dst_net,
                const char *dst_host, uint32_t dst_socket)
{
    kr_ipx_rule r{};
    r.flags = flags;
    set_text(r.src_net, sizeof r.src_net, src_net);
    set_text(r.src_host, sizeof r.src_host, src_host);
    r.src_socket = src_socket;
    set_text(r.dst_net, sizeof r.dst_net, dst_net);
    set_text(r.dst_host, sizeof r.dst_host, dst_host);
    r.dst_socket = dst_socket;
    return r;
}

TEST(rules_format_test, ipx_rule_lines)
{
    // Sockets are written in upper-case hexadecimal with at least four digits: 0x451 becomes 0451,
    // 0xa becomes 000A, and 0x12345 keeps its five. Absent fields leave no blanks here, unlike in
    // IP lines; the two after a bare deny are the padding of the action.
    const ipx_case cases[] = {
        {"sockets",
         ipx(IPXF_SRC_NET | IPXF_SRC_SOCKET | IPXF_SRC_GT | IPXF_DST_SOCKET | IPXF_DST_LT, "0000ABCD", "", 0x451, "",
             "", 0x4000),
         "permit srcnet 0000ABCD srcsocket gt 0451 dstsocket lt 4000"},
        {"deny alone", ipx(IPXF_DENY, "", "", 0, "", "", 0), "deny  "},
        {"all fields, in order",
         ipx(IPXF_DENY | IPXF_SRC_NET | IPXF_SRC_HOST | IPXF_SRC_SOCKET | IPXF_DST_NET | IPXF_DST_HOST |
                 IPXF_DST_SOCKET | IPXF_DST_LT | IPXF_DST_GT,
             "1", "0800201a2b3c", 0x12345, "2", "ffffffffffff", 0xa),
         "deny   srcnet 1 srchost 0800201a2b3c srcsocket eq 12345 dstnet 2 dsthost ffffffffffff dstsocket lt 000A"},
        {"flag decides, not text", ipx(0, "0000ABCD", "x", 1, "y", "z", 2), "permit"},
    };
    for (const auto &c : cases) {
        char out[256];
        kr_format_ipx_rule(out, sizeof out, &c.rule);
        EXPECT_STREQ(out, c.line) << c.what;
    }
}

struct sap_case {
    const char *what;
    uint32_t flags;
    const char *server;
    uint32_t service;
    const char *network;
    const char *host;
    uint32_t socket;
    const char *line;
};

TEST(rules_format_test, sap_rule_lines)
{
    // The service number is hexadecimal as well but without leading zeros, so 0x47 is written as
    // 47 and 4 as 4, next to a socket padded to 0451. Service 0 is a real value and is written
    // when its flag is set.
    const sap_case cases[] = {
        {"service server socket", SAPF_SERVICE | SAPF_SERVER | SAPF_SOCKET | SAPF_LT, "FS1", 4, "", "", 0x451,
         "permit service 4 server FS1 socket lt 0451"},
        {"deny all fields", SAPF_DENY | SAPF_SERVICE | SAPF_SERVER | SAPF_NETWORK | SAPF_HOST | SAPF_SOCKET | SAPF_GT,
         "PRINT-1", 0x47, "0000ABCD", "0800201a2b3c", 0x8060,
         "deny   service 47 server PRINT-1 network 0000ABCD host 0800201a2b3c socket gt 8060"},
        {"service 0", SAPF_SERVICE, "", 0, "", "", 0, "permit service 0"},
        {"socket eq, both bits", SAPF_SOCKET | SAPF_LT | SAPF_GT, "", 0, "", "", 1, "permit socket lt 0001"},
    };
    for (const auto &c : cases) {
        kr_sap_rule r{};
        r.flags = c.flags;
        set_text(r.server, sizeof r.server, c.server);
        r.service = c.service;
        set_text(r.network, sizeof r.network, c.network);
        set_text(r.host, sizeof r.host, c.host);
        r.socket = c.socket;
        char out[256];
        kr_format_sap_rule(out, sizeof out, &r);
        EXPECT_STREQ(out, c.line) << c.what;
    }
}

TEST(rules_format_test, ipx_and_sap_cut_cleanly)
{
    kr_sap_rule r{};
    r.flags = SAPF_SERVER | SAPF_SOCKET;
    set_text(r.server, sizeof r.server, "A-SERVER-WITH-A-LONG-NAME");
    r.socket = 0x451;
    char out[16];
    memset(out, 'Z', sizeof out);
    // The size passed is smaller than the array, so the byte just past the allowed ten can be
    // examined: nine characters and the terminator fit.
    kr_format_sap_rule(out, 10, &r);
    EXPECT_STREQ(out, "permit se");
    EXPECT_EQ(out[10], 'Z');

    kr_ipx_rule x = ipx(IPXF_SRC_NET | IPXF_DST_NET, "0000ABCD", "", 0, "00001234", "", 0);
    memset(out, 'Z', sizeof out);
    kr_format_ipx_rule(out, 12, &x);
    EXPECT_STREQ(out, "permit srcn");
    EXPECT_EQ(out[12], 'Z');
}

TEST(rules_format_test, minutes)
{
    // The rows sit on both sides of each change of form: 60 minutes starts the hour form, 1440 the
    // day form. Days are whole ones with the rest dropped, so 2879 is still 1day, and they stop at
    // 99, which is reached at 99 * 1440 = 142560.
    const struct {
        uint32_t minutes;
        const char *text;
    } cases[] = {
        {0, "0"},           {59, "59"},         {60, "1:00"},       {90, "1:30"},
        {1439, "23:59"},    {1440, "1day"},     {2879, "1day"},     {2880, "2days"},
        {142559, "98days"}, {142560, "99days"}, {144000, "99days"}, {UINT32_MAX, "99days"},
    };
    for (const auto &c : cases) {
        char out[16];
        kr_format_minutes(out, sizeof out, c.minutes);
        EXPECT_STREQ(out, c.text) << c.minutes;
    }
    // Two characters and the terminator fit, so 23:59 is cut after the hours.
    char small[3];
    kr_format_minutes(small, sizeof small, 1439);
    EXPECT_STREQ(small, "23");
}

TEST(rules_format_test, addr_display)
{
    kr_set_numeric(0);
    EXPECT_STREQ(kr_addr_display(""), "");
    EXPECT_STREQ(kr_addr_display("0.0.0.0"), "");
    EXPECT_STREQ(kr_addr_display("127.0.0.1"), "localhost");
    // Not a dotted quad and no name: nothing to show.
    kr_set_numeric(1);
    EXPECT_STREQ(kr_addr_display("0.0.0.0"), "");
    EXPECT_STREQ(kr_addr_display("127.0.0.1"), "127.0.0.1");
    EXPECT_STREQ(kr_addr_display("192.0.2.77"), "192.0.2.77");
    EXPECT_STREQ(kr_addr_display("=office"), "");
    EXPECT_STREQ(kr_addr_display("10.1"), "");
    kr_set_numeric(0);
}

TEST(rules_format_test, addr_display_asks_the_installed_resolver)
{
    const std::string longest(KR_HOST_NAME_SIZE - 1, 'n');
    {
        // The inner block sets how long this resolver is in use: the check right after it depends
        // on the object having been destroyed.
        fixed_resolver resolver({{"gateway.example", 0x0a000001}, {longest, 0x0a000002}, {longest + "n", 0x0a000003}});
        kr_set_numeric(0);
        EXPECT_STREQ(kr_addr_display("10.0.0.1"), "gateway.example");
        EXPECT_EQ(std::string(kr_addr_display("10.0.0.2")), longest);
        // Too long for the helpers: the dotted quad, not a cut name.
        EXPECT_STREQ(kr_addr_display("10.0.0.3"), "10.0.0.3");
        // 127.0.0.1 is not in the table, whatever the hosts file says.
        EXPECT_STREQ(kr_addr_display("127.0.0.1"), "127.0.0.1");
        // Four calls made four lookups, so the overlong name and the missing address were asked
        // for too before falling back to the quad.
        const int asked = resolver.lookups();
        EXPECT_EQ(asked, 4);
        // The switch still keeps every lookup away.
        kr_set_numeric(1);
        EXPECT_STREQ(kr_addr_display("10.0.0.1"), "10.0.0.1");
        EXPECT_EQ(resolver.lookups(), asked);
        kr_set_numeric(0);
    }
    // Ended, the stand-in gives the system's resolver back.
    EXPECT_STREQ(kr_addr_display("127.0.0.1"), "localhost");

    // A resolver without one of its functions answers nothing that way.
    static const kr_resolver none = {nullptr, nullptr};
    // The table is static, so it stays valid for however long the pointer is in use.
    kr_set_resolver(&none);
    EXPECT_STREQ(kr_addr_display("127.0.0.1"), "127.0.0.1");
    EXPECT_STREQ(kr_host_to_dotted("localhost"), "");
    // A null pointer selects the system's resolver again. Leaving the empty one in place would
    // take host names away from later tests.
    kr_set_resolver(nullptr);
    EXPECT_STREQ(kr_host_to_dotted("localhost"), "127.0.0.1");
}

TEST(rules_format_test, dotted_to_bytes)
{
    // The conversion reports no errors. A part counts by its leading digits modulo 256, so 257
    // gives 1, -1 gives 255 and 12junk gives 12; a part with no digits or a missing one gives 0,
    // and a fifth part is ignored.
    const struct {
        const char *text;
        uint8_t bytes[4];
    } cases[] = {
        {"10.1.2.3", {10, 1, 2, 3}},
        {"255.255.255.255", {255, 255, 255, 255}},
        {"256.257.0.1", {0, 1, 0, 1}},
        {"1.2", {1, 2, 0, 0}},
        {"a.b.7.x", {0, 0, 7, 0}},
        {"1.2.3.4.5", {1, 2, 3, 4}},
        {"", {0, 0, 0, 0}},
        {"-1.12junk.3.99999999999", {255, 12, 3, 0xff}},
    };
    for (const auto &c : cases) {
        // Filled with nines so that a byte the conversion failed to write would show, as no
        // expected row contains a 9.
        uint8_t out[4] = {9, 9, 9, 9};
        kr_dotted_to_bytes(c.text, out);
        EXPECT_EQ(0, memcmp(out, c.bytes, 4)) << c.text;
    }
}

} // namespace
