// A small RAII layer over the ndbm interface, shared by the client cache, the address lists and
// orvand-list. A database is named by its base name; the library adds ".pag" and ".dir" (or ".db"
// for a library that keeps one file).
#pragma once

// The system's ndbm.h has no C++ linkage block of its own.
extern "C" {
#include <ndbm.h>
}

#include "config/paths.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

inline constexpr const char *DBM_DB_SUFFIX = ".db";
inline constexpr const char *DBM_PAG_SUFFIX = ".pag";
inline constexpr const char *DBM_DIR_SUFFIX = ".dir";

// The longest suffix the library adds, so that callers can check a base name leaves room for it.
inline constexpr size_t DBM_SUFFIX_ROOM = 4;

class dbm_handle {
  public:
    dbm_handle() = default;
    // Opens (or with O_CREAT creates) the database; test is_open() for the result.
    dbm_handle(const char *base_name, int flags, mode_t mode);
    ~dbm_handle() { close(); }
    dbm_handle(dbm_handle &&other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    dbm_handle &operator=(dbm_handle &&other) noexcept;
    dbm_handle(const dbm_handle &) = delete;
    dbm_handle &operator=(const dbm_handle &) = delete;

    bool is_open() const { return db_ != nullptr; }
    void close();

    // The record's value; dptr is null and dsize 0 when there is none. The bytes stay valid until
    // the next fetch or the close.
    datum fetch(std::string_view key) const;
    // True once the library has failed to read or write the database (a damaged file): a fetch
    // that found nothing then does not say the record is missing.
    bool failed() const;
    // 0 stored; 1 a record exists already (DBM_INSERT); -1 error.
    int store(std::string_view key, std::string_view value, int mode);
    // 0 removed; -1 no such record or error.
    int remove(std::string_view key);
    // The descriptor of the data file (".pag" or ".db"); -1 when closed.
    int data_fd() const;
    // The descriptor of the ".dir" file; the data file's when the library keeps one file.
    int dir_fd() const;
    // Sets the permission bits of the database's files whatever the umask was at creation.
    int set_mode(mode_t mode);
    // Calls visit for every key, in the library's order. Keys must not be stored or removed
    // meanwhile.
    void for_each_key(const std::function<void(std::string_view)> &visit) const;

  private:
    DBM *db_ = nullptr;
};

// Which file a database's data file is: a database replaced by rename has another inode, one
// rewritten in place another size or time.
struct dbm_file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    timespec changed{};

    static dbm_file_identity of(const struct stat &status);
    bool operator==(const dbm_file_identity &other) const;
    bool operator!=(const dbm_file_identity &other) const { return !(*this == other); }
};

// A database read between lookups through one handle kept open. Before each lookup, current()
// checks the data file in place (".db", or else ".pag") with one stat, and when it has been
// replaced, changed or removed the handle is closed and, if the database is there, opened again:
// a lookup never answers from a file that is no longer the one in place. Read-only: a process
// forked with the handle open may read through its copy, which shares nothing it writes.
// A file changed less than a clock tick before it was opened is opened again at each lookup
// until that tick is over, since a second change within the tick could keep its times.
// Within a check round (dbm_begin_check_round) a reader makes that stat at its first current() of
// the round only, and its later calls in the round return the handle that check found in place.
class dbm_reader {
  public:
    dbm_reader() = default;
    dbm_reader(const dbm_reader &) = delete;
    dbm_reader &operator=(const dbm_reader &) = delete;

    // Names the database to read; -1 (and nothing named) when the base name does not leave room
    // for the library's suffixes. A new name closes the handle.
    int set_base(const char *base_name);
    const char *base() const { return base_; }

    // The open handle to the database in place now, or null when there is none (errno from the
    // failing stat or open). With removed_too, a database whose files were removed since it was
    // opened (and not replaced) is still read through the handle: its records are those it had.
    const dbm_handle *current(bool removed_too = false);
    // Whether the handle the last current() returned is of a removed database.
    bool removed() const { return removed_; }
    // The data file's identity when the open handle was opened.
    const dbm_file_identity &identity() const { return identity_; }
    // Closes the handle; the next current() opens the database again.
    void close();
    bool is_open() const { return handle_.is_open(); }

  private:
    int open_in_place();

    char base_[PATH_BUFFER_SIZE] = "";
    char data_file_[PATH_BUFFER_SIZE] = ""; // the data file of the open handle
    dbm_file_identity identity_;
    bool settled_ = false; // the identity was taken after the last change's clock tick
    bool removed_ = false;
    uint64_t checked_in_ = 0; // the check round in which the open handle was found in place
    dbm_handle handle_;
};

// Check rounds of this process. A server opens one for each batch of requests it has received and
// ends it when the batch is answered: every reader then checks its file once per batch, and since
// the batch is in before the round begins, a change made before any of its requests was sent is
// seen. Without an open round every current() checks. A forked process that is to check for
// itself ends the round it inherits.
void dbm_begin_check_round();
void dbm_end_check_round();

// Called for a rename that failed: full file names and the errno value.
using dbm_move_report = std::function<void(const char *from, const char *to, int error)>;

// Moves the database from_base into the place of to_base by rename: the ".db" file when from_base
// has one, else ".pag" and then ".dir". 0 when every rename succeeded; -1 otherwise (report has
// been called for each failed rename, or a name did not fit, reported with ENAMETOOLONG).
// A failed ".db" or ".pag" rename stops at once and leaves the old database in place.
int dbm_move(const char *from_base, const char *to_base, const dbm_move_report &report);

// True when the database's data file exists (".db", or else ".pag"); false also when a name
// does not fit.
bool dbm_exists(const char *base_name);

// Removes every file of the database (".db", ".pag", ".dir"). The number of files removed, or -1
// (errno set) when one exists and cannot be removed or a name does not fit.
int dbm_remove_files(const char *base_name);
