// orvand-check: reads a configuration directory the way the daemon will and names everything that
// would not work, or not as written. It uses the daemon's own code for each question (the clients
// file compile, the configuration library's filter open, list files, names and record keys) and
// libkr's rule parser, and changes nothing: no cache is built, no list is written. It reads as
// the daemon's user, so that what that user may not read or write is found too.
#include "exit_status.h"
#include "printable.h"
#include "rule_problem.h"
#include "tool_error.h"
#include "usage_error.h"

#include "config/clients_file.h"
#include "config/dbm.h"
#include "config/file_ptr.h"
#include "config/filter_lines.h"
#include "config/filters.h"
#include "config/lists.h"
#include "config/names.h"
#include "config/paths.h"
#include "proto/wire.h"

#include <kr/addr_text.h>
#include <kr/rules.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <map>
#include <memory>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// Finds out who the daemon runs as, takes on that user's rights and then walks the directory, the
// clients file, the filters and the address lists, asking the daemon's own functions about each.
// main() must settle the identity first: the checks judge access by trying it, and their messages
// name checked_user. One report object passes through all the checks. Its problems go to standard
// error and are counted, its notes go to standard output and are not, and the count alone decides
// between a clean and a failed run once the checks have begun. A failed check normally ends that
// file or entry and lets the next one go on.
constexpr const char *PROGRAM = "orvand-check";
constexpr int EXIT_CLEAN = TOOL_EXIT_OK;
constexpr int EXIT_PROBLEMS = TOOL_EXIT_FAILED;
// Also returned when the daemon's user cannot be found or taken on, since nothing has been checked
// by then.
constexpr int EXIT_USAGE = TOOL_EXIT_USAGE;
constexpr const char *EXIT_STATUS_HELP = "Exit status:\n"
                                         "  0  clean\n"
                                         "  1  problems, listed on standard error\n"
                                         "  2  bad options\n";

constexpr const char *FILTERS_DIRECTORY = "filters";
constexpr const char *LISTS_DIRECTORY = "lists.dbm";
// The list writers' own files in lists.dbm: their lock, and the base name a change is built under.
constexpr const char *LIST_WRITER_LOCK = ".lock";
constexpr const char *LIST_WRITER_TEMP = ".";
// The group's and others' bits. 0640 & 077 is 040, so it is reported; 0600 and 0400 both give 0
// and pass.
constexpr mode_t SECRET_FILE_MODE_MASK = 077;
constexpr size_t RULE_MESSAGE_SIZE = 1024;
// Where the package's unit may be: its User= is the daemon's user when root owns the directory.
constexpr const char *UNIT_FILES[] = {"/etc/systemd/system/orvand.service", "/lib/systemd/system/orvand.service",
                                      "/usr/lib/systemd/system/orvand.service"};
// Compared at the very start of a line, so a commented or indented entry in the unit does not
// count.
constexpr const char *UNIT_USER_KEY = "User=";

// unique_ptr calls its deleter for a non-null pointer only, so a failed opendir() never reaches
// closedir().
struct dir_closer {
    void operator()(DIR *dir) const { closedir(dir); }
};

// Problems go to standard error, one a line, naming the file and the line; what was found in
// order goes to standard output.
class report {
  public:
    // A line of 0 means that the problem concerns the whole file or directory, and the number is
    // left out. The format attribute counts the implicit this as argument 1, so the format is
    // argument 4 and its values begin at 5.
    void problem(const std::string &where, int line, const char *format, ...) __attribute__((format(printf, 4, 5)))
    {
        if (line > 0)
            fprintf(stderr, "%s:%d: ", where.c_str(), line);
        else
            fprintf(stderr, "%s: ", where.c_str());
        va_list args;
        va_start(args, format);
        vfprintf(stderr, format, args);
        va_end(args);
        fputc('\n', stderr);
        // This count becomes the exit status, so whatever should make the run fail has to be
        // reported through problem().
        ++problems_;
    }

    // Does not touch the count: a missing filters directory, for example, is noted and the run can
    // still end clean.
    void note(const std::string &where, const char *format, ...) __attribute__((format(printf, 3, 4)))
    {
        printf("%s: ", where.c_str());
        va_list args;
        va_start(args, format);
        vprintf(format, args);
        va_end(args);
        putchar('\n');
    }

    int problems() const { return problems_; }

  private:
    int problems_ = 0;
};

// The user whose rights the daemon has; every check reads as this user.
std::string checked_user;

std::string mode_text(mode_t mode)
{
    // The mask drops the file type and keeps four octal digits, so st_mode 0100644 becomes "0644";
    // with the zero byte that fits the 8 characters.
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Files that hold the shared secrets: nobody but the daemon's user may read them.
void check_secret_file_mode(report &out, const std::string &path, const struct stat &status)
{
    if ((status.st_mode & SECRET_FILE_MODE_MASK) != 0)
        out.problem(path, 0, "mode %s is looser than 0600, and the file holds the shared secrets",
                    mode_text(status.st_mode).c_str());
}

// A directory or filter file every user may write: anyone can change what the daemon serves.
void check_not_world_writable(report &out, const std::string &where, const struct stat &status)
{
    // Links are passed over because some callers use lstat(), and a symbolic link on Linux shows
    // mode 0777 whatever its target allows.
    if ((status.st_mode & S_IWOTH) != 0 && !S_ISLNK(status.st_mode))
        out.problem(where, 0, "mode %s lets every user write it, and so change what the daemon serves",
                    mode_text(status.st_mode).c_str());
}

// readdir() promises no order, so the names are sorted to give the same report for the same
// directory. The two directory links are left out, other names beginning with a dot are kept.
std::vector<std::string> sorted_entries(DIR *dir)
{
    std::vector<std::string> names;
    while (const dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Tells a blank line from a line with a single word, which the clients parser reports as the same
// kind. An empty text counts as blank. The cast is needed because isspace() is undefined for
// negative char values.
bool has_blank_only(const char *text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (!isspace(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

// Goes from the path to the file type, the modes, the opening and then the lines, and stops at the
// first step that leaves nothing to read. Modes are checked before the opening, so a loose mode is
// reported even when the file cannot be read.
void check_clients(report &out, const std::string &dir)
{
    client_paths paths;
    if (client_file_paths(dir.c_str(), paths) != 0) {
        out.problem(dir, 0, "the directory's name makes the client files' names longer than %zu characters",
                    PATH_BUFFER_SIZE - 1);
        return;
    }
    const std::string clients_path = paths.clients;
    struct stat status;
    if (stat(paths.clients, &status) != 0) {
        out.problem(clients_path, 0, "%s: the daemon serves no access server without it", strerror(errno));
        return;
    }
    // Tested before fopen(), which on a FIFO would wait for a writer.
    if (!S_ISREG(status.st_mode)) {
        out.problem(clients_path, 0, "not a regular file");
        return;
    }
    check_secret_file_mode(out, clients_path, status);
    // Which of these files exist depends on the dbm library in use, so one that is missing is no
    // problem.
    for (const char *suffix : {DBM_PAG_SUFFIX, DBM_DIR_SUFFIX, DBM_DB_SUFFIX}) {
        std::string cache = std::string(paths.cache) + suffix;
        struct stat cache_status;
        if (lstat(cache.c_str(), &cache_status) == 0)
            check_secret_file_mode(out, cache, cache_status);
    }

    // stat() above needs search rights on the directory but no read right on the file, so this is
    // where a lacking read permission shows.
    file_ptr clients(fopen(paths.clients, "r"));
    if (!clients) {
        out.problem(clients_path, 0, "the user %s cannot read it: %s; the daemon serves no access server",
                    checked_user.c_str(), strerror(errno));
        return;
    }
    std::map<uint32_t, int> first_line; // address -> the line the daemon keeps for it
    int count = 0;
    int line_number = 0;
    bool too_long = false;
    char line[CLIENT_LINE_BUFFER];
    // Read as the daemon reads it.
    while (read_client_line(clients.get(), line, too_long)) {
        // Counted before the length test, so that a skipped line still takes its number and later
        // messages name the right line.
        ++line_number;
        if (too_long) {
            out.problem(clients_path, line_number, "longer than %zu characters: the daemon skips the whole line",
                        sizeof line - 1);
            continue;
        }
        size_t length = strlen(line);
        client_line parsed;
        parse_client_line(line, length, parsed);
        // The host comes from the file as it stands, so it goes through printable() before it is
        // put into a message.
        const std::string host = printable(parsed.host);
        switch (parsed.kind) {
        case client_line_kind::comment:
            break;
        case client_line_kind::too_few_words:
            // Blank lines land in this kind too and are passed over without a word.
            if (!has_blank_only(line, length))
                out.problem(clients_path, line_number, "one word only: a client needs a host and a secret; skipped");
            break;
        case client_line_kind::no_address:
            if (parsed.host[0] == '#')
                out.problem(clients_path, line_number,
                            "\"#\" after blanks does not start a comment; the line is skipped as the host %s",
                            host.c_str());
            else
                out.problem(clients_path, line_number, "host %s does not resolve; the client is skipped", host.c_str());
            break;
        case client_line_kind::secret_too_long:
            out.problem(clients_path, line_number,
                        "the secret of %s is %zu characters, longer than %zu; the daemon ignores the client",
                        host.c_str(), parsed.secret_length, SECRET_SIZE - 1);
            break;
        case client_line_kind::client: {
            auto [found, inserted] = first_line.emplace(parsed.addr, line_number);
            if (inserted) {
                ++count;
            } else {
                char dotted[KR_DOTTED_SIZE];
                kr_addr_to_dotted(dotted, sizeof dotted, parsed.addr);
                out.problem(clients_path, line_number,
                            "%s is the address %s again, first registered on line %d; the daemon keeps that line "
                            "and refuses this one",
                            host.c_str(), dotted, found->second);
            }
            break;
        }
        }
    }
    // The buffer has held shared secrets. explicit_bzero() is used because a plain memset() of a
    // buffer not read again may be dropped by the compiler.
    explicit_bzero(line, sizeof line);
    // The loop ends alike at the end of the file and on a read error. After an error the count
    // covers part of the file, so neither the total nor the verdict on no clients is given.
    if (ferror(clients.get())) {
        out.problem(clients_path, 0, "read error: %s", strerror(errno));
        return;
    }
    out.note(clients_path, "%d client%s", count, count == 1 ? "" : "s");
    if (count == 0)
        out.problem(clients_path, 0,
                    "registers no client: the daemon refuses every request; add a line \"ADDRESS SECRET\" for each "
                    "access server");
}

// Parses each piece that the daemon's line reader yields, not each line of the file, so the rules
// counted are the pieces that parse.
void check_rules(report &out, const std::string &path, FILE *file)
{
    filter_line_reader reader(file);
    filter_line piece;
    int count = 0;
    int warned_line = 0;
    while (reader.next(&piece)) {
        // A long line comes back as several pieces with the same line number. Remembering that
        // number gives one warning on length for the line, while every piece is still parsed below
        // and may have its own problem.
        if ((piece.cut || piece.continued) && piece.line != warned_line) {
            out.problem(path, piece.line, "longer than %zu characters: the daemon sends it in pieces, each as a rule",
                        FILTER_LINE_SIZE - 1);
            warned_line = piece.line;
        }
        kr_ip_rule rule;
        char message[RULE_MESSAGE_SIZE];
        // The parser returns 0 for a good rule; otherwise its message is reworded by
        // rule_problem(), which is given the piece as well.
        if (kr_parse_ip_rule(&rule, piece.rule(), piece.line, message, sizeof message) != 0)
            out.problem(path, piece.line, "%s", rule_problem(piece, message).c_str());
        else
            ++count;
    }
    if (reader.failed()) {
        out.problem(path, 0, "read error: %s", strerror(errno));
        return;
    }
    out.note(path, "%d rule%s", count, count == 1 ? "" : "s");
}

// Tests each entry in the order a download would meet the obstacles: the name, its length, the
// file's type, the opening and last the rules. The first obstacle ends that entry, so an entry
// gets one message for it and the others are still checked.
void check_filters(report &out, const std::string &dir)
{
    const std::string filters_dir = dir + "/" + FILTERS_DIRECTORY;
    std::unique_ptr<DIR, dir_closer> listing(opendir(filters_dir.c_str()));
    if (!listing) {
        // No directory is a valid setup without filters and so a note; any other failure is a
        // problem.
        if (errno == ENOENT)
            out.note(filters_dir, "missing: every download request is rejected");
        else
            out.problem(filters_dir, 0, "the user %s cannot list it: %s", checked_user.c_str(), strerror(errno));
        return;
    }
    struct stat dir_status;
    if (fstat(dirfd(listing.get()), &dir_status) == 0)
        check_not_world_writable(out, filters_dir, dir_status);
    for (const std::string &name : sorted_entries(listing.get())) {
        // This path is for messages only. The calls that touch the file use the raw name, since
        // printable() may have changed it.
        const std::string path = filters_dir + "/" + printable(name);
        if (!is_safe_filter_name(name.c_str())) {
            out.problem(path, 0,
                        "the daemon refuses this name (white space or a control character in it): no "
                        "request can load it");
            continue;
        }
        // One byte of the attribute buffer is for the terminator, so a name of ATTR_TEXT_SIZE
        // bytes is already one too long.
        if (name.size() >= ATTR_TEXT_SIZE) {
            out.problem(path, 0, "a name of %zu bytes: a request names at most %zu, so none can load it", name.size(),
                        ATTR_TEXT_SIZE - 1);
            continue;
        }
        struct stat status;
        if (stat((filters_dir + "/" + name).c_str(), &status) != 0) {
            // The name was just listed and stat() follows links, so ENOENT normally means that a
            // link's target is missing.
            out.problem(path, 0, "%s", errno == ENOENT ? "a link that leads nowhere" : strerror(errno));
            continue;
        }
        if (!S_ISREG(status.st_mode)) {
            out.problem(path, 0, "not a regular file%s", S_ISDIR(status.st_mode) ? " but a directory" : "");
            continue;
        }
        check_not_world_writable(out, path, status);
        // Opened exactly as a download request opens it.
        file_ptr file(open_filter(dir.c_str(), name.c_str()));
        if (!file) {
            out.problem(path, 0, "the daemon's user %s cannot open it: %s; every download of it is rejected",
                        checked_user.c_str(), strerror(errno));
            continue;
        }
        check_rules(out, path, file.get());
    }
}

// Opens one list read-only and tries each stored key as a question to the daemon would. name is
// the raw name used to find the files, where the printable path used in messages.
void check_list(report &out, const std::string &dir, const std::string &name, const std::string &where)
{
    list_files files;
    if (find_list_files(dir.c_str(), name, files) != list_files_status::ok) {
        out.problem(where, 0, "the path is too long for the daemon");
        return;
    }
    for (const char *suffix : {DBM_PAG_SUFFIX, DBM_DIR_SUFFIX, DBM_DB_SUFFIX}) {
        struct stat status;
        if (lstat((std::string(files.base) + suffix).c_str(), &status) == 0)
            check_not_world_writable(out, where + suffix, status);
    }
    // Cleared first because an open can fail without setting errno; a value still 0 below then
    // means that the file is no database, not some older error.
    errno = 0;
    dbm_handle list(files.base, O_RDONLY, 0);
    if (!list.is_open()) {
        if (errno == EACCES)
            out.problem(where, 0, "the daemon's user %s cannot read it: %s; the daemon answers no question about it",
                        checked_user.c_str(), strerror(errno));
        else
            out.problem(where, 0, "does not open as a list: %s", errno != 0 ? strerror(errno) : "not a dbm database");
        return;
    }
    // The keys are copied out before any is looked up, so that no fetch falls into the middle of
    // the walk through the database.
    std::vector<std::string> keys;
    list.for_each_key([&keys](std::string_view key) { keys.emplace_back(key); });
    int included = 0;
    for (const std::string &key : keys) {
        char looked_up[LIST_KEY_SIZE];
        uint32_t addr = 0;
        list_key_status status = list_key(key, looked_up, addr);
        // The text is compared too, so that another key that yields the zero address falls through
        // to the message on the dotted form below.
        if (status == list_key_status::zero_address && key == "0.0.0.0") {
            out.problem(where, 0, "0.0.0.0 asks for a download and is never looked up in a list");
            continue;
        }
        // A lookup uses the normalised text, so a stored key has to equal it byte for byte. The
        // status is tested first, and looked_up is read only when it holds a key.
        if (status != list_key_status::key || key != looked_up) {
            out.problem(where, 0, "key \"%s\" is not an address in the daemon's dotted form and never matches",
                        printable(key).c_str());
            continue;
        }
        datum value = list.fetch(key);
        // A missing value has a null dptr, which must not be given to string_view with a length,
        // so it becomes an empty view.
        std::string_view stored(value.dptr == nullptr ? "" : value.dptr,
                                value.dptr == nullptr ? 0 : static_cast<size_t>(value.dsize));
        if (!list_record_matches(key, stored)) {
            out.problem(where, 0, "%s has an empty value, which does not count as included", key.c_str());
            continue;
        }
        ++included;
    }
    out.note(where, "%zu record%s, %d address%s included", keys.size(), keys.size() == 1 ? "" : "s", included,
             included == 1 ? "" : "es");
}

// Works in two passes: file names are first reduced to list names, then each list is checked once.
void check_lists(report &out, const std::string &dir)
{
    const std::string lists_dir = dir + "/" + LISTS_DIRECTORY;
    std::unique_ptr<DIR, dir_closer> listing(opendir(lists_dir.c_str()));
    if (!listing) {
        if (errno == ENOENT)
            out.note(lists_dir, "missing: no address lists, every address question is rejected");
        else
            out.problem(lists_dir, 0, "the user %s cannot list it: %s", checked_user.c_str(), strerror(errno));
        return;
    }
    struct stat dir_status;
    if (fstat(dirfd(listing.get()), &dir_status) == 0)
        check_not_world_writable(out, lists_dir, dir_status);
    // A list may consist of two files with the same base name; the set makes them one list and
    // keeps the names sorted.
    std::set<std::string> lists;
    for (const std::string &entry : sorted_entries(listing.get())) {
        if (entry == LIST_WRITER_LOCK)
            continue;
        bool known = false;
        for (const char *suffix : {DBM_PAG_SUFFIX, DBM_DIR_SUFFIX, DBM_DB_SUFFIX}) {
            size_t length = strlen(suffix);
            // The size must be greater than the suffix, so a file named by the suffix alone does
            // not give a list with an empty name.
            if (entry.size() > length && entry.compare(entry.size() - length, length, suffix) == 0) {
                lists.insert(entry.substr(0, entry.size() - length));
                known = true;
                break;
            }
        }
        if (!known)
            out.note(lists_dir + "/" + printable(entry), "not part of any list");
    }
    for (const std::string &name : lists) {
        const std::string where = lists_dir + "/" + printable(name);
        // Tested before the name rules, so that leftovers get a message that says where they come
        // from.
        if (name == LIST_WRITER_TEMP) {
            out.problem(where, 0, "left behind by an interrupted orvand-list change; no request reads it");
            continue;
        }
        if (!is_list_name(name)) {
            out.problem(where, 0, "the daemon refuses this name: no request can ask about it");
            continue;
        }
        if (name.size() >= ATTR_TEXT_SIZE) {
            out.problem(where, 0, "a name of %zu bytes: a request names at most %zu, so none can ask about it",
                        name.size(), ATTR_TEXT_SIZE - 1);
            continue;
        }
        check_list(out, dir, name, where);
    }
}
// The User= of the package's unit, when one is installed.
std::string unit_user()
{
    // The first User= found wins, with the administrator's copy under /etc looked at first. A path
    // that does not open yields no lines, and the search moves on to the next.
    for (const char *unit : UNIT_FILES) {
        std::ifstream in(unit);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(UNIT_USER_KEY, 0) == 0)
                return line.substr(strlen(UNIT_USER_KEY));
        }
    }
    return "";
}

struct identity {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    // Tells become() whether initgroups() can look up the user's groups.
    bool known = false; // in the user database, with its groups
};

// The user given, else the directory's owner, else (for a directory of root's) the unit's user.
bool find_identity(const std::string &given, const struct stat &dir_status, identity &who, std::string &error)
{
    std::string name = given;
    // The unit is asked only when no user was given and root owns the directory. If it names none
    // either, name stays empty and the owner, root, is used below.
    if (name.empty() && dir_status.st_uid == 0)
        name = unit_user();
    const passwd *entry = nullptr;
    if (!name.empty()) {
        entry = getpwnam(name.c_str());
        if (entry == nullptr) {
            error = "no user " + printable(name) + (given.empty() ? " (the unit's User=)" : "");
            return false;
        }
    } else {
        entry = getpwuid(dir_status.st_uid);
    }
    if (entry != nullptr) {
        // The entry lies in storage that a later getpwnam() or getpwuid() may overwrite, so its
        // values are copied here.
        who = {entry->pw_name, entry->pw_uid, entry->pw_gid, true};
    } else {
        // An owner without an entry: its own number and the directory's group.
        who = {std::to_string(dir_status.st_uid), dir_status.st_uid, dir_status.st_gid, false};
    }
    return true;
}

// Takes on the user's rights for good: orvand-check only reads from here on.
bool become(const identity &who, std::string &error)
{
    // Already that user: nothing is changed, and the groups stay those of the caller.
    if (geteuid() == who.uid)
        return true;
    if (geteuid() != 0) {
        error = "checking as the user " + who.name + " needs root: run it as root, or as " + who.name + " (sudo -u " +
                who.name + " orvand-check ...)";
        return false;
    }
    // Groups and group ids have to go before the user id, because after setresuid() the process no
    // longer has the right to change them. A user without an entry gets an empty group list, or
    // root's groups would remain. Setting real, effective and saved ids together leaves no way
    // back to root.
    int groups = who.known ? initgroups(who.name.c_str(), who.gid) : setgroups(0, nullptr);
    if (groups != 0 || setresgid(who.gid, who.gid, who.gid) != 0 || setresuid(who.uid, who.uid, who.uid) != 0) {
        error = "cannot take on the user " + who.name + ": " + strerror(errno);
        return false;
    }
    return true;
}

// The directory itself: the daemon's user must enter it and create files in it (the client cache
// is built aside and renamed into place), and nobody else may write it. False when nothing in it
// can be read.
bool check_directory(report &out, const std::string &dir, const struct stat &status)
{
    check_not_world_writable(out, dir, status);
    // access() judges by the real ids, not the effective ones, which is one reason why become()
    // sets both.
    if (access(dir.c_str(), X_OK) != 0) {
        out.problem(dir, 0, "the user %s cannot enter it: %s; the daemon reads nothing in it", checked_user.c_str(),
                    strerror(errno));
        return false;
    }
    // Lacking write permission does not stop the checks, since the files can still be read.
    if (access(dir.c_str(), W_OK) != 0)
        out.problem(dir, 0,
                    "the user %s cannot create files in it: %s; the daemon cannot build its client cache and "
                    "refuses every client",
                    checked_user.c_str(), strerror(errno));
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Checks a configuration directory of orvand the way the daemon will read it.", PROGRAM};
    app.footer(EXIT_STATUS_HELP);
    report_usage_errors_as(app, PROGRAM);
    std::string dir = DEFAULT_FILTER_DIR;
    app.add_option("-d,--directory", dir, "configuration directory")->capture_default_str();
    std::string user;
    app.add_option("-u,--user", user,
                   "the daemon's user, whose rights every check has (default: the directory's owner; for a "
                   "directory of root's, the unit's User= if a unit is installed)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        // CLI11 reports a request for help as a ParseError as well, with exit code 0; every other
        // code becomes the usage status.
        return app.exit(error) == 0 ? EXIT_CLEAN : EXIT_USAGE;
    }

    report out;
    struct stat status;
    // Done with the caller's rights, before become(), because the directory's owner is needed to
    // choose the user.
    if (stat(dir.c_str(), &status) != 0) {
        out.problem(dir, 0, "%s", strerror(errno));
    } else if (!S_ISDIR(status.st_mode)) {
        out.problem(dir, 0, "not a directory");
    } else {
        identity who;
        std::string error;
        if (!find_identity(user, status, who, error) || !become(who, error)) {
            report_error(PROGRAM, "%s", error.c_str());
            return EXIT_USAGE;
        }
        // Has to be set before the first check, whose messages name this user.
        checked_user = who.name;
        out.note(dir, "read as the user %s", checked_user.c_str());
        if (check_directory(out, dir, status)) {
            check_clients(out, dir);
            check_filters(out, dir);
            check_lists(out, dir);
        }
    }
    // Standard output may be buffered while standard error is not; flushing puts the notes ahead
    // of the closing line when both go to the same place.
    fflush(stdout);
    if (out.problems() == 0) {
        printf("%s: clean\n", dir.c_str());
        // A clean verdict that could not be written counts as a failure, so a full disk does not
        // pass for success.
        return fflush(stdout) == 0 ? EXIT_CLEAN : EXIT_PROBLEMS;
    }
    fprintf(stderr, "%s: %d problem%s\n", dir.c_str(), out.problems(), out.problems() == 1 ? "" : "s");
    return EXIT_PROBLEMS;
}
