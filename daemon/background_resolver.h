// Host names and addresses looked up in the background, so that no request waits on the
// resolver. The lookups are c-ares's, driven by the main loop: the loop watches the channel's
// sockets and its time-outs are the loop's timers; there is no thread. Main process only: a
// worker lets go of it right after the fork. The serve step builds it and hands it to its two
// users: the host memo (install_host_name_source, host_memo.h) and the client registry (clients.h).
#pragma once

#include "host_memo.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>

class event_loop;
struct ares_channeldata;

class background_resolver final : public host_name_source {
  public:
    // The name of an address, or null when it has none (or the lookup failed).
    using name_callback = host_name_source::name_callback;
    // The first IPv4 address of a name (host order), or 0 when it has none.
    using addr_callback = std::function<void(uint32_t addr)>;

    // Reads the system's resolver configuration (resolv.conf, the hosts file and their order).
    explicit background_resolver(event_loop &loop);
    // Outstanding lookups end without their callbacks.
    ~background_resolver();
    background_resolver(const background_resolver &) = delete;
    background_resolver &operator=(const background_resolver &) = delete;

    // False when c-ares could not be set up; every lookup then fails at once.
    bool ready() const { return channel_ != nullptr; }

    // Start a lookup; the callback runs from the loop (or at once, for an answer from the hosts
    // file). The address is in host order.
    void name_of(uint32_t addr, name_callback done) override;
    void addr_of(const char *host, addr_callback done);

    // Lookups started and not yet ended.
    size_t pending() const { return pending_; }

  private:
    static void on_socket_state(void *self, int fd, int readable, int writable);
    void schedule();
    void process(int read_fd, int write_fd);
    template <typename Callback> struct query;

    event_loop &loop_;
    ares_channeldata *channel_ = nullptr;
    std::set<int> sockets_;
    uint64_t timer_ = 0;
    size_t pending_ = 0;
};
