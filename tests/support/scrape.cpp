/*
 * Fetches one HTTP reply over a fresh TCP connection and picks single values out of its text.
 * http_request sends, collects bytes until the peer closes, and only then splits the reply;
 * metric_value works on the body alone.
 */
#include "scrape.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

int tcp_connect(uint32_t addr, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(addr);
    to.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::optional<http_reply> http_request(uint16_t port, const std::string &method, const std::string &path, uint32_t addr,
                                       std::chrono::milliseconds timeout)
{
    int fd = tcp_connect(addr, port);
    if (fd < 0)
        return std::nullopt;
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: metrics\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return std::nullopt;
    }
    // One deadline for the whole reply, so a peer that sends byte by byte cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string raw;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            close(fd);
            return std::nullopt;
        }
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        raw.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0)
        return std::nullopt;
    http_reply reply;
    reply.status = atoi(raw.c_str() + 9);
    // The +2 keeps the last header line's CRLF, the +4 skips the blank line too. In "HTTP/1.1 200
    // OK\r\n\r\nhi" end is 15, so the headers take 17 characters and the body starts at 19.
    reply.headers = raw.substr(0, end + 2);
    reply.body = raw.substr(end + 4);
    return reply;
}

std::optional<double> metric_value(const std::string &text, const std::string &sample)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The space must follow at once: sample "a_total" takes "a_total 3" but not "a_total_x 3".
        if (line.size() > sample.size() && line.compare(0, sample.size(), sample) == 0 && line[sample.size()] == ' ')
            return strtod(line.c_str() + sample.size() + 1, nullptr);
    }
    return std::nullopt;
}
