#include "host_memo.h"

#include "addr.h"
#include "clock.h"
#include "shared_memory.h"
#include "text.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <sys/mman.h>
#include <unordered_set>

namespace {
// Four times the clients of a large registry: a client whose name is pushed out by others is looked
// up again before its period is over, so the memo holds them all with room to spare. Its pages are
// touched only as names fill them.
constexpr size_t MEMO_SLOTS = 16384;
constexpr size_t MEMO_PROBES = 8;
constexpr size_t MEMO_NAME_SIZE = 256; // a host name has at most 253 characters
// Lookups under way at once, so that a resolver outage with many clients holds a bounded number.
constexpr size_t MAX_LOOKUPS = 1024;

enum memo_state : uint32_t { MEMO_EMPTY, MEMO_FILLED };

// One client's name. Only the main process writes; the lock is only ever tried, never waited
// for: a reader that finds it taken writes the dotted quad instead.
struct memo_slot {
    std::atomic<uint32_t> lock;
    uint32_t addr;
    uint32_t since; // when the name was filled (monotonic seconds)
    uint32_t state;
    char name[MEMO_NAME_SIZE]; // the dotted quad when the lookup found none
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the memo is shared between processes");

memo_slot *memo = nullptr;
int memo_descriptor = -1; // the memo's memory file, -1 while it has none
bool memo_mapped = false; // the memo is the anonymous mapping of init_host_name_memo
char memo_result[MEMO_NAME_SIZE];
// The addresses whose lookup this process has started and not yet seen end.
std::unordered_set<uint32_t> in_flight;
host_name_source *lookups = nullptr;

memo_slot *memo_table()
{
    if (memo == nullptr)
        init_host_name_memo();
    return memo;
}

class slot_lock {
  public:
    explicit slot_lock(memo_slot &slot) : slot_(slot)
    {
        uint32_t free_value = 0;
        held_ = slot_.lock.compare_exchange_strong(free_value, 1, std::memory_order_acquire);
    }
    ~slot_lock()
    {
        if (held_)
            slot_.lock.store(0, std::memory_order_release);
    }
    slot_lock(const slot_lock &) = delete;
    slot_lock &operator=(const slot_lock &) = delete;
    bool held() const { return held_; }

  private:
    memo_slot &slot_;
    bool held_;
};

size_t memo_home(uint32_t addr) { return (addr * 2654435761u) % MEMO_SLOTS; }

// The slot holding addr, or null.
memo_slot *find_slot(memo_slot *table, uint32_t addr)
{
    for (size_t i = 0; i < MEMO_PROBES; ++i) {
        memo_slot &slot = table[(memo_home(addr) + i) % MEMO_SLOTS];
        if (slot.state != MEMO_EMPTY && slot.addr == addr)
            return &slot;
    }
    return nullptr;
}

// The slot for a new entry: an empty one, else the one filled longest ago.
memo_slot *free_slot(memo_slot *table, uint32_t addr)
{
    memo_slot *oldest = nullptr;
    for (size_t i = 0; i < MEMO_PROBES; ++i) {
        memo_slot &slot = table[(memo_home(addr) + i) % MEMO_SLOTS];
        if (slot.state == MEMO_EMPTY)
            return &slot;
        if (oldest == nullptr || slot.since < oldest->since)
            oldest = &slot;
    }
    return oldest;
}

bool fresh(const memo_slot &slot, uint32_t now) { return now - slot.since < HOST_NAME_MEMO_SECONDS; }

const char *dotted_result(uint32_t addr)
{
    addr_to_dotted(memo_result, addr);
    return memo_result;
}

// Whether the memo has a name for addr younger than the period at now (the name is not copied).
bool fresh_in_memo(uint32_t addr, uint32_t now)
{
    memo_slot *slot = find_slot(memo_table(), addr);
    if (slot == nullptr)
        return false;
    slot_lock lock(*slot);
    return lock.held() && slot->addr == addr && slot->state == MEMO_FILLED && fresh(*slot, now);
}

// The memo's name for addr into memo_result, if it has one (of any age unless fresh_only).
bool read_memo(uint32_t addr, bool fresh_only)
{
    memo_slot *slot = find_slot(memo_table(), addr);
    if (slot == nullptr)
        return false;
    slot_lock lock(*slot);
    if (!lock.held() || slot->addr != addr || slot->state != MEMO_FILLED ||
        (fresh_only && !fresh(*slot, monotonic_seconds())))
        return false;
    copy_text(memo_result, sizeof memo_result, slot->name);
    return true;
}
} // namespace

void init_host_name_memo()
{
    if (memo != nullptr)
        return;
    // Shared with every later child: a name the main process learns shows in the messages of
    // workers that are running already.
    void *area =
        mmap(nullptr, sizeof(memo_slot) * MEMO_SLOTS, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    memo_mapped = area != MAP_FAILED;
    if (area == MAP_FAILED) {
        static memo_slot private_table[MEMO_SLOTS];
        area = private_table;
    }
    memo = static_cast<memo_slot *>(area);
}

int share_host_name_memo()
{
    if (memo_descriptor >= 0)
        return memo_descriptor;
    void *area = map_shared_area("orvand-host-names", sizeof(memo_slot) * MEMO_SLOTS, memo_descriptor);
    if (area == nullptr)
        return -1;
    // What the memo holds so far is carried over (only this process writes it).
    auto *moved = static_cast<memo_slot *>(area);
    const memo_slot *old = memo_table();
    for (size_t i = 0; i < MEMO_SLOTS; ++i) {
        moved[i].addr = old[i].addr;
        moved[i].since = old[i].since;
        moved[i].state = old[i].state;
        memcpy(moved[i].name, old[i].name, sizeof moved[i].name);
    }
    if (memo_mapped)
        munmap(memo, sizeof(memo_slot) * MEMO_SLOTS);
    memo = moved;
    memo_mapped = false;
    return memo_descriptor;
}

int attach_host_name_memo(int fd)
{
    void *area = attach_shared_area(fd, sizeof(memo_slot) * MEMO_SLOTS);
    if (area == nullptr)
        return -1;
    memo = static_cast<memo_slot *>(area);
    memo_descriptor = fd;
    memo_mapped = false;
    return 0;
}

void forget_host_names()
{
    memo_slot *table = memo_table();
    for (size_t i = 0; i < MEMO_SLOTS; ++i) {
        table[i].lock.store(0);
        table[i].state = MEMO_EMPTY;
        table[i].addr = 0;
        table[i].since = 0;
        table[i].name[0] = '\0';
    }
    in_flight.clear();
}

void remember_host_name(uint32_t addr, const char *name)
{
    memo_slot *table = memo_table();
    memo_slot *slot = find_slot(table, addr);
    if (slot == nullptr)
        slot = free_slot(table, addr);
    slot_lock lock(*slot);
    if (!lock.held())
        return; // only this process writes: not taken in practice
    // A name that does not fit is no answer, never a cut one.
    if (name != nullptr && strlen(name) < sizeof slot->name)
        copy_text(slot->name, sizeof slot->name, name);
    else
        addr_to_dotted(slot->name, addr);
    slot->addr = addr;
    slot->since = monotonic_seconds();
    slot->state = MEMO_FILLED;
}

void install_host_name_source(host_name_source *source) { lookups = source; }

unsigned host_name_lookups_pending() { return static_cast<unsigned>(in_flight.size()); }

void refresh_host_name(uint32_t addr) { refresh_host_name(addr, monotonic_seconds()); }

void refresh_host_name(uint32_t addr, uint32_t now_seconds)
{
    host_name_source *resolver = lookups;
    if (resolver == nullptr || fresh_in_memo(addr, now_seconds) || in_flight.size() >= MAX_LOOKUPS ||
        in_flight.count(addr) != 0)
        return;
    in_flight.insert(addr);
    resolver->name_of(addr, [addr](const char *name) {
        in_flight.erase(addr);
        remember_host_name(addr, name);
    });
}

const char *host_name_if_known(uint32_t addr)
{
    if (read_memo(addr, true))
        return memo_result;
    return dotted_result(addr);
}

const char *host_name_refreshing(uint32_t addr)
{
    refresh_host_name(addr);
    if (read_memo(addr, false))
        return memo_result;
    return dotted_result(addr);
}
