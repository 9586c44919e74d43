#include "config/clients_file.h"

#include "config/dbm.h"

#include "kr/addr_text.h"
#include "kr/dotted_quad.h"
#include "proto/wire.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr size_t BASE_NAME_LIMIT = PATH_BUFFER_SIZE - DBM_SUFFIX_ROOM;

// isspace of the "C" locale, which every program here runs in, without a call for each byte: the
// sender lookup splits a cache record at every request.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
} // namespace

int split_client_words(const char *data, size_t length, std::string_view words[2])
{
    size_t at = 0;
    int found = 0;
    while (found < 2) {
        while (at < length && is_blank(data[at]))
            ++at;
        if (at == length)
            break;
        size_t start = at;
        while (at < length && !is_blank(data[at]))
            ++at;
        words[found++] = std::string_view(data + start, at - start);
    }
    return found;
}

int client_file_paths(const char *dir, client_paths &paths)
{
    if (format_path(paths.clients, sizeof paths.clients, CLIENTS_FILE_FORMAT, dir) != 0 ||
        format_path(paths.cache, BASE_NAME_LIMIT, CLIENT_CACHE_FORMAT, dir) != 0 ||
        format_path(paths.temp, BASE_NAME_LIMIT, TEMP_CACHE_FORMAT, dir) != 0)
        return -1;
    return 0;
}

void parse_client_line(const char *line, size_t length, client_line &out)
{
    parse_client_line(line, length, out, [](const char *host) { return kr_host_to_addr(host); });
}

void parse_client_line(const char *line, size_t length, client_line &out,
                       const std::function<uint32_t(const char *host)> &lookup)
{
    out = client_line{};
    if (length > 0 && line[0] == '#')
        return;
    std::string_view words[2];
    if (split_client_words(line, length, words) < 2) {
        out.kind = client_line_kind::too_few_words;
        return;
    }
    size_t host_length = std::min(words[0].size(), sizeof out.host - 1);
    memcpy(out.host, words[0].data(), host_length);
    out.host[host_length] = '\0';
    out.secret_length = words[1].size();
    out.addr = kr_is_dotted_quad(out.host) == 0 ? kr_dotted_to_addr(out.host) : lookup(out.host);
    if (out.addr == 0) {
        out.kind = client_line_kind::no_address;
        return;
    }
    // A shortened secret would sign every reply and make every password wrong.
    out.kind = words[1].size() >= SECRET_SIZE ? client_line_kind::secret_too_long : client_line_kind::client;
}

bool read_client_line(FILE *file, char (&line)[CLIENT_LINE_BUFFER], bool &too_long)
{
    too_long = false;
    // Whether the read reached the line's end is told by its newline, not by the text's length: a
    // NUL byte inside the line ends the text early, and the next line would be taken for the
    // rest of this one and dropped with it. The buffer is cleared first, so that the only newline
    // in it is the one just read.
    memset(line, 0, sizeof line);
    if (fgets(line, sizeof line, file) == nullptr)
        return false;
    if (memchr(line, '\n', sizeof line) != nullptr)
        return true;
    int next = getc(file);
    // Exactly 255 characters before the newline, or a last line without one: it fitted.
    if (next == '\n' || next == EOF)
        return true;
    too_long = true;
    while (next != '\n' && next != EOF)
        next = getc(file);
    explicit_bzero(line, sizeof line);
    return true;
}
