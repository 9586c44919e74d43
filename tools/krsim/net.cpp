/*
 * Reads IPv4 addresses from text, writes them back for messages, and sets up the listening TCP
 * socket and the UDP socket towards the daemon. The set-up functions build the socket in a local
 * unique_fd and move it to the caller only after the last step has worked, so on failure the
 * caller's descriptor is untouched and error says which step went wrong.
 */
#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

bool resolve_ipv4(const std::string &host, in_addr &out)
{
    // A dotted quad is taken as it stands, without a name lookup.
    if (inet_pton(AF_INET, host.c_str(), &out) == 1)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    // The hints ask for AF_INET only, so the cast fits. The first address found is used, and it is
    // copied before the list is freed.
    out = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

bool parse_host_port(const std::string &text, sockaddr_in &out, std::string &error)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        error = "expected HOST:PORT, got \"" + text + "\"";
        return false;
    }
    std::string host = text.substr(0, colon), port_text = text.substr(colon + 1);
    char *end = nullptr;
    // strtoul reports overflow only through errno and never clears it, so an old value would look
    // like a failure.
    errno = 0;
    unsigned long port = strtoul(port_text.c_str(), &end, 10);
    // strtoul accepts a minus sign and wraps the value: with a 64-bit long,
    // "-18446744073709549973" would come out as 1643.
    if (errno != 0 || *end != '\0' || port == 0 || port > 65535 || port_text[0] == '-') {
        error = "bad port \"" + port_text + "\"";
        return false;
    }
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    if (!resolve_ipv4(host, out.sin_addr)) {
        error = "unknown host \"" + host + "\"";
        return false;
    }
    return true;
}

std::string to_text(const sockaddr_in &address)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

bool tcp_listen(const in_addr &address, uint16_t port, unique_fd &out, std::string &error)
{
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = std::string("socket: ") + strerror(errno);
        return false;
    }
    int on = 1;
    // Lets a restarted simulator bind its port again while old connections are still in TIME_WAIT.
    // The result is not checked, as bind reports a port that cannot be had.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = address;
    sin.sin_port = htons(port);
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        error = "cannot bind TCP " + to_text(sin) + ": " + strerror(errno);
        return false;
    }
    if (listen(fd.get(), 16) != 0) {
        error = std::string("listen: ") + strerror(errno);
        return false;
    }
    out = std::move(fd);
    return true;
}

bool udp_connect(const in_addr &address, const sockaddr_in &peer, unique_fd &out, std::string &error)
{
    unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = std::string("socket: ") + strerror(errno);
        return false;
    }
    // The port stays 0, so the kernel picks a free source port.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = address;
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        error = "cannot bind UDP " + to_text(sin) + ": " + strerror(errno);
        return false;
    }
    // On a UDP socket this sends nothing. It fixes the peer, so that send needs no address,
    // datagrams from elsewhere are dropped, and an ICMP port-unreachable comes back as an error on
    // recv.
    if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0) {
        error = "cannot address " + to_text(peer) + ": " + strerror(errno);
        return false;
    }
    out = std::move(fd);
    return true;
}
