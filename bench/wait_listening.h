// Waits for a program the benchmark started (krsim) to listen on its TCP port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// Tries to connect to dotted:port every 10 ms for up to 5 s; throws, naming what, if nothing listens.
inline void wait_until_listening(const char *dotted, int port, const std::string &what)
{
    for (int i = 0; i < 500; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, dotted, &sin.sin_addr);
        sin.sin_port = htons(static_cast<uint16_t>(port));
        bool up = connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0;
        close(fd);
        if (up)
            return;
        usleep(10000);
    }
    throw std::runtime_error(what + " did not start");
}
