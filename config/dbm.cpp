#include "config/dbm.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {
datum make_datum(std::string_view bytes)
{
    // The interface takes non-const pointers but never writes through them for keys and values.
    return datum{const_cast<char *>(bytes.data()), static_cast<int>(bytes.size())};
}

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
