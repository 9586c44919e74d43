#include "addr.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <netdb.h>

namespace {
char hostname_fallback[DOTTED_QUAD_SIZE];
char dotted_static[DOTTED_QUAD_SIZE];
} // namespace

int addr_to_dotted(char *buffer, uint32_t addr)
{
    return snprintf(buffer, DOTTED_QUAD_SIZE, "%u.%u.%u.%u", (addr >> 24) & 0xff, (addr >> 16) & 0xff,
                    (addr >> 8) & 0xff, addr & 0xff);
}

const char *addr_to_dotted_static(uint32_t addr)
{
    addr_to_dotted(dotted_static, addr);
    return dotted_static;
}

const char *addr_to_hostname(uint32_t addr)
{
    uint32_t net = htonl(addr);
    const hostent *host = gethostbyaddr(&net, sizeof net, AF_INET);
    if (host != nullptr && host->h_name != nullptr)
        return host->h_name;
    addr_to_dotted(hostname_fallback, addr);
    return hostname_fallback;
}

int is_dotted_quad(const char *text)
{
    if (text == nullptr || *text == '\0')
        return -1;
    int dots = 0;
    int digits = 0;
    for (const char *p = text; *p != '\0' && *p != ' '; ++p) {
        if (*p == '.') {
            ++dots;
            digits = 0;
        } else if (isdigit(static_cast<unsigned char>(*p))) {
            if (++digits > 3)
                return -1;
        } else {
            return -1;
        }
    }
    return dots == 3 ? 0 : -1;
}

uint32_t dotted_to_addr(const char *text)
{
    if (text == nullptr)
        return 0;
    uint32_t result = 0;
    const char *p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.')
                return 0;
            ++p;
        }
        unsigned value = 0;
        int digits = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            if (++digits > 3)
                return 0;
            value = value * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        }
        if (digits == 0 || value > 255)
            return 0;
        if (part < 3 && *p != '.')
            return 0;
        if (part == 3 && *p != '\0' && *p != '.')
            return 0;
        result = (result << 8) | value;
    }
    // Whatever follows the fourth part is not looked at.
    return result;
}

uint32_t hostname_to_addr(const char *text)
{
    if (text == nullptr)
        return 0;
    if (is_dotted_quad(text) == 0)
        return dotted_to_addr(text);
    const hostent *host = gethostbyname(text);
    uint32_t net;
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != sizeof net ||
        host->h_addr_list[0] == nullptr)
        return 0;
    memcpy(&net, host->h_addr_list[0], sizeof net);
    return ntohl(net);
}
