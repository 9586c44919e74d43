/*
 * Gives tests a connected socket and control over process-wide state: the timing settings, the
 * batch and the current directory. The override classes save the old value before changing it, so
 * nested ones must end in reverse order.
 */
#include "kr_fixture.h"

#include "kr/message.h"

#include <arpa/inet.h>
#include <climits>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

int connect_to(uint32_t addr, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(addr);
    sin.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        close(fd);
        throw std::runtime_error("connect");
    }
    return fd;
}

timing_override::timing_override(const kr_timing &timing) : saved_(kr_timing_settings())
{
    kr_timing_settings() = timing;
}

timing_override::~timing_override() { kr_timing_settings() = saved_; }

void empty_batch()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("socketpair");
    kr_session session;
    kr_session_reset(&session);
    session.fd = pair[0];
    // Both ends stay open until the flush is done, so that what it writes has a living peer.
    kr_flush(&session);
    close(pair[0]);
    close(pair[1]);
}

cwd_override::cwd_override()
{
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr)
        throw std::runtime_error("getcwd");
    saved_ = here;
    if (chdir(dir_.path().c_str()) != 0)
        throw std::runtime_error("chdir");
}

cwd_override::~cwd_override()
{
    // Runs before dir_ is destroyed, so the process has left the temporary directory by then. A
    // failure is only printed, as a destructor should not throw.
    if (chdir(saved_.c_str()) != 0)
        perror("chdir back");
}
