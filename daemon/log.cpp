#include "log.h"

#include "file_ptr.h"
#include "sender_log.h"
#include "settings.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <syslog.h>
#include <unistd.h>

namespace {
constexpr const char *SYSLOG_IDENT = "orvand";
constexpr int SYSLOG_OPTIONS = LOG_PID | LOG_CONS | LOG_NOWAIT;
constexpr int SYSLOG_FACILITY = LOG_AUTH;

constexpr size_t CTIME_SIZE = 26; // "Tue Mar 18 10:15:00 1997\n" and its NUL

int write_to_file(const char *path, const char *format, va_list args)
{
    // Opened and closed for every message: no buffered output is ever shared across a fork, and
    // a log file that was moved away is created again.
    file_ptr file(fopen(path, "a"));
    if (!file) {
        fprintf(stderr, "%s: could not open %s for logging\n", settings().program_name, path);
        return -1;
    }
    time_t now = time(nullptr);
    char when[CTIME_SIZE] = "";
    if (ctime_r(&now, when) == nullptr)
        when[0] = '\0';
    // Prefix and message stay in the stream's buffer and leave together when it is closed, so
    // that lines of the main process and of its workers do not interleave.
    fprintf(file.get(), "%-24.24s: [%d] ", when, static_cast<int>(getpid()));
    vfprintf(file.get(), format, args);
    return 0;
}
} // namespace

int dlog_write(int priority, const char *format, va_list args)
{
    // A message about a datagram that may turn out hostile waits for the verdict on it.
    if (sender_log_take(priority, format, args))
        return 0;
    const char *path = settings().log_file;
    if (path != nullptr)
        return write_to_file(path, format, args);
    openlog(SYSLOG_IDENT, SYSLOG_OPTIONS, SYSLOG_FACILITY);
    vsyslog(priority, format, args);
    closelog();
    return 0;
}

#define DLOG_FORWARD(priority)                                                                                         \
    va_list args;                                                                                                      \
    va_start(args, format);                                                                                            \
    int result = dlog_write(priority, format, args);                                                                   \
    va_end(args);                                                                                                      \
    return result

int dlog_error(const char *format, ...) { DLOG_FORWARD(LOG_ERR); }
int dlog_debug(const char *format, ...) { DLOG_FORWARD(LOG_DEBUG); }
int dlog_info(const char *format, ...) { DLOG_FORWARD(LOG_INFO); }
