// The clients file compiled into the client cache, then looked up: any file content at all, host
// names answered by the fixed table.
//
// Properties: a client found has a name and a secret of at most 15 characters, both taken from
// the file; the request gets exactly that secret; the cache files are 0600 whatever the umask.
#include "daemon_setup.h"

#include "addr.h"
#include "clients.h"
#include "packet.h"

#include <cctype>
#include <cstring>
#include <set>
#include <sys/stat.h>

namespace {
// The longest line one read of the compile takes whole.
constexpr size_t CLIENT_LINE_MAX = 255;

daemon_fixture &fixture()
{
    static daemon_fixture f;
    return f;
}

// The first word of every line, as the candidates to look up.
std::set<uint32_t> candidate_addresses(std::string_view text)
{
    std::set<uint32_t> out;
    size_t at = 0;
    while (at < text.size() && out.size() < 16) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(at, end - at);
        size_t first = 0;
        while (first < line.size() && isspace(static_cast<unsigned char>(line[first])))
            ++first;
        size_t last = first;
        while (last < line.size() && !isspace(static_cast<unsigned char>(line[last])) && line[last] != '\0')
            ++last;
        std::string word(line.substr(first, last - first));
        if (!word.empty())
            out.insert(hostname_to_addr(word.c_str()));
        at = end + 1;
    }
    return out;
}

// Part of the file as written. (Not necessarily a whole word of it: the reader takes a long line
// in pieces of 255 characters.)
bool is_in(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

void check_mode(const std::string &path)
{
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && (status.st_mode & 07777) != 0600)
        fuzz_fail("%s has mode %o", path.c_str(), status.st_mode & 07777);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fixture();
    umask(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    daemon_fixture &f = fixture();
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    f.write_clients(text);
    // A registry of its own for each input, as in a process that has just started.
    client_registry clients(nullptr, nullptr, nullptr);
    clients.update();
    for (const char *suffix : {".pag", ".dir", ".db"})
        check_mode(f.dir.file(std::string("clcache") + suffix));

    for (uint32_t addr : candidate_addresses(text)) {
        char secret[CLIENT_SECRET_BUFFER];
        char name[CLIENT_NAME_BUFFER];
        const int found = clients.lookup_client(addr, secret, name);
        request_ptr request(static_cast<request_record *>(calloc(1, sizeof(request_record))));
        request->client_addr = addr;
        const int served = clients.lookup_request_client(request.get());
        if (found == 0) {
            if (strlen(secret) > MAX_SECRET_LENGTH || secret[0] == '\0' || name[0] == '\0')
                fuzz_fail("client %08x found with a name of %zu and a secret of %zu characters", addr, strlen(name),
                          strlen(secret));
            if (!is_in(text, secret) || !is_in(text, name))
                fuzz_fail("client %08x found with words that are not in the file", addr);
            if (served != 0 || strcmp(request->secret, secret) != 0)
                fuzz_fail("the request of client %08x does not get its secret", addr);
            if (strcmp(clients.name_in_cache(addr), name) != 0)
                fuzz_fail("client %08x is named differently", addr);
        } else if (served == 0) {
            fuzz_fail("a request of %08x served without a client", addr);
        }
        explicit_bzero(secret, sizeof secret);
    }
    // Each line the compile reads whole (no NUL, at most 255 characters with its line end) and
    // classifies as a client is found under its address.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = text.substr(at, end - at);
        at = end;
        if (line.size() > CLIENT_LINE_MAX || line.find('\0') != std::string_view::npos)
            continue;
        client_line parsed;
        parse_client_line(line.data(), line.size(), parsed);
        if (memchr(parsed.host, '\0', sizeof parsed.host) == nullptr)
            fuzz_fail("a host name without its terminator");
        char secret[CLIENT_SECRET_BUFFER];
        char name[CLIENT_NAME_BUFFER];
        if (parsed.kind == client_line_kind::client && clients.lookup_client(parsed.addr, secret, name) != 0)
            fuzz_fail("the client of line \"%.*s\" is not in the cache", static_cast<int>(line.size()), line.data());
        explicit_bzero(secret, sizeof secret);
    }
    f.take_log();
    return 0;
}
