// The memo of registered clients' host names, shared by the main process and its workers.
#pragma once

#include <cstdint>

// Host names of registered clients come from a memo shared by the main process and its workers,
// filled at most once per client per HOST_NAME_MEMO_SECONDS, failed lookups included, so that a
// resolver that does not answer costs one wait per client per period, never one per datagram.
inline constexpr unsigned HOST_NAME_MEMO_SECONDS = 300;

// Sets up the memo before the first worker is forked (otherwise the first use does, for this
// process alone).
void init_host_name_memo();
// The name of a registered client: from the memo, or looked up (a resolver wait) when the memo has
// none younger than the period and no other process is looking it up meanwhile; the dotted quad
// while another one is, or when there is no name. The text stays valid until the next call.
const char *client_host_name(uint32_t addr);
// The memo's name for the address, else the dotted quad; never asks the resolver. For senders
// that are not known to be clients. The text stays valid until the next call.
const char *known_host_name(uint32_t addr);
// Empties the memo (tests).
void forget_host_names();
