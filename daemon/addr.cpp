#include "addr.h"

#include "kr/dotted_quad.h"

#include <arpa/inet.h>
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

// The shape test and the conversion are the access-server library's; both follow the same rules.
int is_dotted_quad(const char *text) { return kr_is_dotted_quad(text); }

uint32_t dotted_to_addr(const char *text) { return kr_dotted_to_addr(text); }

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
