#include "sender_log.h"

#include "addr.h"
#include "clock.h"
#include "log.h"
#include "metrics.h"

#include <cstdio>
#include <deque>
#include <string>
#include <syslog.h>
#include <unordered_map>
#include <vector>

namespace {
constexpr size_t COUNT_MESSAGE_SIZE = 128;

struct sender_entry {
    uint32_t window_start = 0;
    unsigned written = 0;
    unsigned suppressed = 0;
};

struct held_message {
    int priority;
    std::string text;
};

struct sender_log_state {
    bool active = false;  // a datagram's scope is open
    bool cleared = false; // and its messages go straight out
    uint32_t sender = 0;
    std::vector<held_message> held;
    unsigned overflow = 0; // messages of this datagram beyond SENDER_LOG_HOLD
    bool writing = false;  // this module is writing: let it through
    std::unordered_map<uint32_t, sender_entry> senders;
    // Senders in the order their minute began; an element whose start no longer matches the
    // sender's entry is stale and skipped.
    std::deque<std::pair<uint32_t, uint32_t>> order;
};

sender_log_state &state()
{
    static sender_log_state current;
    return current;
}

void write_formatted(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void write_formatted(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    dlog_write(priority, format, args);
    va_end(args);
}

void write_now(int priority, const char *text)
{
    sender_log_state &s = state();
    s.writing = true;
    write_formatted(priority, "%s", text);
    s.writing = false;
}

void write_count(uint32_t sender, unsigned suppressed)
{
    if (suppressed == 0)
        return;
    char text[COUNT_MESSAGE_SIZE];
    snprintf(text, sizeof text, "... %u similar messages suppressed (sender %s)\n", suppressed,
             addr_to_dotted_static(sender));
    write_now(LOG_ERR, text);
}

// Drops the sender's entry after writing its count.
void retire(std::unordered_map<uint32_t, sender_entry>::iterator entry)
{
    sender_log_state &s = state();
    write_count(entry->first, entry->second.suppressed);
    s.senders.erase(entry);
}

sender_entry &entry_for(uint32_t sender, uint32_t now)
{
    sender_log_state &s = state();
    auto found = s.senders.find(sender);
    if (found != s.senders.end()) {
        if (now - found->second.window_start < SENDER_LOG_WINDOW_SECONDS)
            return found->second;
        retire(found);
    }
    while (s.senders.size() >= SENDER_LOG_TABLE_SIZE && !s.order.empty()) {
        auto [oldest, start] = s.order.front();
        s.order.pop_front();
        auto old = s.senders.find(oldest);
        if (old != s.senders.end() && old->second.window_start == start)
            retire(old);
    }
    sender_entry &fresh = s.senders[sender];
    fresh.window_start = now;
    s.order.emplace_back(sender, now);
    return fresh;
}

// One event of the sender against its limit: true when it may be written.
bool admit(uint32_t sender, uint32_t now)
{
    sender_entry &entry = entry_for(sender, now);
    if (entry.written < SENDER_LOG_BURST) {
        ++entry.written;
        return true;
    }
    return false;
}

// The held messages of the datagram: with the limit, as one event, written together or held
// back together.
void write_held(bool limited)
{
    sender_log_state &s = state();
    std::vector<held_message> held;
    held.swap(s.held);
    unsigned overflow = s.overflow;
    s.overflow = 0;
    if (held.empty() && overflow == 0)
        return;
    if (limited && !admit(s.sender, monotonic_seconds())) {
        const unsigned lines = static_cast<unsigned>(held.size()) + overflow;
        entry_for(s.sender, monotonic_seconds()).suppressed += lines;
        count_suppressed_log_lines(lines);
        return;
    }
    for (const held_message &message : held)
        write_now(message.priority, message.text.c_str());
    if (overflow > 0) {
        count_suppressed_log_lines(overflow);
        write_count(s.sender, overflow);
    }
}
} // namespace

sender_log_scope::sender_log_scope(uint32_t sender_addr)
{
    sender_log_state &s = state();
    s.active = true;
    s.cleared = false;
    s.sender = sender_addr;
    s.held.clear();
    s.overflow = 0;
}

sender_log_scope::~sender_log_scope()
{
    sender_log_state &s = state();
    if (!s.cleared)
        write_held(true);
    s.active = false;
    s.cleared = false;
}

sender_log_bypass::sender_log_bypass() : saved_(state().writing) { state().writing = true; }
sender_log_bypass::~sender_log_bypass() { state().writing = saved_; }

void sender_log_cleared()
{
    sender_log_state &s = state();
    if (!s.active || s.cleared)
        return;
    s.cleared = true;
    write_held(false);
}

bool sender_log_take(int priority, const char *format, va_list args)
{
    sender_log_state &s = state();
    if (!s.active || s.cleared || s.writing)
        return false;
    if (s.held.size() >= SENDER_LOG_HOLD) {
        ++s.overflow;
        return true;
    }
    std::string text = formatted_message(format, args);
    s.held.push_back({priority, std::move(text)});
    return true;
}

int sender_log_flush(uint32_t now)
{
    sender_log_state &s = state();
    while (!s.order.empty()) {
        auto [sender, start] = s.order.front();
        auto entry = s.senders.find(sender);
        if (entry == s.senders.end() || entry->second.window_start != start) {
            s.order.pop_front();
            continue;
        }
        uint32_t age = now - start;
        if (age < SENDER_LOG_WINDOW_SECONDS)
            return static_cast<int>(SENDER_LOG_WINDOW_SECONDS - age);
        s.order.pop_front();
        retire(entry);
    }
    return -1;
}

void sender_log_flush_all()
{
    sender_log_state &s = state();
    for (auto &[sender, entry] : s.senders) {
        write_count(sender, entry.suppressed);
        entry.suppressed = 0;
    }
}

void sender_log_reset()
{
    sender_log_state &s = state();
    s.active = s.cleared = s.writing = false;
    s.held.clear();
    s.overflow = 0;
    s.senders.clear();
    s.order.clear();
}
