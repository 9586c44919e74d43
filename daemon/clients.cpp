#include "clients.h"

#include "addr.h"
#include "file_ptr.h"
#include "log.h"
#include "metrics.h"
#include "settings.h"
#include "text.h"

#include "config/dbm.h"
#include "config/paths.h"
#include "kr/wipe.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>

namespace {
// A clients file changed less than this long ago may still be being written (rewritten in place,
// it is empty between the truncation and the write): it is compiled once it has been left alone
// that long, and until then the cache it would replace goes on serving.
constexpr long CLIENTS_SETTLE_MS = 1000;
constexpr long MS_PER_SECOND = 1000;
constexpr long NS_PER_MS = 1000000;

struct client_state {
    time_t clients_mtime = 0;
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
void log_secret_too_long(const char *host)
{
    dlog_error("secret for client %s is longer than %zu characters; client ignored\n", host, SECRET_SIZE - 1);
}

// Adds one line of the clients file to the temporary cache: 1 stored, 0 skipped, -1 refused.
int cache_client_line(dbm_handle &temp, const char *line, size_t length)
{
    client_line parsed;
    parse_client_line(line, length, parsed);
    if (parsed.kind == client_line_kind::secret_too_long) {
        log_secret_too_long(parsed.host);
        return -1;
    }
    if (parsed.kind != client_line_kind::client)
        return 0;
    char key[DOTTED_QUAD_SIZE];
    int key_length = addr_to_dotted(key, parsed.addr);
    if (temp.store(std::string_view(key, static_cast<size_t>(key_length)), std::string_view(line, length),
                   DBM_INSERT) != 0) {
        dlog_error("could not cache client datum for host %s\n", parsed.host);
        return -1;
    }
    return 1;
}
} // namespace

void forget_client_state()
{
    client_state &current = state();
    current.clients_mtime = 0;
    current.settle_ms = -1;
    current.last_client_addr = 0;
    current.last_client_name[0] = '\0';
    current.registered = 0;
    current.cache.close();
    current.cache_missing = false;
    current.paths_built = false;
}

int update_client_cache()
{
    const client_paths *found = registry_paths();
    if (found == nullptr)
        return -1;
    const client_paths &paths = *found;

    struct stat status;
    if (stat(paths.clients, &status) != 0) {
        dlog_error("Error: clients file %s not found\n", paths.clients);
        count_compile(compile_result::failed);
        return -1;
    }
    client_state &current = state();
    // A cache whose files were removed is built again from the unchanged clients file, so that
    // the daemon goes on knowing its clients. The lookups notice the removal: the refresh of
    // every turn costs one stat.
    current.settle_ms = -1;
    if (status.st_mtime == current.clients_mtime && !current.cache_missing)
        return 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long age_ms =
        (now.tv_sec - status.st_mtim.tv_sec) * MS_PER_SECOND + (now.tv_nsec - status.st_mtim.tv_nsec) / NS_PER_MS;
    // With no cache at all there is nothing to serve from meanwhile.
    if (S_ISREG(status.st_mode) && age_ms >= 0 && age_ms < CLIENTS_SETTLE_MS && dbm_exists(paths.cache)) {
        current.settle_ms = static_cast<int>(CLIENTS_SETTLE_MS - age_ms);
        return 0;
    }
    current.last_client_addr = 0;

    file_ptr clients(fopen(paths.clients, "r"));
    if (!clients) {
        dlog_error("Error: could not read clients file %s\n", paths.clients);
        count_compile(compile_result::failed);
        return -1;
    }

    clients_reading_buffer reading;
    setvbuf(clients.get(), reading.data, _IOFBF, sizeof reading.data);

    int result = 0;
    int count = 0;
    {
        dbm_handle temp(paths.temp, O_RDWR | O_CREAT | O_TRUNC, DBM_FILE_MODE);
        if (!temp.is_open() || temp.set_mode(DBM_FILE_MODE) != 0) {
            dlog_error("Error: could not create temporary client cache file %s\n", paths.temp);
            count_compile(compile_result::failed);
            return -1;
        }
        char line[CLIENT_LINE_BUFFER];
        int line_number = 0;
        bool too_long = false;
        while (read_client_line(clients.get(), line, too_long)) {
            ++line_number;
            if (too_long) {
                dlog_error("Error: line %d of clients file %s is longer than %zu characters; line skipped\n",
                           line_number, paths.clients, CLIENT_LINE_BUFFER - 1);
                continue;
            }
            int stored = cache_client_line(temp, line, strlen(line));
            if (stored < 0)
                result = -1;
            else
                count += stored;
        }
        explicit_bzero(line, sizeof line);
        // A read error (a directory in place of the file among the causes) would leave clients
        // out of the new cache: keep the old one.
        if (ferror(clients.get())) {
            dlog_error("Error: could not read clients file %s\n", paths.clients);
            count_compile(compile_result::failed);
            return -1;
        }
    }
    clients.reset();

    int moved = dbm_move(paths.temp, paths.cache, [](const char *from, const char *to, int error) {
        dlog_error("Error: could not move client cache file %s to %s, error %d\n", from, to, error);
    });
    if (moved != 0) {
        count_compile(compile_result::failed);
        return -1;
    }
    // The old cache's files are gone from their names: let them go.
    current.cache.close();
    current.cache_missing = false;
    if (settings().debug_mode)
        dlog_debug("updated client cache with %d clients\n", count);
    if (result == 0)
        current.clients_mtime = status.st_mtime;
    current.registered = count;
    count_compile(result == 0 ? compile_result::compiled : compile_result::partial);
    return result;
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
            log_secret_too_long(name);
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
