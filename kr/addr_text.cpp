/*
 * Converts IPv4 addresses between dotted text, host names, four bytes in network order and 32-bit
 * values in host order. Lookups go through the installed resolver, which is the system's until
 * kr_set_resolver names another. The resolver pointer and the numeric switch are atomics shared by
 * the whole process, while returned texts sit in per-thread buffers that the next call of the same
 * function overwrites. kr_parse_prefix works through kr_host_to_dotted, so it overwrites that
 * function's last text too.
 */
#include "kr/addr_text.h"

#include "kr/dotted_quad.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr size_t IPV4_BYTES = 4;
constexpr uint32_t MAX_PREFIX_BITS = 32;
// Host names up to the resolver's own limit, so that a name is never cut into another one.
constexpr size_t HOST_TEXT_SIZE = KR_HOST_NAME_SIZE;
static_assert(KR_HOST_NAME_SIZE == NI_MAXHOST);

// The resolver's answers land in a buffer of the caller's (the reentrant forms), so that sessions in
// several threads may look names up at once.
constexpr size_t RESOLVER_AREA = 8192;

// A name that does not fit with its NUL is a failure, not a cut name. An answer too big for area
// fails the same way.
int system_name_of(const uint8_t addr[4], char *name, size_t size)
{
    hostent entry{};
    hostent *host = nullptr;
    char area[RESOLVER_AREA];
    int error = 0;
    if (gethostbyaddr_r(addr, IPV4_BYTES, AF_INET, &entry, area, sizeof area, &host, &error) != 0 || host == nullptr ||
        host->h_name == nullptr || strlen(host->h_name) >= size)
        return -1;
    memcpy(name, host->h_name, strlen(host->h_name) + 1);
    return 0;
}

// Takes the first address of the answer and ignores the others. The bytes arrive in network order,
// so addr[0] is the leftmost part of the quad.
int system_addr_of(const char *host, uint8_t addr[4])
{
    hostent storage{};
    hostent *entry = nullptr;
    char area[RESOLVER_AREA];
    int error = 0;
    if (gethostbyname_r(host, &storage, area, sizeof area, &entry, &error) != 0 || entry == nullptr ||
        entry->h_addrtype != AF_INET || entry->h_length != static_cast<int>(IPV4_BYTES) ||
        entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr)
        return -1;
    memcpy(addr, entry->h_addr_list[0], IPV4_BYTES);
    return 0;
}

constexpr kr_resolver SYSTEM_RESOLVER = {system_name_of, system_addr_of};

// A static inside a function is set up at the first call, so the resolver can be used even while
// other files' globals are still being constructed.
std::atomic<const kr_resolver *> &current_resolver()
{
    static std::atomic<const kr_resolver *> resolver{&SYSTEM_RESOLVER};
    return resolver;
}

std::atomic<bool> &numeric_switch()
{
    static std::atomic<bool> on{false};
    return on;
}

// The texts valid until the next call are the calling thread's.
char *display_buffer()
{
    thread_local char buffer[HOST_TEXT_SIZE];
    return buffer;
}

// Kept apart from display_buffer, so a text from kr_host_to_dotted survives a call of
// kr_addr_display on the same thread.
char *dotted_buffer()
{
    thread_local char buffer[HOST_TEXT_SIZE];
    return buffer;
}

void copy_text(char *out, size_t size, const char *text) { snprintf(out, size, "%s", text); }

// kr_dotted_to_addr gives 0 for a malformed quad too; only four parts of zeros really are 0.0.0.0.
// Empty parts ("...", "0..0.") are no address at all.
bool is_zero_quad(const char *text)
{
    int parts = 0;
    int digits = 0;
    for (;; ++text) {
        if (*text == '0') {
            ++digits;
        } else if (*text == '.' || *text == '\0') {
            if (digits == 0)
                return false;
            ++parts;
            digits = 0;
            if (*text == '\0')
                return parts == 4;
        } else {
            return false;
        }
    }
}

} // namespace

void kr_set_numeric(int on) { numeric_switch() = on != 0; }

// Only the pointer is stored, so the resolver must stay alive while it is installed. Null brings
// the system's back.
void kr_set_resolver(const kr_resolver *resolver)
{
    current_resolver() = resolver != nullptr ? resolver : &SYSTEM_RESOLVER;
}

const kr_resolver *kr_current_resolver() { return current_resolver(); }

const char *kr_addr_display(const char *text)
{
    char *out = display_buffer();
    out[0] = '\0';
    if (text == nullptr || *text == '\0' || strcmp(text, "0.0.0.0") == 0)
        return out;
    uint8_t bytes[IPV4_BYTES];
    kr_dotted_to_bytes(text, bytes);
    if (!numeric_switch()) {
        const kr_resolver *resolver = current_resolver();
        if (resolver->name_of != nullptr && resolver->name_of(bytes, out, HOST_TEXT_SIZE) == 0) {
            // An installed resolver might fill the buffer to its last byte without a NUL.
            out[HOST_TEXT_SIZE - 1] = '\0';
            return out;
        }
        // A failed lookup may have left part of a name behind.
        out[0] = '\0';
    }
    if (kr_is_dotted_quad(text) == 0)
        copy_text(out, HOST_TEXT_SIZE, text);
    return out;
}

void kr_dotted_to_bytes(const char *text, uint8_t out[4])
{
    memset(out, 0, IPV4_BYTES);
    const char *p = text;
    for (size_t part = 0; part < IPV4_BYTES; ++part) {
        // atoi's reading, without its overflow: sign, digits, the value reduced to 8 bits.
        while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
            ++p;
        bool negative = false;
        if (*p == '-' || *p == '+')
            negative = *p++ == '-';
        uint32_t value = 0;
        // The sum may wrap at 32 bits without harm: the low 8 bits, all that is kept, stay right.
        for (; *p >= '0' && *p <= '9'; ++p)
            value = value * 10 + static_cast<uint32_t>(*p - '0');
        if (negative)
            value = 0u - value;
        out[part] = static_cast<uint8_t>(value & 0xff);
        const char *dot = strchr(p, '.');
        if (dot == nullptr)
            break;
        p = dot + 1;
    }
}

// A quad is copied as it is, a name is looked up, and a failed lookup gives "". As in
// kr_addr_display, host must not point into the buffer of an earlier result.
const char *kr_host_to_dotted(const char *host)
{
    char *out = dotted_buffer();
    out[0] = '\0';
    if (kr_is_dotted_quad(host) == 0) {
        copy_text(out, HOST_TEXT_SIZE, host);
        return out;
    }
    if (*host == '\0')
        return out;
    uint8_t bytes[IPV4_BYTES];
    if (kr_resolve_host(host, bytes) != 0)
        return out;
    kr_bytes_to_dotted(bytes, out, HOST_TEXT_SIZE);
    return out;
}

int kr_resolve_host(const char *host, uint8_t addr[4])
{
    if (host == nullptr || *host == '\0')
        return -1;
    const kr_resolver *resolver = current_resolver();
    if (resolver->addr_of == nullptr)
        return -1;
    return resolver->addr_of(host, addr) == 0 ? 0 : -1;
}

uint32_t kr_host_to_addr(const char *text)
{
    if (text == nullptr)
        return 0;
    if (kr_is_dotted_quad(text) == 0)
        return kr_dotted_to_addr(text);
    uint8_t bytes[4];
    if (kr_resolve_host(text, bytes) != 0)
        return 0;
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

void kr_addr_to_dotted(char *out, size_t size, uint32_t addr)
{
    snprintf(out, size, "%u.%u.%u.%u", (addr >> 24) & 0xff, (addr >> 16) & 0xff, (addr >> 8) & 0xff, addr & 0xff);
}

void kr_bytes_to_dotted(const uint8_t bytes[4], char *out, size_t size)
{
    snprintf(out, size, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
}

int kr_parse_prefix(const char *text, uint32_t *addr, uint32_t *bits)
{
    if (text == nullptr || *text == '\0')
        return -1;
    const char *slash = strchr(text, '/');
    if (slash == nullptr)
        return -1;
    size_t host_length = static_cast<size_t>(slash - text);
    char host[HOST_TEXT_SIZE];
    if (host_length >= sizeof host)
        return -1;
    memcpy(host, text, host_length);
    host[host_length] = '\0';

    const char *dotted = kr_host_to_dotted(host);
    if (kr_is_dotted_quad(dotted) != 0)
        return -1;
    uint32_t value = kr_dotted_to_addr(dotted);
    if (value == 0 && !is_zero_quad(dotted))
        return -1;

    // Digits only: "24x" or "" must not pass as 24 or as "any address".
    const char *p = slash + 1;
    if (*p == '\0')
        return -1;
    uint32_t length = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        length = length * 10 + static_cast<uint32_t>(*p - '0');
        // Checked at each digit, so length is at most 32 before the next multiplication and cannot
        // overflow however long the text is. Leading zeros pass: "008" is 8.
        if (length > MAX_PREFIX_BITS)
            return -1;
    }
    *addr = value;
    *bits = length;
    return 0;
}
