#include "clients.h"

#include "addr.h"
#include "background_resolver.h"
#include "clock.h"
#include "descriptors.h"
#include "event_loop.h"
#include "log.h"
#include "metrics.h"
#include "refresh.h"
#include "settings.h"
#include "text.h"

#include "config/dbm.h"
#include "config/paths.h"
#include "kr/addr_text.h"
#include "kr/dotted_quad.h"
#include "kr/wipe.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {
constexpr long MS_PER_SECOND = 1000;
constexpr long NS_PER_MS = 1000000;
constexpr uint32_t REPORT_INTERVAL_SECONDS = 60;
// A compile writes at most this many lines of each kind of error, then how many more there were.
constexpr unsigned MESSAGES_PER_KIND = 3;
// A name that could not be resolved at a compile is looked up again this often, with at most this
// many lookups of it under way: a resolver that comes back is heard within a few seconds, whatever
// time-outs its earlier queries still wait out.
constexpr int64_t NAME_RETRY_MS = 2000;
constexpr int NAME_LOOKUPS_IN_FLIGHT = 4;
constexpr size_t NAME_RETRIES_PER_ROUND = 256;

// A record the compile stored, checked again in the finished database: a store the dbm library
// took into its own buffers may still fail when they are written out at the close.
struct stored_record {
    char key[DOTTED_QUAD_SIZE];
    size_t value_length;
    uint64_t value_hash;
};

uint64_t value_hash(const char *data, size_t length)
{
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (size_t i = 0; i < length; ++i)
        hash = (hash ^ static_cast<uint8_t>(data[i])) * 1099511628211ull;
    return hash;
}

// What the resolver said of one host name of the clients file in this step.
struct name_answer {
    enum class state { pending, found, failed } now = state::pending;
    uint32_t addr = 0;    // found: its address (host order)
    int in_flight = 0;    // lookups of it under way
    bool retried = false; // failed at a compile: looked up again in the background
};
using name_table = std::unordered_map<std::string, name_answer>;

// Kinds of compile error, each limited on its own.
enum class message_kind { file, line_too_long, secret_too_long, duplicate, refused_answer, unresolved, count_ };
constexpr size_t MESSAGE_KINDS = static_cast<size_t>(message_kind::count_);
// What the count line says of each kind's further lines.
constexpr const char *MORE_OF_KIND[MESSAGE_KINDS] = {
    "errors of the clients file",     "lines longer than 255 characters", "secrets too long",
    "lines that could not be cached", "refused host name answers",        "unresolved host names",
};

// What a compile came to, made where it ran (a compiling process, or in place) and taken up by the
// main process. It holds host names and messages, never a secret.
struct compile_report {
    compile_outcome outcome = compile_outcome::failed;
    clients_version version;
    long count = 0;           // records stored
    long kept = 0;            // unresolved names kept at the cache's address
    long dropped = 0;         // unresolved names left out
    bool tolerated = false;   // lines refused, the rest stored
    bool unbuildable = false; // the cache cannot be made in the directory at all
    std::vector<std::string> messages;
    std::vector<std::string> wanted;     // names_wanted: the names to look up first
    std::vector<std::string> unresolved; // built: names whose lookup failed
};

constexpr size_t COMPILE_MESSAGE_SIZE = 1024;

// One message line of the refresh, cut to the message size.
std::string message_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string message_text(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char text[COMPILE_MESSAGE_SIZE];
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The compile's messages: the first few of each kind, then a count.
class compile_messages {
  public:
    void add(message_kind kind, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void finish(std::vector<std::string> &out)
    {
        for (size_t kind = 0; kind < MESSAGE_KINDS; ++kind)
            if (more_[kind] > 0) {
                lines_.push_back(message_text("... and %ld more %s\n", more_[kind], MORE_OF_KIND[kind]));
            }
        out.swap(lines_);
    }

  private:
    std::vector<std::string> lines_;
    unsigned written_[MESSAGE_KINDS] = {};
    long more_[MESSAGE_KINDS] = {};
};

void compile_messages::add(message_kind kind, const char *format, ...)
{
    const size_t at = static_cast<size_t>(kind);
    if (written_[at] >= MESSAGES_PER_KIND) {
        ++more_[at];
        return;
    }
    ++written_[at];
    va_list args;
    va_start(args, format);
    char text[COMPILE_MESSAGE_SIZE];
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    lines_.emplace_back(text);
}

} // namespace

// What a client_registry holds, and the steps of its refresh and lookups.
struct client_state : std::enable_shared_from_this<client_state> {
    client_state(event_loop *loop_in, background_resolver *resolver_in, std::function<void()> release)
        : release_descriptors(release ? std::move(release) : [] {}), loop(loop_in), resolver(resolver_in)
    {
    }
    ~client_state();
    client_state(const client_state &) = delete;
    client_state &operator=(const client_state &) = delete;

    // What gives way when an open of the cache meets a full descriptor table (nothing, when the
    // registry was given none).
    std::function<void()> release_descriptors;
    client_refresh refresh;
    // A SIGHUP not yet taken up by a refresh.
    volatile sig_atomic_t hangup_pending = 0;
    uint32_t (*now)() = monotonic_seconds; // replaced by tests
    // The messages of the standing version, and when they were last written.
    std::vector<std::string> messages;
    std::vector<std::string> written;
    clients_version written_version; // of the messages written last
    uint32_t written_at = 0;
    bool ever_written = false;
    int result = 0;
    uint32_t last_client_addr = 0;
    long registered = 0; // clients in the cache compiled last
    long unresolved = 0; // of them, names kept or dropped unresolved
    char last_client_name[CLIENT_NAME_BUFFER] = "";
    // The cache, kept open between lookups; each lookup checks it against the file in place.
    dbm_reader cache;
    // A lookup found the cache's files gone: the next refresh builds it again.
    bool cache_missing = false;
    // The last compile failed because no cache can be built in the directory.
    bool unbuildable = false;
    // The last sender lookup found no cache to read; when that was last said.
    bool unavailable = false;
    uint32_t unavailable_said_at = 0;
    bool unavailable_said = false;
    // The paths of the configuration directory named in dir, built once for it.
    char dir[PATH_BUFFER_SIZE] = "";
    client_paths paths{};
    bool paths_built = false;
    // The data file of the cache this registry moved into place last.
    dbm_file_identity installed;
    // The directory, locked for a compile and its move; -1 when no compile holds it.
    int lock_fd = -1;
    // With a loop: compiles run in a process of their own, whose report comes through a pipe.
    event_loop *loop = nullptr;
    bool installed_once = false; // a cache moved into place by this registry
    // With a resolver, the host names of the clients file are looked up in the background.
    background_resolver *resolver = nullptr;
    pid_t child = -1;
    int child_fd = -1;
    std::string child_bytes;
    // Host names of the clients file and the resolver's answers in this step.
    name_table names;
    size_t names_waiting = 0;
    event_loop::timer_id retry_timer = 0;
    size_t retry_cursor = 0; // where the next round of retries begins among the failed names

    const client_paths *registry_paths();
    int64_t refresh_now_ms() const;
    int lock_directory();
    void unlock_directory();
    void report_messages(const std::vector<std::string> &messages, const clients_version &version);
    void repeat_compile_messages();
    void name_looked_up(const std::string &host, uint32_t addr);
    void start_lookup(const std::string &host);
    void begin_fresh_step();
    void start_lookups(const std::vector<std::string> &wanted);
    void retry_names();
    void schedule_name_retries();
    void take_report(const compile_report &report);
    void finish_child();
    void read_child();
    void compile_failed_to_start(const char *what);
    void start_compile(const client_paths &paths, bool fresh);
    int update();
    const dbm_handle *cache_in_place(cache_rebuild rebuild);
    int lookup_client_in(const dbm_handle *cache, uint32_t addr, char secret[CLIENT_SECRET_BUFFER],
                         char name[CLIENT_NAME_BUFFER], bool quiet_when_unavailable = false);
    int lookup_client(uint32_t addr, char secret[CLIENT_SECRET_BUFFER], char name[CLIENT_NAME_BUFFER]);
};

namespace {
// The clients file is read through this buffer, wiped when the reading is over: a buffer of the
// C library's own would be freed with the secrets of the file still in it.
struct clients_reading_buffer {
    char data[BUFSIZ];
    ~clients_reading_buffer() { explicit_bzero(data, sizeof data); }
};

// The whole clients file in memory, wiped when it goes.
struct clients_text {
    std::vector<char> bytes;
    size_t length = 0;
    ~clients_text()
    {
        if (!bytes.empty())
            explicit_bzero(bytes.data(), bytes.size());
    }
};

// Names the host, never the secret.
constexpr const char *SECRET_TOO_LONG = "secret for client %s is longer than %zu characters; client ignored\n";

// Word 1 that is no host name (a "#" in front, say) is never looked up: its line yields no address
// and is skipped without a message, as before the resolver was asked.
bool looks_like_host_name(const char *text)
{
    const size_t length = strlen(text);
    if (length == 0 || length > 253)
        return false;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (isalnum(c) == 0 && c != '-' && c != '.' && c != '_')
            return false;
    }
    return true;
}

// An address no client can have: the unspecified one, broadcast, multicast.
bool refused_client_addr(uint32_t addr) { return addr == 0 || addr == 0xffffffffu || (addr >> 28) == 0xe; }

// Whether the database at base holds every record stored, as stored.
bool holds_every_record(const char *base, const std::vector<stored_record> &stored, int &error)
{
    errno = 0;
    dbm_handle check(base, O_RDONLY, 0);
    if (!check.is_open()) {
        error = errno != 0 ? errno : EIO;
        return false;
    }
    bool whole = true;
    for (const stored_record &record : stored) {
        datum value = check.fetch(record.key);
        if (value.dptr == nullptr || static_cast<size_t>(value.dsize) != record.value_length ||
            value_hash(value.dptr, record.value_length) != record.value_hash)
            whole = false;
        if (value.dptr != nullptr)
            explicit_bzero(value.dptr, static_cast<size_t>(value.dsize));
        if (!whole)
            break;
    }
    kr_wipe_stack(); // the dbm library's frames held the records
    if (!whole)
        error = EIO;
    return whole;
}

// Milliseconds since the file's content last changed, by the wall clock (negative: the clock or
// the file's time moved).
long age_of(const clients_version &version)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (now.tv_sec - version.modified.tv_sec) * MS_PER_SECOND +
           (now.tv_nsec - version.modified.tv_nsec) / NS_PER_MS;
}

// Reads one whole version of the clients file: false (outcome set, reported) when it cannot be
// read, or changed while it was read (another size, time or a short read).
bool read_whole_version(const client_paths &paths, clients_text &text, compile_report &report,
                        compile_messages &messages)
{
    const int fd = open(paths.clients, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            report.outcome = compile_outcome::changed; // gone since the look: the next turn says so
            return false;
        }
        messages.add(message_kind::file, "Error: could not read clients file %s\n", paths.clients);
        report.outcome = compile_outcome::failed;
        return false;
    }
    struct descriptor {
        int fd;
        ~descriptor() { close(fd); }
    } owner{fd};
    struct stat before;
    if (fstat(fd, &before) != 0) {
        messages.add(message_kind::file, "Error: could not read clients file %s\n", paths.clients);
        report.outcome = compile_outcome::failed;
        return false;
    }
    report.version = clients_version::of(before);
    // One byte more than its size: a file that grew meanwhile is seen.
    const size_t expected = before.st_size > 0 ? static_cast<size_t>(before.st_size) : 0;
    text.bytes.assign(expected + 1, '\0');
    size_t total = 0;
    bool failed = false;
    while (total < text.bytes.size()) {
        const ssize_t got = read(fd, text.bytes.data() + total, text.bytes.size() - total);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            failed = true;
            break;
        }
        if (got == 0)
            break;
        total += static_cast<size_t>(got);
    }
    text.length = total;
    if (failed || !S_ISREG(before.st_mode)) {
        messages.add(message_kind::file, "Error: could not read clients file %s\n", paths.clients);
        report.outcome = compile_outcome::failed;
        return false;
    }
    struct stat after;
    if (total != expected || fstat(fd, &after) != 0 || clients_version::of(after) != report.version) {
        report.outcome = compile_outcome::changed;
        return false;
    }
    return true;
}

// One pass over the lines of the text.
void for_each_line(const clients_text &text,
                   const std::function<void(const char *line, int number, bool too_long)> &visit)
{
    // An empty buffer is no stream: a file of no bytes has no lines.
    if (text.length == 0)
        return;
    FILE *stream = fmemopen(const_cast<char *>(text.bytes.data()), text.length, "r");
    if (stream == nullptr)
        return;
    clients_reading_buffer reading;
    setvbuf(stream, reading.data, _IOFBF, sizeof reading.data);
    char line[CLIENT_LINE_BUFFER];
    bool too_long = false;
    int number = 0;
    while (read_client_line(stream, line, too_long)) {
        ++number;
        visit(line, number, too_long);
    }
    explicit_bzero(line, sizeof line);
    fclose(stream);
}

// The addresses host names had in the cache in place, read from its records (word 1 and key).
std::unordered_map<std::string, uint32_t> addresses_in_cache(const client_paths &paths)
{
    std::unordered_map<std::string, uint32_t> found;
    dbm_handle cache(paths.cache, O_RDONLY, 0);
    if (!cache.is_open())
        return found;
    std::vector<std::string> keys;
    cache.for_each_key([&keys](std::string_view key) { keys.emplace_back(key); });
    for (const std::string &key : keys) {
        datum value = cache.fetch(key);
        if (value.dptr == nullptr)
            continue;
        std::string_view words[2];
        const size_t length = static_cast<size_t>(value.dsize);
        if (split_client_words(value.dptr, length, words) >= 1 && words[0].size() < CLIENT_NAME_BUFFER) {
            const std::string host(words[0]);
            if (kr_is_dotted_quad(host.c_str()) != 0 && kr_is_dotted_quad(key.c_str()) == 0)
                found.emplace(host, kr_dotted_to_addr(key.c_str()));
        }
        explicit_bzero(value.dptr, length);
    }
    kr_wipe_stack(); // the dbm library's frames held the records
    return found;
}

// Creates the temporary database under the lock: its files made new (a link or a file left in
// their place is removed first, never followed), then opened by the dbm library and checked to be
// the files made. 0, or -1 reported.
int create_temporary_cache(const client_paths &paths, dbm_handle &temp, compile_report &report,
                           compile_messages &messages)
{
    const char *suffixes[] = {DBM_DB_SUFFIX, DBM_PAG_SUFFIX, DBM_DIR_SUFFIX};
    struct stat made[2];
    for (const char *suffix : suffixes) {
        char name[PATH_BUFFER_SIZE];
        if (format_path(name, sizeof name, "%s%s", paths.temp, suffix) != 0)
            return -1;
        if (unlink(name) != 0 && errno != ENOENT) {
            const int error = errno;
            messages.add(message_kind::file, "Error: could not create temporary client cache file %s: %s\n", name,
                         strerror(error));
            report.unbuildable = error == EACCES || error == EPERM || error == EROFS;
            return -1;
        }
    }
    for (int i = 0; i < 2; ++i) {
        char name[PATH_BUFFER_SIZE];
        format_path(name, sizeof name, "%s%s", paths.temp, i == 0 ? DBM_PAG_SUFFIX : DBM_DIR_SUFFIX);
        const int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, DBM_FILE_MODE);
        if (fd < 0 || fstat(fd, &made[i]) != 0) {
            const int error = errno;
            if (fd >= 0)
                close(fd);
            report.unbuildable = error == EACCES || error == EPERM || error == EROFS;
            if (report.unbuildable)
                messages.add(message_kind::file,
                             "Error: could not create temporary client cache file %s: %s; no client cache can be "
                             "built in configuration directory %s\n",
                             name, strerror(error), settings().filter_dir);
            else
                messages.add(message_kind::file, "Error: could not create temporary client cache file %s: %s\n", name,
                             strerror(error));
            return -1;
        }
        close(fd);
    }
    errno = 0;
    temp = dbm_handle(paths.temp, O_RDWR | O_CREAT, DBM_FILE_MODE);
    struct stat opened[2];
    const bool same = temp.is_open() && fstat(temp.data_fd(), &opened[0]) == 0 &&
                      fstat(temp.dir_fd(), &opened[1]) == 0 && opened[0].st_ino == made[0].st_ino &&
                      opened[0].st_dev == made[0].st_dev && opened[1].st_ino == made[1].st_ino &&
                      opened[1].st_dev == made[1].st_dev;
    if (!same || temp.set_mode(DBM_FILE_MODE) != 0) {
        const int error = errno != 0 ? errno : EEXIST;
        temp.close();
        messages.add(message_kind::file, "Error: could not create temporary client cache file %s: %s\n", paths.temp,
                     strerror(same ? error : EEXIST));
        return -1;
    }
    return 0;
}

// Compiles the clients file into the temporary cache; moves nothing. With answers, host names take
// the step's answers, and a name the step has none for makes the compile stop and want it; without,
// they are resolved through libkr's resolver at once. Runs in the compiling process (or in place
// without a loop) and so logs nothing: everything it has to say is in the report.
compile_report compile_clients(const client_paths &paths, const name_table *answers)
{
    compile_report report;
    compile_messages messages;
    clients_text text;
    if (!read_whole_version(paths, text, report, messages)) {
        messages.finish(report.messages);
        return report;
    }
    // A file changed within the settle time may still be being written: with a cache to serve
    // meanwhile, it waits.
    const long age_ms = age_of(report.version);
    if (age_ms >= 0 && age_ms < client_refresh::SETTLE_MS && dbm_exists(paths.cache)) {
        report.outcome = compile_outcome::changed;
        return report;
    }

    // First the explicit addresses, which no host name's answer may take whatever the order of
    // the lines, and the names the step has no answer for.
    std::unordered_set<uint32_t> explicit_addrs;
    std::unordered_set<std::string> wanted;
    for_each_line(text, [&](const char *line, int, bool too_long) {
        if (too_long)
            return;
        client_line parsed;
        bool host = false;
        parse_client_line(line, strlen(line), parsed, [&](const char *name) -> uint32_t {
            if (!looks_like_host_name(name))
                return 0;
            host = true;
            if (answers != nullptr) {
                auto found = answers->find(name);
                if (found == answers->end() || found->second.now == name_answer::state::pending)
                    wanted.emplace(name);
            }
            return 0;
        });
        if (!host && parsed.kind == client_line_kind::client)
            explicit_addrs.insert(parsed.addr);
    });
    if (!wanted.empty()) {
        report.outcome = compile_outcome::names_wanted;
        report.wanted.assign(wanted.begin(), wanted.end());
        return report;
    }

    dbm_handle temp;
    if (create_temporary_cache(paths, temp, report, messages) != 0) {
        report.outcome = compile_outcome::failed;
        messages.finish(report.messages);
        return report;
    }

    bool failed = false;
    int store_error = 0;
    std::vector<stored_record> stored;
    std::unordered_map<uint32_t, std::string> taken_by_host; // address: the host line that holds it
    std::unordered_set<std::string> unresolved;
    bool cache_read = false;
    std::unordered_map<std::string, uint32_t> in_cache;
    for_each_line(text, [&](const char *line, int number, bool too_long) {
        if (too_long) {
            messages.add(message_kind::line_too_long,
                         "Error: line %d of clients file %s is longer than %zu characters; line skipped\n", number,
                         paths.clients, CLIENT_LINE_BUFFER - 1);
            return;
        }
        const size_t length = strlen(line);
        client_line parsed;
        bool host = false;
        bool kept = false;
        parse_client_line(line, length, parsed, [&](const char *name) -> uint32_t {
            if (!looks_like_host_name(name))
                return 0;
            host = true;
            uint32_t addr = 0;
            if (answers != nullptr) {
                auto found = answers->find(name);
                if (found != answers->end() && found->second.now == name_answer::state::found)
                    addr = found->second.addr;
            } else {
                addr = kr_host_to_addr(name);
            }
            if (addr != 0)
                return addr;
            // Not resolved now: the address it had in the cache in place serves until it is.
            unresolved.emplace(name);
            if (!cache_read) {
                in_cache = addresses_in_cache(paths);
                cache_read = true;
            }
            auto old = in_cache.find(name);
            if (old == in_cache.end())
                return 0;
            kept = true;
            return old->second;
        });
        if (host && parsed.kind == client_line_kind::no_address) {
            ++report.dropped;
            messages.add(message_kind::unresolved,
                         "host %s could not be resolved; its client is left out until it is\n", parsed.host);
            return;
        }
        if (parsed.kind == client_line_kind::secret_too_long) {
            messages.add(message_kind::secret_too_long, SECRET_TOO_LONG, parsed.host, SECRET_SIZE - 1);
            report.tolerated = true;
            return;
        }
        if (parsed.kind != client_line_kind::client)
            return;
        char dotted[DOTTED_QUAD_SIZE];
        addr_to_dotted(dotted, parsed.addr);
        if (host) {
            // An answer never takes an explicit line's address, another host's, or one no client
            // can have.
            const char *why = nullptr;
            if (refused_client_addr(parsed.addr))
                why = "which cannot be a client's address";
            else if (explicit_addrs.count(parsed.addr) != 0 || taken_by_host.count(parsed.addr) != 0)
                why = "which another line of the clients file holds";
            if (why != nullptr) {
                messages.add(message_kind::refused_answer, "host %s resolves to %s, %s; line skipped\n", parsed.host,
                             dotted, why);
                report.tolerated = true;
                return;
            }
            taken_by_host.emplace(parsed.addr, parsed.host);
            if (kept) {
                ++report.kept;
                messages.add(message_kind::unresolved,
                             "host %s could not be resolved; its client keeps the address %s it had\n", parsed.host,
                             dotted);
            }
        }
        stored_record record{};
        const int key_length = addr_to_dotted(record.key, parsed.addr);
        errno = 0;
        const int result = temp.store(std::string_view(record.key, static_cast<size_t>(key_length)),
                                      std::string_view(line, length), DBM_INSERT);
        if (result != 0) {
            messages.add(message_kind::duplicate, "could not cache client datum for host %s\n", parsed.host);
            // A second line for an address is the file's own fault and leaves the first line's
            // record; any other refusal is the store's, and the database is not whole.
            if (result == 1) {
                report.tolerated = true;
            } else {
                if (!failed)
                    store_error = errno != 0 ? errno : EIO;
                failed = true;
            }
            return;
        }
        record.value_length = length;
        record.value_hash = value_hash(line, length);
        stored.push_back(record);
        ++report.count;
    });
    temp.close();
    report.unresolved.assign(unresolved.begin(), unresolved.end());

    // A cache that lacks records it should hold (a full disk among the causes) would refuse
    // clients the old one serves: it never takes the old one's place.
    if (!failed && !holds_every_record(paths.temp, stored, store_error))
        failed = true;
    if (failed) {
        messages.add(message_kind::file,
                     "Error: could not build client cache file %s: %s; the old client cache stays in place\n",
                     paths.temp, strerror(store_error));
        report.outcome = compile_outcome::failed;
    } else {
        report.outcome = compile_outcome::built;
    }
    messages.finish(report.messages);
    return report;
}

// The report through the compiling process's pipe: numbers and counted strings.
class report_writer {
  public:
    void number(int64_t value) { bytes_.append(reinterpret_cast<const char *>(&value), sizeof value); }
    void text(const std::string &value)
    {
        number(static_cast<int64_t>(value.size()));
        bytes_.append(value);
    }
    void texts(const std::vector<std::string> &values)
    {
        number(static_cast<int64_t>(values.size()));
        for (const std::string &value : values)
            text(value);
    }
    const std::string &bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

class report_reader {
  public:
    explicit report_reader(const std::string &bytes) : bytes_(bytes) {}
    bool number(int64_t &value)
    {
        if (bytes_.size() - at_ < sizeof value)
            return false;
        memcpy(&value, bytes_.data() + at_, sizeof value);
        at_ += sizeof value;
        return true;
    }
    bool text(std::string &value)
    {
        int64_t size = 0;
        if (!number(size) || size < 0 || static_cast<uint64_t>(size) > bytes_.size() - at_)
            return false;
        value.assign(bytes_, at_, static_cast<size_t>(size));
        at_ += static_cast<size_t>(size);
        return true;
    }
    bool texts(std::vector<std::string> &values)
    {
        int64_t count = 0;
        if (!number(count) || count < 0 || static_cast<uint64_t>(count) > bytes_.size())
            return false;
        values.resize(static_cast<size_t>(count));
        for (std::string &value : values)
            if (!text(value))
                return false;
        return true;
    }
    bool at_end() const { return at_ == bytes_.size(); }

  private:
    const std::string &bytes_;
    size_t at_ = 0;
};

void write_timespec(report_writer &out, const timespec &time)
{
    out.number(time.tv_sec);
    out.number(time.tv_nsec);
}

std::string encode_report(const compile_report &report)
{
    report_writer out;
    out.number(static_cast<int64_t>(report.outcome));
    out.number(report.version.present);
    out.number(static_cast<int64_t>(report.version.device));
    out.number(static_cast<int64_t>(report.version.inode));
    out.number(report.version.size);
    write_timespec(out, report.version.modified);
    write_timespec(out, report.version.changed);
    out.number(report.count);
    out.number(report.kept);
    out.number(report.dropped);
    out.number(report.tolerated);
    out.number(report.unbuildable);
    out.texts(report.messages);
    out.texts(report.wanted);
    out.texts(report.unresolved);
    return out.bytes();
}

bool decode_report(const std::string &bytes, compile_report &report)
{
    report_reader in(bytes);
    int64_t v[14] = {};
    for (int64_t &value : v)
        if (!in.number(value))
            return false;
    if (v[0] < 0 || v[0] > static_cast<int64_t>(compile_outcome::busy))
        return false;
    report.outcome = static_cast<compile_outcome>(v[0]);
    report.version.present = v[1] != 0;
    report.version.device = static_cast<dev_t>(v[2]);
    report.version.inode = static_cast<ino_t>(v[3]);
    report.version.size = static_cast<off_t>(v[4]);
    report.version.modified = timespec{static_cast<time_t>(v[5]), static_cast<long>(v[6])};
    report.version.changed = timespec{static_cast<time_t>(v[7]), static_cast<long>(v[8])};
    report.count = v[9];
    report.kept = v[10];
    report.dropped = v[11];
    report.tolerated = v[12] != 0;
    report.unbuildable = v[13] != 0;
    return in.texts(report.messages) && in.texts(report.wanted) && in.texts(report.unresolved) && in.at_end();
}

// The identity of a database's data file (".db", else ".pag"); none when it has neither.
dbm_file_identity installed_identity(const char *base)
{
    char name[PATH_BUFFER_SIZE];
    struct stat status;
    for (const char *suffix : {DBM_DB_SUFFIX, DBM_PAG_SUFFIX})
        if (format_path(name, sizeof name, "%s%s", base, suffix) == 0 && stat(name, &status) == 0)
            return dbm_file_identity::of(status);
    return dbm_file_identity{};
}

// In the compiling process: the report down the pipe, then out without the main process's exit work.
[[noreturn]] void run_compile_child(const client_paths &paths, const name_table *answers, int fd)
{
    const std::string bytes = encode_report(compile_clients(paths, answers));
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + sent, bytes.size() - sent);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        sent += static_cast<size_t>(wrote);
    }
    _exit(0);
}

} // namespace

// The registry's paths for the configuration directory of the settings, or null (reported) when
// they do not fit. Built again only when the directory's name changes.
const client_paths *client_state::registry_paths()
{
    client_state &current = *this;
    const char *dir = settings().filter_dir;
    if (!current.paths_built || strcmp(dir, current.dir) != 0) {
        current.paths_built = false;
        current.cache.close();
        if (strlen(dir) >= sizeof current.dir || client_file_paths(dir, current.paths) != 0 ||
            current.cache.set_base(current.paths.cache) != 0) {
            dlog_error("Error: configuration directory %s makes file names longer than %zu characters\n", dir,
                       PATH_BUFFER_SIZE - 1);
            return nullptr;
        }
        copy_text(current.dir, sizeof current.dir, dir);
        current.paths_built = true;
    }
    return &current.paths;
}

// The refresh's clock in milliseconds: the monotonic one, or the tests' minute clock.
int64_t client_state::refresh_now_ms() const
{
    const client_state &current = *this;
    if (current.now == monotonic_seconds)
        return monotonic_ms();
    return static_cast<int64_t>(current.now()) * MS_PER_SECOND;
}

// The configuration directory locked for a compile and the move of its result, so that two daemons
// on one directory never build the same temporary cache at once: 0 locked (or not lockable, the
// compile then reports what fails), 1 held by another process now.
int client_state::lock_directory()
{
    client_state &current = *this;
    if (current.lock_fd >= 0)
        return 0;
    const int fd = open(settings().filter_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        close(fd);
        return busy ? 1 : 0;
    }
    current.lock_fd = fd;
    return 0;
}

// Released outright: a worker forked meanwhile holds a copy of the descriptor.
void client_state::unlock_directory()
{
    client_state &current = *this;
    if (current.lock_fd < 0)
        return;
    flock(current.lock_fd, LOCK_UN);
    close(current.lock_fd);
    current.lock_fd = -1;
}

// A compile's messages: written for each new version, and for the same version again (SIGHUP, a
// retry) only when they changed or a minute has gone by.
void client_state::report_messages(const std::vector<std::string> &messages, const clients_version &version)
{
    client_state &current = *this;
    current.messages = messages;
    if (messages.empty())
        return;
    const uint32_t now = current.now();
    if (current.ever_written && version == current.written_version && messages == current.written &&
        now - current.written_at < REPORT_INTERVAL_SECONDS)
        return;
    current.written_version = version;
    for (const std::string &text : messages)
        dlog_error("%s", text.c_str());
    current.written = messages;
    current.written_at = now;
    current.ever_written = true;
}

// The messages of the standing version once more, at most once a minute.
void client_state::repeat_compile_messages()
{
    client_state &current = *this;
    if (current.messages.empty() || current.now() - current.written_at < REPORT_INTERVAL_SECONDS)
        return;
    for (const std::string &text : current.messages)
        dlog_error("%s", text.c_str());
    current.written = current.messages;
    current.written_at = current.now();
}

void client_state::name_looked_up(const std::string &host, uint32_t addr)
{
    client_state &current = *this;
    auto found = current.names.find(host);
    if (found == current.names.end())
        return; // forgotten meanwhile (a new step)
    name_answer &entry = found->second;
    if (entry.in_flight > 0)
        --entry.in_flight;
    const name_answer::state was = entry.now;
    if (addr != 0 && was != name_answer::state::found) {
        entry.now = name_answer::state::found;
        entry.addr = addr;
    } else if (addr == 0 && was == name_answer::state::pending && entry.in_flight == 0) {
        entry.now = name_answer::state::failed;
    }
    if (was == name_answer::state::pending && entry.now != name_answer::state::pending && current.names_waiting > 0 &&
        --current.names_waiting == 0)
        current.refresh.names_ended();
    // A name its client was compiled without (or at its old address): compile again now.
    if (was == name_answer::state::failed && entry.now == name_answer::state::found && entry.retried) {
        entry.retried = false;
        current.refresh.answer_arrived();
    }
}

void client_state::start_lookup(const std::string &host)
{
    if (resolver == nullptr)
        return;
    ++names[host].in_flight;
    // An answer that comes after the registry is gone has nothing to tell.
    resolver->addr_of(host.c_str(), [registry = weak_from_this(), host](uint32_t addr) {
        if (const std::shared_ptr<client_state> current = registry.lock())
            current->name_looked_up(host, addr);
    });
}

// A new step looks every name up afresh; a lookup still under way counts for it.
void client_state::begin_fresh_step()
{
    client_state &current = *this;
    for (auto entry = current.names.begin(); entry != current.names.end();) {
        if (entry->second.in_flight > 0) {
            entry->second.now = name_answer::state::pending;
            entry->second.retried = false;
            ++entry;
        } else {
            entry = current.names.erase(entry);
        }
    }
    current.names_waiting = 0;
}

void client_state::start_lookups(const std::vector<std::string> &wanted)
{
    client_state &current = *this;
    std::vector<std::string> to_start;
    current.names_waiting = 0;
    for (const std::string &host : wanted) {
        name_answer &entry = current.names[host];
        if (entry.now != name_answer::state::pending)
            continue;
        ++current.names_waiting;
        if (entry.in_flight == 0)
            to_start.push_back(host);
    }
    if (current.names_waiting == 0) {
        current.refresh.names_ended();
        return;
    }
    for (const std::string &host : to_start)
        start_lookup(host); // an answer from the hosts file comes at once
}

void client_state::retry_names()
{
    client_state &current = *this;
    current.retry_timer = 0;
    std::vector<const std::string *> failed;
    for (auto &[host, entry] : current.names)
        if (entry.retried && entry.now == name_answer::state::failed)
            failed.push_back(&host);
    if (failed.empty())
        return;
    // A file of many names that do not resolve asks the name servers for a bounded number each
    // round, in turn.
    std::vector<std::string> to_start;
    for (size_t k = 0; k < failed.size() && to_start.size() < NAME_RETRIES_PER_ROUND; ++k) {
        const std::string &host = *failed[(current.retry_cursor + k) % failed.size()];
        if (current.names[host].in_flight < NAME_LOOKUPS_IN_FLIGHT)
            to_start.push_back(host);
    }
    current.retry_cursor += to_start.size();
    for (const std::string &host : to_start)
        start_lookup(host);
    schedule_name_retries();
}

void client_state::schedule_name_retries()
{
    client_state &current = *this;
    if (current.loop == nullptr || current.retry_timer != 0 || current.resolver == nullptr)
        return;
    current.retry_timer = current.loop->add_timer(monotonic_ms() + NAME_RETRY_MS, [this] { retry_names(); });
}

// The main process takes up what a compile came to: only it moves a new cache into place.
void client_state::take_report(const compile_report &report)
{
    client_state &current = *this;
    client_refresh &refresh = current.refresh;
    const int64_t now_ms = refresh_now_ms();
    switch (report.outcome) {
    case compile_outcome::names_wanted:
        unlock_directory(); // taken again by the compile that follows the lookups
        refresh.compile_ended(report.outcome, report.version, now_ms);
        start_lookups(report.wanted);
        return;
    case compile_outcome::changed:
    case compile_outcome::busy:
        unlock_directory();
        refresh.compile_ended(report.outcome, report.version, now_ms);
        return;
    case compile_outcome::failed:
        unlock_directory();
        refresh.compile_ended(report.outcome, report.version, now_ms);
        current.unbuildable = report.unbuildable;
        report_messages(report.messages, report.version);
        count_compile(compile_result::failed);
        current.result = -1;
        return;
    case compile_outcome::built:
        break;
    }
    refresh.compile_ended(report.outcome, report.version, now_ms);
    std::vector<std::string> messages = report.messages;
    const int moved =
        dbm_move(current.paths.temp, current.paths.cache, [&messages](const char *from, const char *to, int error) {
            messages.push_back(
                message_text("Error: could not move client cache file %s to %s, error %d\n", from, to, error));
        });
    unlock_directory();
    refresh.installed(moved == 0, now_ms);
    report_messages(messages, report.version);
    if (moved != 0) {
        count_compile(compile_result::failed);
        current.result = -1;
        return;
    }
    // The old cache's files are gone from their names: let them go.
    current.cache.close();
    current.installed = installed_identity(current.paths.cache);
    current.installed_once = true;
    current.cache_missing = false;
    current.unbuildable = false;
    current.last_client_addr = 0;
    current.registered = report.count;
    current.unresolved = report.kept + report.dropped;
    if (settings().debug_mode)
        dlog_debug("updated client cache with %ld clients\n", report.count);
    const bool partial = report.tolerated || report.kept > 0 || report.dropped > 0;
    count_compile(partial ? compile_result::partial : compile_result::compiled);
    current.result = partial ? -1 : 0;
    if (!report.unresolved.empty()) {
        for (const std::string &host : report.unresolved) {
            auto found = current.names.find(host);
            if (found != current.names.end())
                found->second.retried = true;
        }
        schedule_name_retries();
    }
}

void client_state::finish_child()
{
    client_state &current = *this;
    current.loop->unwatch(current.child_fd);
    close(current.child_fd);
    current.child_fd = -1;
    // Collected here when it has ended already, else by the reaper at its SIGCHLD.
    waitpid(current.child, nullptr, WNOHANG);
    current.child = -1;
    compile_report report;
    if (!decode_report(current.child_bytes, report)) {
        report = compile_report{};
        report.messages.push_back(
            message_text("Error: the compile of clients file %s ended without a result\n", current.paths.clients));
    }
    std::string().swap(current.child_bytes);
    take_report(report);
}

void client_state::read_child()
{
    client_state &current = *this;
    char chunk[16384];
    for (;;) {
        const ssize_t got = read(current.child_fd, chunk, sizeof chunk);
        if (got > 0) {
            current.child_bytes.append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        finish_child();
        return;
    }
}

void client_state::compile_failed_to_start(const char *what)
{
    compile_report report;
    report.messages.push_back(
        message_text("system error: could not start the compile of the clients file: %s: %s\n", what, strerror(errno)));
    take_report(report);
}

void client_state::start_compile(const client_paths &paths, bool fresh)
{
    client_state &current = *this;
    if (fresh)
        begin_fresh_step();
    if (lock_directory() == 1) {
        compile_report busy;
        busy.outcome = compile_outcome::busy;
        take_report(busy);
        return;
    }
    // The step's answers with a resolver in the background; else libkr's resolver, which may
    // wait, and so only in a compiling process of its own or where nothing else waits.
    const name_table *answers =
        current.loop != nullptr && current.resolver != nullptr && current.resolver->ready() ? &current.names : nullptr;
    // Until this process has moved a cache into place the compile runs in place: a daemon that
    // has just started has no cache of its own to serve from meanwhile.
    if (current.loop == nullptr || !current.installed_once) {
        take_report(compile_clients(paths, answers));
        return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        compile_failed_to_start("pipe");
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        run_compile_child(paths, answers, fds[1]);
    }
    close(fds[1]);
    if (pid < 0) {
        const int error = errno;
        close(fds[0]);
        errno = error;
        compile_failed_to_start("fork");
        return;
    }
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    current.child = pid;
    current.child_fd = fds[0];
    current.child_bytes.clear();
    current.loop->watch(fds[0], POLLIN, [this](short) { read_child(); });
    if (settings().debug_mode)
        dlog_debug("compiling clients file %s in process %d\n", paths.clients, static_cast<int>(pid));
}

// The cache in place, kept open; with rebuild, a cache whose files are gone is built first.
const dbm_handle *client_state::cache_in_place(cache_rebuild rebuild)
{
    client_state &current = *this;
    if (registry_paths() == nullptr)
        return nullptr;
    // A compiling process takes a while: meanwhile a removed cache is read through its handle, its
    // records the ones this process compiled.
    const bool keep_removed = rebuild == cache_rebuild::when_missing && current.loop != nullptr;
    const dbm_handle *cache =
        open_making_room([&] { return current.cache.current(keep_removed); }, current.release_descriptors);
    int error = cache == nullptr ? errno : 0;
    // Only the cache this process moved into place, never one written over it since.
    if (cache != nullptr && current.cache.removed() && current.cache.identity() != current.installed) {
        current.cache.close();
        cache = nullptr;
        error = ENOENT;
    }
    if (cache != nullptr && current.cache.removed()) {
        if (!current.cache_missing) {
            current.cache_missing = true;
            update();
        }
    } else if (cache == nullptr && error == ENOENT) {
        current.cache_missing = true;
        // Built again at once where the compile runs in place.
        if (rebuild == cache_rebuild::when_missing) {
            update();
            cache = current.cache.current(keep_removed);
            error = cache == nullptr ? errno : 0;
        }
    }
    current.unavailable = cache == nullptr && error == ENOENT;
    errno = error;
    return cache;
}

int client_state::lookup_client_in(const dbm_handle *cache, uint32_t addr, char secret[CLIENT_SECRET_BUFFER],
                                   char name[CLIENT_NAME_BUFFER], bool quiet_when_unavailable)
{
    client_state &current = *this;
    if (cache == nullptr) {
        // The sender lookup's caller says it, once a minute.
        if (quiet_when_unavailable && current.unavailable)
            return -1;
        dlog_error("could not read %s to find clients\n", current.paths.cache);
        return -1;
    }
    char key[DOTTED_QUAD_SIZE];
    int key_length = addr_to_dotted(key, addr);
    datum value = cache->fetch(std::string_view(key, static_cast<size_t>(key_length)));
    if (value.dptr == nullptr || value.dsize <= 0) {
        dlog_error("client %s not found in client cache\n", key);
        return -1;
    }
    std::string_view words[2];
    size_t length = static_cast<size_t>(value.dsize);
    int found = split_client_words(value.dptr, length, words);
    // Words that do not fit the buffers were not written by the refresh; never hand out a part.
    if (found < 2 || words[0].size() >= CLIENT_NAME_BUFFER || words[1].size() >= CLIENT_SECRET_BUFFER) {
        explicit_bzero(value.dptr, length);
        kr_wipe_stack(); // the dbm library's frames held the record
        dlog_error("client cache entry for %s could not be parsed\n", key);
        return -1;
    }
    copy_bytes(name, CLIENT_NAME_BUFFER, words[0].data(), words[0].size());
    copy_bytes(secret, CLIENT_SECRET_BUFFER, words[1].data(), words[1].size());
    explicit_bzero(value.dptr, length);
    kr_wipe_stack(); // the dbm library's frames held the record

    copy_text(current.last_client_name, sizeof current.last_client_name, name);
    current.last_client_addr = addr;
    return 0;
}

client_state::~client_state()
{
    if (child_fd >= 0) {
        if (loop != nullptr)
            loop->unwatch(child_fd);
        close(child_fd);
    }
    if (retry_timer != 0 && loop != nullptr)
        loop->cancel_timer(retry_timer);
    unlock_directory();
}

int client_state::update()
{
    const client_paths *found = registry_paths();
    if (found == nullptr)
        return -1;
    const client_paths &paths = *found;
    client_state &current = *this;
    if (current.hangup_pending != 0) {
        current.hangup_pending = 0;
        current.refresh.hangup();
    }
    refresh_observation seen;
    struct stat status;
    seen.age_ms = client_refresh::SETTLE_MS; // only a regular file is written in place
    if (stat(paths.clients, &status) == 0) {
        seen.version = clients_version::of(status);
    }
    if (seen.version.present && S_ISREG(status.st_mode)) {
        seen.age_ms = age_of(seen.version);
    }
    seen.now_ms = refresh_now_ms();
    seen.cache_missing = current.cache_missing;
    // Only a young file asks whether a cache is there to serve meanwhile: the refresh of every
    // turn costs one stat.
    seen.have_cache = seen.age_ms >= 0 && seen.age_ms < client_refresh::SETTLE_MS ? dbm_exists(paths.cache) : true;
    // A compile in place may end in a state that acts at once (names answered from the hosts
    // file): the machine is turned again, a few times at most.
    constexpr int TURNS_AT_ONCE = 4;
    for (int turn = 0; turn < TURNS_AT_ONCE; ++turn) {
        switch (current.refresh.turn(seen)) {
        case refresh_action::none:
            if (current.refresh.state() == refresh_state::idle)
                repeat_compile_messages();
            return current.result;
        case refresh_action::report_missing: {
            report_messages({message_text("Error: clients file %s not found\n", paths.clients)}, clients_version{});
            count_compile(compile_result::failed);
            current.result = -1;
            return -1;
        }
        case refresh_action::compile:
            start_compile(paths, current.refresh.fresh_names());
            seen.cache_missing = current.cache_missing;
            break;
        }
    }
    return current.result;
}

int client_state::lookup_client(uint32_t addr, char secret[CLIENT_SECRET_BUFFER], char name[CLIENT_NAME_BUFFER])
{
    if (registry_paths() == nullptr)
        return -1;
    return lookup_client_in(cache_in_place(cache_rebuild::never), addr, secret, name);
}

client_registry::client_registry(event_loop *loop, background_resolver *resolver,
                                 std::function<void()> release_descriptors)
    : state_(std::make_shared<client_state>(loop, resolver, std::move(release_descriptors)))
{
}

client_registry::~client_registry() = default;

int client_registry::update() { return state_->update(); }

void client_registry::hangup() { state_->hangup_pending = 1; }

void client_registry::set_clock(uint32_t (*now)()) { state_->now = now != nullptr ? now : monotonic_seconds; }

int client_registry::settle_ms() const { return state_->refresh.wait_ms(state_->refresh_now_ms()); }

long client_registry::registered() const { return state_->registered; }

long client_registry::unresolved() const { return state_->unresolved; }

bool client_registry::cache_available()
{
    const client_paths *paths = state_->registry_paths();
    return paths != nullptr && dbm_exists(paths->cache);
}

bool client_registry::cache_unavailable() const { return state_->unavailable; }

void client_registry::report_cache_unavailable(uint32_t addr)
{
    client_state &current = *state_;
    const uint32_t now = current.now();
    if (current.unavailable_said && now - current.unavailable_said_at < REPORT_INTERVAL_SECONDS)
        return;
    current.unavailable_said = true;
    current.unavailable_said_at = now;
    dlog_error("Error: client cache unavailable: %s cannot be read%s; info-request from %s ignored\n",
               current.paths.cache, current.unbuildable ? " and cannot be built" : "", addr_to_dotted_static(addr));
}

int client_registry::lookup_client(uint32_t addr, char secret[CLIENT_SECRET_BUFFER], char name[CLIENT_NAME_BUFFER])
{
    return state_->lookup_client(addr, secret, name);
}

int client_registry::lookup_request_client(request_record *request, cache_rebuild rebuild)
{
    client_state &current = *state_;
    if (current.registry_paths() == nullptr)
        return -1;
    char secret[CLIENT_SECRET_BUFFER];
    char name[CLIENT_NAME_BUFFER];
    int result = -1;
    if (current.lookup_client_in(current.cache_in_place(rebuild), request->client_addr, secret, name, true) == 0) {
        if (strlen(secret) >= SECRET_SIZE) {
            dlog_error(SECRET_TOO_LONG, name, SECRET_SIZE - 1);
        } else {
            copy_text(request->secret, sizeof request->secret, secret);
            result = 0;
        }
    }
    explicit_bzero(secret, sizeof secret);
    return result;
}

const char *client_registry::name_in_cache(uint32_t addr)
{
    client_state &current = *state_;
    if (current.last_client_addr != 0 && current.last_client_addr == addr)
        return current.last_client_name;
    char secret[CLIENT_SECRET_BUFFER];
    char name[CLIENT_NAME_BUFFER];
    int found = current.lookup_client(addr, secret, name);
    explicit_bzero(secret, sizeof secret);
    if (found == 0)
        return current.last_client_name;
    // Not a client: the resolver is never asked about strangers.
    return addr_to_dotted_static(addr);
}
