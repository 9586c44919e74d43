// Messages caused by one datagram are held until the datagram is known to be a well-formed
// request of a registered client; a datagram that never gets that far (malformed, or from a
// sender that is not a client) has its messages limited per sender address, so that a flood of
// such datagrams cannot flood the log. Within a minute the first SENDER_LOG_BURST messages of a
// sender are written in full; the rest are counted, and the count is written in one line
// ("... N similar messages suppressed") once that minute is over.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

inline constexpr unsigned SENDER_LOG_BURST = 10;
inline constexpr unsigned SENDER_LOG_WINDOW_SECONDS = 60;
// Senders remembered at once. A new sender beyond them pushes out the one whose minute began
// first, after writing its count.
inline constexpr size_t SENDER_LOG_TABLE_SIZE = 4096;
// Messages held for one datagram; more are counted as suppressed, and the count is written.
inline constexpr size_t SENDER_LOG_HOLD = 16;

// The messages of one received datagram, from its parsing on. Main process only.
class sender_log_scope {
  public:
    explicit sender_log_scope(uint32_t sender_addr);
    // Messages still held go through the sender's limit.
    ~sender_log_scope();
    sender_log_scope(const sender_log_scope &) = delete;
    sender_log_scope &operator=(const sender_log_scope &) = delete;
};

// The datagram in the current scope is a well-formed request of a registered client: what was
// held is written now, and later messages go straight to the log.
void sender_log_cleared();

// Called by the log for every message: true when the message was taken (held or counted) and must
// not be written now.
bool sender_log_take(int priority, const char *format, va_list args) __attribute__((format(printf, 2, 0)));

// Writes the counts of senders whose minute is over. Returns the seconds until the next minute
// ends, or -1 when no sender is remembered. now: seconds of a monotonic clock.
int sender_log_flush(uint32_t now);
uint32_t sender_log_now();

// Forgets every sender and count (tests).
void sender_log_reset();
