// Descriptors and the few socket operations krsim needs, all on IPv4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <unistd.h>

class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// A dotted quad or a host name to an IPv4 address (network order). false when unknown.
bool resolve_ipv4(const std::string &host, in_addr &out);
// "HOST:PORT" split and resolved. false with a message otherwise.
bool parse_host_port(const std::string &text, sockaddr_in &out, std::string &error);
std::string to_text(const sockaddr_in &address);

// A listening TCP socket on address:port; false with a message.
bool tcp_listen(const in_addr &address, uint16_t port, unique_fd &out, std::string &error);
// A UDP socket bound to address (any port) and connected to peer, so that only the peer's
// datagrams arrive on it.
bool udp_connect(const in_addr &address, const sockaddr_in &peer, unique_fd &out, std::string &error);

// Waits until fd is readable: 1 readable, 0 time-out, -1 error. A negative timeout waits for ever.
int wait_readable(int fd, int timeout_ms);

enum class read_result { done, closed, timed_out, failed };
// Exactly length bytes, each wait for more at most timeout_ms (negative: no limit).
read_result read_exact(int fd, void *buffer, size_t length, int timeout_ms);
// All bytes in one send where the socket takes them; false when the peer is gone.
bool write_all(int fd, const void *bytes, size_t length);

// Fills out with bytes from the kernel's random source; false when it cannot.
bool fill_random(void *out, size_t length);
