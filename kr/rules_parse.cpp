#include "kr/rules.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>

// Keyword codes, shared by the three tables where the meaning is the same.
namespace {

constexpr int KW_DENY = 1;
constexpr int KW_PERMIT = 2;
constexpr int KW_EQUAL = 9;
constexpr int KW_LESS = 10;
constexpr int KW_GREATER = 11;

constexpr int KW_TCP = 3;
constexpr int KW_UDP = 4;
constexpr int KW_ICMP = 5;
constexpr int KW_SRC = 6;
constexpr int KW_DST = 7;
constexpr int KW_ESTABLISHED = 8;
constexpr int KW_IP = 14;
constexpr int KW_TYPE = 15;
constexpr int KW_LOG = 16;
constexpr int KW_NOTIFY = 17;

constexpr int KW_SRCNET = 3;
constexpr int KW_SRCHOST = 4;
constexpr int KW_SRCSOCKET = 5;
constexpr int KW_DSTNET = 6;
constexpr int KW_DSTHOST = 7;
constexpr int KW_DSTSOCKET = 8;

constexpr int KW_SERVER = 3;
constexpr int KW_NETWORK = 4;
constexpr int KW_HOST = 5;
constexpr int KW_SOCKET = 6;
constexpr int KW_SERVICE = 7;

} // namespace

const kr_keyword kr_ip_keywords[] = {
    {"de", "deny", KW_DENY},
    {"pe", "permit", KW_PERMIT},
    {"tc", "tcp", KW_TCP},
    {"ud", "udp", KW_UDP},
    {"ic", "icmp", KW_ICMP},
    {"sr", "src", KW_SRC},
    {"ds", "dst", KW_DST},
    {"es", "established", KW_ESTABLISHED},
    {"eq", "equal", KW_EQUAL},
    {"gt", "gt", KW_GREATER},
    {"gr", "greaterthan", KW_GREATER},
    {"lt", "lt", KW_LESS},
    {"les", "lessthan", KW_LESS},
    {"ip", "ip", KW_IP},
    {"ty", "type", KW_TYPE},
    {"lo", "log", KW_LOG},
    {"no", "notify", KW_NOTIFY},
    {"", "", KR_KEYWORD_END},
};

const kr_keyword kr_ipx_keywords[] = {
    {"de", "deny", KW_DENY},
    {"pe", "permit", KW_PERMIT},
    {"srcn", "srcnet", KW_SRCNET},
    {"srch", "srchost", KW_SRCHOST},
    {"srcs", "srcsocket", KW_SRCSOCKET},
    {"dstn", "dstnet", KW_DSTNET},
    {"dsth", "dsthost", KW_DSTHOST},
    {"dsts", "dstsocket", KW_DSTSOCKET},
    {"eq", "equal", KW_EQUAL},
    {"gt", "gt", KW_GREATER},
    {"gr", "greaterthan", KW_GREATER},
    {"lt", "lt", KW_LESS},
    {"les", "lessthan", KW_LESS},
    {"", "", KR_KEYWORD_END},
};

const kr_keyword kr_sap_keywords[] = {
    {"de", "deny", KW_DENY},           {"pe", "permit", KW_PERMIT}, {"serve", "server", KW_SERVER},
    {"ne", "network", KW_NETWORK},     {"ho", "host", KW_HOST},     {"so", "socket", KW_SOCKET},
    {"servi", "service", KW_SERVICE},  {"eq", "equal", KW_EQUAL},   {"gt", "gt", KW_GREATER},
    {"gr", "greaterthan", KW_GREATER}, {"lt", "lt", KW_LESS},       {"les", "lessthan", KW_LESS},
    {"", "", KR_KEYWORD_END},
};

namespace {

// Longer than any keyword or field of a rule: a longer word is always an error, reported whole
// from the text.
constexpr size_t WORD_SIZE = 256;
// IP address words also carry a host name as long as the address helpers give ("NAME/32").
constexpr size_t IP_WORD_SIZE = KR_HOST_NAME_SIZE + sizeof "/32" - 1;
// Room for a keyword as written; keywords are at most "greaterthan" long.
constexpr size_t KEYWORD_SIZE = 16;
constexpr uint32_t MAX_PORT = 65535;
constexpr uint32_t MAX_ICMP_TYPE = 255;
constexpr char NAME_MARK = '=';
// Service names given before any protocol word are those of TCP.
constexpr const char *DEFAULT_SERVICE_PROTOCOL = "tcp";

enum class port_side { none, source, destination };

// The words of one line, each kept as written and in small letters, with its place in the text
// so that a message can name the whole word however long it is.
class line_words {
  public:
    // Words of limit characters or more are cut (limit is at most IP_WORD_SIZE).
    explicit line_words(const char *text, size_t limit = WORD_SIZE)
        : cursor_(text != nullptr ? text : ""), limit_(limit)
    {
    }

    void next()
    {
        while (*cursor_ == ' ')
            ++cursor_;
        start_ = cursor_;
        cursor_ = kr_next_word(cursor_, word_, limit_, &length_);
        kr_lowercase(lower_, sizeof lower_, word_);
    }

    bool at_end() const { return *cursor_ == '\0'; }
    // False for a word cut to fit the buffer: it must not be read as a shorter one.
    bool whole() const { return length_ < limit_; }
    const char *word() const { return word_; }
    const char *lower() const { return lower_; }
    size_t length() const { return length_; }

    int match(const kr_keyword *table) const { return whole() ? kr_match_keyword(lower_, table) : -1; }

    // The word from the text, for "%.*s".
    const char *text() const { return start_; }
    int text_width(size_t limit) const { return static_cast<int>(length_ < limit ? length_ : limit); }

  private:
    const char *cursor_;
    size_t limit_;
    const char *start_ = nullptr;
    char word_[IP_WORD_SIZE] = "";
    char lower_[IP_WORD_SIZE] = "";
    size_t length_ = 0;
};

// A keyword kept for a message at the end of the line, as written or as matched.
struct kept_keyword {
    bool given = false;
    char text[KEYWORD_SIZE] = "";

    void keep(const char *word)
    {
        if (!given)
            snprintf(text, sizeof text, "%s", word);
        given = true;
    }
};

void clear_message(char *msg, size_t size)
{
    if (size > 0)
        msg[0] = '\0';
}

int unknown_parameter(char *msg, size_t size, int line, const line_words &words)
{
    snprintf(msg, size, "Error: Unknown parameter on line %d - %.*s", line, words.text_width(size), words.text());
    return -1;
}

// The SAP parser's own text, which callers may match.
int unknown_sap_parameter(char *msg, size_t size, int line, const line_words &words)
{
    snprintf(msg, size, "Error: Unknown paramtere on line %d - %.*s", line, words.text_width(size), words.text());
    return -1;
}

int unknown_command(char *msg, size_t size, int line)
{
    snprintf(msg, size, "Error: Unknown command on line %d", line);
    return -1;
}

// A port keyword whose comparison never came: the access server would read a port of 0 or none.
int missing_port_number(char *msg, size_t size, int line, const char *keyword)
{
    snprintf(msg, size, "Error: missing port number on line %d - %s", line, keyword);
    return -1;
}

// A field keyword at the end of the line: an empty field would swallow the next keyword once written.
int missing_value(char *msg, size_t size, int line, const char *keyword)
{
    snprintf(msg, size, "Error: missing value on line %d - %s", line, keyword);
    return -1;
}

int keyword_message(char *msg, size_t size, int line, const kept_keyword &word)
{
    snprintf(msg, size, "Error: Unknown parameter on line %d - %s", line, word.text);
    return -1;
}

int missing_socket_number(char *msg, size_t size)
{
    snprintf(msg, size, "%s", KR_MISSING_SOCKET_NUMBER);
    return -1;
}

int missing_socket_keyword(char *msg, size_t size)
{
    snprintf(msg, size, "%s", KR_MISSING_SOCKET_KEYWORD);
    return -1;
}

bool is_comparison(int code) { return code == KW_EQUAL || code == KW_LESS || code == KW_GREATER; }

// The comparison bits of one side: "lt", "gt" or neither for "equal". A later comparison of the
// same side replaces an earlier one with its port.
void set_comparison(uint32_t *flags, int code, uint32_t lt_bit, uint32_t gt_bit)
{
    *flags &= ~(lt_bit | gt_bit);
    if (code == KW_LESS)
        *flags |= lt_bit;
    else if (code == KW_GREATER)
        *flags |= gt_bit;
}

// Decimal digits only, at most max; false for anything else.
bool decimal_value(const char *word, uint32_t max, uint32_t *value)
{
    if (*word == '\0')
        return false;
    uint32_t v = 0;
    for (const char *p = word; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(*p - '0');
        if (v > max)
            return false;
    }
    *value = v;
    return true;
}

// A port word: a number from 1 to 65535, else a service name for the protocol. A word that
// starts with digits and goes on ("3com-tsmux") is a name, not a number.
bool port_value(const line_words &words, const char *protocol, uint32_t *port)
{
    if (!words.whole() || words.word()[0] == '\0')
        return false;
    uint32_t value = 0;
    if (decimal_value(words.word(), MAX_PORT, &value) && value != 0) {
        *port = value;
        return true;
    }
    const servent *entry = getservbyname(words.word(), protocol);
    if (entry == nullptr)
        return false;
    *port = ntohs(static_cast<uint16_t>(entry->s_port));
    return true;
}

// A field copy that never cuts: false when the word does not fit.
bool copy_field(char *field, size_t width, const line_words &words)
{
    if (!words.whole() || words.length() >= width)
        return false;
    memcpy(field, words.word(), words.length() + 1);
    return true;
}

// One address word of an IP rule: the first is the source, every later one the destination.
bool ip_address_word(kr_ip_rule *rule, const line_words &words, bool destination)
{
    char *field = destination ? rule->dst : rule->src;
    uint32_t *bits = destination ? &rule->dst_bits : &rule->src_bits;
    const uint32_t name_bit = destination ? IPF_DST_NAME : IPF_SRC_NAME;
    const uint32_t addr_bit = destination ? IPF_DST_ADDR : IPF_SRC_ADDR;

    if (words.word()[0] == NAME_MARK) {
        if (!copy_field(field, KR_IP_ADDR_SIZE, words))
            return false;
        rule->flags = (rule->flags & ~addr_bit) | name_bit;
        *bits = 0;
        return true;
    }
    uint32_t addr = 0;
    uint32_t length = 0;
    if (!words.whole() || kr_parse_prefix(words.word(), &addr, &length) != 0)
        return false;
    // Length 0 is any address: nothing is stored, but the word still counts as this side.
    if (length != 0) {
        kr_addr_to_dotted(field, KR_IP_ADDR_SIZE, addr);
        *bits = length;
        rule->flags = (rule->flags & ~name_bit) | addr_bit;
    }
    return true;
}

} // namespace

int kr_parse_ip_rule(kr_ip_rule *rule, const char *text, int line, char *msg, size_t msg_size)
{
    *rule = kr_ip_rule{};
    clear_message(msg, msg_size);
    line_words words(text, IP_WORD_SIZE);
    port_side side = port_side::none;
    kept_keyword pending;   // the "src" or "dst" still waiting for its comparison
    kept_keyword port_word; // the first "src", "dst" or "established": they need TCP or UDP
    kept_keyword type_word; // "type": it needs ICMP
    bool address_seen = false;
    const char *protocol = DEFAULT_SERVICE_PROTOCOL;

    do {
        words.next();
        const int code = words.match(kr_ip_keywords);
        if (code < 0) {
            if (!ip_address_word(rule, words, address_seen))
                return unknown_parameter(msg, msg_size, line, words);
            address_seen = true;
            continue;
        }
        switch (code) {
        case KW_DENY:
            rule->flags |= IPF_DENY;
            break;
        case KW_PERMIT:
            rule->flags &= ~IPF_DENY;
            break;
        case KW_TCP:
            rule->flags |= IPF_PROTO;
            rule->protocol = KR_PROTO_TCP;
            protocol = "tcp";
            break;
        case KW_UDP:
            rule->flags |= IPF_PROTO;
            rule->protocol = KR_PROTO_UDP;
            protocol = "udp";
            break;
        case KW_ICMP:
            // The type shares the source port's field: a type given stays, and a source port given
            // before would be lost (read as port 0 when a later word makes the rule TCP or UDP
            // again), so it is refused here rather than dropped.
            if (!type_word.given && (rule->flags & IPF_SRC_PORT))
                return keyword_message(msg, msg_size, line, port_word);
            if (!type_word.given)
                rule->src_port = 0;
            rule->flags |= IPF_PROTO;
            rule->protocol = KR_PROTO_ICMP;
            protocol = "icmp";
            break;
        case KW_SRC:
        case KW_DST: {
            const port_side next = code == KW_SRC ? port_side::source : port_side::destination;
            if (side != port_side::none && side != next)
                return missing_port_number(msg, msg_size, line, pending.text);
            rule->flags |= code == KW_SRC ? IPF_SRC_PORT : IPF_DST_PORT;
            side = next;
            pending = kept_keyword{};
            pending.keep(words.word());
            port_word.keep(words.word());
            break;
        }
        case KW_ESTABLISHED:
            rule->flags |= IPF_ESTAB;
            port_word.keep(words.word());
            break;
        case KW_EQUAL:
        case KW_LESS:
        case KW_GREATER: {
            words.next();
            uint32_t port = 0;
            if (!port_value(words, protocol, &port))
                return unknown_parameter(msg, msg_size, line, words);
            if (side == port_side::source) {
                rule->src_port = port;
                set_comparison(&rule->flags, code, IPF_SRC_LT, IPF_SRC_GT);
            } else if (side == port_side::destination) {
                rule->dst_port = port;
                set_comparison(&rule->flags, code, IPF_DST_LT, IPF_DST_GT);
            } else {
                return unknown_command(msg, msg_size, line);
            }
            side = port_side::none;
            break;
        }
        case KW_TYPE: {
            type_word.keep(words.lower());
            if (!(rule->flags & IPF_PROTO) || rule->protocol != KR_PROTO_ICMP)
                return keyword_message(msg, msg_size, line, type_word);
            words.next();
            // No word at the end of the line is type 0; any other word must be a type number.
            uint32_t type = 0;
            if (words.length() != 0 && (!words.whole() || !decimal_value(words.word(), MAX_ICMP_TYPE, &type)))
                return unknown_parameter(msg, msg_size, line, words);
            rule->flags |= IPF_SRC_PORT;
            rule->src_port = type;
            break;
        }
        case KW_LOG:
            rule->flags |= IPF_LOG;
            break;
        case KW_NOTIFY:
            rule->flags |= IPF_NOTIFY;
            break;
        case KW_IP:
        default:
            break;
        }
    } while (!words.at_end());

    // Words that only the other protocols have would be dropped from the rule as the access server
    // lists it: ports and "established" without TCP or UDP leave a wider rule, a protocol word
    // after "type" a port in place of the ICMP type.
    if (side != port_side::none)
        return missing_port_number(msg, msg_size, line, pending.text);
    const bool ports = (rule->flags & IPF_PROTO) && (rule->protocol == KR_PROTO_TCP || rule->protocol == KR_PROTO_UDP);
    if (port_word.given && !ports)
        return keyword_message(msg, msg_size, line, port_word);
    if (type_word.given && rule->protocol != KR_PROTO_ICMP)
        return keyword_message(msg, msg_size, line, type_word);
    return 0;
}

namespace {

// A comparison's socket word, hexadecimal: 0 when it gives none.
bool socket_value(const line_words &words, uint32_t *socket)
{
    if (!words.whole())
        return false;
    *socket = kr_parse_hex(words.word());
    return true;
}

} // namespace

int kr_parse_ipx_rule(kr_ipx_rule *rule, const char *text, int line, char *msg, size_t msg_size)
{
    *rule = kr_ipx_rule{};
    clear_message(msg, msg_size);
    line_words words(text);
    port_side side = port_side::none;

    do {
        words.next();
        const int code = words.match(kr_ipx_keywords);
        if (code < 0)
            return unknown_parameter(msg, msg_size, line, words);
        // A socket keyword without its comparison would be written as socket 0.
        if ((code == KW_SRCSOCKET && side == port_side::destination) ||
            (code == KW_DSTSOCKET && side == port_side::source))
            return missing_socket_number(msg, msg_size);
        if (is_comparison(code)) {
            words.next();
            uint32_t socket = 0;
            if (!socket_value(words, &socket))
                return unknown_parameter(msg, msg_size, line, words);
            if (socket == 0)
                return missing_socket_number(msg, msg_size);
            if (side == port_side::source) {
                rule->src_socket = socket;
                set_comparison(&rule->flags, code, IPXF_SRC_LT, IPXF_SRC_GT);
            } else if (side == port_side::destination) {
                rule->dst_socket = socket;
                set_comparison(&rule->flags, code, IPXF_DST_LT, IPXF_DST_GT);
            } else {
                return missing_socket_keyword(msg, msg_size);
            }
            side = port_side::none;
            continue;
        }
        char *field = nullptr;
        size_t width = 0;
        switch (code) {
        case KW_DENY:
            rule->flags |= IPXF_DENY;
            break;
        case KW_PERMIT:
            rule->flags &= ~IPXF_DENY;
            break;
        case KW_SRCNET:
            rule->flags |= IPXF_SRC_NET;
            field = rule->src_net;
            width = sizeof rule->src_net;
            break;
        case KW_SRCHOST:
            rule->flags |= IPXF_SRC_HOST;
            field = rule->src_host;
            width = sizeof rule->src_host;
            break;
        case KW_SRCSOCKET:
            rule->flags |= IPXF_SRC_SOCKET;
            side = port_side::source;
            break;
        case KW_DSTNET:
            rule->flags |= IPXF_DST_NET;
            field = rule->dst_net;
            width = sizeof rule->dst_net;
            break;
        case KW_DSTHOST:
            rule->flags |= IPXF_DST_HOST;
            field = rule->dst_host;
            width = sizeof rule->dst_host;
            break;
        case KW_DSTSOCKET:
            rule->flags |= IPXF_DST_SOCKET;
            side = port_side::destination;
            break;
        default:
            break;
        }
        if (field != nullptr) {
            kept_keyword keyword;
            keyword.keep(words.word());
            words.next();
            if (words.length() == 0)
                return missing_value(msg, msg_size, line, keyword.text);
            if (!copy_field(field, width, words))
                return unknown_parameter(msg, msg_size, line, words);
        }
    } while (!words.at_end());
    if (side != port_side::none)
        return missing_socket_number(msg, msg_size);
    return 0;
}

int kr_parse_sap_rule(kr_sap_rule *rule, const char *text, int line, char *msg, size_t msg_size)
{
    *rule = kr_sap_rule{};
    clear_message(msg, msg_size);
    line_words words(text);
    bool socket_context = false;

    do {
        words.next();
        const int code = words.match(kr_sap_keywords);
        if (code < 0)
            return unknown_sap_parameter(msg, msg_size, line, words);
        if (is_comparison(code)) {
            words.next();
            uint32_t socket = 0;
            if (!socket_value(words, &socket))
                return unknown_sap_parameter(msg, msg_size, line, words);
            if (socket == 0)
                return missing_socket_number(msg, msg_size);
            if (!socket_context)
                return missing_socket_keyword(msg, msg_size);
            rule->socket = socket;
            set_comparison(&rule->flags, code, SAPF_LT, SAPF_GT);
            socket_context = false;
            continue;
        }
        char *field = nullptr;
        size_t width = 0;
        switch (code) {
        case KW_DENY:
            rule->flags |= SAPF_DENY;
            break;
        case KW_PERMIT:
            rule->flags &= ~SAPF_DENY;
            break;
        case KW_SERVER:
            rule->flags |= SAPF_SERVER;
            field = rule->server;
            width = sizeof rule->server;
            break;
        case KW_NETWORK:
            rule->flags |= SAPF_NETWORK;
            field = rule->network;
            width = sizeof rule->network;
            break;
        case KW_HOST:
            rule->flags |= SAPF_HOST;
            field = rule->host;
            width = sizeof rule->host;
            break;
        case KW_SOCKET:
            rule->flags |= SAPF_SOCKET;
            socket_context = true;
            break;
        case KW_SERVICE: {
            words.next();
            uint32_t service = 0;
            // 0 is a service type of its own here.
            if (!socket_value(words, &service))
                return unknown_sap_parameter(msg, msg_size, line, words);
            rule->flags |= SAPF_SERVICE;
            rule->service = service;
            break;
        }
        default:
            break;
        }
        if (field != nullptr) {
            kept_keyword keyword;
            keyword.keep(words.word());
            words.next();
            if (words.length() == 0)
                return missing_value(msg, msg_size, line, keyword.text);
            if (!copy_field(field, width, words))
                return unknown_sap_parameter(msg, msg_size, line, words);
        }
    } while (!words.at_end());
    if (socket_context)
        return missing_socket_number(msg, msg_size);
    return 0;
}
