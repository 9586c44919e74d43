#include "log.h"

#include "config/file_ptr.h"
#include "descriptors.h"
#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>

namespace {
constexpr const char *SYSLOG_IDENT = "orvand";
constexpr int SYSLOG_OPTIONS = LOG_PID | LOG_CONS | LOG_NOWAIT;
constexpr int SYSLOG_FACILITY = LOG_AUTH;

constexpr size_t CTIME_SIZE = 26; // "Tue Mar 18 10:15:00 1997\n" and its NUL
constexpr size_t LINE_ON_STACK = 2048;
constexpr mode_t LOG_FILE_MODE = 0666; // as fopen's "a", less the umask

// Lines that could not be written to the log file since the last one that could, in this process:
// the first failure is reported at once, the count when a line goes through again.
struct lost_lines {
    pid_t owner = 0;            // a forked worker starts a count of its own
    const char *path = nullptr; // and so does another log file
    unsigned count = 0;
    int error = 0;
};

lost_lines &lost(const char *path)
{
    static lost_lines state;
    if (state.owner != getpid() || state.path != path) {
        state = lost_lines{};
        state.owner = getpid();
        state.path = path;
    }
    return state;
}

void report_first_loss(const char *path, int error)
{
    fprintf(stderr, "%s: could not write to log file %s: %s; log lines are lost until it works again\n",
            settings().program_name, path, strerror(error));
    openlog(SYSLOG_IDENT, SYSLOG_OPTIONS, SYSLOG_FACILITY);
    syslog(LOG_ERR, "could not write to log file %s: %s; log lines are lost until it works again", path,
           strerror(error));
    closelog();
}

// Appends the line in one write; a part of it that went out is taken back, so that the file never
// holds a cut line. 0, or the error.
int append_whole(int fd, const char *line, size_t length)
{
    ssize_t n = write(fd, line, length);
    if (n >= 0 && static_cast<size_t>(n) == length)
        return 0;
    int error = n < 0 ? errno : ENOSPC;
    if (n > 0) {
        // With O_APPEND the offset is the end of what this write put there; the part is taken back
        // only while no other process has written after it.
        off_t end = lseek(fd, 0, SEEK_CUR);
        struct stat status;
        // A truncation that fails leaves the part; the line is counted lost all the same, for the
        // write's reason.
        if (end >= n && fstat(fd, &status) == 0 && status.st_size == end && ftruncate(fd, end - n) != 0) {
        }
    }
    return error;
}

// The prefix and the message as one line, in buffer when it fits, else in spill.
const char *format_line(char (&buffer)[LINE_ON_STACK], std::string &spill, size_t &length, const char *format,
                        va_list args)
{
    time_t now = time(nullptr);
    char when[CTIME_SIZE] = "";
    if (ctime_r(&now, when) == nullptr)
        when[0] = '\0';
    int prefix = snprintf(buffer, sizeof buffer, "%-24.24s: [%d] ", when, static_cast<int>(getpid()));
    if (prefix < 0)
        prefix = 0;
    va_list copy;
    va_copy(copy, args);
    int message = vsnprintf(buffer + prefix, sizeof buffer - static_cast<size_t>(prefix), format, copy);
    va_end(copy);
    if (message < 0)
        message = 0;
    length = static_cast<size_t>(prefix) + static_cast<size_t>(message);
    if (length < sizeof buffer)
        return buffer;
    spill.assign(buffer, static_cast<size_t>(prefix));
    spill.resize(length);
    vsnprintf(spill.data() + prefix, static_cast<size_t>(message) + 1, format, args);
    return spill.data();
}

const char *format_note(char (&buffer)[LINE_ON_STACK], std::string &spill, size_t &length, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
const char *format_note(char (&buffer)[LINE_ON_STACK], std::string &spill, size_t &length, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const char *line = format_line(buffer, spill, length, format, args);
    va_end(args);
    return line;
}

// Control bytes in a message (the text of a file or a device quoted in it) shown as "\ooo", as
// names are shown, so that a log line looks like what it holds; the newline that ends it stays.
bool is_shown_escaped(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool needs_escapes(const char *text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (is_shown_escaped(static_cast<unsigned char>(text[i])) && !(text[i] == '\n' && i + 1 == length))
            return true;
    return false;
}

std::string with_escapes(const char *text, size_t length)
{
    std::string shown;
    shown.reserve(length + 16);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!is_shown_escaped(c) || (c == '\n' && i + 1 == length)) {
            shown.push_back(static_cast<char>(c));
            continue;
        }
        const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                              static_cast<char>('0' + (c & 7))};
        shown.append(octal, sizeof octal);
    }
    return shown;
}

// The log file this process, or the one it was forked from, could not open and has said so;
// null once a line has gone through again.
const char *unopened_reported = nullptr;

std::function<void()> descriptor_release;

// The filter of the datagram in scope, put in and taken out by the scope (daemon/sender_log.h);
// null outside one.
log_filter *filter_in_effect = nullptr;

constexpr int LOG_OPEN_FLAGS = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

// Closes a descriptor on every way out.
struct descriptor {
    int fd;
    explicit descriptor(int d) : fd(d) {}
    ~descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
};

// A link that no one but root can have put where it is: owned by root, in a directory of root's
// that no one else may change (or a sticky one, where no one else may replace root's entries),
// such as /dev/stderr. The open goes through the directory held here, so that the directory
// looked at is the one the open finds the link in.
int open_root_link(const char *path)
{
    const char *slash = strrchr(path, '/');
    const std::string directory = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
    const char *name = slash == nullptr ? path : slash + 1;
    descriptor dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat dir_status;
    struct stat link_status;
    if (dir.fd < 0 || fstat(dir.fd, &dir_status) != 0 || fstatat(dir.fd, name, &link_status, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    const bool others_may_change =
        (dir_status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir_status.st_mode & S_ISVTX) == 0;
    if (!S_ISLNK(link_status.st_mode) || link_status.st_uid != 0 || dir_status.st_uid != 0 || others_may_change) {
        errno = ELOOP;
        return -1;
    }
    return openat(dir.fd, name, LOG_OPEN_FLAGS, LOG_FILE_MODE);
}

int write_to_file(const char *path, const char *format, va_list args)
{
    // Opened and closed for every message: nothing buffered is ever shared across a fork, and a
    // log file that was moved away is created again.
    int fd = descriptor_release ? open_making_room([&] { return open_log_file(path); }, descriptor_release)
                                : open_log_file(path);
    lost_lines &losses = lost(path);
    if (fd < 0) {
        const int error = errno;
        // Once, not for every line: the lines that follow are counted and the count written with
        // the first one that goes through.
        if (unopened_reported != path)
            fprintf(stderr, "%s: could not open %s for logging: %s; log lines are lost until it can be opened\n",
                    settings().program_name, path,
                    error == ELOOP ? "it is a link, which is not followed" : strerror(error));
        unopened_reported = path;
        ++losses.count;
        losses.error = error;
        return -1;
    }
    unopened_reported = nullptr;
    char buffer[LINE_ON_STACK];
    std::string spill;
    size_t length = 0;
    const char *line = format_line(buffer, spill, length, format, args);
    if (needs_escapes(line, length)) {
        spill = with_escapes(line, length);
        explicit_bzero(buffer, sizeof buffer);
        line = spill.data();
        length = spill.size();
    }
    int error;
    if (losses.count > 0) {
        // The count goes with the line, in the same write, so that it stands where the lines are
        // missing and is never written without the line that shows writing works again.
        char note[LINE_ON_STACK];
        std::string note_spill;
        size_t note_length = 0;
        const char *text =
            format_note(note, note_spill, note_length, "%u log lines lost: %s\n", losses.count, strerror(losses.error));
        std::string both(text, note_length);
        both.append(line, length);
        error = append_whole(fd, both.data(), both.size());
        explicit_bzero(both.data(), both.size());
    } else {
        // One write: the lines of the main process and its workers never interleave.
        error = append_whole(fd, line, length);
    }
    close(fd);
    explicit_bzero(buffer, sizeof buffer);
    if (error != 0) {
        if (losses.count == 0)
            report_first_loss(path, error);
        ++losses.count;
        losses.error = error;
        return -1;
    }
    losses.count = 0;
    return 0;
}

} // namespace

int open_log_file(const char *path)
{
    // The file's owner, or whoever may write its directory, could put a link there to any file
    // the daemon may write: a link is not followed, unless only root can have placed it.
    int fd = open(path, LOG_OPEN_FLAGS | O_NOFOLLOW, LOG_FILE_MODE);
    if (fd >= 0 || errno != ELOOP)
        return fd;
    return open_root_link(path);
}

void set_log_descriptor_release(std::function<void()> release) { descriptor_release = std::move(release); }

log_filter *exchange_log_filter(log_filter *filter)
{
    log_filter *previous = filter_in_effect;
    filter_in_effect = filter;
    return previous;
}

log_filter *log_filter_in_effect() { return filter_in_effect; }

std::string formatted_message(const char *format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

int dlog_write(int priority, const char *format, va_list args)
{
    // A message about a datagram that may turn out hostile waits for the verdict on it.
    if (filter_in_effect != nullptr && filter_in_effect->take(priority, format, args))
        return 0;
    const char *path = settings().log_file;
    if (path != nullptr)
        return write_to_file(path, format, args);
    std::string text = formatted_message(format, args);
    if (needs_escapes(text.data(), text.size())) {
        std::string shown = with_escapes(text.data(), text.size());
        explicit_bzero(text.data(), text.size());
        text.swap(shown);
    }
    openlog(SYSLOG_IDENT, SYSLOG_OPTIONS, SYSLOG_FACILITY);
    syslog(priority, "%s", text.c_str());
    closelog();
    explicit_bzero(text.data(), text.size());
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
