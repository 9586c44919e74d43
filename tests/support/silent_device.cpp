/*
 * Opens a TCP socket that listens but is never accepted from, so the kernel completes connections
 * and leaves them queued. The constructor either ends with a listening descriptor or throws. The
 * destructor goes through the same close() that a test can call earlier.
 */
#include "silent_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr uint16_t COMMAND_PORT = 1643;
constexpr int BACKLOG = 256;
} // namespace

silent_device::silent_device(uint32_t addr) : addr_(addr)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error("silent device: socket");
    int on = 1;
    // Lets bind() succeed while earlier connections of the same address and port linger in
    // TIME_WAIT.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(addr);
    sin.sin_port = htons(COMMAND_PORT);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(fd_, BACKLOG) != 0) {
        ::close(fd_);
        throw std::runtime_error("silent device: bind or listen");
    }
}

silent_device::~silent_device() { close(); }

void silent_device::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // The -1 makes a second call harmless, as when the destructor follows an explicit close().
    fd_ = -1;
}
