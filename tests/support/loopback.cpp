#include "loopback.h"

#include "kr/connect.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

// Whether a socket holds addr's device port; false when that cannot be told (no descriptor left).
static bool device_port_held(uint32_t addr)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(addr);
    sin.sin_port = htons(KR_PORT);
    bool held = bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 && errno == EADDRINUSE;
    close(fd);
    return held;
}

uint32_t unique_loopback_addr()
{
    static std::atomic<unsigned> counter{0};
    unsigned pid = static_cast<unsigned>(getpid()) & 0xffff;
    uint32_t a = (pid >> 8) & 0xff, b = pid & 0xff;
    if (a == 0 && b == 0)
        b = 1; // keep away from 127.0.0.x, which the daemon's own traffic uses
    uint32_t addr = 0;
    // Another process whose id has the same low bits (ids wrap at 65,536 long before they end) may
    // hold an address still: one whose device port some socket holds is passed over.
    for (int tries = 0; tries < 250; ++tries) {
        unsigned n = counter++ % 250 + 2; // last byte 2..251
        addr = (127u << 24) | (a << 16) | (b << 8) | n;
        if (!device_port_held(addr))
            break;
    }
    return addr;
}

std::string dotted(uint32_t addr)
{
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff, addr & 0xff);
    return text;
}

// Binds a socket of the type to addr:port (port 0: the kernel chooses) and lets it go again: the
// port that was bound, or 0 when the bind failed.
static uint16_t probe_port(int type, uint32_t addr, uint16_t port)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(addr);
    sin.sin_port = htons(port);
    socklen_t len = sizeof sin;
    bool bound = bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0 &&
                 getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) == 0;
    close(fd);
    return bound ? ntohs(sin.sin_port) : 0;
}

static uint16_t free_port(int type)
{
    uint16_t port = probe_port(type, INADDR_LOOPBACK, 0);
    if (port == 0)
        throw std::runtime_error("bind");
    return port;
}

// Daemons under test bind every local address. Their ports come from below the kernel's ephemeral
// range, so that the ephemeral ports the tests' own sockets take never collide with them.
uint16_t free_udp_port()
{
    constexpr unsigned FIRST = 20000, COUNT = 12000;
    static std::mt19937 generator{std::random_device{}() ^ static_cast<unsigned>(getpid())};
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint16_t port = probe_port(SOCK_DGRAM, INADDR_ANY, static_cast<uint16_t>(FIRST + generator() % COUNT));
        if (port != 0)
            return port;
    }
    return free_port(SOCK_DGRAM);
}
uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }
