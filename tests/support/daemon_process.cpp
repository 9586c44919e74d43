#include "daemon_process.h"

#include "loopback.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

bool udp_port_in_use(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(port);
    bool in_use = bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0;
    close(fd);
    return in_use;
}

daemon_process::daemon_process(const config_dir &config, const std::vector<std::string> &extra_args)
    : log_(config.log_path())
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_udp_port();
        std::vector<std::string> args = {"-x", "-l", log_, "-p", std::to_string(port_), "-d", config.path()};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        process_ = std::make_unique<child_process>("orvand", args, config.path());
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end && process_->running()) {
            if (udp_port_in_use(port_)) {
                // Bound; give the first turn's cache refresh a moment.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The port was taken by someone else between the probe and the bind: try another.
        process_.reset();
    }
    throw std::runtime_error("orvand did not start");
}

daemon_process::~daemon_process()
{
    if (process_ && process_->running()) {
        process_->signal(SIGTERM);
        if (process_->wait(std::chrono::seconds(5)) == -1)
            process_->signal(SIGKILL);
    }
}

std::string daemon_process::log() const { return read_file(log_); }

bool daemon_process::wait_for_log(const std::string &text, std::chrono::milliseconds timeout) const
{
    return wait_for_text(log_, text, timeout);
}

int daemon_process::stop()
{
    process_->signal(SIGTERM);
    return process_->wait();
}
