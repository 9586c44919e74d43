#include "addr.h"

#include "kr/addr_text.h"
#include "kr/dotted_quad.h"

#include "text.h"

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
    // By hand rather than through snprintf: every request formats two addresses, and every
    // client of a compile one.
    int at = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        unsigned part = (addr >> shift) & 0xffu;
        if (part >= 100)
            buffer[at++] = static_cast<char>('0' + part / 100);
        if (part >= 10)
            buffer[at++] = static_cast<char>('0' + part / 10 % 10);
        buffer[at++] = static_cast<char>('0' + part % 10);
        if (shift != 0)
            buffer[at++] = '.';
    }
    buffer[at] = '\0';
    return at;
}

const char *addr_to_dotted_static(uint32_t addr)
{
    addr_to_dotted(dotted_static, addr);
    return dotted_static;
}

const char *addr_to_hostname(uint32_t addr)
{
    // Lookups go through libkr's resolver, which tests and fuzz targets replace with a fixed table.
    static char name[KR_HOST_NAME_SIZE];
    const uint8_t bytes[4] = {static_cast<uint8_t>(addr >> 24), static_cast<uint8_t>(addr >> 16),
                              static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)};
    const kr_resolver *resolver = kr_current_resolver();
    if (resolver->name_of != nullptr && resolver->name_of(bytes, name, sizeof name) == 0)
        return name;
    addr_to_dotted(hostname_fallback, addr);
    return hostname_fallback;
}

// The shape test and the conversion are the access-server library's; both follow the same rules.
int is_dotted_quad(const char *text) { return kr_is_dotted_quad(text); }

uint32_t dotted_to_addr(const char *text) { return kr_dotted_to_addr(text); }

uint32_t hostname_to_addr(const char *text) { return kr_host_to_addr(text); }
