/*
 * Builds request datagrams, works out the digest a reply should carry and exchanges datagrams over
 * a bound UDP socket. The request's authenticator ties these together: the value put into the
 * request must be kept and passed to expected_reply_authenticator() with the reply. receive()
 * hands back the raw bytes, so comparing the digest is left to the caller.
 */
#include "udp_peer.h"

#include <arpa/inet.h>
#include <cstring>
#include <md5.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

bytes build_request(const info_request_fields &spec)
{
    // Written out byte by byte rather than with the protocol library's encoder, so that the
    // tests check the daemon against the wire format itself.
    bytes out(PACKET_HEADER_LENGTH, 0);
    out[0] = spec.code;
    out[1] = spec.id;
    std::memcpy(&out[AUTHENTICATOR_OFFSET], spec.auth.data(), AUTHENTICATOR_LENGTH);
    for (const auto &name : spec.filter_names) {
        out.push_back(ATTR_FILTER_NAME);
        // The length byte counts the attribute's own header as well, so name and header together
        // must fit in 255 bytes.
        out.push_back(static_cast<uint8_t>(name.size() + ATTR_HEADER_LENGTH));
        out.insert(out.end(), name.begin(), name.end());
    }
    if (spec.ip_address) {
        uint32_t a = *spec.ip_address;
        out.insert(out.end(),
                   {ATTR_IP_ADDRESS, ATTR_HEADER_LENGTH + NUMERIC_VALUE_LENGTH, static_cast<uint8_t>(a >> 24),
                    static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)});
    }
    // The total length is known once the attributes are in, so it is filled in last, high byte
    // first: 291 bytes give 1 and 35.
    out[2] = static_cast<uint8_t>(out.size() >> 8);
    out[3] = static_cast<uint8_t>(out.size());
    return out;
}

authenticator random_authenticator()
{
    // Static, so it is seeded once and later calls continue the same sequence.
    static std::mt19937 generator{std::random_device{}()};
    authenticator a;
    for (auto &b : a)
        b = static_cast<uint8_t>(generator());
    return a;
}

authenticator expected_reply_authenticator(const bytes &reply, const authenticator &request_auth,
                                           const std::string &secret)
{
    bytes data = reply;
    // A reply shorter than a header has no room for the authenticator and is hashed as it came, so
    // the copy cannot run past its end.
    if (data.size() >= PACKET_HEADER_LENGTH)
        std::memcpy(&data[AUTHENTICATOR_OFFSET], request_auth.data(), AUTHENTICATOR_LENGTH);
    data.insert(data.end(), secret.begin(), secret.end());
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, data.data(), data.size());
    authenticator digest;
    MD5Final(digest.data(), &context);
    return digest;
}

udp_peer::udp_peer(uint32_t addr, uint16_t port) : addr_(addr)
{
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0)
        throw std::runtime_error("socket");
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(addr);
    sin.sin_port = htons(port);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        close(fd_);
        throw std::runtime_error("bind udp peer");
    }
    socklen_t len = sizeof sin;
    // For port 0 the kernel chose the port in bind(); it is read back here so that port() gives
    // the real one.
    getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len);
    port_ = ntohs(sin.sin_port);
}

udp_peer::~udp_peer() { close(fd_); }

void udp_peer::send_to(uint16_t daemon_port, const bytes &datagram) const
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(daemon_port);
    if (sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) !=
        static_cast<ssize_t>(datagram.size()))
        throw std::runtime_error("sendto");
}

std::optional<bytes> udp_peer::receive(std::chrono::milliseconds timeout) const
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return std::nullopt;
    bytes buffer(PACKET_BUFFER_SIZE);
    ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    // An empty datagram gives n == 0 and comes back as an empty value, distinct from the nullopt
    // of a time-out or an error.
    if (n < 0)
        return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}
