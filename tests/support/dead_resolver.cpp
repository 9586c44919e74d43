#include "dead_resolver.h"

#include "loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr uint16_t DNS_PORT = 53;
constexpr size_t DNS_HEADER = 12;
constexpr const char *SYSTEM_RESOLV_CONF = "/etc/resolv.conf";

// The address a PTR query "d.c.b.a.in-addr.arpa" asks about, or 0 for any other question.
uint32_t reverse_query_addr(const uint8_t *data, size_t length)
{
    std::vector<std::string> labels;
    for (size_t at = DNS_HEADER; at < length;) {
        size_t n = data[at++];
        if (n == 0)
            break;
        if (n > 63 || at + n > length)
            return 0;
        labels.emplace_back(reinterpret_cast<const char *>(data + at), n);
        at += n;
    }
    if (labels.size() != 6 || strcasecmp(labels[4].c_str(), "in-addr") != 0 ||
        strcasecmp(labels[5].c_str(), "arpa") != 0)
        return 0;
    uint32_t addr = 0;
    for (int i = 3; i >= 0; --i) {
        const std::string &part = labels[static_cast<size_t>(i)];
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        unsigned value = static_cast<unsigned>(std::stoul(part));
        if (value > 255)
            return 0;
        addr = addr << 8 | value;
    }
    return addr;
}

// Whether a child can make a mount namespace and lay a file over /etc/resolv.conf: 0, or the
// error that stopped it (the child's own errno, carried back in its exit status).
int namespace_error(const std::string &resolv_conf)
{
    pid_t pid = fork();
    if (pid < 0)
        return errno;
    if (pid == 0)
        _exit(isolate_resolver(resolv_conf.c_str()) ? 0 : (errno > 0 && errno < 256 ? errno : 255));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status))
        return ECHILD;
    return WEXITSTATUS(status);
}
} // namespace

bool isolate_resolver(const char *resolv_conf)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(resolv_conf, SYSTEM_RESOLV_CONF, nullptr, MS_BIND, nullptr) != 0)
        return false;
    // Root as the daemon runs here is bound by file modes like a service user: a directory of
    // mode 0500 is then unwritable for it, as a test of an unwritable directory needs.
    for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
            return false;
    return true;
}

dead_resolver::dead_resolver()
{
    if (geteuid() != 0) {
        why_not_ = "a private resolver needs root (a mount namespace and port 53)";
        return;
    }
    addr_ = unique_loopback_addr();
    resolv_conf_ = dir_.write("resolv.conf", "nameserver " + dotted(addr_) + "\n");
    if (int error = namespace_error(resolv_conf_); error != 0) {
        why_not_ = std::string("no mount namespace with a private resolv.conf: ") +
                   (error == 255 ? "unknown error" : strerror(error));
        return;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(addr_);
    sin.sin_port = htons(DNS_PORT);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        why_not_ = "cannot bind " + dotted(addr_) + ":53: " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return;
    }
    fd_ = fd;
    collector_ = std::thread([this] { collect(); });
}

dead_resolver::~dead_resolver()
{
    stop_ = true;
    if (collector_.joinable())
        collector_.join();
    if (fd_ >= 0)
        close(fd_);
}

void dead_resolver::collect()
{
    uint8_t buffer[1500];
    while (!stop_) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0)
            continue;
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            continue;
        // Swallowed: the daemon waits out its time-out.
        uint32_t addr = reverse_query_addr(buffer, static_cast<size_t>(n));
        std::lock_guard<std::mutex> lock(mutex_);
        ++total_;
        if (addr != 0)
            ++reverse_[addr];
    }
}

int dead_resolver::reverse_queries(uint32_t addr) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = reverse_.find(addr);
    return found == reverse_.end() ? 0 : found->second;
}

int dead_resolver::total_queries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
}
