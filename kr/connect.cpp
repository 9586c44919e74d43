#include "kr/connect.h"

#include "kr/addr_text.h"
#include "kr/dotted_quad.h"
#include "kr/error.h"
#include "kr/message.h"
#include "kr/session.h"
#include "kr/timing.h"

#include "error_cause.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int MS_PER_SECOND = 1000;
constexpr long NS_PER_MS = 1000000;

// The access server's address in network order; false with kr_errno set when there is none.
bool find_address(const char *host, in_addr &addr)
{
    if (host == nullptr || *host == '\0') {
        kr_set_error(KR_EUNKNOWNDEV);
        return false;
    }
    if (kr_is_dotted_quad(host) == 0) {
        uint32_t value = kr_dotted_to_addr(host);
        // 0 is the conversion's failure (a part above 255, an empty part, text after a blank),
        // and connecting to it would reach this host rather than an access server.
        if (value == 0) {
            kr_set_error(KR_EUNKNOWNDEV);
            return false;
        }
        addr.s_addr = htonl(value);
        return true;
    }
    // Through the installed resolver, the one the address texts use.
    uint8_t bytes[sizeof addr.s_addr];
    if (kr_resolve_host(host, bytes) != 0) {
        kr_set_error(KR_EUNKNOWNDEV);
        return false;
    }
    memcpy(&addr.s_addr, bytes, sizeof addr.s_addr);
    return true;
}

// Binds fd to the next free local port after *counter; false when none is left up to the last.
bool bind_local_port(int fd, int &counter)
{
    while (counter < KR_LAST_LOCAL_PORT) {
        ++counter;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(static_cast<uint16_t>(counter));
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0)
            return true;
    }
    return false;
}

void pause_after_refusal()
{
    const kr_timing &timing = kr_timing_settings();
    if (timing.connect_pause != nullptr) {
        timing.connect_pause(timing.connect_pause_ms);
        return;
    }
    timespec pause{timing.connect_pause_ms / MS_PER_SECOND, (timing.connect_pause_ms % MS_PER_SECOND) * NS_PER_MS};
    nanosleep(&pause, nullptr); // a signal ends the pause early
}
} // namespace

int kr_connect_once(const char *host)
{
    kr_set_error(KR_OK);
    in_addr addr{};
    if (!find_address(host, addr))
        return -1;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr = addr;
    remote.sin_port = htons(KR_PORT);
    int counter = KR_FIRST_LOCAL_PORT - 1;
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            kr_set_error(-1);
            return -1;
        }
        if (!bind_local_port(fd, counter)) {
            close(fd);
            kr_set_error(KR_ENOPORTS);
            return -1;
        }
        if (connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) == 0)
            return fd;
        int error = errno;
        close(fd);
        kr_set_error(kr_system_error(error));
        // The same local port and remote address are still in use by an older connection.
        if (error != EADDRINUSE && error != EADDRNOTAVAIL)
            return -1;
    }
}

int kr_connect(const char *host)
{
    int tries = kr_timing_settings().connect_tries;
    for (int attempt = 1;; ++attempt) {
        int fd = kr_connect_once(host);
        if (fd >= 0)
            return fd;
        if (kr_get_error() != kr_system_error(ECONNREFUSED))
            return -1;
        pause_after_refusal();
        if (attempt >= tries)
            return -1;
    }
}

int kr_open(const char *host, const char *password, kr_session *session)
{
    kr_discard_batch();
    session->fd = kr_connect(host);
    if (session->fd < 0)
        return -1;
    if (kr_login(session, password) != 0) {
        // Every failure of the login reads as a refusal; the cause says what it was, so that a
        // caller retries a connection the access server dropped and not a wrong password.
        int cause = kr_get_cause();
        kr_set_error(KR_EDENIED);
        kr_set_cause(cause != KR_OK ? cause : KR_EDENIED);
        return -1;
    }
    // The table belongs to whoever made it; a caller that wants to free it keeps its pointer.
    session->ports = nullptr;
    return 0;
}
