/*
 * Runs host-name and address lookups through one c-ares channel without blocking the event loop. A
 * lookup allocates a record that goes through c-ares as the callback argument and is deleted when
 * that callback ends. c-ares reports which sockets it wants watched, the loop's readiness events
 * go back into the channel, and a single timer covers its time-outs. Each lookup and each round of
 * processing ends by setting that timer again, since either may change the next deadline.
 */
#include "background_resolver.h"

#include "clock.h"
#include "event_loop.h"
#include "metrics.h"

#include <ares.h>
#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
constexpr int64_t MS_PER_SECOND = 1000;
constexpr int64_t US_PER_MS = 1000;
constexpr int LOOKUP_TRIES = 2;
} // namespace

// One lookup's callback, owned by c-ares from the start of the lookup to its end.
template <typename Callback> struct background_resolver::query {
    background_resolver *owner;
    Callback done;
};

background_resolver::background_resolver(event_loop &loop) : loop_(loop)
{
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS)
        return;
    ares_options options{};
    options.sock_state_cb = on_socket_state;
    options.sock_state_cb_data = this;
    // Two tries for each server, as the system's resolver makes by default: a silent one is given
    // up on after 15 seconds (5, then 10) rather than after c-ares's own four tries (75).
    options.tries = LOOKUP_TRIES;
    ares_channel channel = nullptr;
    // On failure channel_ stays null, which is what the lookups and the destructor test, so the
    // library init is undone here.
    if (ares_init_options(&channel, &options, ARES_OPT_SOCK_STATE_CB | ARES_OPT_TRIES) != ARES_SUCCESS) {
        ares_library_cleanup();
        return;
    }
    channel_ = channel;
}

background_resolver::~background_resolver()
{
    if (channel_ == nullptr)
        return;
    // The callbacks run with ARES_EDESTRUCTION and only free their records.
    ares_destroy(channel_);
    ares_library_cleanup();
    if (timer_ != 0)
        loop_.cancel_timer(timer_);
    // Walked only after ares_destroy, which may call on_socket_state and erase from this set.
    for (int fd : sockets_)
        loop_.unwatch(fd);
}

void background_resolver::on_socket_state(void *self, int fd, int readable, int writable)
{
    auto *resolver = static_cast<background_resolver *>(self);
    // Neither direction wanted means c-ares is done with the socket; the descriptor number may be
    // reused, so its watch must go.
    if (!readable && !writable) {
        resolver->sockets_.erase(fd);
        resolver->loop_.unwatch(fd);
        return;
    }
    resolver->sockets_.insert(fd);
    const short events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
    resolver->loop_.watch(fd, events, [resolver, fd](short revents) {
        // An error or hang-up counts as readable, so c-ares reads the socket and meets the failure
        // itself: POLLERR alone gives process(fd, ARES_SOCKET_BAD).
        const bool in = (revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool out = (revents & POLLOUT) != 0;
        resolver->process(in ? fd : ARES_SOCKET_BAD, out ? fd : ARES_SOCKET_BAD);
    });
}

void background_resolver::process(int read_fd, int write_fd)
{
    ares_process_fd(channel_, read_fd, write_fd);
    schedule();
}

// One timer for the channel's next time-out, set again after everything that may move it.
void background_resolver::schedule()
{
    if (timer_ != 0) {
        loop_.cancel_timer(timer_);
        timer_ = 0;
    }
    timeval wait{};
    if (channel_ == nullptr || ares_timeout(channel_, nullptr, &wait) == nullptr)
        return;
    // Rounded up, so the timer does not fire before the deadline: 1 s and 500 us gives 1000 + 1499
    // / 1000 = 1001 ms. Rounding down would turn a wait under 1 ms into 0 and wake the loop too
    // early.
    const int64_t ms = static_cast<int64_t>(wait.tv_sec) * MS_PER_SECOND + (wait.tv_usec + US_PER_MS - 1) / US_PER_MS;
    timer_ = loop_.add_timer(monotonic_ms() + ms, [this] {
        // This timer has fired; cleared first so that schedule() does not cancel a spent id.
        timer_ = 0;
        process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    });
}

void background_resolver::name_of(uint32_t addr, name_callback done)
{
    if (channel_ == nullptr) {
        count_resolver_lookup(resolver_result::failed);
        done(nullptr);
        return;
    }
    // Counted before the call, because c-ares may run the callback inside it and the unsigned
    // count would wrap below zero.
    ++pending_;
    auto *record = new query<name_callback>{this, std::move(done)};
    in_addr bytes{};
    bytes.s_addr = htonl(addr);
    ares_gethostbyaddr(
        channel_, &bytes, sizeof bytes, AF_INET,
        [](void *arg, int status, int, hostent *host) {
            auto *record = static_cast<query<name_callback> *>(arg);
            --record->owner->pending_;
            if (status != ARES_EDESTRUCTION) {
                // The name belongs to c-ares and lasts only for the callback, so done must copy
                // what it keeps.
                const char *name = status == ARES_SUCCESS && host != nullptr ? host->h_name : nullptr;
                count_resolver_lookup(name != nullptr ? resolver_result::found : resolver_result::failed);
                record->done(name);
            }
            delete record;
        },
        record);
    schedule();
}

void background_resolver::addr_of(const char *host, addr_callback done)
{
    if (channel_ == nullptr) {
        count_resolver_lookup(resolver_result::failed);
        done(0);
        return;
    }
    ++pending_;
    auto *record = new query<addr_callback>{this, std::move(done)};
    ares_gethostbyname(
        channel_, host, AF_INET,
        [](void *arg, int status, int, hostent *entry) {
            auto *record = static_cast<query<addr_callback> *>(arg);
            --record->owner->pending_;
            if (status != ARES_EDESTRUCTION) {
                uint32_t addr = 0;
                // Family and length are checked before the copy, which reads exactly the four
                // bytes of an in_addr.
                if (status == ARES_SUCCESS && entry != nullptr && entry->h_addrtype == AF_INET &&
                    entry->h_length == static_cast<int>(sizeof(in_addr)) && entry->h_addr_list != nullptr &&
                    entry->h_addr_list[0] != nullptr) {
                    in_addr first{};
                    memcpy(&first, entry->h_addr_list[0], sizeof first);
                    addr = ntohl(first.s_addr);
                }
                count_resolver_lookup(addr != 0 ? resolver_result::found : resolver_result::failed);
                record->done(addr);
            }
            delete record;
        },
        record);
    schedule();
}
