// The memo of registered clients' host names, shared by the main process and its workers.
#pragma once

#include <cstdint>

// Host names of registered clients come from a memo shared by the main process and its workers.
// Only the main process fills it, in the background (background_resolver.h): a name is looked up
// at most once per client per HOST_NAME_MEMO_SECONDS, failed lookups included, and no message
// waits for it.
inline constexpr unsigned HOST_NAME_MEMO_SECONDS = 300;

// Sets up the memo before the first worker is forked (otherwise the first use does, for this
// process alone).
void init_host_name_memo();
// The host name of a registered client for a message: the memo's of any age (an older one while it
// is being looked up again), else the dotted quad; never waits. Refreshes the memo first: starts
// the lookup when the memo's name is missing or older than the period (refresh_host_name; main
// process, with a resolver installed), so only for senders known to be clients. The text stays
// valid until the next call of this or host_name_if_known.
const char *host_name_refreshing(uint32_t addr);
// Starts a background lookup of a registered client's name when the memo has none younger than
// the period and none is under way; a no-op without an installed resolver (a worker).
void refresh_host_name(uint32_t addr);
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
