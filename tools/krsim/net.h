// Descriptors and the few socket operations krsim needs, all on IPv4.
#pragma once

#include "device_frame.h"
#include "random.h"
#include "unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>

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
