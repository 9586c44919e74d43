/*
 * Puts a counting layer over libkr's current resolver: a lookup goes to the wrapped resolver, its
 * answer is counted as found or failed, and the caller gets that answer unchanged.
 */
#include "counted_resolver.h"

#include "metrics.h"

#include "kr/addr_text.h"

namespace {
const kr_resolver *wrapped = nullptr;

resolver_result result_of(int answer) { return answer == 0 ? resolver_result::found : resolver_result::failed; }

int counted_name_of(const uint8_t addr[4], char *name, size_t size)
{
    int answer = wrapped->name_of != nullptr ? wrapped->name_of(addr, name, size) : -1;
    count_resolver_lookup(result_of(answer));
    return answer;
}

int counted_addr_of(const char *host, uint8_t addr[4])
{
    int answer = wrapped->addr_of != nullptr ? wrapped->addr_of(host, addr) : -1;
    count_resolver_lookup(result_of(answer));
    return answer;
}

const kr_resolver counting{counted_name_of, counted_addr_of};
} // namespace

void count_resolver_lookups()
{
    // Wrapping a second time would make the counting resolver its own target, and a lookup would
    // recurse without end.
    if (wrapped != nullptr)
        return;
    wrapped = kr_current_resolver();
    kr_set_resolver(&counting);
}
