// orvand-list: creates and edits the address lists of a configuration directory. The daemon only
// reads them, one open per request, so every change is built under a temporary name and moved into
// place: a running daemon sees the old list or the new one whole.
#include "config/file_ptr.h"
#include "config/lists.h"
#include "config/paths.h"
#include "exit_status.h"
#include "printable.h"
#include "tool_error.h"
#include "usage_error.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {
constexpr const char *PROGRAM = "orvand-list";
constexpr const char *STDIN_NAME = "-";

constexpr int EXIT_OK = TOOL_EXIT_OK;
constexpr int EXIT_FAILED = TOOL_EXIT_FAILED;
constexpr int EXIT_USAGE = TOOL_EXIT_USAGE;

constexpr const char *EXIT_STATUS_HELP = "Exit status:\n"
                                         "  0  done\n"
                                         "  1  nothing was changed: a bad name or address, a list that does not\n"
                                         "     exist, an address to remove that is not in the list, or a file\n"
                                         "     that cannot be read or written\n"
                                         "  2  bad options\n";

// Fills files only on success. Both failures print their own message here, so callers just return
// EXIT_FAILED. too_long leaves the switch and is reported below it.
bool find_files(const std::string &conf, const std::string &name, list_files &files)
{
    switch (find_list_files(conf.c_str(), name, files)) {
    case list_files_status::ok:
        return true;
    case list_files_status::bad_name:
        report_error(PROGRAM,
                     "bad list name \"%s\": a list name is one file name: not empty, no \"/\", and not \".\" or "
                     "\"..\"",
                     printable(name).c_str());
        return false;
    case list_files_status::too_long:
        break;
    }
    // The limit shown is one less than PATH_BUFFER_SIZE because the last byte of a path buffer
    // holds the terminating null.
    report_error(PROGRAM, "list %s in configuration directory %s makes file names longer than %zu characters",
                 printable(name).c_str(), printable(conf).c_str(), PATH_BUFFER_SIZE - 1);
    return false;
}

// The address in the form the daemon looks up, or nothing with the reason.
std::optional<std::pair<std::string, uint32_t>> canonical_address(const std::string &text, std::string &reason)
{
    // key is a local buffer, so the success case copies it into a std::string before returning.
    // addr goes along with it because show_list sorts by the number; the editing commands use only
    // the text.
    char key[LIST_KEY_SIZE];
    uint32_t addr;
    switch (list_key(text, key, addr)) {
    case list_key_status::key:
        return std::make_pair(std::string(key), addr);
    case list_key_status::zero_address:
        reason = "0.0.0.0 asks for a filter download and is never looked up in a list";
        break;
    case list_key_status::not_an_address:
        reason = "not a dotted-quad address of four numbers from 0 to 255";
        break;
    }
    return std::nullopt;
}

// false after a complaint about what failed.
bool report(const list_result &result, const std::string &name)
{
    // Looked up before the step is known, even for success. The store case leaves it out and names
    // the record that could not be stored instead.
    const char *cause = strerror(result.error);
    switch (result.failed) {
    case list_step::none:
        return true;
    case list_step::create_directory:
        report_error(PROGRAM, "cannot create directory %s: %s", printable(result.path).c_str(), cause);
        break;
    case list_step::open_lock:
        report_error(PROGRAM, "cannot open lock file %s: %s", printable(result.path).c_str(), cause);
        break;
    case list_step::lock:
        report_error(PROGRAM, "cannot lock %s: %s", printable(result.path).c_str(), cause);
        break;
    case list_step::open_list:
        report_error(PROGRAM, "cannot open list %s (%s): %s", printable(name).c_str(), printable(result.path).c_str(),
                     cause);
        break;
    case list_step::create_temp:
        report_error(PROGRAM, "cannot create temporary list %s: %s", printable(result.path).c_str(), cause);
        break;
    case list_step::store:
        report_error(PROGRAM, "cannot store %s in temporary list %s", printable(result.other).c_str(),
                     printable(result.path).c_str());
        break;
    case list_step::move:
        report_error(PROGRAM, "cannot move %s to %s: %s", printable(result.path).c_str(),
                     printable(result.other).c_str(), cause);
        break;
    case list_step::remove:
        report_error(PROGRAM, "cannot remove list %s (%s): %s", printable(name).c_str(), printable(result.path).c_str(),
                     cause);
        break;
    }
    return false;
}

// Falls back to the number when the user database has no entry, for example after the account was
// removed. The name is returned as a string of its own because getpwuid may reuse its storage on
// the next call, and warn_owner needs two user names in one message.
std::string user_name(uid_t uid)
{
    const passwd *entry = getpwuid(uid);
    return entry != nullptr ? printable(entry->pw_name) : std::to_string(uid);
}

// Same fallback and same copying as user_name, for groups.
std::string group_name(gid_t gid)
{
    const group *entry = getgrgid(gid);
    return entry != nullptr ? printable(entry->gr_name) : std::to_string(gid);
}

// A written list whose files could not keep their owner: the daemon's user may no longer read it.
void warn_owner(const list_result &result, const std::string &name)
{
    // Stays silent when the write itself failed: report then gives the reason, and no new list has
    // taken the old one's place.
    if (!result.ok() || result.owner_error == 0)
        return;
    report_error(PROGRAM,
                 "warning: list %s now belongs to %s, not to %s:%s as before (%s): the daemon's user may not read "
                 "it; run orvand-list as root or as the list's owner",
                 printable(name).c_str(), user_name(geteuid()).c_str(), user_name(result.wanted_uid).c_str(),
                 group_name(result.wanted_gid).c_str(), strerror(result.owner_error));
}

// Writes the list, says what failed or what it could not keep; true when it was written.
bool write_and_report(const list_lock &lock, const list_records &content, const std::string &name)
{
    // A lost owner is only a warning. The list was written, so report still returns true and the
    // command exits with 0; only a failed step turns the result into false.
    list_result result = write_list(lock, content);
    warn_owner(result, name);
    return report(result, name);
}

void complain_no_list(const std::string &name, const list_files &files)
{
    report_error(PROGRAM, "no list %s in %s", printable(name).c_str(), printable(files.dir).c_str());
}

// Callers test list_exists first, so that a list that is not there gets its own message, or counts
// as empty in add_addresses, instead of showing up here as a failed open.
bool read_records(const list_files &files, const std::string &name, list_records &content)
{
    return report(read_list(files, content), name);
}

// Checks every address first, so that one bad address means nothing is written.
bool canonical_addresses(const std::vector<std::string> &texts, std::vector<std::string> &out)
{
    // The loop goes on after a bad address so that one run names all of them. out then still holds
    // the good ones, so a caller must drop it when this returns false.
    bool good = true;
    for (const std::string &text : texts) {
        std::string reason;
        auto address = canonical_address(text, reason);
        if (address) {
            out.push_back(address->first);
        } else {
            report_error(PROGRAM, "bad address \"%s\": %s", printable(text).c_str(), reason.c_str());
            good = false;
        }
    }
    return good;
}

// Names and addresses are checked before the lock is taken, so bad input neither waits for another
// editor nor touches the directory. Adding an address that is already listed is not an error.
int add_addresses(const std::string &conf, const std::string &name, const std::vector<std::string> &texts)
{
    list_files files;
    std::vector<std::string> addresses;
    if (!find_files(conf, name, files) || !canonical_addresses(texts, addresses))
        return EXIT_FAILED;
    // add_addresses and import_list, which may start a new list, pass true here; remove_addresses
    // and delete_list, which need an existing one, pass false.
    list_lock lock(files, true);
    if (!report(lock.result(), name))
        return EXIT_FAILED;
    // Read after locking, and lock stays in scope until the write is done. Reading earlier could
    // lose addresses that another editor writes between our read and our write. A missing list
    // leaves content empty and so becomes a new list.
    list_records content;
    if (list_exists(files) && !read_records(files, name, content))
        return EXIT_FAILED;
    for (const std::string &address : addresses)
        content[address] = LIST_STORED_VALUE;
    return write_and_report(lock, content, name) ? EXIT_OK : EXIT_FAILED;
}

int remove_addresses(const std::string &conf, const std::string &name, const std::vector<std::string> &texts)
{
    list_files files;
    std::vector<std::string> addresses;
    if (!find_files(conf, name, files) || !canonical_addresses(texts, addresses))
        return EXIT_FAILED;
    // Tested before locking so that a mistyped list name is answered without taking a lock for it.
    if (!list_exists(files)) {
        complain_no_list(name, files);
        return EXIT_FAILED;
    }
    list_lock lock(files, false);
    if (!report(lock.result(), name))
        return EXIT_FAILED;
    // Again under the lock: another editor may have deleted it meanwhile.
    if (!list_exists(files)) {
        complain_no_list(name, files);
        return EXIT_FAILED;
    }
    list_records content;
    if (!read_records(files, name, content))
        return EXIT_FAILED;
    bool all_there = true;
    for (const std::string &address : addresses) {
        if (content.find(address) == content.end()) {
            report_error(PROGRAM, "address %s is not in list %s", address.c_str(), printable(name).c_str());
            all_there = false;
        }
    }
    if (!all_there)
        return EXIT_FAILED;
    // Erasing waits until the checks are over, so an address given twice passes both lookups, and
    // its second erase finds nothing and does no harm. Removing the last address writes a list
    // without records; it does not delete the list.
    for (const std::string &address : addresses)
        content.erase(address);
    return write_and_report(lock, content, name) ? EXIT_OK : EXIT_FAILED;
}

int show_list(const std::string &conf, const std::string &name)
{
    list_files files;
    if (!find_files(conf, name, files))
        return EXIT_FAILED;
    if (!list_exists(files)) {
        complain_no_list(name, files);
        return EXIT_FAILED;
    }
    list_records content;
    if (!read_records(files, name, content))
        return EXIT_FAILED;
    std::vector<std::pair<uint32_t, std::string>> included;
    for (const auto &[key, value] : content) {
        std::string reason;
        auto address = canonical_address(key, reason);
        // Both tests are needed: the key must be an address that can be looked up, and the record
        // as stored must match. Records that fail are reported but do not change the exit status.
        if (address && list_record_matches(key, value))
            included.emplace_back(address->second, key);
        else
            // Written by something else: the daemon never matches it.
            report_error(PROGRAM, "record \"%s\" of list %s is never matched", printable(key).c_str(),
                         printable(name).c_str());
    }
    std::sort(included.begin(), included.end());
    for (const auto &[addr, key] : included)
        printf("%s\n", key.c_str());
    // Output is buffered, so a full disk or a closed pipe may show up only at the flush. ferror
    // also catches a failure in an earlier printf, after which the last flush could still succeed.
    return fflush(stdout) == 0 && !ferror(stdout) ? EXIT_OK : EXIT_FAILED;
}

// The addresses of an import source, one per line. false after naming every bad line.
bool read_import(const std::string &source, std::vector<std::string> &out)
{
    // Only the exact name "-" means standard input; a file of that name can still be given as
    // "./-".
    bool from_stdin = source == STDIN_NAME;
    const std::string shown = from_stdin ? std::string("standard input") : printable(source);
    file_ptr in(from_stdin ? stdin : fopen(source.c_str(), "r"));
    if (!in) {
        report_error(PROGRAM, "cannot read %s: %s", shown.c_str(), strerror(errno));
        return false;
    }
    bool good = true;
    // getline allocates this buffer and enlarges it for longer lines, reusing it from one call to
    // the next. It must start as null with capacity 0 and be freed once, after the loop.
    char *buffer = nullptr;
    size_t capacity = 0;
    size_t number = 0;
    ssize_t length;
    while ((length = getline(&buffer, &capacity, in.get())) >= 0) {
        ++number;
        std::string text(import_line_text(std::string_view(buffer, static_cast<size_t>(length))));
        if (text.empty())
            continue;
        std::string reason;
        auto address = canonical_address(text, reason);
        if (address) {
            out.push_back(address->first);
        } else {
            report_error(PROGRAM, "%s:%zu: bad address \"%s\": %s", shown.c_str(), number, printable(text).c_str(),
                         reason.c_str());
            good = false;
        }
    }
    free(buffer);
    // getline returns -1 both at the end and on a read error. Without this test a source that
    // broke off halfway would pass as complete, and import_list would replace the list with only
    // part of it.
    if (ferror(in.get())) {
        report_error(PROGRAM, "cannot read %s: %s", shown.c_str(), strerror(errno));
        return false;
    }
    return good;
}

// The source is read to its end before locking, so slow standard input does not hold up other
// editors, and a bad line leaves the old list as it was.
int import_list(const std::string &conf, const std::string &name, const std::string &source)
{
    list_files files;
    std::vector<std::string> addresses;
    if (!find_files(conf, name, files) || !read_import(source, addresses))
        return EXIT_FAILED;
    list_lock lock(files, true);
    if (!report(lock.result(), name))
        return EXIT_FAILED;
    // Starts empty and never reads the existing list, which is what makes import replace and not
    // merge. A source with only comments or blank lines therefore gives a list without records.
    list_records content;
    for (const std::string &address : addresses)
        content[address] = LIST_STORED_VALUE;
    return write_and_report(lock, content, name) ? EXIT_OK : EXIT_FAILED;
}

int delete_list(const std::string &conf, const std::string &name)
{
    list_files files;
    if (!find_files(conf, name, files))
        return EXIT_FAILED;
    if (!list_exists(files)) {
        complain_no_list(name, files);
        return EXIT_FAILED;
    }
    list_lock lock(files, false);
    if (!report(lock.result(), name))
        return EXIT_FAILED;
    // Counts what was removed. Zero despite the earlier list_exists test means the list went away
    // before we held the lock, so it is reported as missing and not as a success.
    int removed = 0;
    if (!report(remove_list(lock, removed), name))
        return EXIT_FAILED;
    if (removed == 0) {
        complain_no_list(name, files);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}
} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Creates and edits the address lists that orvand answers from."};
    app.name(PROGRAM);
    report_usage_errors_as(app, PROGRAM);
    app.footer(EXIT_STATUS_HELP);
    // Exactly one subcommand must be given, which the dispatch at the end of main relies on.
    app.require_subcommand(1);
    // Lets -d stand after the subcommand too, as in "show NAME -d DIR". Subcommands inherit this
    // setting when they are created, so it has to come before the add_subcommand calls.
    app.fallthrough();
    // Needs its default before the option is added: capture_default_str takes the current value
    // for the help text.
    std::string conf = DEFAULT_FILTER_DIR;
    app.add_option("-d,--directory", conf, "configuration directory")->capture_default_str();

    // The subcommands share these variables, which works because only one of them is parsed per
    // run. CLI11 keeps references to them, so they must outlive the parse call.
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
        // A request for help also arrives as a ParseError; exit prints the text and returns 0 for
        // it. CLI11 has a different nonzero code for each kind of error, and all of them become
        // EXIT_USAGE so that the statuses in the help hold.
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
    // No test needed: with exactly one subcommand required and the other four ruled out, this is
    // delete. A new subcommand needs its own test above, or it would end up deleting the list.
    return delete_list(conf, name);
}
