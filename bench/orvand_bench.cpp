// orvand-bench: a closed-loop UDP load generator. Each of several threads keeps its share of a
// window of requests outstanding, sends each one from one of many loopback source addresses (each
// registered as a client of the answerer), and counts a reply only once its response
// authenticator verifies. An (address, id) pair is used again only after the daemon's duplicate
// window has passed, so that no request is taken for a retransmission.
#include "random.h"
#include "secret.h"
#include "wire.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// The identifier is one byte, so a source address has 256 of them. The uint8_t counters in
// next_id_ rely on this to wrap from 255 to 0 inside the tables.
constexpr int IDS = 256;
constexpr int64_t NS_PER_MS = 1000000;
constexpr int64_t NS_PER_S = 1000000000;
constexpr int DEFAULT_THREADS = 4;
constexpr int RECEIVE_BUFFER_BYTES = 4 << 20;
// How long a thread with no free (address, id) pair waits before it looks again.
constexpr int64_t STALL_PAUSE_NS = NS_PER_MS;
constexpr uint32_t LOOPBACK_NET = 0x7f000000;
constexpr uint32_t LOOPBACK_MASK = 0xff000000;

// Selects the encoder, the reply check and the reply codes shown in the report.
enum class protocol { info, radius };

// The command line as given, with its defaults. Zero threads means a number derived from the
// window, and zero requests means a run limited by time. The defaults for sources and linger bound
// the load: 200 addresses times 256 ids are 51,200 pairs, and with 6 seconds of rest after each
// use that allows about 8,500 requests a second before threads begin to stall.
struct options {
    std::string server;
    std::string protocol_name = "info";
    int window = 16;
    int threads = 0;
    std::string first_source = "127.20.0.1";
    int sources = 200;
    std::string secret_file;
    std::string secret_env;
    std::string filter = "bench";
    std::string address = "10.1.2.3";
    std::string user = "bench";
    std::string password_env;
    double duration = 5.0;
    double warmup = 0.5;
    uint64_t requests = 0;
    double timeout_ms = 1000;
    double linger = 6.0;
    std::string format = "text";
    bool print_sources = false;
};

// What every thread shares: read-only once the threads run.
struct load_plan {
    protocol proto = protocol::info;
    sockaddr_in server{};
    secret_text secret;
    secret_text password;
    std::string filter;
    uint32_t address = 0;
    std::string user;
    int64_t timeout_ns = 0;
    int64_t linger_ns = 0;
    int64_t start_ns = 0;   // first send
    int64_t measure_ns = 0; // requests sent from here on are counted
    int64_t end_ns = 0;     // no request is sent from here on
};

// The part of the load one thread owns. The ascending order matters, since handle_reply finds a
// source by binary search.
struct thread_share {
    std::vector<uint32_t> sources; // host order, ascending
    int window = 0;
    uint64_t quota = 0; // 0: until end_ns
};

// For a thread that ends without an error, sent equals accept + reject + bad_authenticators +
// timeouts + in_flight, because each measured request ends in exactly one of them. The malformed,
// late and stalls counters stand outside that sum and also include the warm-up.
struct thread_result {
    uint64_t sent = 0;
    uint64_t accept = 0;
    uint64_t reject = 0;
    uint64_t timeouts = 0;
    uint64_t bad_authenticators = 0;
    uint64_t malformed = 0;
    uint64_t late = 0; // replies to requests given up on, or that answer nothing we sent
    uint64_t in_flight = 0;
    uint64_t stalls = 0;
    int64_t first_send_ns = 0;
    int64_t last_reply_ns = 0;
    std::vector<int64_t> latencies;
    std::string error;
};

// The monotonic clock does not jump when the system time is set, so differences between two
// readings can serve as latencies and deadlines.
int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * NS_PER_S + ts.tv_nsec;
}

// Request authenticators need to differ, not to be secret: a fast generator seeded once.
class fast_random {
  public:
    fast_random()
    {
        if (!fill_random(&state_, sizeof state_))
            state_ = static_cast<uint64_t>(now_ns());
    }
    // One step of the splitmix64 generator. The state moves on by an odd constant and so takes all
    // 2^64 values before it repeats; the mixing after it is reversible, so no output repeats
    // within that cycle either.
    uint64_t next()
    {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Joins two successive outputs into the 16 bytes of an authenticator.
    void fill(uint8_t out[AUTHENTICATOR_LENGTH])
    {
        uint64_t a = next(), b = next();
        memcpy(out, &a, sizeof a);
        memcpy(out + sizeof a, &b, sizeof b);
    }

  private:
    uint64_t state_ = 0;
};

std::string dotted(uint32_t host_order)
{
    in_addr a{htonl(host_order)};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// count loopback addresses from first on, leaving out those ending in .0 and .255.
bool enumerate_sources(const std::string &first, int count, std::vector<uint32_t> &out, std::string &error)
{
    in_addr a{};
    if (inet_pton(AF_INET, first.c_str(), &a) != 1) {
        error = "--sources-from takes a dotted quad, not \"" + first + "\"";
        return false;
    }
    uint32_t at = ntohl(a.s_addr);
    while (static_cast<int>(out.size()) < count) {
        if ((at & LOOPBACK_MASK) != LOOPBACK_NET) {
            error = "the source addresses run out of 127.0.0.0/8";
            return false;
        }
        uint8_t last = at & 0xff;
        if (last != 0 && last != 255)
            out.push_back(at);
        ++at;
    }
    return true;
}

// Splits at the last colon and fills out in network order. On failure out may already be partly
// written, so it is to be used only when the result is true.
bool parse_server(const std::string &text, sockaddr_in &out, std::string &error)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        error = "--server takes ADDRESS:PORT, not \"" + text + "\"";
        return false;
    }
    std::string host = text.substr(0, colon);
    char *end = nullptr;
    long port = strtol(text.c_str() + colon + 1, &end, 10);
    out = {};
    out.sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) != 1 || *end != '\0' || port < 1 || port > 65535) {
        error = "--server takes a dotted quad and a port, not \"" + text + "\"";
        return false;
    }
    out.sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

// One place in the window: the request it has outstanding, or nothing while active is false. The
// authenticator is kept because the reply can be verified only against the one that was sent.
struct slot {
    bool active = false;
    bool measured = false;
    uint32_t source = 0; // index into the thread's sources
    uint8_t id = 0;
    uint8_t authenticator[AUTHENTICATOR_LENGTH] = {};
    int64_t sent_ns = 0;
};

// One generator thread: a single socket, a fixed number of slots and the bookkeeping of the
// (address, id) pairs. A slot is filled by issue and freed by complete, after a reply or a
// time-out, then filled again at once, which keeps the window full. All of its state belongs to
// the one thread, so no locks are needed; the plan is shared but only read.
class load_thread {
  public:
    // The plan, share and result are held by reference and must outlive the object. The two pair
    // tables are indexed by source * 256 + id: source 3 with id 10 is entry 778. Times of last use
    // start at half the lowest value, long enough ago to pass any linger while now minus that
    // value still fits in 64 bits.
    load_thread(const load_plan &plan, const thread_share &share, thread_result &result)
        : plan_(plan), share_(share), result_(result), slots_(static_cast<size_t>(share.window)),
          next_id_(share.sources.size()), last_done_(share.sources.size() * IDS, INT64_MIN / 2),
          pending_(share.sources.size() * IDS, -1)
    {
        // Random first ids make it less likely that a run started right after another opens with
        // the same pairs, which the answerer could take for retransmissions.
        for (auto &id : next_id_)
            id = static_cast<uint8_t>(random_.next());
    }

    void run()
    {
        if (!open_socket())
            return;
        // Room for 65,536 latencies up front, so that the vector does not have to grow and copy
        // during the first part of the run.
        result_.latencies.reserve(1 << 16);
        // Fills the window once. From here on a slot is refilled where it becomes free, or by
        // refill if no pair was available.
        for (size_t i = 0; i < slots_.size(); ++i)
            issue(i, now_ns());
        std::vector<uint8_t> buffer(PACKET_BUFFER_SIZE);
        for (;;) {
            int64_t now = now_ns();
            if (finished(now))
                break;
            // Time-outs and stalled slots are dealt with before the wait, so that poll_once
            // computes its deadline from the slots as they now stand.
            expire(now);
            refill(now);
            if (poll_once(now))
                drain(buffer);
        }
        // Happens in a timed run, which stops at its end without waiting for outstanding replies.
        // A run with a quota gets here with no slot active, unless an error stopped it.
        for (const auto &s : slots_)
            if (s.active && s.measured)
                ++result_.in_flight;
        close(fd_);
    }

  private:
    bool open_socket()
    {
        // One socket bound to the wildcard address serves all the sources of the thread.
        // IP_PKTINFO makes the kernel report the address each reply was sent to, without which
        // replies could not be matched to a source.
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        int size = RECEIVE_BUFFER_BYTES;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        if (fd_ < 0 || setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
            bind(fd_, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
            result_.error = std::string("cannot open a UDP socket: ") + strerror(errno);
            return false;
        }
        // The result is not checked because the kernel may grant less than was asked for and the
        // run can go on with a smaller buffer.
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        return true;
    }

    // With a quota the thread stays until its last request is answered or timed out; without one
    // the clock alone decides. An error ends both kinds at the next turn of the loop.
    bool finished(int64_t now) const
    {
        if (!result_.error.empty())
            return true;
        if (share_.quota != 0)
            return issued_ == share_.quota && active_ == 0;
        return now >= plan_.end_ns;
    }

    bool may_send(int64_t now) const
    {
        if (share_.quota != 0)
            return issued_ < share_.quota;
        return now < plan_.end_ns;
    }

    // Sends a new request from slot i, from the next source that has an id free.
    void issue(size_t i, int64_t now)
    {
        if (!may_send(now) || !result_.error.empty())
            return;
        const size_t count = share_.sources.size();
        // The cursor moves on with each try, so successive requests come from different addresses
        // and the ids of one address are used up slowly. After a full round without success it is
        // back where it began.
        for (size_t tries = 0; tries < count; ++tries) {
            uint32_t source = static_cast<uint32_t>(cursor_);
            cursor_ = (cursor_ + 1) % count;
            uint8_t id = next_id_[source];
            size_t key = source * IDS + id;
            // A pair is unavailable while its request is outstanding and for the linger after it
            // ended. The id of that source is not advanced, so the same one is tried again next
            // time.
            if (pending_[key] >= 0 || now - last_done_[key] < plan_.linger_ns)
                continue;
            ++next_id_[source];
            slot &s = slots_[i];
            s.source = source;
            s.id = id;
            random_.fill(s.authenticator);
            if (!encode(s))
                return;
            // Taken before the send, so any retries inside send_from count towards the latency.
            s.sent_ns = now_ns();
            if (!send_from(share_.sources[source])) {
                result_.error = std::string("cannot send: ") + strerror(errno);
                return;
            }
            s.active = true;
            // Decided once, at sending: a request sent during the warm-up stays out of the request
            // counters and latencies even if its reply comes after counting has started.
            s.measured = share_.quota != 0 || s.sent_ns >= plan_.measure_ns;
            pending_[key] = static_cast<int32_t>(i);
            ++active_;
            ++issued_;
            if (result_.first_send_ns == 0)
                result_.first_send_ns = s.sent_ns;
            if (s.measured)
                ++result_.sent;
            return;
        }
        // Counts failed attempts, not slots: one slot that looks again every millisecond for 5 ms
        // adds about five.
        ++result_.stalls;
        stalled_ = true;
    }

    // Builds the datagram in packet_, where send_from picks it up, so the two must follow each
    // other. The secret goes into an Access-Request only; for info-requests it is needed just to
    // check the reply.
    bool encode(const slot &s)
    {
        std::string error;
        bool ok = plan_.proto == protocol::info
                      ? encode_info_request(plan_.filter, plan_.address, s.id, s.authenticator, packet_, error)
                      : encode_access_request(plan_.user, plan_.password, s.id, s.authenticator, plan_.secret, packet_,
                                              error);
        if (!ok)
            result_.error = error;
        return ok;
    }

    // One datagram to the server whose source address is chosen per packet.
    bool send_from(uint32_t source)
    {
        iovec iov{packet_.data(), packet_.size()};
        // The control buffer has to be aligned for a cmsghdr, because the header is written
        // through a pointer of that type. Zeroing it leaves no stray bytes in the padding.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr msg{};
        msg.msg_name = const_cast<sockaddr_in *>(&plan_.server);
        msg.msg_namelen = sizeof plan_.server;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        // On sending, Linux takes the source address from ipi_spec_dst. The interface index stays
        // 0, which leaves the choice of route to the kernel.
        info.ipi_spec_dst.s_addr = htonl(source);
        memcpy(CMSG_DATA(c), &info, sizeof info);
        for (;;) {
            ssize_t n = sendmsg(fd_, &msg, 0);
            if (n == static_cast<ssize_t>(packet_.size()))
                return true;
            if (n < 0 && (errno == EINTR || errno == ENOBUFS || errno == EAGAIN))
                continue;
            return false;
        }
    }

    // Frees the slot and its pair. The linger runs from this moment rather than from the send:
    // with the default settings a request that timed out after 1 second blocks its pair until 7
    // seconds after it was sent.
    void complete(size_t i, int64_t now)
    {
        slot &s = slots_[i];
        size_t key = s.source * IDS + s.id;
        pending_[key] = -1;
        last_done_[key] = now;
        s.active = false;
        --active_;
    }

    void expire(int64_t now)
    {
        for (size_t i = 0; i < slots_.size(); ++i) {
            slot &s = slots_[i];
            if (!s.active || now - s.sent_ns < plan_.timeout_ns)
                continue;
            if (s.measured)
                ++result_.timeouts;
            // Clearing the pair first means that a reply arriving after this is counted as late,
            // and not matched to the slot's next request.
            complete(i, now);
            issue(i, now);
        }
    }

    void refill(int64_t now)
    {
        if (!stalled_)
            return;
        // Cleared before the attempts because issue sets it again if a slot still finds no pair.
        stalled_ = false;
        for (size_t i = 0; i < slots_.size(); ++i)
            if (!slots_[i].active)
                issue(i, now);
    }

    // Waits for a reply until the earliest time-out, the end, or a stalled slot's next look.
    bool poll_once(int64_t now)
    {
        // With a quota there is no end time to wait for, so one time-out from now serves as the
        // upper limit. Taking end_ns there would mean a wait without practical end when no slot is
        // active.
        int64_t wake = share_.quota != 0 ? now + plan_.timeout_ns : plan_.end_ns;
        for (const auto &s : slots_)
            if (s.active)
                wake = std::min(wake, s.sent_ns + plan_.timeout_ns);
        if (stalled_)
            wake = std::min(wake, now + STALL_PAUSE_NS);
        // A deadline already past becomes a wait of zero: ppoll then only looks, and the loop goes
        // on to handle what is due.
        int64_t wait = std::max<int64_t>(0, wake - now);
        timespec ts{static_cast<time_t>(wait / NS_PER_S), static_cast<long>(wait % NS_PER_S)};
        pollfd p{fd_, POLLIN, 0};
        int ready = ppoll(&p, 1, &ts, nullptr);
        return ready > 0;
    }

    // The source address a reply was sent to: the request's source.
    static bool reply_destination(msghdr &msg, uint32_t &out)
    {
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                memcpy(&info, CMSG_DATA(c), sizeof info);
                // On receipt ipi_addr is the destination in the packet's header, the address the
                // answerer replied to.
                out = ntohl(info.ipi_addr.s_addr);
                return true;
            }
        }
        return false;
    }

    // Reads until the socket has nothing left, so that one wake-up can handle many replies. The
    // time is read for each datagram, which keeps the handling of earlier ones from being hidden
    // in a shared timestamp.
    void drain(std::vector<uint8_t> &buffer)
    {
        for (;;) {
            iovec iov{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + 64];
            sockaddr_in from{};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            int64_t now = now_ns();
            handle_reply(buffer.data(), static_cast<size_t>(n), msg, now);
        }
    }

    // Finds the request by the address the reply was sent to and the id in its second byte, then
    // verifies it against that slot. The length check comes first because it makes reading that
    // byte valid.
    void handle_reply(const uint8_t *data, size_t count, msghdr &msg, int64_t now)
    {
        uint32_t to = 0;
        if (count < PACKET_HEADER_LENGTH || !reply_destination(msg, to)) {
            ++result_.malformed;
            return;
        }
        auto it = std::lower_bound(share_.sources.begin(), share_.sources.end(), to);
        // lower_bound gives the first source not below the address, so equality has to be tested
        // separately.
        if (it == share_.sources.end() || *it != to) {
            ++result_.late;
            return;
        }
        size_t source = static_cast<size_t>(it - share_.sources.begin());
        int32_t i = pending_[source * IDS + data[1]];
        if (i < 0) {
            ++result_.late;
            return;
        }
        slot &s = slots_[static_cast<size_t>(i)];
        wire_answer answer = plan_.proto == protocol::info
                                 ? check_info_reply(data, count, s.id, s.authenticator, plan_.secret)
                                 : check_access_reply(data, count, s.id, s.authenticator, plan_.secret);
        // Such a reply leaves the slot active: the proper answer may still arrive, and otherwise
        // the request times out.
        if (answer == wire_answer::malformed || answer == wire_answer::other_id) {
            ++result_.malformed;
            return;
        }
        // A forged or wrongly signed reply ends the request as well: counting it as a timeout
        // later would hide what happened.
        bool counted = s.measured && (share_.quota != 0 || now <= plan_.end_ns);
        if (counted) {
            if (answer == wire_answer::accept)
                ++result_.accept;
            else if (answer == wire_answer::reject)
                ++result_.reject;
            else
                ++result_.bad_authenticators;
            if (answer != wire_answer::bad_authenticator)
                result_.latencies.push_back(now - s.sent_ns);
        } else if (s.measured) {
            ++result_.in_flight; // answered, but after the end
        }
        result_.last_reply_ns = now;
        // The slot must be released before it is issued again. The pair just freed goes into its
        // linger, so the new request normally uses another one.
        complete(static_cast<size_t>(i), now);
        issue(static_cast<size_t>(i), now);
    }

    const load_plan &plan_;
    const thread_share &share_;
    thread_result &result_;
    std::vector<slot> slots_;
    std::vector<uint8_t> next_id_;
    std::vector<int64_t> last_done_;
    std::vector<int32_t> pending_;
    std::vector<uint8_t> packet_;
    fast_random random_;
    int fd_ = -1;
    size_t cursor_ = 0;
    uint64_t issued_ = 0;
    uint64_t active_ = 0;
    bool stalled_ = false;
};

// Picks the nearest rank and reorders values while doing so. With 1,000 values and a fraction of
// 0.99 the index is 989.01 + 0.5 cut down to 989; nth_element puts that value in place without
// sorting the rest. An empty list gives 0.
double percentile(std::vector<int64_t> &values, double fraction)
{
    if (values.empty())
        return 0;
    size_t at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return static_cast<double>(values[at]);
}

int fail(const std::string &message)
{
    fprintf(stderr, "orvand-bench: %s\n", message.c_str());
    return 1;
}
} // namespace

int main(int argc, char **argv)
{
    options opt;
    CLI::App app{"A closed-loop load generator for orvand and its peers: keeps a window of requests\n"
                 "outstanding from many loopback source addresses and verifies every reply.\n"
                 "Exit status 0 when at least one reply verified, 2 when none did, 1 on bad options."};
    // Not marked as required, because --print-sources works without a server or a secret; both are
    // checked by hand after that option has been served.
    app.add_option("-s,--server", opt.server, "ADDRESS:PORT of the answerer");
    app.add_option("--protocol", opt.protocol_name, "info (info-requests, list questions) or radius (Access-Request)")
        ->check(CLI::IsMember({"info", "radius"}));
    app.add_option("-w,--window", opt.window, "requests outstanding at any time")->check(CLI::Range(1, 65536));
    app.add_option("--threads", opt.threads, "generator threads (default: the window, at most 4)")
        ->check(CLI::Range(1, 256));
    app.add_option("--sources-from", opt.first_source, "first loopback source address (default 127.20.0.1)");
    app.add_option("--sources", opt.sources, "number of source addresses, each a registered client")
        ->check(CLI::Range(1, 1 << 22));
    auto *file_option = app.add_option("--secret-file", opt.secret_file, "file whose first line is the shared secret");
    auto *env_option = app.add_option("--secret-env", opt.secret_env, "environment variable holding the shared secret");
    file_option->excludes(env_option);
    app.add_option("--filter", opt.filter, "info: the list asked about (default bench)");
    app.add_option("--address", opt.address, "info: the address asked about (default 10.1.2.3)");
    app.add_option("--user", opt.user, "radius: User-Name (default bench)");
    app.add_option("--password-env", opt.password_env, "radius: environment variable holding the PAP password");
    app.add_option("-d,--duration", opt.duration, "seconds of load after the warm-up")
        ->check(CLI::Range(0.01, 86400.0));
    app.add_option("--warmup", opt.warmup, "seconds of load before counting starts")->check(CLI::Range(0.0, 3600.0));
    app.add_option("-n,--requests", opt.requests, "send exactly this many requests instead, all counted");
    app.add_option("-t,--timeout", opt.timeout_ms, "milliseconds to wait for each reply")
        ->check(CLI::Range(1.0, 600000.0));
    app.add_option("--linger", opt.linger, "seconds before an (address, id) pair is used again")
        ->check(CLI::Range(0.0, 3600.0));
    app.add_option("--format", opt.format, "text, or kv for one line of key=value")
        ->check(CLI::IsMember({"text", "kv"}));
    app.add_flag("--print-sources", opt.print_sources, "print the source addresses, one a line, and exit");
    CLI11_PARSE(app, argc, argv);

    std::string error;
    std::vector<uint32_t> sources;
    if (!enumerate_sources(opt.first_source, opt.sources, sources, error))
        return fail(error);
    if (opt.print_sources) {
        for (uint32_t s : sources)
            printf("%s\n", dotted(s).c_str());
        return 0;
    }

    load_plan plan;
    plan.proto = opt.protocol_name == "radius" ? protocol::radius : protocol::info;
    if (opt.server.empty())
        return fail("--server ADDRESS:PORT is needed");
    if (!parse_server(opt.server, plan.server, error))
        return fail(error);
    if (opt.secret_file.empty() && opt.secret_env.empty())
        return fail("the shared secret is needed: --secret-file or --secret-env");
    // The two options exclude each other, so at most one of the sources is set here.
    bool ok = !opt.secret_file.empty() ? read_secret_file(opt.secret_file, plan.secret, error)
                                       : read_secret_env(opt.secret_env, plan.secret, error);
    if (!ok)
        return fail(error);
    if (plan.proto == protocol::radius) {
        if (opt.password_env.empty())
            return fail("--protocol radius needs the PAP password: --password-env");
        if (!read_secret_env(opt.password_env, plan.password, error))
            return fail(error);
    }
    in_addr asked{};
    if (inet_pton(AF_INET, opt.address.c_str(), &asked) != 1)
        return fail("--address takes a dotted quad, not \"" + opt.address + "\"");
    plan.address = ntohl(asked.s_addr);
    plan.filter = opt.filter;
    plan.user = opt.user;
    plan.timeout_ns = static_cast<int64_t>(opt.timeout_ms * NS_PER_MS);
    plan.linger_ns = static_cast<int64_t>(opt.linger * NS_PER_S);
    {
        // Checks the request fits before any thread starts.
        uint8_t authenticator[AUTHENTICATOR_LENGTH] = {};
        // The id and authenticator are placeholders. A name or password that cannot be encoded is
        // reported once here, and not by each thread after the run has begun.
        std::vector<uint8_t> probe;
        bool fits = plan.proto == protocol::info
                        ? encode_info_request(plan.filter, plan.address, 0, authenticator, probe, error)
                        : encode_access_request(plan.user, plan.password, 0, authenticator, plan.secret, probe, error);
        if (!fits)
            return fail(error);
    }

    int threads = opt.threads > 0 ? opt.threads : std::min(opt.window, DEFAULT_THREADS);
    // Each thread needs at least one slot and one source address; issue takes a remainder by the
    // number of sources.
    threads = std::min({threads, opt.window, static_cast<int>(sources.size())});
    // A quota of 0 means no limit, and with a request count the end time is never reached. A
    // thread left with a share of 0 would therefore run on, so there are never more threads than
    // requests.
    if (opt.requests != 0 && opt.requests < static_cast<uint64_t>(threads))
        threads = static_cast<int>(opt.requests);
    // Each thread has its own block of source addresses, so no two threads share an id space.
    std::vector<thread_share> shares(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        thread_share &share = shares[static_cast<size_t>(t)];
        // Multiplying before dividing makes the blocks meet without gaps: 200 addresses over 3
        // threads split at 66 and 133. The window's remainder goes to the first threads, so 16
        // slots become 6, 5 and 5.
        size_t from = sources.size() * static_cast<size_t>(t) / static_cast<size_t>(threads);
        size_t to = sources.size() * static_cast<size_t>(t + 1) / static_cast<size_t>(threads);
        share.sources.assign(sources.begin() + static_cast<long>(from), sources.begin() + static_cast<long>(to));
        share.window = opt.window / threads + (t < opt.window % threads ? 1 : 0);
        if (opt.requests != 0)
            share.quota = opt.requests / static_cast<uint64_t>(threads) +
                          (static_cast<uint64_t>(t) < opt.requests % static_cast<uint64_t>(threads) ? 1 : 0);
    }

    plan.start_ns = now_ns();
    plan.measure_ns = opt.requests != 0 ? plan.start_ns : plan.start_ns + static_cast<int64_t>(opt.warmup * NS_PER_S);
    // The largest value stands for no end at all; the quotas stop the threads instead.
    plan.end_ns = opt.requests != 0 ? INT64_MAX : plan.measure_ns + static_cast<int64_t>(opt.duration * NS_PER_S);
    // Sized before any thread starts, because the threads keep references to their elements and
    // the vector must not move them.
    std::vector<thread_result> results(shares.size());
    std::vector<std::thread> workers;
    // The index is captured by value since the loop changes it while the threads are starting; the
    // rest is shared by reference and lives until after the joins.
    for (size_t t = 0; t < shares.size(); ++t)
        workers.emplace_back([&, t] { load_thread(plan, shares[t], results[t]).run(); });
    for (auto &w : workers)
        w.join();

    thread_result total;
    int64_t first = INT64_MAX, last = 0;
    for (auto &r : results) {
        // One failed thread discards the whole result, as the load offered was then not the one
        // asked for. All threads are joined by now, so returning is allowed.
        if (!r.error.empty())
            return fail(r.error);
        total.sent += r.sent;
        total.accept += r.accept;
        total.reject += r.reject;
        total.timeouts += r.timeouts;
        total.bad_authenticators += r.bad_authenticators;
        total.malformed += r.malformed;
        total.late += r.late;
        total.in_flight += r.in_flight;
        total.stalls += r.stalls;
        if (r.first_send_ns != 0)
            first = std::min(first, r.first_send_ns);
        last = std::max(last, r.last_reply_ns);
        total.latencies.insert(total.latencies.end(), r.latencies.begin(), r.latencies.end());
    }
    // A timed run divides by the configured period, a counted one by the time from the first send
    // to the last reply. If no reply came, last stays 0 and the duration and rate are reported as
    // 0.
    double seconds = opt.requests != 0 ? (last > first ? static_cast<double>(last - first) / NS_PER_S : 0)
                                       : static_cast<double>(plan.end_ns - plan.measure_ns) / NS_PER_S;
    // Rejects count as answers, as they verified too; replies with a bad authenticator do not.
    uint64_t answered = total.accept + total.reject;
    double rate = seconds > 0 ? static_cast<double>(answered) / seconds : 0;
    // Latencies are kept in nanoseconds and shown in microseconds. The reordering by percentile
    // does not matter to the later calls, which do not depend on order.
    double p50 = percentile(total.latencies, 0.50) / 1000;
    double p99 = percentile(total.latencies, 0.99) / 1000;
    double max = total.latencies.empty()
                     ? 0
                     : static_cast<double>(*std::max_element(total.latencies.begin(), total.latencies.end())) / 1000;
    const bool info = plan.proto == protocol::info;
    const int accept_code = info ? 21 : 2;
    const int reject_code = info ? 22 : 3;

    if (opt.format == "kv") {
        printf(
            "sent=%llu code%d=%llu code%d=%llu timeouts=%llu bad_authenticators=%llu malformed=%llu late=%llu "
            "in_flight=%llu stalls=%llu seconds=%.3f rps=%.1f p50_us=%.1f p99_us=%.1f max_us=%.1f\n",
            static_cast<unsigned long long>(total.sent), accept_code, static_cast<unsigned long long>(total.accept),
            reject_code, static_cast<unsigned long long>(total.reject), static_cast<unsigned long long>(total.timeouts),
            static_cast<unsigned long long>(total.bad_authenticators), static_cast<unsigned long long>(total.malformed),
            static_cast<unsigned long long>(total.late), static_cast<unsigned long long>(total.in_flight),
            static_cast<unsigned long long>(total.stalls), seconds, rate, p50, p99, max);
    } else {
        printf("%s to %s: window %d, %d threads, %zu source addresses, %.2f s counted\n",
               info ? "info-requests" : "Access-Requests", opt.server.c_str(), opt.window, threads, sources.size(),
               seconds);
        printf("sent %llu; replies: %d %s %llu, %d %s %llu; timeouts %llu; bad authenticators %llu\n",
               static_cast<unsigned long long>(total.sent), accept_code, info ? "info-accept" : "Access-Accept",
               static_cast<unsigned long long>(total.accept), reject_code, info ? "info-reject" : "Access-Reject",
               static_cast<unsigned long long>(total.reject), static_cast<unsigned long long>(total.timeouts),
               static_cast<unsigned long long>(total.bad_authenticators));
        printf("malformed %llu; late or unknown %llu; in flight at the end %llu; id stalls %llu\n",
               static_cast<unsigned long long>(total.malformed), static_cast<unsigned long long>(total.late),
               static_cast<unsigned long long>(total.in_flight), static_cast<unsigned long long>(total.stalls));
        printf("%.1f requests/s; latency p50 %.1f us, p99 %.1f us, max %.1f us\n", rate, p50, p99, max);
    }
    return answered > 0 ? 0 : 2;
}
