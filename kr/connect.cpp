#include "kr/connect.h"

#include "kr/addr_text.h"
#include "kr/dotted_quad.h"
#include "kr/error.h"
#include "kr/message.h"
#include "kr/session.h"
#include "kr/timing.h"

#include "state.h"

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

// How one connection is made: the session's settings, or the defaults for kr_connect.
struct connection_plan {
    uint16_t device_port = KR_PORT;
    uint32_t local_addr = 0; // host order; 0: any
    int local_port_rule = KR_LOCAL_PORT_SEARCH;
    kr_timing timing;
};

connection_plan plan_of(const kr_session *session)
{
    connection_plan plan;
    plan.device_port = static_cast<uint16_t>(kr_session_device_port(session));
    plan.local_addr = session->local_addr;
    plan.local_port_rule = session->local_port_rule;
    plan.timing = *kr_session_timing(session);
    return plan;
}

// The access server's address in network order; false with the thread's code set when there is
// none.
bool find_address(const char *host, in_addr &addr)
{
    if (host == nullptr || *host == '\0') {
        kr_set_error(KR_EBADHOSTNAME);
        return false;
    }
    if (kr_is_dotted_quad(host) == 0) {
        uint32_t value = kr_dotted_to_addr(host);
        // 0 is the conversion's failure (a part above 255, an empty part, text after a blank),
        // and connecting to it would reach this host rather than an access server.
        if (value == 0) {
            kr_set_error(KR_EBADHOSTNAME);
            return false;
        }
        addr.s_addr = htonl(value);
        return true;
    }
    // Through the installed resolver, the one the address texts use.
    uint8_t bytes[sizeof addr.s_addr];
    if (kr_resolve_host(host, bytes) != 0) {
        kr_set_error(KR_EUNKNOWNHOST);
        return false;
    }
    memcpy(&addr.s_addr, bytes, sizeof addr.s_addr);
    return true;
}

sockaddr_in local_address(uint32_t addr, uint16_t port)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(addr);
    local.sin_port = htons(port);
    return local;
}

// Binds fd to the next free local port after *counter; false when none is left up to the last.
bool bind_local_port(int fd, uint32_t addr, int &counter)
{
    while (counter < KR_LAST_LOCAL_PORT) {
        ++counter;
        sockaddr_in local = local_address(addr, static_cast<uint16_t>(counter));
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0)
            return true;
    }
    return false;
}

void pause_after_refusal(const kr_timing &timing)
{
    if (timing.connect_pause != nullptr) {
        timing.connect_pause(timing.connect_pause_ms);
        return;
    }
    timespec pause{timing.connect_pause_ms / MS_PER_SECOND, (timing.connect_pause_ms % MS_PER_SECOND) * NS_PER_MS};
    nanosleep(&pause, nullptr); // a signal ends the pause early
}

int connect_once(const char *host, const connection_plan &plan)
{
    kr_set_error(KR_OK);
    in_addr addr{};
    if (!find_address(host, addr))
        return -1;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr = addr;
    remote.sin_port = htons(plan.device_port);
    int counter = KR_FIRST_LOCAL_PORT - 1;
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            kr_set_error(kr_system_error(errno));
            return -1;
        }
        if (plan.local_port_rule == KR_LOCAL_PORT_KERNEL) {
            // The kernel picks the port at the connect; only a chosen local address is bound.
            sockaddr_in local = local_address(plan.local_addr, 0);
            if (plan.local_addr != 0 && bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
                int error = errno;
                close(fd);
                kr_set_error(kr_system_error(error));
                return -1;
            }
        } else if (!bind_local_port(fd, plan.local_addr, counter)) {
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
        if (plan.local_port_rule == KR_LOCAL_PORT_KERNEL || (error != EADDRINUSE && error != EADDRNOTAVAIL))
            return -1;
    }
}

int connect_with_tries(const char *host, const connection_plan &plan)
{
    int tries = plan.timing.connect_tries;
    for (int attempt = 1;; ++attempt) {
        int fd = connect_once(host, plan);
        if (fd >= 0)
            return fd;
        if (kr_get_error() != kr_system_error(ECONNREFUSED))
            return -1;
        bool last = attempt >= tries;
        if (!last || plan.timing.skip_last_pause == 0)
            pause_after_refusal(plan.timing);
        if (last) {
            // The pause's own calls leave the refusal as the code.
            kr_set_error(kr_system_error(ECONNREFUSED));
            return -1;
        }
    }
}
} // namespace

int kr_connect_once(const char *host) { return connect_once(host, connection_plan{}); }

int kr_connect(const char *host)
{
    connection_plan plan;
    plan.timing = *kr_timing_of_process();
    return connect_with_tries(host, plan);
}

int kr_session_connect(kr_session *session, const char *host)
{
    kr_drop_connection(session);
    session->fd = connect_with_tries(host, plan_of(session));
    session->input_fd = session->fd;
    // The connection step works without a session; its code becomes the session's.
    kr_session_fail(session, kr_get_error());
    return session->fd < 0 ? -1 : 0;
}

int kr_open(const char *host, const char *password, kr_session *session)
{
    if (kr_session_connect(session, host) != 0)
        return -1;
    if (kr_login(session, password) != 0) {
        // Every failure of the login reads as a refusal; the cause says what it was, so that a
        // caller retries a connection the access server dropped and not a wrong password.
        int cause = kr_session_error(session);
        kr_session_fail(session, KR_EDENIED);
        kr_session_set_cause(session, cause != KR_OK ? cause : KR_EDENIED);
        return -1;
    }
    // ports is none after the login; the session keeps the table for its next refresh and frees it
    // with itself.
    kr_set_aside_ports(session);
    return 0;
}
