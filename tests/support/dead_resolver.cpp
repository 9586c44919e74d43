/*
 * Serves as a small DNS server whose replies wait until a test supplies them. The constructor
 * probes in a forked child whether the mount namespace can be made, then binds the socket and
 * starts the thread that runs collect(). That thread parses a datagram, counts it and passes it to
 * answer_locked(), which replies or leaves it to be kept in held_. The answer tables, the counters
 * and held_ are shared with the test's threads under mutex_. Each answer method changes its table
 * or flag first and then offers the held queries to answer_locked() again.
 */
#include "dead_resolver.h"

#include "loopback.h"

#include <arpa/inet.h>
#include <cctype>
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
constexpr uint16_t TYPE_A = 1;
constexpr uint16_t TYPE_PTR = 12;
constexpr uint16_t CLASS_IN = 1;
constexpr uint32_t ANSWER_TTL = 60;

std::string lower(std::string text)
{
    // The cast matters: tolower is undefined for a negative char, which a byte above 127 in a name
    // can be.
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// The question of a query: its name (lower case, labels joined by dots), its type and where the
// question ends; false when the bytes hold none.
bool read_question(const uint8_t *data, size_t length, std::string &name, uint16_t &type, size_t &end)
{
    name.clear();
    size_t at = DNS_HEADER;
    for (;;) {
        if (at >= length)
            return false;
        size_t n = data[at++];
        if (n == 0)
            break;
        // A length byte above 63 is no plain label in DNS (a compression pointer has the top two
        // bits set), so the question is refused rather than followed. A label may end exactly at
        // length; the next pass then fails for want of the closing zero.
        if (n > 63 || at + n > length)
            return false;
        if (!name.empty())
            name += '.';
        name.append(reinterpret_cast<const char *>(data + at), n);
        at += n;
    }
    // Two bytes of type and two of class must follow the name; the class is stepped over
    // unchecked. For "a.b" the name takes bytes 12 to 16, so at is 17 and end is 21.
    if (at + 4 > length)
        return false;
    type = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
    end = at + 4;
    name = lower(name);
    return true;
}

std::string reverse_name(uint32_t addr)
{
    return std::to_string(addr & 0xff) + "." + std::to_string(addr >> 8 & 0xff) + "." +
           std::to_string(addr >> 16 & 0xff) + "." + std::to_string(addr >> 24) + ".in-addr.arpa";
}

void put16(std::vector<uint8_t> &out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// Writes each label behind its length and closes with a zero byte: "a.bc" becomes 1 'a' 2 'b' 'c'
// 0. A trailing dot adds no empty label, because start then equals the size and the loop ends.
void put_name(std::vector<uint8_t> &out, const std::string &name)
{
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
}

// The reply to a query (header and question): one record of the type asked, or no such name.
std::vector<uint8_t> reply_to(const std::vector<uint8_t> &query, uint16_t type, const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> out = query;
    out[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x79));      // a response; opcode and RD kept
    out[3] = static_cast<uint8_t>(0x80 | (data.empty() ? 3 : 0)); // RA; NXDOMAIN without data
    out[6] = 0;
    out[7] = data.empty() ? 0 : 1; // answers
    // The authority and additional counts must be cleared because the query was cut after its
    // question; a count left over from an additional record would announce data that is not there.
    for (size_t i = 8; i < DNS_HEADER; ++i)
        out[i] = 0;
    if (data.empty())
        return out;
    // A compression pointer: the two top bits mark it and the rest is offset 12, where the
    // question's name starts right behind the header.
    put16(out, 0xC00C); // the question's name
    put16(out, type);
    put16(out, CLASS_IN);
    put16(out, static_cast<uint16_t>(ANSWER_TTL >> 16));
    put16(out, static_cast<uint16_t>(ANSWER_TTL));
    put16(out, static_cast<uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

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
        // Checked before std::stoul, which would throw on text without digits; three digits at
        // most also rule out overflow.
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
    // The trial runs in a child so that the new namespace and the dropped capabilities end with it
    // and the test process keeps its own.
    pid_t pid = fork();
    if (pid < 0)
        return errno;
    // An exit status carries only eight bits, so an errno outside 1 to 255 becomes 255, which the
    // constructor reports as unknown.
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
    // The order counts. The mounts are made private after unshare and before the bind; with shared
    // propagation the bind would also appear in the namespace the child came from. The chain stops
    // at the first failure, leaving that call's errno for namespace_error().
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

// Each early return leaves fd_ at -1 and the reason in why_not_, so available() is false and no
// thread runs.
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
    // Set before the thread starts, since collect() reads fd_ without the lock.
    fd_ = fd;
    collector_ = std::thread([this] { collect(); });
}

dead_resolver::~dead_resolver()
{
    // The thread is joined before the socket is closed, so it cannot poll a descriptor number that
    // has been reused. The wait is short because collect() looks at stop_ at least about every 50
    // ms when idle.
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
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
        if (n <= 0)
            continue;
        // Swallowed unless the test gave an answer: the daemon waits out its time-out.
        uint32_t addr = reverse_query_addr(buffer, static_cast<size_t>(n));
        // Held to the end of the pass, so that looking up an answer and storing the query are one
        // step. Otherwise an answer given between the two would miss this query, and it would stay
        // in held_.
        std::lock_guard<std::mutex> lock(mutex_);
        ++total_;
        if (addr != 0)
            ++reverse_[addr];
        held_query query{from, {}, {}, 0};
        size_t end = 0;
        // A datagram without a readable question still counts in total_, but is neither answered
        // nor held.
        if (!read_question(buffer, static_cast<size_t>(n), query.name, query.type, end))
            continue;
        if (query.type == TYPE_A)
            ++forward_[query.name];
        // Cut at the end of the question, so that reply_to() can append its record directly behind
        // it.
        query.bytes.assign(buffer, buffer + end);
        if (!answer_locked(query))
            held_.push_back(std::move(query));
    }
}

bool dead_resolver::answer_locked(const held_query &query)
{
    std::vector<uint8_t> data;
    // Kept apart from data because an entry may exist and still be empty: known with no data means
    // a reply of no such name, while unknown means no reply yet.
    bool known = false;
    if (query.type == TYPE_PTR) {
        auto found = reverse_answers_.find(query.name);
        known = found != reverse_answers_.end();
        if (known && !found->second.empty())
            put_name(data, found->second);
    } else if (query.type == TYPE_A) {
        auto found = forward_answers_.find(query.name);
        known = found != forward_answers_.end();
        if (known && found->second != 0)
            for (int shift = 24; shift >= 0; shift -= 8)
                data.push_back(static_cast<uint8_t>(found->second >> shift));
    }
    // Types other than PTR and A have no table, so they stay held until answer_no_such_name() is
    // called.
    if (!known && !no_such_name_)
        return false;
    std::vector<uint8_t> reply = reply_to(query.bytes, query.type, data);
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr *>(&query.from), sizeof query.from);
    return true;
}

void dead_resolver::answer_reverse(uint32_t addr, const std::string &name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reverse_answers_[reverse_name(addr)] = name;
    // The predicate does the sending: queries it could answer are removed, the others stay held.
    // The lock taken above is the one answer_locked() relies on.
    std::erase_if(held_, [this](const held_query &query) { return answer_locked(query); });
}

void dead_resolver::answer_forward(const std::string &host, uint32_t addr)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored in lower case like the names from read_question(), so that a query in any case finds
    // it. A second call for the same host replaces the address.
    forward_answers_[lower(host)] = addr;
    std::erase_if(held_, [this](const held_query &query) { return answer_locked(query); });
}

void dead_resolver::answer_no_such_name()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The tables are still consulted first, so answers given earlier or later keep precedence over
    // this flag.
    no_such_name_ = true;
    std::erase_if(held_, [this](const held_query &query) { return answer_locked(query); });
}

int dead_resolver::forward_queries(const std::string &host) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Looked up with find, so that asking about an unseen host adds no entry. Repeated queries for
    // a name each count.
    auto found = forward_.find(lower(host));
    return found == forward_.end() ? 0 : found->second;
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
