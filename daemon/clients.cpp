#include "clients.h"

#include "addr.h"
#include "file_ptr.h"
#include "lists.h"
#include "log.h"
#include "metrics.h"
#include "resolver.h"
#include "settings.h"
#include "text.h"

#include "config/dbm.h"
#include "config/paths.h"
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
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace {
// A clients file changed less than this long ago may still be being written (rewritten in place,
// it is empty between the truncation and the write): it is compiled once it has been left alone
// that long, and until then the cache it would replace goes on serving.
constexpr long CLIENTS_SETTLE_MS = 1000;
constexpr long MS_PER_SECOND = 1000;
constexpr long NS_PER_MS = 1000000;

// What the last compile was of: the clients file's identity and modification time. A file that
// was missing has the identity of no file.
struct clients_version {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    bool operator==(const clients_version &other) const
    {
        return present == other.present &&
               (!present || (device == other.device && inode == other.inode &&
                             modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec));
    }
};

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

uint32_t monotonic_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(now.tv_sec);
}

volatile sig_atomic_t hangup_pending = 0;

// One host name of the clients file, looked up in the background.
struct host_entry {
    bool done = false;      // the lookup has ended
    uint32_t addr = 0;      // its answer (host order), 0 for none
    uint64_t wanted_in = 0; // the last step that wanted it
};

// With a resolver installed, the host names of a version are looked up in the background before
// it is compiled: the cache in place serves until every name is known or has failed, and the
// compile then takes the answers. Each step looks its names up afresh (a lookup still under way
// from an earlier step counts), so that a changed address is seen at the next compile.
struct name_step {
    bool due = false; // a compile of version waits for its names, or is ready for them
    clients_version version;
    uint64_t generation = 0;
    size_t waiting = 0; // names of this step whose lookup has not ended
    std::unordered_map<std::string, host_entry> hosts;
};

struct client_state {
    // One compile per version of the clients file: a version compiled with tolerated errors (a
    // second line for an address, a secret too long) stands, and its messages are repeated at most
    // once a minute; a compile that failed (the cache not replaced) is tried again at most once a
    // minute. SIGHUP compiles again at once.
    bool compiled = false;
    clients_version version;
    bool replaced = false;                 // that compile moved its cache into place
    bool settled = false;                  // the file was left alone for the settle time before it
    std::vector<std::string> messages;     // its error messages, for the repetitions
    uint32_t reported_at = 0;              // when they were last written (monotonic seconds)
    uint32_t (*now)() = monotonic_seconds; // replaced by tests
    int result = 0;
    int settle_ms = -1; // until a postponed compile is due; -1: none
    uint32_t last_client_addr = 0;
    long registered = 0; // clients in the cache compiled last
    char last_client_name[CLIENT_NAME_BUFFER] = "";
    // The cache, kept open between lookups; each lookup checks it against the file in place.
    dbm_reader cache;
    // A lookup found the cache's files gone: the next refresh builds it again.
    bool cache_missing = false;
    // The paths of the configuration directory named in dir, built once for it.
    char dir[PATH_BUFFER_SIZE] = "";
    client_paths paths{};
    bool paths_built = false;
    name_step names;
};

client_state &state()
{
    static client_state current;
    return current;
}

// The registry's paths for the configuration directory of the settings, or null (reported) when
// they do not fit. Built again only when the directory's name changes.
const client_paths *registry_paths()
{
    client_state &current = state();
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

// The clients file is read through this buffer, wiped when the reading is over: a buffer of the
// C library's own would be freed with the secrets of the file still in it.
struct clients_reading_buffer {
    char data[BUFSIZ];
    ~clients_reading_buffer() { explicit_bzero(data, sizeof data); }
};

// Names the host, never the secret.
constexpr const char *SECRET_TOO_LONG = "secret for client %s is longer than %zu characters; client ignored\n";

constexpr size_t COMPILE_MESSAGE_SIZE = 1024;

// An error of the compile: kept, written when the compile is over and repeated while the version
// stands.
void compile_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void compile_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char text[COMPILE_MESSAGE_SIZE];
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    state().messages.emplace_back(text);
}

void write_compile_messages()
{
    for (const std::string &text : state().messages)
        dlog_error("%s", text.c_str());
}

enum class line_result { stored, skipped, tolerated, failed };

// Adds one line of the clients file to the temporary cache.
// The address of a host name of the clients file for the compile; null: through libkr's resolver
// (no resolver in the background).
using host_lookup = std::function<uint32_t(const char *host)>;

line_result cache_client_line(dbm_handle &temp, const char *line, size_t length, std::vector<stored_record> &stored,
                              const host_lookup *lookup)
{
    client_line parsed;
    if (lookup != nullptr)
        parse_client_line(line, length, parsed, *lookup);
    else
        parse_client_line(line, length, parsed);
    if (parsed.kind == client_line_kind::secret_too_long) {
        compile_error(SECRET_TOO_LONG, parsed.host, SECRET_SIZE - 1);
        return line_result::tolerated;
    }
    if (parsed.kind != client_line_kind::client)
        return line_result::skipped;
    stored_record record{};
    int key_length = addr_to_dotted(record.key, parsed.addr);
    errno = 0;
    int result = temp.store(std::string_view(record.key, static_cast<size_t>(key_length)),
                            std::string_view(line, length), DBM_INSERT);
    if (result != 0) {
        compile_error("could not cache client datum for host %s\n", parsed.host);
        // A second line for an address is the file's own fault and leaves the first line's
        // record; any other refusal is the store's, and the database is not whole.
        return result == 1 ? line_result::tolerated : line_result::failed;
    }
    record.value_length = length;
    record.value_hash = value_hash(line, length);
    stored.push_back(record);
    return line_result::stored;
}

// Whether the finished temporary database holds every record stored, as stored.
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
} // namespace

void client_cache_hangup() { hangup_pending = 1; }

void set_client_cache_clock(uint32_t (*now)()) { state().now = now != nullptr ? now : monotonic_seconds; }

void forget_client_state()
{
    client_state &current = state();
    current.compiled = false;
    current.version = clients_version{};
    current.replaced = false;
    current.settled = false;
    current.messages.clear();
    current.reported_at = 0;
    current.result = 0;
    current.settle_ms = -1;
    hangup_pending = 0;
    current.last_client_addr = 0;
    current.last_client_name[0] = '\0';
    current.registered = 0;
    current.cache.close();
    current.cache_missing = false;
    current.paths_built = false;
    current.names = name_step{};
}

namespace {
constexpr int COMPILE_NAMES_MISSING = -2;

// Compiles the clients file into the temporary cache and moves it into place: 0 done, 1 done with
// tolerated errors, -1 failed with the old cache left in place. With the names of a step,
// COMPILE_NAMES_MISSING when the file held a name the step has no answer for (it changed since):
// nothing is moved and nothing is reported.
int compile_clients_file(const client_paths &paths, int &count, const name_step *names)
{
    bool missing = false;
    const host_lookup from_step = [names, &missing](const char *host) -> uint32_t {
        auto found = names->hosts.find(host);
        if (found == names->hosts.end() || !found->second.done) {
            missing = true;
            return 0;
        }
        return found->second.addr;
    };
    const host_lookup *lookup = names != nullptr ? &from_step : nullptr;
    client_state &current = state();
    file_ptr clients(fopen(paths.clients, "r"));
    if (!clients) {
        compile_error("Error: could not read clients file %s\n", paths.clients);
        return -1;
    }

    clients_reading_buffer reading;
    setvbuf(clients.get(), reading.data, _IOFBF, sizeof reading.data);

    int result = 0;
    bool failed = false;
    std::vector<stored_record> stored;
    int store_error = 0;
    {
        dbm_handle temp(paths.temp, O_RDWR | O_CREAT | O_TRUNC, DBM_FILE_MODE);
        if (!temp.is_open() || temp.set_mode(DBM_FILE_MODE) != 0) {
            compile_error("Error: could not create temporary client cache file %s\n", paths.temp);
            return -1;
        }
        char line[CLIENT_LINE_BUFFER];
        int line_number = 0;
        bool too_long = false;
        while (read_client_line(clients.get(), line, too_long)) {
            ++line_number;
            if (too_long) {
                compile_error("Error: line %d of clients file %s is longer than %zu characters; line skipped\n",
                              line_number, paths.clients, CLIENT_LINE_BUFFER - 1);
                continue;
            }
            switch (cache_client_line(temp, line, strlen(line), stored, lookup)) {
            case line_result::stored:
                ++count;
                break;
            case line_result::skipped:
                break;
            case line_result::tolerated:
                result = 1;
                break;
            case line_result::failed:
                if (!failed)
                    store_error = errno != 0 ? errno : EIO;
                failed = true;
                break;
            }
        }
        explicit_bzero(line, sizeof line);
        // A read error (a directory in place of the file among the causes) would leave clients
        // out of the new cache: keep the old one.
        if (ferror(clients.get())) {
            compile_error("Error: could not read clients file %s\n", paths.clients);
            return -1;
        }
    }
    clients.reset();
    if (missing)
        return COMPILE_NAMES_MISSING;

    // A cache that lacks records it should hold (a full disk among the causes) would refuse
    // clients the old one serves: it never takes the old one's place.
    if (!failed && !holds_every_record(paths.temp, stored, store_error))
        failed = true;
    if (failed) {
        compile_error("Error: could not build client cache file %s: %s; the old client cache stays in place\n",
                      paths.temp, strerror(store_error));
        return -1;
    }

    int moved = dbm_move(paths.temp, paths.cache, [](const char *from, const char *to, int error) {
        compile_error("Error: could not move client cache file %s to %s, error %d\n", from, to, error);
    });
    if (moved != 0) {
        count_compile(compile_result::failed);
        return -1;
    }
    // The old cache's files are gone from their names: let them go.
    current.cache.close();
    current.cache_missing = false;
    current.replaced = true;
    return result;
}

constexpr uint32_t REPORT_INTERVAL_SECONDS = 60;

void host_looked_up(const std::string &host, uint32_t addr)
{
    name_step &names = state().names;
    auto found = names.hosts.find(host);
    if (found == names.hosts.end() || found->second.done)
        return; // forgotten meanwhile (tests)
    found->second.done = true;
    found->second.addr = addr;
    if (names.due && found->second.wanted_in == names.generation && names.waiting > 0)
        --names.waiting;
}

// Begins the step for a version: reads the file for its host names and starts the lookup of each
// (its answer from the hosts file may come at once). A file that cannot be read wants no names:
// the compile reports it.
void begin_name_step(background_resolver &resolver, const client_paths &paths, const clients_version &version)
{
    name_step &names = state().names;
    ++names.generation;
    names.due = true;
    names.version = version;
    names.waiting = 0;
    for (auto entry = names.hosts.begin(); entry != names.hosts.end();)
        entry = entry->second.done ? names.hosts.erase(entry) : std::next(entry);

    file_ptr clients(fopen(paths.clients, "r"));
    if (!clients)
        return;
    clients_reading_buffer reading;
    setvbuf(clients.get(), reading.data, _IOFBF, sizeof reading.data);
    std::vector<std::string> to_start;
    const host_lookup collect = [&names, &to_start](const char *host) -> uint32_t {
        auto [entry, added] = names.hosts.try_emplace(host);
        if (entry->second.wanted_in != names.generation) {
            entry->second.wanted_in = names.generation;
            ++names.waiting;
            if (added)
                to_start.emplace_back(host);
        }
        return 0;
    };
    char line[CLIENT_LINE_BUFFER];
    bool too_long = false;
    while (read_client_line(clients.get(), line, too_long)) {
        if (too_long)
            continue;
        client_line parsed;
        parse_client_line(line, strlen(line), parsed, collect);
    }
    explicit_bzero(line, sizeof line);
    clients.reset();
    for (const std::string &host : to_start)
        resolver.addr_of(host.c_str(), [host](uint32_t addr) { host_looked_up(host, addr); });
}

// The messages of the standing version once more, at most once a minute.
void repeat_compile_messages()
{
    client_state &current = state();
    if (current.messages.empty() || current.now() - current.reported_at < REPORT_INTERVAL_SECONDS)
        return;
    write_compile_messages();
    current.reported_at = current.now();
}
} // namespace

int update_client_cache()
{
    const client_paths *found = registry_paths();
    if (found == nullptr)
        return -1;
    const client_paths &paths = *found;
    client_state &current = state();
    current.settle_ms = -1;

    struct stat status;
    clients_version version;
    if (stat(paths.clients, &status) == 0) {
        version.present = true;
        version.device = status.st_dev;
        version.inode = status.st_ino;
        version.modified = status.st_mtim;
    }
    const bool hangup = hangup_pending != 0;
    hangup_pending = 0;
    const bool same = current.compiled && version == current.version;
    name_step &names = current.names;
    // A step for a version that no longer stands is over; one for this version goes on.
    if (names.due && !(names.version == version))
        names.due = false;
    const bool stepping = names.due && !hangup;
    // A cache whose files were removed is built again from the unchanged clients file, so that
    // the daemon goes on knowing its clients. The lookups notice the removal: the refresh of
    // every turn costs one stat.
    if (same && !hangup && !current.cache_missing && !stepping) {
        const bool retry = !current.replaced && current.now() - current.reported_at >= REPORT_INTERVAL_SECONDS;
        if (current.settled && !retry) {
            repeat_compile_messages();
            return current.result;
        }
    }
    if (!version.present) {
        if (same && !hangup && current.now() - current.reported_at < REPORT_INTERVAL_SECONDS)
            return -1;
        current.compiled = true;
        current.version = version;
        current.replaced = false;
        current.settled = true;
        current.messages.clear();
        current.result = -1;
        current.reported_at = current.now();
        compile_error("Error: clients file %s not found\n", paths.clients);
        write_compile_messages();
        count_compile(compile_result::failed);
        return -1;
    }

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long age_ms =
        (now.tv_sec - status.st_mtim.tv_sec) * MS_PER_SECOND + (now.tv_nsec - status.st_mtim.tv_nsec) / NS_PER_MS;
    // A file changed within the settle time may still be being written. Only with no cache at
    // all, where there is nothing to serve from meanwhile, is it compiled at once, and then once
    // more when it has been left alone.
    const bool young = S_ISREG(status.st_mode) && age_ms >= 0 && age_ms < CLIENTS_SETTLE_MS;
    if (young && (dbm_exists(paths.cache) || (same && current.replaced))) {
        current.settle_ms = static_cast<int>(CLIENTS_SETTLE_MS - age_ms);
        if (hangup)
            hangup_pending = 1; // still due once the file is left alone
        return 0;
    }
    // The host names first, in the background: meanwhile the cache in place serves.
    background_resolver *resolver = installed_resolver();
    if (resolver != nullptr) {
        if (!stepping)
            begin_name_step(*resolver, paths, version);
        if (names.waiting > 0)
            return current.result;
        names.due = false;
    }
    // What a compile that finds a name the step lacks puts back.
    const clients_version was_version = current.version;
    const bool was_replaced = current.replaced;
    const bool was_settled = current.settled;
    current.last_client_addr = 0;
    // The compile again of a version compiled before it had settled says again only what changed.
    const bool again = same && !current.settled && current.replaced && !hangup;
    std::vector<std::string> before;
    before.swap(current.messages);
    current.compiled = true;
    current.version = version;
    current.replaced = false;
    current.settled = !young;
    current.reported_at = current.now();
    if (young)
        current.settle_ms = static_cast<int>(CLIENTS_SETTLE_MS - age_ms);

    int count = 0;
    int compiled = compile_clients_file(paths, count, resolver != nullptr ? &names : nullptr);
    if (compiled == COMPILE_NAMES_MISSING) {
        // Changed between the step and the compile: a new step at the next turn.
        current.version = was_version;
        current.replaced = was_replaced;
        current.settled = was_settled;
        current.messages.swap(before);
        current.compiled = false;
        return current.result;
    }
    if (!again || current.messages != before)
        write_compile_messages();
    if (compiled >= 0 && settings().debug_mode && !(again && current.messages == before))
        dlog_debug("updated client cache with %d clients\n", count);
    if (compiled >= 0)
        current.registered = count;
    count_compile(compiled == 0   ? compile_result::compiled
                  : compiled == 1 ? compile_result::partial
                                  : compile_result::failed);
    current.result = compiled == 0 ? 0 : -1;
    return current.result;
}

int client_cache_settle_ms() { return state().settle_ms; }

long registered_clients() { return state().registered; }

namespace {
// The cache in place, kept open; with rebuild, a cache whose files are gone is built first.
const dbm_handle *cache_in_place(cache_rebuild rebuild)
{
    client_state &current = state();
    if (registry_paths() == nullptr)
        return nullptr;
    const dbm_handle *cache = current.cache.current();
    if (cache == nullptr && lists_held_descriptors(errno))
        cache = current.cache.current();
    if (cache == nullptr && errno == ENOENT) {
        current.cache_missing = true;
        if (rebuild == cache_rebuild::when_missing) {
            update_client_cache();
            cache = current.cache.current();
        }
    }
    return cache;
}

int lookup_client_in(const dbm_handle *cache, uint32_t addr, char secret[CLIENT_SECRET_BUFFER],
                     char name[CLIENT_NAME_BUFFER])
{
    client_state &current = state();
    if (cache == nullptr) {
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
} // namespace

int lookup_client(uint32_t addr, char secret[CLIENT_SECRET_BUFFER], char name[CLIENT_NAME_BUFFER])
{
    if (registry_paths() == nullptr)
        return -1;
    return lookup_client_in(cache_in_place(cache_rebuild::never), addr, secret, name);
}

int lookup_request_client(request_record *request, cache_rebuild rebuild)
{
    if (registry_paths() == nullptr)
        return -1;
    char secret[CLIENT_SECRET_BUFFER];
    char name[CLIENT_NAME_BUFFER];
    int result = -1;
    if (lookup_client_in(cache_in_place(rebuild), request->client_addr, secret, name) == 0) {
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

const char *client_name(uint32_t addr)
{
    client_state &current = state();
    if (current.last_client_addr != 0 && current.last_client_addr == addr)
        return current.last_client_name;
    char secret[CLIENT_SECRET_BUFFER];
    char name[CLIENT_NAME_BUFFER];
    int found = lookup_client(addr, secret, name);
    explicit_bzero(secret, sizeof secret);
    if (found == 0)
        return current.last_client_name;
    // Not a client: the resolver is never asked about strangers.
    return addr_to_dotted_static(addr);
}
