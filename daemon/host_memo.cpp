#include "host_memo.h"

#include "addr.h"
#include "text.h"

#include <atomic>
#include <cstddef>
#include <ctime>
#include <sys/mman.h>

namespace {
constexpr size_t MEMO_SLOTS = 1024;
constexpr size_t MEMO_PROBES = 8;
constexpr size_t MEMO_NAME_SIZE = 256; // a host name has at most 253 characters
// A lookup older than this that never finished (its process ended) no longer holds the slot.
constexpr uint32_t MEMO_LOOKUP_STALE_SECONDS = 120;

enum memo_state : uint32_t { MEMO_EMPTY, MEMO_LOOKING_UP, MEMO_FILLED };

// One client's name. The lock is only ever tried, never waited for: a process that finds it
// taken (or ended while holding it) writes the dotted quad instead.
struct memo_slot {
    std::atomic<uint32_t> lock;
    uint32_t addr;
    uint32_t since; // when the name was filled, or the lookup began
    uint32_t state;
    char name[MEMO_NAME_SIZE];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the memo is shared between processes");

memo_slot *memo = nullptr;
char memo_result[MEMO_NAME_SIZE];

uint32_t memo_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(now.tv_sec);
}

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
} // namespace

void init_host_name_memo()
{
    if (memo != nullptr)
        return;
    // Shared with every worker forked from here on; a worker's lookup serves them all.
    void *area =
        mmap(nullptr, sizeof(memo_slot) * MEMO_SLOTS, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        static memo_slot private_table[MEMO_SLOTS];
        area = private_table;
    }
    memo = static_cast<memo_slot *>(area);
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
}

const char *known_host_name(uint32_t addr)
{
    memo_slot *slot = find_slot(memo_table(), addr);
    if (slot == nullptr)
        return dotted_result(addr);
    slot_lock lock(*slot);
    if (lock.held() && slot->addr == addr && slot->state == MEMO_FILLED && fresh(*slot, memo_now())) {
        copy_text(memo_result, sizeof memo_result, slot->name);
        return memo_result;
    }
    return dotted_result(addr);
}

const char *client_host_name(uint32_t addr)
{
    memo_slot *table = memo_table();
    const uint32_t now = memo_now();
    memo_slot *slot = find_slot(table, addr);
    {
        if (slot == nullptr)
            slot = free_slot(table, addr);
        slot_lock lock(*slot);
        if (!lock.held())
            return dotted_result(addr);
        if (slot->state != MEMO_EMPTY && slot->addr == addr) {
            if (slot->state == MEMO_FILLED && fresh(*slot, now)) {
                copy_text(memo_result, sizeof memo_result, slot->name);
                return memo_result;
            }
            // Someone else is waiting on the resolver for this client already.
            if (slot->state == MEMO_LOOKING_UP && now - slot->since < MEMO_LOOKUP_STALE_SECONDS)
                return dotted_result(addr);
        }
        slot->addr = addr;
        slot->since = now;
        slot->state = MEMO_LOOKING_UP;
    }
    // The one wait of this period for this client; a failed lookup is remembered as the dotted quad.
    char name[MEMO_NAME_SIZE];
    copy_text(name, sizeof name, addr_to_hostname(addr));
    slot_lock lock(*slot);
    if (lock.held() && slot->addr == addr && slot->state == MEMO_LOOKING_UP) {
        copy_text(slot->name, sizeof slot->name, name);
        slot->since = memo_now();
        slot->state = MEMO_FILLED;
    }
    copy_text(memo_result, sizeof memo_result, name);
    return memo_result;
}
