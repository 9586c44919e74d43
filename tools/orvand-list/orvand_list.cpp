// orvand-list: creates and edits the address lists of a configuration directory. The daemon only
// reads them, one open per request, so every change is built under a temporary name and moved into
// place: a running daemon sees the old list or the new one whole.
#include "addr.h"
#include "dbm.h"
#include "lists.h"
#include "names.h"
#include "settings.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr const char *PROGRAM = "orvand-list";
constexpr const char *STORED_VALUE = "1";
// A list name never holds a blank, so the temporary database can never be some list's database.
constexpr const char *TEMP_SUFFIX = " new";
// Serialises editors of one configuration directory; not a list's file (those end in a suffix).
constexpr const char *LOCK_FORMAT = "%s/.lock";
constexpr const char *STDIN_NAME = "-";
constexpr mode_t LISTS_DIR_MODE = 0755;

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

using records = std::map<std::string, std::string>;

void complain(const char *format, ...) __attribute__((format(printf, 1, 2)));
void complain(const char *format, ...)
{
    fprintf(stderr, "%s: ", PROGRAM);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

// Outside text as it may be shown on a terminal: control bytes and non-ASCII as \xNN.
std::string printable(const std::string &text)
{
    std::string shown;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            shown += static_cast<char>(c);
        } else {
            char escape[8];
            snprintf(escape, sizeof escape, "\\x%02x", c);
            shown += escape;
        }
    }
    return shown;
}

struct list_paths {
    char dir[PATH_BUFFER_SIZE];
    char base[PATH_BUFFER_SIZE];
    char temp[PATH_BUFFER_SIZE];
    char lock[PATH_BUFFER_SIZE];
};

bool build_paths(const std::string &conf, const std::string &name, list_paths &paths)
{
    if (name.find('\0') != std::string::npos || !is_safe_filter_name(name.c_str())) {
        complain("bad list name \"%s\": a list name is one file name with no \"/\", blank or control "
                 "character, and not \".\" or \"..\"\n",
                 printable(name).c_str());
        return false;
    }
    const size_t base_limit = PATH_BUFFER_SIZE - DBM_SUFFIX_ROOM;
    if (format_path(paths.dir, sizeof paths.dir, LISTS_DIRECTORY_FORMAT, conf.c_str()) != 0 ||
        format_path(paths.lock, sizeof paths.lock, LOCK_FORMAT, paths.dir) != 0 ||
        list_base_name(paths.base, sizeof paths.base, conf.c_str(), name.c_str()) != 0 ||
        format_path(paths.temp, base_limit, "%s%s", paths.base, TEMP_SUFFIX) != 0) {
        complain("list %s in configuration directory %s makes file names longer than %zu characters\n", name.c_str(),
                 printable(conf).c_str(), PATH_BUFFER_SIZE - 1);
        return false;
    }
    return true;
}

// The daemon's own form of a dotted quad (no leading zeros), or nothing with the reason.
std::optional<std::string> canonical_address(const std::string &text, std::string &reason)
{
    bool shape = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
                 is_dotted_quad(text.c_str()) == 0;
    uint32_t addr = shape ? dotted_to_addr(text.c_str()) : 0;
    if (addr != 0) {
        char dotted[DOTTED_QUAD_SIZE];
        addr_to_dotted(dotted, addr);
        return std::string(dotted);
    }
    // 0 is also what every malformed text gives; tell the all-zero address apart.
    bool zero = shape && text.find_first_not_of("0.") == std::string::npos;
    size_t part = 0;
    for (size_t at = 0; zero && at <= text.size(); ++at) {
        if (at == text.size() || text[at] == '.') {
            zero = part >= 1 && part <= 3;
            part = 0;
        } else {
            ++part;
        }
    }
    reason = zero ? "0.0.0.0 asks for a filter download and is never looked up in a list"
                  : "not a dotted-quad address of four numbers from 0 to 255";
    return std::nullopt;
}

bool file_present(const char *base, const char *suffix)
{
    char path[PATH_BUFFER_SIZE];
    struct stat status;
    return format_path(path, sizeof path, "%s%s", base, suffix) == 0 && lstat(path, &status) == 0;
}

bool list_exists(const list_paths &paths)
{
    return file_present(paths.base, DBM_DB_SUFFIX) || file_present(paths.base, DBM_PAG_SUFFIX);
}

// Every record of an existing list, values as stored. false after a complaint.
bool read_list(const list_paths &paths, const std::string &name, records &out)
{
    dbm_handle list(paths.base, O_RDONLY, 0);
    if (!list.is_open()) {
        complain("cannot open list %s (%s): %s\n", name.c_str(), paths.base, strerror(errno));
        return false;
    }
    std::vector<std::string> keys;
    list.for_each_key([&keys](std::string_view key) { keys.emplace_back(key); });
    for (const std::string &key : keys) {
        datum value = list.fetch(key);
        out[key] = value.dptr == nullptr ? std::string() : std::string(value.dptr, static_cast<size_t>(value.dsize));
    }
    return true;
}

bool ensure_lists_dir(const list_paths &paths)
{
    if (mkdir(paths.dir, LISTS_DIR_MODE) == 0)
        return true;
    struct stat status;
    if (errno == EEXIST && stat(paths.dir, &status) == 0 && S_ISDIR(status.st_mode))
        return true;
    complain("cannot create directory %s: %s\n", paths.dir, strerror(errno));
    return false;
}

class editor_lock {
  public:
    // Waits for other editors of the same directory.
    explicit editor_lock(const list_paths &paths) : fd_(open(paths.lock, O_RDWR | O_CREAT | O_CLOEXEC, DBM_FILE_MODE))
    {
        if (fd_ < 0) {
            complain("cannot open lock file %s: %s\n", paths.lock, strerror(errno));
            return;
        }
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                complain("cannot lock %s: %s\n", paths.lock, strerror(errno));
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~editor_lock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    editor_lock(const editor_lock &) = delete;
    editor_lock &operator=(const editor_lock &) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_;
};

// Builds the list under its temporary name and moves it into place.
bool write_list(const list_paths &paths, const records &content)
{
    {
        dbm_handle temp(paths.temp, O_RDWR | O_CREAT | O_TRUNC, DBM_FILE_MODE);
        if (!temp.is_open() || temp.set_mode(DBM_FILE_MODE) != 0) {
            complain("cannot create temporary list %s: %s\n", paths.temp, strerror(errno));
            return false;
        }
        for (const auto &[key, value] : content) {
            if (temp.store(key, value, DBM_INSERT) != 0) {
                complain("cannot store %s in temporary list %s\n", printable(key).c_str(), paths.temp);
                temp.close();
                dbm_remove_files(paths.temp);
                return false;
            }
        }
    }
    return dbm_move(paths.temp, paths.base, [](const char *from, const char *to, int error) {
               complain("cannot move %s to %s: %s\n", from, to, strerror(error));
           }) == 0;
}

// Checks every address first, so that one bad address means nothing is written.
bool canonical_addresses(const std::vector<std::string> &texts, std::vector<std::string> &out)
{
    bool good = true;
    for (const std::string &text : texts) {
        std::string reason;
        auto address = canonical_address(text, reason);
        if (address) {
            out.push_back(*address);
        } else {
            complain("bad address \"%s\": %s\n", printable(text).c_str(), reason.c_str());
            good = false;
        }
    }
    return good;
}

int add_addresses(const std::string &conf, const std::string &name, const std::vector<std::string> &texts)
{
    list_paths paths;
    std::vector<std::string> addresses;
    if (!build_paths(conf, name, paths) || !canonical_addresses(texts, addresses))
        return EXIT_FAILED;
    if (!ensure_lists_dir(paths))
        return EXIT_FAILED;
    editor_lock lock(paths);
    if (!lock.held())
        return EXIT_FAILED;
    records content;
    if (list_exists(paths) && !read_list(paths, name, content))
        return EXIT_FAILED;
    for (const std::string &address : addresses)
        content[address] = STORED_VALUE;
    return write_list(paths, content) ? EXIT_OK : EXIT_FAILED;
}

int remove_addresses(const std::string &conf, const std::string &name, const std::vector<std::string> &texts)
{
    list_paths paths;
    std::vector<std::string> addresses;
    if (!build_paths(conf, name, paths) || !canonical_addresses(texts, addresses))
        return EXIT_FAILED;
    if (!list_exists(paths)) {
        complain("no list %s in %s\n", name.c_str(), paths.dir);
        return EXIT_FAILED;
    }
    editor_lock lock(paths);
    if (!lock.held())
        return EXIT_FAILED;
    records content;
    // Again under the lock: another editor may have deleted it meanwhile.
    if (!list_exists(paths)) {
        complain("no list %s in %s\n", name.c_str(), paths.dir);
        return EXIT_FAILED;
    }
    if (!read_list(paths, name, content))
        return EXIT_FAILED;
    bool all_there = true;
    for (const std::string &address : addresses) {
        if (content.find(address) == content.end()) {
            complain("address %s is not in list %s\n", address.c_str(), name.c_str());
            all_there = false;
        }
    }
    if (!all_there)
        return EXIT_FAILED;
    for (const std::string &address : addresses)
        content.erase(address);
    return write_list(paths, content) ? EXIT_OK : EXIT_FAILED;
}

int show_list(const std::string &conf, const std::string &name)
{
    list_paths paths;
    if (!build_paths(conf, name, paths))
        return EXIT_FAILED;
    if (!list_exists(paths)) {
        complain("no list %s in %s\n", name.c_str(), paths.dir);
        return EXIT_FAILED;
    }
    records content;
    if (!read_list(paths, name, content))
        return EXIT_FAILED;
    std::vector<uint32_t> included;
    for (const auto &[key, value] : content) {
        std::string reason;
        auto address = canonical_address(key, reason);
        if (address && *address == key && !value.empty())
            included.push_back(dotted_to_addr(key.c_str()));
        else
            // Written by something else: the daemon never matches it.
            complain("record \"%s\" of list %s is never matched\n", printable(key).c_str(), name.c_str());
    }
    std::sort(included.begin(), included.end());
    for (uint32_t addr : included)
        printf("%s\n", addr_to_dotted_static(addr));
    return fflush(stdout) == 0 && !ferror(stdout) ? EXIT_OK : EXIT_FAILED;
}

struct file_closer {
    void operator()(FILE *file) const
    {
        if (file != stdin)
            fclose(file);
    }
};

// The addresses of an import source, one per line. false after naming every bad line.
bool read_import(const std::string &source, std::vector<std::string> &out)
{
    bool from_stdin = source == STDIN_NAME;
    const std::string shown = from_stdin ? std::string("standard input") : printable(source);
    std::unique_ptr<FILE, file_closer> in(from_stdin ? stdin : fopen(source.c_str(), "r"));
    if (!in) {
        complain("cannot read %s: %s\n", shown.c_str(), strerror(errno));
        return false;
    }
    bool good = true;
    char *buffer = nullptr;
    size_t capacity = 0;
    size_t number = 0;
    ssize_t length;
    while ((length = getline(&buffer, &capacity, in.get())) >= 0) {
        ++number;
        std::string line(buffer, static_cast<size_t>(length));
        size_t comment = line.find('#');
        if (comment != std::string::npos)
            line.erase(comment);
        const char *blanks = " \t\r\n\f\v";
        size_t first = line.find_first_not_of(blanks);
        if (first == std::string::npos)
            continue;
        std::string text = line.substr(first, line.find_last_not_of(blanks) - first + 1);
        std::string reason;
        auto address = canonical_address(text, reason);
        if (address) {
            out.push_back(*address);
        } else {
            complain("%s:%zu: bad address \"%s\": %s\n", shown.c_str(), number, printable(text).c_str(),
                     reason.c_str());
            good = false;
        }
    }
    free(buffer);
    if (ferror(in.get())) {
        complain("cannot read %s: %s\n", shown.c_str(), strerror(errno));
        return false;
    }
    return good;
}

int import_list(const std::string &conf, const std::string &name, const std::string &source)
{
    list_paths paths;
    std::vector<std::string> addresses;
    if (!build_paths(conf, name, paths) || !read_import(source, addresses))
        return EXIT_FAILED;
    if (!ensure_lists_dir(paths))
        return EXIT_FAILED;
    editor_lock lock(paths);
    if (!lock.held())
        return EXIT_FAILED;
    records content;
    for (const std::string &address : addresses)
        content[address] = STORED_VALUE;
    return write_list(paths, content) ? EXIT_OK : EXIT_FAILED;
}

int delete_list(const std::string &conf, const std::string &name)
{
    list_paths paths;
    if (!build_paths(conf, name, paths))
        return EXIT_FAILED;
    if (!list_exists(paths)) {
        complain("no list %s in %s\n", name.c_str(), paths.dir);
        return EXIT_FAILED;
    }
    editor_lock lock(paths);
    if (!lock.held())
        return EXIT_FAILED;
    int removed = dbm_remove_files(paths.base);
    if (removed < 0) {
        complain("cannot remove list %s (%s): %s\n", name.c_str(), paths.base, strerror(errno));
        return EXIT_FAILED;
    }
    if (removed == 0) {
        complain("no list %s in %s\n", name.c_str(), paths.dir);
        return EXIT_FAILED;
    }
    // A temporary left by an interrupted edit goes with the list.
    dbm_remove_files(paths.temp);
    return EXIT_OK;
}
} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Creates and edits the address lists that orvand answers from."};
    app.name(PROGRAM);
    app.require_subcommand(1);
    app.fallthrough();
    std::string conf = DEFAULT_FILTER_DIR;
    app.add_option("-d,--directory", conf, "configuration directory")->capture_default_str();

    std::string name;
    std::vector<std::string> addresses;
    std::string source;

    CLI::App *add = app.add_subcommand("add", "add addresses to a list, creating it if needed");
    add->add_option("name", name, "list name")->required();
    add->add_option("addresses", addresses, "dotted-quad addresses")->required();
    CLI::App *remove = app.add_subcommand("remove", "remove addresses from a list");
    remove->add_option("name", name, "list name")->required();
    remove->add_option("addresses", addresses, "dotted-quad addresses")->required();
    CLI::App *show = app.add_subcommand("show", "print a list's addresses, one a line, in numeric order");
    show->add_option("name", name, "list name")->required();
    CLI::App *import = app.add_subcommand("import", "replace a list's contents with the addresses of a file");
    import->add_option("name", name, "list name")->required();
    import->add_option("file", source, "one address a line, '#' comments; - for standard input")->required();
    CLI::App *remove_all = app.add_subcommand("delete", "remove a list's files");
    remove_all->add_option("name", name, "list name")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        int status = app.exit(error);
        return status == 0 ? EXIT_OK : EXIT_USAGE;
    }

    if (add->parsed())
        return add_addresses(conf, name, addresses);
    if (remove->parsed())
        return remove_addresses(conf, name, addresses);
    if (show->parsed())
        return show_list(conf, name);
    if (import->parsed())
        return import_list(conf, name, source);
    return delete_list(conf, name);
}
