// Messages caused by one datagram are held until the datagram is known to be a well-formed
// request of a registered client that will be answered; a datagram that never gets that far
// (malformed, from a sender that is not a client, a duplicate, over the queue's limit) has its
// messages limited per sender address, so that a flood of such datagrams cannot flood the log.
// One datagram is one event: its messages (the debug dump with its reason) are written together
// or held back together. Within a minute the first SENDER_LOG_BURST events of a sender are written
// in full; the messages of the rest are counted, and the count is written in one line ("... N
// similar messages suppressed") once that minute is over, or when the daemon stops.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

inline constexpr unsigned SENDER_LOG_BURST = 10;
inline constexpr unsigned SENDER_LOG_WINDOW_SECONDS = 60;
// Senders remembered at once. A new sender beyond them pushes out the one whose minute began
// first, after writing its count.
inline constexpr size_t SENDER_LOG_TABLE_SIZE = 4096;
// Messages held for one datagram: room for every line a datagram of the largest size can cause
// (a debug line per attribute of two bytes, and the lines around them), so that a cleared
// request's messages are never cut. More would be counted as suppressed.
inline constexpr size_t SENDER_LOG_HOLD = 4096 / 2 + 16;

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

// While it lives, messages go straight to the log even within a datagram's scope: for messages
// about something else than the datagram.
class sender_log_bypass {
  public:
    sender_log_bypass();
    ~sender_log_bypass();
    sender_log_bypass(const sender_log_bypass &) = delete;
    sender_log_bypass &operator=(const sender_log_bypass &) = delete;

  private:
    bool saved_;
};

// Called by the log for every message: true when the message was taken (held or counted) and must
// not be written now.
bool sender_log_take(int priority, const char *format, va_list args) __attribute__((format(printf, 2, 0)));

// Writes the counts of senders whose minute is over. Returns the seconds until the next minute
// ends, or -1 when no sender is remembered. now: monotonic_seconds.
int sender_log_flush(uint32_t now);

// Writes every count held back, whatever its minute (the daemon stops).
void sender_log_flush_all();

// Forgets every sender and count (tests).
void sender_log_reset();
