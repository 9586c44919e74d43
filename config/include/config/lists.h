// Address lists: named sets of addresses, one dbm database per list under "lists.dbm" of the
// configuration directory. The daemon only reads them, one open per request; every change is
// built aside and moved into place by rename, so a reader sees the old list or the new one whole.
#pragma once

#include "config/paths.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>

inline constexpr const char *LISTS_DIRECTORY_FORMAT = "%s/lists.dbm";
inline constexpr const char *LIST_BASE_FORMAT = "%s/lists.dbm/%s";
// Serialises the writers of one configuration directory's lists. No list's file: those end in a
// dbm suffix.
inline constexpr const char *LISTS_LOCK_FORMAT = "%s/lists.dbm/.lock";
// Every change is built in this one database, under the lock. Its files ("..pag", "..dir") would
// be the list "."'s, and "." names no list, so no list name can reach them.
inline constexpr const char *LIST_TEMP_FORMAT = "%s/lists.dbm/.";
inline constexpr mode_t LISTS_DIRECTORY_MODE = 0755;

// The value stored for each address; the lookup only asks that it is not empty.
inline constexpr std::string_view LIST_STORED_VALUE = "1";
// Room for a key, "255.255.255.255", and a NUL.
inline constexpr size_t LIST_KEY_SIZE = 16;

// The base name of list_name in the configuration directory dir, leaving room in buffer for the
// dbm library's suffixes; -1 when it would not fit.
int list_base_name(char *buffer, size_t size, const char *dir, const char *list_name);

enum class list_key_status {
    key,            // key holds the record key
    zero_address,   // 0.0.0.0, which asks for a download and is never looked up in a list
    not_an_address, // not four numbers from 0 to 255 separated by dots
};
// The record key of an address text: the form the daemon looks up, four numbers without leading
// zeros (010.0.0.1 gives 10.0.0.1). addr gets the address in host order.
list_key_status list_key(std::string_view text, char (&key)[LIST_KEY_SIZE], uint32_t &addr);

// The address text of one line of an import source: the line without a "#" comment and the
// blanks around what is left; empty for a line that holds no address.
std::string_view import_line_text(std::string_view line);

// True when the daemon's lookup can match the record: its key is in the looked-up form and its
// value is not empty.
bool list_record_matches(std::string_view key, std::string_view value);

// The files of one list.
struct list_files {
    char dir[PATH_BUFFER_SIZE];  // lists.dbm
    char base[PATH_BUFFER_SIZE]; // the list's base name
    char temp[PATH_BUFFER_SIZE]; // base name of the database a change is built in
    char lock[PATH_BUFFER_SIZE];
};
enum class list_files_status { ok, bad_name, too_long };
list_files_status find_list_files(const char *dir, std::string_view list_name, list_files &files);

// True when the list's database exists.
bool list_exists(const list_files &files);

// What failed, for the caller's message: the step, the system error number and the files.
enum class list_step { none, create_directory, open_lock, lock, open_list, create_temp, store, move, remove };
struct list_result {
    list_step failed = list_step::none;
    int error = 0;
    std::string path;  // the file or base name concerned; for move, the source
    std::string other; // move: the target; store: the key
    bool ok() const { return failed == list_step::none; }
    // A list written although its files could not be given the owner they were to keep (not
    // root): the owner and group wanted, and the error of the change.
    int owner_error = 0;
    uid_t wanted_uid = 0;
    gid_t wanted_gid = 0;
};

using list_records = std::map<std::string, std::string>;

// Every record of an existing list, values as stored.
list_result read_list(const list_files &files, list_records &records);

// The writers' lock of the configuration directory: waits until it is held and keeps it for its
// lifetime. With create_directory it first makes "lists.dbm" when there is none. What root
// creates here (the directory, the lock) gets the owner and group of the directory above, so that
// the daemon's user can go on editing.
class list_lock {
  public:
    list_lock(const list_files &files, bool create_directory);
    ~list_lock();
    list_lock(const list_lock &) = delete;
    list_lock &operator=(const list_lock &) = delete;

    bool held() const { return fd_ >= 0; }
    const list_result &result() const { return result_; }
    const list_files &files() const { return files_; }

  private:
    const list_files &files_;
    list_result result_;
    int fd_ = -1;
};

// Replaces the list with exactly these records: builds them in the temporary database, gives its
// files the owner, group and mode of the list's files in place (for a new list: the owner and
// group of "lists.dbm", mode DBM_FILE_MODE), then renames it into the list's place. Only root may
// give files away: another user's list keeps its mode, and the result says when its owner could
// not be kept. Nothing happens without the lock held.
list_result write_list(const list_lock &lock, const list_records &records);

// Removes the list's files and any temporary left by an interrupted change; removed gets the
// number of the list's files removed.
list_result remove_list(const list_lock &lock, int &removed);
