// The memo of registered clients' host names, shared by the main process and its workers.
#pragma once

#include <cstdint>
#include <functional>

// Where the memo's names are looked up: the main process's background resolver
// (background_resolver.h).
// The spawner and its workers have none: they only read the memo.
class host_name_source {
  public:
    // The name of an address (host order), or null when it has none or the lookup failed.
    using name_callback = std::function<void(const char *name)>;
    virtual void name_of(uint32_t addr, name_callback done) = 0;

  protected:
    ~host_name_source() = default;
};
// Null: no lookups (the memo is only read).
void install_host_name_source(host_name_source *source);

// Host names of registered clients come from a memo shared by the main process and its workers.
// Only the main process fills it, in the background (background_resolver.h): a name is looked up
// at most once per client per HOST_NAME_MEMO_SECONDS, failed lookups included, and no message
// waits for it.
inline constexpr unsigned HOST_NAME_MEMO_SECONDS = 300;

// Sets up the memo before the first worker is forked (otherwise the first use does, for this
// process alone).
void init_host_name_memo();
// Moves the memo into a memory file (main process, before the spawners start; what it holds is
// kept) and returns the file, for the spawner; -1 when it cannot be made.
int share_host_name_memo();
// In the spawner: reads the main process's memo, mapped from its memory file. -1 when the file is
// no memo.
int attach_host_name_memo(int fd);
// The host name of a registered client for a message: the memo's of any age (an older one while it
// is being looked up again), else the dotted quad; never waits. Refreshes the memo first: starts
// the lookup when the memo's name is missing or older than the period (refresh_host_name; main
// process, with a resolver installed), so only for senders known to be clients. The text stays
// valid until the next call of this or host_name_if_known.
const char *host_name_refreshing(uint32_t addr);
// Starts a background lookup of a registered client's name when the memo has none younger than
// the period and none is under way; a no-op without an installed resolver (a worker).
void refresh_host_name(uint32_t addr);
// The same, with the time now in monotonic seconds (a receive batch's time of receipt).
void refresh_host_name(uint32_t addr, uint32_t now_seconds);
// The memo's host name for the address while younger than the period, else the dotted quad;
// starts no lookup. For senders that are not known to be clients. The text stays valid until the
// next call of this or host_name_refreshing.
const char *host_name_if_known(uint32_t addr);
// Writes a name into the memo, dated now; null remembers that the address has none (its messages
// show the dotted quad until the period is over).
void remember_host_name(uint32_t addr, const char *name);
// Lookups of the memo under way in this process.
unsigned host_name_lookups_pending();
// Empties the memo (tests).
void forget_host_names();
