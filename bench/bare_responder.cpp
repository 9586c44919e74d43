// bare_responder: the least an answerer of info-requests can do, as the limit the daemon is
// measured against. It receives a datagram, signs an info-accept with the MD5 response
// authenticator and sends it; with --fork it does the signing and sending in a child forked for
// each request, as the daemon's worker does, and reaps the children in the main loop.
#include "secret.h"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <md5.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr size_t HEADER = 20;
constexpr size_t DATAGRAM = 4096;
constexpr uint8_t INFO_REQUEST = 20;
constexpr uint8_t INFO_ACCEPT = 21;

void answer(int fd, const uint8_t *request, const sockaddr_in &to, const secret_text &secret)
{
    uint8_t reply[HEADER];
    reply[0] = INFO_ACCEPT;
    reply[1] = request[1];
    reply[2] = 0;
    reply[3] = HEADER;
    memcpy(reply + 4, request + 4, 16);
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, reply, HEADER);
    MD5Update(&context, reinterpret_cast<const uint8_t *>(secret.c_str()), secret.size());
    MD5Final(reply + 4, &context);
    explicit_bzero(&context, sizeof context);
    sendto(fd, reply, sizeof reply, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}
} // namespace

int main(int argc, char **argv)
{
    std::string address = "127.0.0.1";
    int port = 0;
    bool fork_each = false;
    std::string secret_env;
    CLI::App app{"Answers every info-request with a signed info-accept: the limit of an answerer."};
    app.add_option("--address", address, "address to listen on (default 127.0.0.1)");
    app.add_option("-p,--port", port, "UDP port")->required()->check(CLI::Range(1, 65535));
    app.add_option("--secret-env", secret_env, "environment variable holding the shared secret")->required();
    app.add_flag("--fork", fork_each, "answer each request in a forked child");
    CLI11_PARSE(app, argc, argv);

    secret_text secret;
    std::string error;
    if (!read_secret_env(secret_env, secret, error)) {
        fprintf(stderr, "bare_responder: %s\n", error.c_str());
        return 1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || inet_pton(AF_INET, address.c_str(), &self.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0) {
        fprintf(stderr, "bare_responder: cannot listen on %s:%d: %s\n", address.c_str(), port, strerror(errno));
        return 1;
    }
    uint8_t buffer[DATAGRAM];
    for (;;) {
        if (fork_each)
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
        if (n < static_cast<ssize_t>(HEADER) || buffer[0] != INFO_REQUEST)
            continue;
        if (!fork_each) {
            answer(fd, buffer, from, secret);
            continue;
        }
        pid_t child = fork();
        if (child == 0) {
            answer(fd, buffer, from, secret);
            _exit(0);
        }
    }
}
