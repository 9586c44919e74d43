// Logging: every message goes to the log file (a file or a terminal) or to syslog, one open,
// write and close per message.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>

// The filter of the messages of the datagram in scope (daemon/sender_log.h): while one is in
// effect every message is offered to it first, and one it takes is not written now. Outside a
// datagram's scope none is in effect, so a process that opens no scope (a worker, a tool, a test
// between its datagrams) writes every message as it comes.
class log_filter {
  public:
    // True when the message was taken (held or counted) and must not be written now.
    virtual bool take(int priority, const char *format, va_list args) __attribute__((format(printf, 3, 0))) = 0;
    // What was taken is written now, and later messages go straight to the log.
    virtual void release_held() = 0;

  protected:
    ~log_filter() = default;
};

// Puts filter in effect (null for none) and returns the one it replaces, for its end to put back.
log_filter *exchange_log_filter(log_filter *filter);
log_filter *log_filter_in_effect();

// Core writer: 0 when written, -1 when the log file could not be opened.
int dlog_write(int priority, const char *format, va_list args) __attribute__((format(printf, 2, 0)));

// Errors, refusals and dropped requests (LOG_ERR).
// A message formatted whole, however long: what a log line holds before it is written or held back.
std::string formatted_message(const char *format, va_list args) __attribute__((format(printf, 1, 0)));

int dlog_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Tracing (LOG_DEBUG). Callers test debug_mode first; the call itself does not.
int dlog_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The version line and the user the daemon runs as (LOG_INFO).
int dlog_info(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Opens the log file for appending, creating it when missing (mode 0666 less the umask); -1 with
// errno set when it cannot. A link at path is never followed (ELOOP), unless it belongs to root in
// a directory that only root may change, as /dev/stderr does.
int open_log_file(const char *path);

// Called when the log file cannot be opened for lack of descriptors, before one more try: the
// daemon closes the lists it keeps open (set once they exist; none is open before). An empty
// function stops the release.
void set_log_descriptor_release(std::function<void()> release);
