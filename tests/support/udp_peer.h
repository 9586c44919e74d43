// An access server's side of the request protocol, for tests: builds info-requests, sends them
// from a loopback address of the test's own, receives and checks replies.
#pragma once

#include "proto/wire.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;
using authenticator = std::array<uint8_t, AUTHENTICATOR_LENGTH>;

// The fields of one info-request to build: what build_request writes into the datagram.
struct info_request_fields {
    uint8_t code = CODE_INFO_REQUEST;
    uint8_t id = 1;
    authenticator auth{};
    std::vector<std::string> filter_names; // one "Filter-Name" attribute each
    std::optional<uint32_t> ip_address;    // "IP-Address", host order
};

// The datagram of an info-request, attributes in the order Filter-Name(s), IP-Address.
bytes build_request(const info_request_fields &spec);
authenticator random_authenticator();

// MD5 over the reply with the request authenticator in place of its own, then the secret:
// what the reply's authenticator must be. Computed here, independently of the daemon.
authenticator expected_reply_authenticator(const bytes &reply, const authenticator &request_auth,
                                           const std::string &secret);

class udp_peer {
  public:
    // Bound to addr (host order) on an ephemeral port, or on the given port.
    explicit udp_peer(uint32_t addr, uint16_t port = 0);
    ~udp_peer();
    udp_peer(const udp_peer &) = delete;
    udp_peer &operator=(const udp_peer &) = delete;

    uint32_t addr() const { return addr_; }
    uint16_t port() const { return port_; }
    int descriptor() const { return fd_; }                           // for polling many peers at once
    void send_to(uint16_t daemon_port, const bytes &datagram) const; // to 127.0.0.1
    // The next datagram, or nothing after the time-out.
    std::optional<bytes> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  private:
    int fd_;
    uint32_t addr_;
    uint16_t port_;
};
