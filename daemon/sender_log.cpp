/*
 * Holds log messages back per datagram and limits them per sender. begin_datagram puts this object
 * in effect as the log's filter, take then collects what is logged, and either release_held writes
 * it without a limit or end_datagram passes it through the sender's limit. Counts of suppressed
 * messages are kept in senders_, while order_ queues the starts of the windows; they are written
 * when an entry is retired or by flush_all. Begin and end have to be paired, since end puts the
 * earlier filter back.
 */
#include "sender_log.h"

#include "addr.h"
#include "clock.h"
#include "log.h"
#include "metrics.h"

#include <cstdio>
#include <syslog.h>

namespace {
constexpr size_t COUNT_MESSAGE_SIZE = 128;

void write_formatted(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void write_formatted(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    dlog_write(priority, format, args);
    va_end(args);
}
} // namespace

void sender_log::write_now(int priority, const char *text)
{
    // This log may be the filter in effect while it writes. The flag makes take decline the line,
    // which would otherwise be held again instead of written.
    writing_ = true;
    write_formatted(priority, "%s", text);
    writing_ = false;
}

void sender_log::write_count(uint32_t sender, unsigned suppressed)
{
    if (suppressed == 0)
        return;
    char text[COUNT_MESSAGE_SIZE];
    snprintf(text, sizeof text, "... %u similar messages suppressed (sender %s)\n", suppressed,
             addr_to_dotted_static(sender));
    write_now(LOG_ERR, text);
}

// Drops the sender's entry after writing its count.
void sender_log::retire(sender_table::iterator entry)
{
    write_count(entry->first, entry->second.suppressed);
    senders_.erase(entry);
}

sender_log::sender_entry &sender_log::entry_for(uint32_t sender, uint32_t now)
{
    auto found = senders_.find(sender);
    if (found != senders_.end()) {
        // Unsigned subtraction stays right when the clock value wraps. A window begun at 100 still
        // covers 159; at 160 the entry is retired and a new one begun.
        if (now - found->second.window_start < SENDER_LOG_WINDOW_SECONDS)
            return found->second;
        retire(found);
    }
    // Popping a stale element frees no place in the table, so the loop goes on until a live entry
    // is retired.
    while (senders_.size() >= SENDER_LOG_TABLE_SIZE && !order_.empty()) {
        auto [oldest, start] = order_.front();
        order_.pop_front();
        auto old = senders_.find(oldest);
        if (old != senders_.end() && old->second.window_start == start)
            retire(old);
    }
    sender_entry &fresh = senders_[sender];
    fresh.window_start = now;
    order_.emplace_back(sender, now);
    return fresh;
}

// One event of the sender against its limit: true when it may be written.
bool sender_log::admit(uint32_t sender, uint32_t now)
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
void sender_log::write_held(bool limited)
{
    std::vector<held_message> held;
    held.swap(held_);
    unsigned overflow = overflow_;
    overflow_ = 0;
    if (held.empty() && overflow == 0)
        return;
    if (limited && !admit(sender_, monotonic_seconds())) {
        // The limit counts datagrams, the suppressed count messages: a refused datagram with 3
        // messages held adds 3.
        const unsigned lines = static_cast<unsigned>(held.size()) + overflow;
        entry_for(sender_, monotonic_seconds()).suppressed += lines;
        count_suppressed_log_lines(lines);
        return;
    }
    for (const held_message &message : held)
        write_now(message.priority, message.text.c_str());
    if (overflow > 0) {
        count_suppressed_log_lines(overflow);
        write_count(sender_, overflow);
    }
}

log_filter *sender_log::begin_datagram(uint32_t sender)
{
    cleared_ = false;
    sender_ = sender;
    held_.clear();
    overflow_ = 0;
    return exchange_log_filter(this);
}

void sender_log::end_datagram(log_filter *previous)
{
    if (!cleared_)
        write_held(true);
    cleared_ = false;
    exchange_log_filter(previous);
}

void sender_log::release_held()
{
    if (cleared_)
        return;
    cleared_ = true;
    write_held(false);
}

bool sender_log::take(int priority, const char *format, va_list args)
{
    if (cleared_ || writing_)
        return false;
    if (held_.size() >= SENDER_LOG_HOLD) {
        ++overflow_;
        return true;
    }
    // Formatted at once, because args is valid only during this call.
    std::string text = formatted_message(format, args);
    held_.push_back({priority, std::move(text)});
    return true;
}

int sender_log::flush(uint32_t now)
{
    while (!order_.empty()) {
        auto [sender, start] = order_.front();
        auto entry = senders_.find(sender);
        if (entry == senders_.end() || entry->second.window_start != start) {
            order_.pop_front();
            continue;
        }
        uint32_t age = now - start;
        // The front is the oldest window, so the first one still open gives the wait: begun at
        // 100, it returns 30 at 130.
        if (age < SENDER_LOG_WINDOW_SECONDS)
            return static_cast<int>(SENDER_LOG_WINDOW_SECONDS - age);
        order_.pop_front();
        retire(entry);
    }
    return -1;
}

void sender_log::flush_all()
{
    for (auto &[sender, entry] : senders_) {
        write_count(sender, entry.suppressed);
        entry.suppressed = 0;
    }
}
