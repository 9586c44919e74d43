// The rule codec's round trip as one property: every line the parser accepts, written back in
// each form (numbers, names) and parsed again, gives the same rule, and writing that rule again
// gives the same line. The unit tables call it and so can a fuzz target; it needs only libkr.
//
// Host names come from the resolver installed in libkr (see fixed_resolver.h); the name-lookup
// switch (kr_set_numeric) is left as the caller set it.
#pragma once

#include <kr/rules.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct roundtrip_report {
    bool accepted = false; // the parser took the line
    std::string numeric;   // the rule written back with numbers only
    std::string named;     // with host and service names (IP rules only)
    std::string problem;   // empty when every form reads back as the same rule
};

namespace roundtrip_detail {

// Longer than any line the formatters write: two host names of the resolver's limit and the rest.
constexpr size_t LINE_SIZE = 2 * KR_HOST_NAME_SIZE + 512;
constexpr size_t MESSAGE_SIZE = 2 * KR_HOST_NAME_SIZE + 128;

inline void field(std::string &out, const char *what, const char *a, const char *b, size_t width)
{
    if (strncmp(a, b, width) != 0)
        out += std::string(" ") + what + " \"" + std::string(a, strnlen(a, width)) + "\" became \"" +
               std::string(b, strnlen(b, width)) + "\";";
}

inline void field(std::string &out, const char *what, unsigned long a, unsigned long b)
{
    if (a != b) {
        char text[96];
        snprintf(text, sizeof text, " %s 0x%lx became 0x%lx;", what, a, b);
        out += text;
    }
}

inline std::string difference(const kr_ip_rule &a, const kr_ip_rule &b)
{
    std::string d;
    field(d, "flags", a.flags, b.flags);
    field(d, "src", a.src, b.src, KR_IP_ADDR_SIZE);
    field(d, "src_bits", a.src_bits, b.src_bits);
    field(d, "dst", a.dst, b.dst, KR_IP_ADDR_SIZE);
    field(d, "dst_bits", a.dst_bits, b.dst_bits);
    field(d, "protocol", static_cast<unsigned long>(a.protocol), static_cast<unsigned long>(b.protocol));
    field(d, "src_port", a.src_port, b.src_port);
    field(d, "dst_port", a.dst_port, b.dst_port);
    return d;
}

inline std::string difference(const kr_ipx_rule &a, const kr_ipx_rule &b)
{
    std::string d;
    field(d, "flags", a.flags, b.flags);
    field(d, "src_net", a.src_net, b.src_net, KR_IPX_NET_SIZE);
    field(d, "src_host", a.src_host, b.src_host, KR_IPX_HOST_SIZE);
    field(d, "src_socket", a.src_socket, b.src_socket);
    field(d, "dst_net", a.dst_net, b.dst_net, KR_IPX_NET_SIZE);
    field(d, "dst_host", a.dst_host, b.dst_host, KR_IPX_HOST_SIZE);
    field(d, "dst_socket", a.dst_socket, b.dst_socket);
    return d;
}

inline std::string difference(const kr_sap_rule &a, const kr_sap_rule &b)
{
    std::string d;
    field(d, "flags", a.flags, b.flags);
    field(d, "server", a.server, b.server, KR_SAP_SERVER_SIZE);
    field(d, "service", a.service, b.service);
    field(d, "network", a.network, b.network, KR_IPX_NET_SIZE);
    field(d, "host", a.host, b.host, KR_IPX_HOST_SIZE);
    field(d, "socket", a.socket, b.socket);
    return d;
}

// One form of an accepted rule: the line it gives must parse to the same rule and write the same
// line again. Returns what went wrong, or "".
template <class Rule, class Parse, class Format>
std::string check_form(const char *form_name, const Rule &rule, const std::string &line, Parse parse, Format format)
{
    Rule back;
    std::vector<char> msg(MESSAGE_SIZE);
    if (parse(&back, line.c_str(), 1, msg.data(), msg.size()) != 0)
        return std::string("would read differently: the ") + form_name + " form \"" + line +
               "\" is refused: " + msg.data();
    const std::string d = difference(rule, back);
    if (!d.empty())
        return std::string("would read differently: the ") + form_name + " form \"" + line +
               "\" gives another rule:" + d;
    std::vector<char> again(LINE_SIZE);
    format(again.data(), again.size(), &back);
    if (line != again.data())
        return std::string("the ") + form_name + " form \"" + line + "\" is written again as \"" + again.data() + "\"";
    return "";
}

template <class Rule, class Parse, class Format>
roundtrip_report one_form(const std::string &text, Parse parse, Format format)
{
    roundtrip_report report;
    Rule rule;
    std::vector<char> msg(MESSAGE_SIZE);
    if (parse(&rule, text.c_str(), 1, msg.data(), msg.size()) != 0)
        return report;
    report.accepted = true;
    std::vector<char> line(LINE_SIZE);
    format(line.data(), line.size(), &rule);
    report.numeric = line.data();
    report.problem = check_form("numeric", rule, report.numeric, parse, format);
    return report;
}

} // namespace roundtrip_detail

inline roundtrip_report ip_roundtrip(const std::string &text)
{
    using namespace roundtrip_detail;
    roundtrip_report report;
    kr_ip_rule rule;
    std::vector<char> msg(MESSAGE_SIZE);
    if (kr_parse_ip_rule(&rule, text.c_str(), 1, msg.data(), msg.size()) != 0)
        return report;
    report.accepted = true;
    std::vector<char> line(LINE_SIZE);
    kr_format_ip_rule(line.data(), line.size(), &rule, 1);
    report.numeric = line.data();
    kr_format_ip_rule(line.data(), line.size(), &rule, 0);
    report.named = line.data();

    auto numeric = [](char *out, size_t size, const kr_ip_rule *r) { kr_format_ip_rule(out, size, r, 1); };
    auto named = [](char *out, size_t size, const kr_ip_rule *r) { kr_format_ip_rule(out, size, r, 0); };
    report.problem = check_form("numeric", rule, report.numeric, kr_parse_ip_rule, numeric);
    if (report.problem.empty())
        report.problem = check_form("named", rule, report.named, kr_parse_ip_rule, named);
    return report;
}

inline roundtrip_report ipx_roundtrip(const std::string &text)
{
    return roundtrip_detail::one_form<kr_ipx_rule>(text, kr_parse_ipx_rule, kr_format_ipx_rule);
}

inline roundtrip_report sap_roundtrip(const std::string &text)
{
    return roundtrip_detail::one_form<kr_sap_rule>(text, kr_parse_sap_rule, kr_format_sap_rule);
}
