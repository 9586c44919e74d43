// Messages caused by one datagram are held until the datagram is known to be a well-formed
// request of a registered client that will be answered; a datagram that never gets that far
// (malformed, from a sender that is not a client, a duplicate, over the queue's limit) has its
// messages limited per sender address, so that a flood of such datagrams cannot flood the log.
// One datagram is one event: its messages (the debug dump with its reason) are written together
// or held back together. Within a minute the first SENDER_LOG_BURST events of a sender are written
// in full; the messages of the rest are counted, and the count is written in one line ("... N
// similar messages suppressed") once that minute is over, or when the daemon stops.
//
// The main process's serve step owns the sender log; the scope of each datagram puts it in effect
// as the log's filter (daemon/log.h) for the datagram's lifetime. What the dispatcher and the lists
// say about the datagram in scope (sender_log_cleared, sender_log_bypass) goes through the log's
// filter, so neither needs the sender log itself, and a process without scopes (a worker) has none.
#pragma once

#include "log.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

inline constexpr unsigned SENDER_LOG_BURST = 10;
inline constexpr unsigned SENDER_LOG_WINDOW_SECONDS = 60;
// Senders remembered at once. A new sender beyond them pushes out the one whose minute began
// first, after writing its count.
inline constexpr size_t SENDER_LOG_TABLE_SIZE = 4096;
// Messages held for one datagram: room for every line a datagram of the largest size can cause
// (a debug line per attribute of two bytes, and the lines around them), so that a cleared
// request's messages are never cut. More would be counted as suppressed.
inline constexpr size_t SENDER_LOG_HOLD = 4096 / 2 + 16;

// The senders of recent datagrams with their counts, and the messages held for the datagram in
// scope. Main process only.
class sender_log final : private log_filter {
  public:
    sender_log() = default;
    sender_log(const sender_log &) = delete;
    sender_log &operator=(const sender_log &) = delete;

    // Writes the counts of senders whose minute is over. Returns the seconds until the next minute
    // ends, or -1 when no sender is remembered. now: monotonic_seconds.
    int flush(uint32_t now);

    // Writes every count held back, whatever its minute (the daemon stops).
    void flush_all();

  private:
    friend class sender_log_scope;

    struct sender_entry {
        uint32_t window_start = 0;
        unsigned written = 0;
        unsigned suppressed = 0;
    };
    using sender_table = std::unordered_map<uint32_t, sender_entry>;
    struct held_message {
        int priority;
        std::string text;
    };

    // The scope of a datagram from sender begins: this log is put in effect as the log's filter.
    // Returns the filter it replaces.
    log_filter *begin_datagram(uint32_t sender);
    // Messages still held go through the sender's limit; previous is put back in effect.
    void end_datagram(log_filter *previous);

    bool take(int priority, const char *format, va_list args) override __attribute__((format(printf, 3, 0)));
    // The datagram in scope is cleared (sender_log_cleared).
    void release_held() override;

    void write_now(int priority, const char *text);
    void write_count(uint32_t sender, unsigned suppressed);
    void retire(sender_table::iterator entry);
    sender_entry &entry_for(uint32_t sender, uint32_t now);
    bool admit(uint32_t sender, uint32_t now);
    void write_held(bool limited);

    bool cleared_ = false; // the datagram in scope has its messages go straight out
    uint32_t sender_ = 0;  // of the datagram in scope
    std::vector<held_message> held_;
    unsigned overflow_ = 0; // messages of this datagram beyond SENDER_LOG_HOLD
    bool writing_ = false;  // this log is writing: let it through
    sender_table senders_;
    // Senders in the order their minute began; an element whose start no longer matches the
    // sender's entry is stale and skipped.
    std::deque<std::pair<uint32_t, uint32_t>> order_;
};

// The messages of one received datagram, from its parsing on. Main process only.
class sender_log_scope {
  public:
    sender_log_scope(sender_log &log, uint32_t sender_addr) : log_(log), previous_(log.begin_datagram(sender_addr)) {}
    // Messages still held go through the sender's limit.
    ~sender_log_scope() { log_.end_datagram(previous_); }
    sender_log_scope(const sender_log_scope &) = delete;
    sender_log_scope &operator=(const sender_log_scope &) = delete;

  private:
    sender_log &log_;
    log_filter *previous_;
};

// The datagram in the current scope is a well-formed request of a registered client: what was
// held is written now, and later messages go straight to the log. Outside a scope, nothing.
inline void sender_log_cleared()
{
    if (log_filter *filter = log_filter_in_effect())
        filter->release_held();
}

// While it lives, messages go straight to the log even within a datagram's scope: for messages
// about something else than the datagram. It only takes the log's filter out of effect, so the
// workers' code (the lists) uses it without the sender log.
class sender_log_bypass {
  public:
    sender_log_bypass() : saved_(exchange_log_filter(nullptr)) {}
    ~sender_log_bypass() { exchange_log_filter(saved_); }
    sender_log_bypass(const sender_log_bypass &) = delete;
    sender_log_bypass &operator=(const sender_log_bypass &) = delete;

  private:
    log_filter *saved_;
};
