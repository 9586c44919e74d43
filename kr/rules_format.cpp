#include "kr/rules.h"

#include "kr/dotted_quad.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netdb.h>

namespace {

// Room for a port part of an IP rule line with its service name, "estab", "log" and "notify".
constexpr size_t PART_SIZE = 160;
// Longer service names are shown as numbers: cut, they would name another service or none.
constexpr size_t SERVICE_NAME_SIZE = 64;
// Room for an address part: the longest host name the address helpers return and "/32".
constexpr size_t ADDRESS_PART_SIZE = KR_HOST_NAME_SIZE + sizeof "/32" - 1;
constexpr size_t ACTION_WIDTH = 6;
constexpr uint32_t MAX_PORT = 65535;
constexpr uint32_t MINUTES_PER_HOUR = 60;
constexpr uint32_t MINUTES_PER_DAY = 1440;
constexpr uint32_t MAX_DAYS = 99;
constexpr const char *ANY_ADDRESS = "0.0.0.0/0";

// Appends formatted text to a sized buffer; once the buffer is full the rest is dropped and the
// text stays terminated.
class line_writer {
  public:
    line_writer(char *out, size_t size) : out_(out), size_(size), length_(0)
    {
        if (size_ > 0)
            out_[0] = '\0';
    }

    __attribute__((format(printf, 2, 3))) void add(const char *format, ...)
    {
        if (length_ + 1 >= size_)
            return;
        va_list args;
        va_start(args, format);
        int n = vsnprintf(out_ + length_, size_ - length_, format, args);
        va_end(args);
        if (n < 0)
            return;
        length_ += static_cast<size_t>(n);
        if (length_ >= size_)
            length_ = size_ - 1;
    }

    size_t length() const { return length_; }

  private:
    char *out_;
    size_t size_;
    size_t length_;
};

const char *ip_protocol_name(int32_t protocol) { return protocol == KR_PROTO_TCP ? "tcp" : "udp"; }

// The service's name for a port and protocol, or nullptr. Ports above 65535 have none: handing
// them to the services database would look up a different port. A name that the parser would read
// as another port (a services file giving one name to two ports) is no name either.
const char *service_name(uint32_t port, const char *protocol)
{
    if (port > MAX_PORT)
        return nullptr;
    const servent *entry = getservbyport(htons(static_cast<uint16_t>(port)), protocol);
    if (entry == nullptr || entry->s_name == nullptr)
        return nullptr;
    static char name[SERVICE_NAME_SIZE];
    if (strlen(entry->s_name) >= sizeof name)
        return nullptr;
    snprintf(name, sizeof name, "%s", entry->s_name);
    const servent *back = getservbyname(name, protocol);
    if (back == nullptr || ntohs(static_cast<uint16_t>(back->s_port)) != port)
        return nullptr;
    return name;
}

// A resolver's name shown as an address word must read back as a host: one word, no "/" to split
// it, no "=" that makes it a named address, and not the shape of another dotted quad.
bool plain_host_name(const char *name)
{
    if (name[0] == '\0' || name[0] == '=' || kr_is_dotted_quad(name) == 0)
        return false;
    for (const char *p = name; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c >= 0x7f || c == '/')
            return false;
    }
    return true;
}

// "src lt " / "src gt " / "src eq ": "lt" wins when both bits are set.
const char *comparison(uint32_t flags, uint32_t lt_bit, uint32_t gt_bit)
{
    if (flags & lt_bit)
        return "lt";
    if (flags & gt_bit)
        return "gt";
    return "eq";
}

// A record's text field up to its NUL, or its whole width when a filler left none.
int field_width(const char *field, size_t width) { return static_cast<int>(strnlen(field, width)); }

// The address text of one side: the name, "ADDR/BITS", or empty.
void side_text(char *out, size_t size, const char (&field)[KR_IP_ADDR_SIZE], uint32_t bits, bool named, bool given,
               int numeric)
{
    char addr[KR_IP_ADDR_SIZE + 1];
    snprintf(addr, sizeof addr, "%.*s", field_width(field, sizeof field), field);
    if (named) {
        snprintf(out, size, "%s", addr);
    } else if (given) {
        // 0.0.0.0 has an empty display form, and a name may not read back: the address itself then.
        const char *shown = numeric ? addr : kr_addr_display(addr);
        if (!plain_host_name(shown))
            shown = addr;
        snprintf(out, size, "%s/%u", shown, bits);
    } else if (size > 0) {
        out[0] = '\0';
    }
}

void port_text(char *out, size_t size, const char *lead, const char *side, const char *op, uint32_t port,
               const char *protocol, const char *tail, int numeric)
{
    const char *name = numeric ? nullptr : service_name(port, protocol);
    if (name != nullptr)
        snprintf(out, size, "%s%s %s %s%s", lead, side, op, name, tail);
    else
        snprintf(out, size, "%s%s %s %u%s", lead, side, op, port, tail);
}

} // namespace

int kr_format_ip_rule(char *out, size_t size, const kr_ip_rule *rule, int numeric)
{
    const uint32_t flags = rule->flags;
    const char *action = (flags & IPF_DENY) ? "deny" : "permit";

    char src[ADDRESS_PART_SIZE];
    char dst[ADDRESS_PART_SIZE];
    side_text(src, sizeof src, rule->src, rule->src_bits, flags & IPF_SRC_NAME, flags & IPF_SRC_ADDR, numeric);
    side_text(dst, sizeof dst, rule->dst, rule->dst_bits, flags & IPF_DST_NAME, flags & IPF_DST_ADDR, numeric);

    const char *protocol = "";
    char src_part[PART_SIZE] = " ";
    char dst_part[PART_SIZE] = " ";
    if (flags & IPF_PROTO) {
        if (rule->protocol == KR_PROTO_ICMP) {
            protocol = "icmp";
            if (flags & IPF_SRC_PORT)
                snprintf(src_part, sizeof src_part, " type %u", rule->src_port);
        } else if (rule->protocol == KR_PROTO_TCP || rule->protocol == KR_PROTO_UDP) {
            protocol = ip_protocol_name(rule->protocol);
            if (flags & IPF_SRC_PORT)
                port_text(src_part, sizeof src_part, " ", "src", comparison(flags, IPF_SRC_LT, IPF_SRC_GT),
                          rule->src_port, protocol, " ", numeric);
            if (flags & IPF_DST_PORT)
                port_text(dst_part, sizeof dst_part, "", "dst", comparison(flags, IPF_DST_LT, IPF_DST_GT),
                          rule->dst_port, protocol, "", numeric);
            if (flags & IPF_ESTAB) {
                size_t n = strlen(dst_part);
                snprintf(dst_part + n, sizeof dst_part - n, " estab");
            }
        } else {
            protocol = "unknown";
        }
    }
    // log and notify belong to every rule, with or without a protocol.
    if (flags & IPF_LOG) {
        size_t n = strlen(dst_part);
        snprintf(dst_part + n, sizeof dst_part - n, " log");
    }
    if (flags & IPF_NOTIFY) {
        size_t n = strlen(dst_part);
        snprintf(dst_part + n, sizeof dst_part - n, " notify");
    }

    line_writer line(out, size);
    if (src[0] == '\0' && dst[0] == '\0') {
        line.add("%-*.*s %s%s%s", static_cast<int>(ACTION_WIDTH), static_cast<int>(ACTION_WIDTH), action, protocol,
                 src_part, dst_part);
    } else {
        line.add("%-*.*s %s %s %s%s%s", static_cast<int>(ACTION_WIDTH), static_cast<int>(ACTION_WIDTH), action,
                 src[0] != '\0' ? src : ANY_ADDRESS, dst[0] != '\0' ? dst : ANY_ADDRESS, protocol, src_part, dst_part);
    }
    return static_cast<int>(line.length());
}

void kr_format_ipx_rule(char *out, size_t size, const kr_ipx_rule *rule)
{
    const uint32_t flags = rule->flags;
    line_writer line(out, size);
    line.add("%s", (flags & IPXF_DENY) ? "deny  " : "permit");
    if (flags & IPXF_SRC_NET)
        line.add(" srcnet %.*s", field_width(rule->src_net, KR_IPX_NET_SIZE), rule->src_net);
    if (flags & IPXF_SRC_HOST)
        line.add(" srchost %.*s", field_width(rule->src_host, KR_IPX_HOST_SIZE), rule->src_host);
    if (flags & IPXF_SRC_SOCKET)
        line.add(" srcsocket %s %04X", comparison(flags, IPXF_SRC_LT, IPXF_SRC_GT), rule->src_socket);
    if (flags & IPXF_DST_NET)
        line.add(" dstnet %.*s", field_width(rule->dst_net, KR_IPX_NET_SIZE), rule->dst_net);
    if (flags & IPXF_DST_HOST)
        line.add(" dsthost %.*s", field_width(rule->dst_host, KR_IPX_HOST_SIZE), rule->dst_host);
    if (flags & IPXF_DST_SOCKET)
        line.add(" dstsocket %s %04X", comparison(flags, IPXF_DST_LT, IPXF_DST_GT), rule->dst_socket);
}

void kr_format_sap_rule(char *out, size_t size, const kr_sap_rule *rule)
{
    const uint32_t flags = rule->flags;
    line_writer line(out, size);
    line.add("%s", (flags & SAPF_DENY) ? "deny  " : "permit");
    if (flags & SAPF_SERVICE)
        line.add(" service %X", rule->service);
    if (flags & SAPF_SERVER)
        line.add(" server %.*s", field_width(rule->server, KR_SAP_SERVER_SIZE), rule->server);
    if (flags & SAPF_NETWORK)
        line.add(" network %.*s", field_width(rule->network, KR_IPX_NET_SIZE), rule->network);
    if (flags & SAPF_HOST)
        line.add(" host %.*s", field_width(rule->host, KR_IPX_HOST_SIZE), rule->host);
    if (flags & SAPF_SOCKET)
        line.add(" socket %s %04X", comparison(flags, SAPF_LT, SAPF_GT), rule->socket);
}

void kr_format_minutes(char *out, size_t size, uint32_t minutes)
{
    if (minutes >= MINUTES_PER_DAY) {
        uint32_t days = minutes / MINUTES_PER_DAY;
        if (days > MAX_DAYS)
            days = MAX_DAYS;
        if (days == 1)
            snprintf(out, size, "1day");
        else
            snprintf(out, size, "%udays", days);
    } else if (minutes >= MINUTES_PER_HOUR) {
        snprintf(out, size, "%u:%02u", minutes / MINUTES_PER_HOUR, minutes % MINUTES_PER_HOUR);
    } else {
        snprintf(out, size, "%u", minutes);
    }
}
