#include "config/dbm.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
datum make_datum(std::string_view bytes)
{
    // The interface takes non-const pointers but never writes through them for keys and values.
    return datum{const_cast<char *>(bytes.data()), static_cast<int>(bytes.size())};
}

constexpr long long NS_PER_SECOND = 1000000000;
// Longer than a clock tick of any kernel (10 ms at 100 Hz).
constexpr long long DBM_SETTLE_NS = 20 * 1000 * 1000;

bool fits_int(std::string_view bytes) { return bytes.size() <= static_cast<size_t>(INT32_MAX); }
} // namespace

dbm_handle::dbm_handle(const char *base_name, int flags, mode_t mode)
    : db_(dbm_open(const_cast<char *>(base_name), flags, static_cast<int>(mode)))
{
}

dbm_handle &dbm_handle::operator=(dbm_handle &&other) noexcept
{
    if (this != &other) {
        close();
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

void dbm_handle::close()
{
    if (db_ != nullptr) {
        dbm_close(db_);
        db_ = nullptr;
    }
}

datum dbm_handle::fetch(std::string_view key) const
{
    if (db_ == nullptr || !fits_int(key))
        return datum{nullptr, 0};
    datum value = dbm_fetch(db_, make_datum(key));
    if (value.dptr == nullptr)
        value.dsize = 0;
    return value;
}

bool dbm_handle::failed() const { return db_ != nullptr && dbm_error(db_) != 0; }

int dbm_handle::store(std::string_view key, std::string_view value, int mode)
{
    if (db_ == nullptr || !fits_int(key) || !fits_int(value))
        return -1;
    int result = dbm_store(db_, make_datum(key), make_datum(value), mode);
    return result > 0 ? 1 : (result == 0 ? 0 : -1);
}

int dbm_handle::remove(std::string_view key)
{
    if (db_ == nullptr || !fits_int(key))
        return -1;
    return dbm_delete(db_, make_datum(key)) == 0 ? 0 : -1;
}

int dbm_handle::data_fd() const { return db_ == nullptr ? -1 : dbm_pagfno(db_); }

int dbm_handle::dir_fd() const
{
    if (db_ == nullptr)
        return -1;
    const int dir = dbm_dirfno(db_);
    return dir >= 0 ? dir : dbm_pagfno(db_);
}

int dbm_handle::set_mode(mode_t mode)
{
    if (db_ == nullptr)
        return -1;
    int pag = dbm_pagfno(db_);
    int dir = dbm_dirfno(db_);
    int result = 0;
    if (pag >= 0 && fchmod(pag, mode) != 0)
        result = -1;
    if (dir >= 0 && dir != pag && fchmod(dir, mode) != 0)
        result = -1;
    return result;
}

void dbm_handle::for_each_key(const std::function<void(std::string_view)> &visit) const
{
    if (db_ == nullptr)
        return;
    for (datum key = dbm_firstkey(db_); key.dptr != nullptr; key = dbm_nextkey(db_))
        visit(std::string_view(key.dptr, static_cast<size_t>(key.dsize)));
}

namespace {
bool exists(const char *path)
{
    struct stat status;
    return lstat(path, &status) == 0;
}

// One rename of base+suffix; 0 or -1 after reporting.
int move_file(const char *from_base, const char *to_base, const char *suffix, const dbm_move_report &report)
{
    char from[PATH_BUFFER_SIZE];
    char to[PATH_BUFFER_SIZE];
    if (format_path(from, sizeof from, "%s%s", from_base, suffix) != 0 ||
        format_path(to, sizeof to, "%s%s", to_base, suffix) != 0) {
        report(from_base, to_base, ENAMETOOLONG);
        return -1;
    }
    if (rename(from, to) != 0) {
        report(from, to, errno);
        return -1;
    }
    return 0;
}
} // namespace

int dbm_move(const char *from_base, const char *to_base, const dbm_move_report &report)
{
    char single[PATH_BUFFER_SIZE];
    if (format_path(single, sizeof single, "%s%s", from_base, DBM_DB_SUFFIX) != 0) {
        report(from_base, to_base, ENAMETOOLONG);
        return -1;
    }
    if (exists(single))
        return move_file(from_base, to_base, DBM_DB_SUFFIX, report);
    // The ".pag" file goes first: a reader that opens between the two renames finds the new data
    // beside the old ".dir" file, which holds no records.
    if (move_file(from_base, to_base, DBM_PAG_SUFFIX, report) != 0)
        return -1;
    return move_file(from_base, to_base, DBM_DIR_SUFFIX, report);
}

int dbm_remove_files(const char *base_name)
{
    int removed = 0;
    for (const char *suffix : {DBM_DB_SUFFIX, DBM_PAG_SUFFIX, DBM_DIR_SUFFIX}) {
        char path[PATH_BUFFER_SIZE];
        if (format_path(path, sizeof path, "%s%s", base_name, suffix) != 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        if (unlink(path) == 0)
            ++removed;
        else if (errno != ENOENT)
            return -1;
    }
    return removed;
}

bool dbm_exists(const char *base_name)
{
    for (const char *suffix : {DBM_DB_SUFFIX, DBM_PAG_SUFFIX}) {
        char path[PATH_BUFFER_SIZE];
        if (format_path(path, sizeof path, "%s%s", base_name, suffix) == 0 && exists(path))
            return true;
    }
    return false;
}

dbm_file_identity dbm_file_identity::of(const struct stat &status)
{
    dbm_file_identity identity;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.size = status.st_size;
    identity.modified = status.st_mtim;
    identity.changed = status.st_ctim;
    return identity;
}

bool dbm_file_identity::operator==(const dbm_file_identity &other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

int dbm_reader::set_base(const char *base_name)
{
    if (strcmp(base_name, base_) == 0)
        return 0;
    close();
    base_[0] = '\0';
    if (format_path(base_, sizeof base_ - DBM_SUFFIX_ROOM, "%s", base_name) != 0) {
        base_[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

namespace {
uint64_t check_round = 0; // the current (or last) round's number; 0 before the first
bool check_round_open = false;
} // namespace

void dbm_begin_check_round()
{
    ++check_round;
    check_round_open = true;
}

void dbm_end_check_round() { check_round_open = false; }

void dbm_reader::close()
{
    handle_.close();
    checked_in_ = 0;
    settled_ = false;
    removed_ = false;
    data_file_[0] = '\0';
    identity_ = dbm_file_identity{};
}

const dbm_handle *dbm_reader::current(bool removed_too)
{
    if (handle_.is_open()) {
        removed_ = false;
        if (check_round_open && checked_in_ == check_round)
            return &handle_;
        struct stat status;
        const int found = stat(data_file_, &status);
        if (found == 0 && dbm_file_identity::of(status) == identity_ && settled_) {
            checked_in_ = check_round_open ? check_round : 0;
            return &handle_;
        }
        if (found != 0 && errno == ENOENT && removed_too) {
            removed_ = true;
            return &handle_;
        }
        close();
    }
    if (base_[0] == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    return open_in_place() == 0 ? &handle_ : nullptr;
}

int dbm_reader::open_in_place()
{
    // The data file the library will open: ".db" when there is one, as dbm_exists decides.
    char single[PATH_BUFFER_SIZE];
    char pair[PATH_BUFFER_SIZE];
    struct stat status;
    if (format_path(single, sizeof single, "%s%s", base_, DBM_DB_SUFFIX) != 0 ||
        format_path(pair, sizeof pair, "%s%s", base_, DBM_PAG_SUFFIX) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const char *data = single;
    if (stat(single, &status) != 0) {
        if (stat(pair, &status) != 0)
            return -1;
        data = pair;
    }
    dbm_handle opened(base_, O_RDONLY, 0);
    if (!opened.is_open())
        return -1;
    // The identity of what was opened, not of what the path named a moment before: a file moved
    // into place in between is seen at the next check.
    struct stat opened_status;
    if (fstat(opened.data_fd(), &opened_status) != 0)
        return -1;
    format_path(data_file_, sizeof data_file_, "%s", data); // fits: built in a buffer of this size
    identity_ = dbm_file_identity::of(opened_status);
    // File times have the grain of the kernel's clock tick: a file changed again within the tick
    // of the change seen here would keep its times (and maybe its size). Only once that tick is
    // surely over does an unchanged identity prove an unchanged file.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long age_ns = (static_cast<long long>(now.tv_sec) - opened_status.st_ctim.tv_sec) * NS_PER_SECOND +
                             (now.tv_nsec - opened_status.st_ctim.tv_nsec);
    settled_ = age_ns > DBM_SETTLE_NS;
    handle_ = std::move(opened);
    return 0;
}
