/*
 * Turns address texts into canonical dbm keys, and reads, replaces or deletes whole list
 * databases. A change starts with find_list_files, whose paths go into a list_lock; write_list and
 * remove_list take that lock and get the paths back from it. read_list takes no lock and relies on
 * the rename instead. Errors come back as a list_result, with errno copied before any cleanup can
 * change it.
 */
#include "config/lists.h"

#include "config/dbm.h"
#include "config/names.h"

#include "kr/addr_text.h"
#include "kr/dotted_quad.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
list_result failure(list_step step, int error, std::string path, std::string other = std::string())
{
    list_result result;
    result.failed = step;
    result.error = error;
    result.path = std::move(path);
    result.other = std::move(other);
    return result;
}

// Four parts of 1 to 3 digits, separated by dots, and nothing else.
bool has_dotted_quad_shape(std::string_view text)
{
    int parts = 1;
    size_t digits = 0;
    for (char c : text) {
        if (c == '.') {
            if (digits == 0)
                return false;
            ++parts;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 3)
                return false;
        } else {
            return false;
        }
    }
    return parts == 4 && digits > 0;
}

bool make_lists_directory(const list_files &files, list_result &result)
{
    if (mkdir(files.dir, LISTS_DIRECTORY_MODE) == 0)
        return true;
    // Kept before stat can overwrite it. EEXIST also comes from a plain file of that name, hence
    // the directory test.
    int error = errno;
    struct stat status;
    if (error == EEXIST && stat(files.dir, &status) == 0 && S_ISDIR(status.st_mode))
        return true;
    result = failure(list_step::create_directory, error, files.dir);
    return false;
}

// EBADF stands for the missing descriptor; the cause of the failed locking is in the lock's own
// result().
list_result not_locked(const list_lock &lock) { return failure(list_step::lock, EBADF, lock.files().lock); }
} // namespace

int list_base_name(char *buffer, size_t size, const char *dir, const char *list_name)
{
    // size is unsigned, so without this test a smaller one would wrap to a huge limit.
    if (size < DBM_SUFFIX_ROOM)
        return -1;
    // A 256-byte buffer gives a limit of 252: at most 251 characters, then 4 for the suffix and 1
    // for the NUL.
    return format_path(buffer, size - DBM_SUFFIX_ROOM, LIST_BASE_FORMAT, dir, list_name);
}

list_key_status list_key(std::string_view text, char (&key)[LIST_KEY_SIZE], uint32_t &addr)
{
    key[0] = '\0';
    addr = 0;
    if (!has_dotted_quad_shape(text))
        return list_key_status::not_an_address;
    // The shape bounds the text to 15 characters.
    char terminated[LIST_KEY_SIZE];
    // A string_view need not end in a NUL, which the conversion needs.
    memcpy(terminated, text.data(), text.size());
    terminated[text.size()] = '\0';
    addr = kr_dotted_to_addr(terminated);
    if (addr == 0) {
        // 0 is also what a part above 255 gives; only digits 0 make the all-zero address.
        return text.find_first_not_of("0.") == std::string_view::npos ? list_key_status::zero_address
                                                                      : list_key_status::not_an_address;
    }
    kr_addr_to_dotted(key, sizeof key, addr);
    return list_key_status::key;
}

bool list_record_matches(std::string_view key, std::string_view value)
{
    char canonical[LIST_KEY_SIZE];
    uint32_t addr;
    return !value.empty() && list_key(key, canonical, addr) == list_key_status::key && key == canonical;
}

list_files_status find_list_files(const char *dir, std::string_view list_name, list_files &files)
{
    if (!is_list_name(list_name))
        return list_files_status::bad_name;
    // is_list_name has made sure the name holds no NUL.
    std::string name(list_name);
    // The temporary's "." goes straight to list_base_name, since is_list_name would refuse it.
    if (format_path(files.dir, sizeof files.dir, LISTS_DIRECTORY_FORMAT, dir) != 0 ||
        format_path(files.lock, sizeof files.lock, LISTS_LOCK_FORMAT, dir) != 0 ||
        list_base_name(files.base, sizeof files.base, dir, name.c_str()) != 0 ||
        list_base_name(files.temp, sizeof files.temp, dir, ".") != 0)
        return list_files_status::too_long;
    return list_files_status::ok;
}

bool list_exists(const list_files &files) { return dbm_exists(files.base); }

list_result read_list(const list_files &files, list_records &records)
{
    dbm_handle list(files.base, O_RDONLY, 0);
    if (!list.is_open())
        return failure(list_step::open_list, errno, files.base);
    // Keys are collected first: fetching while walking the keys would disturb the walk.
    std::vector<std::string> keys;
    list.for_each_key([&keys](std::string_view key) { keys.emplace_back(key); });
    for (const std::string &key : keys) {
        // Copied into the map at once, because the next fetch may overwrite these bytes. Entries
        // already in records under other keys stay.
        datum value = list.fetch(key);
        records[key] =
            value.dptr == nullptr ? std::string() : std::string(value.dptr, static_cast<size_t>(value.dsize));
    }
    return list_result();
}

// Only a reference to files is kept, so the caller's object must outlive the lock.
list_lock::list_lock(const list_files &files, bool create_directory) : files_(files)
{
    if (create_directory && !make_lists_directory(files, result_))
        return;
    // Read-only is enough for flock, and opens even when a umask left the file without write bits.
    fd_ = open(files.lock, O_RDONLY | O_CREAT | O_CLOEXEC, DBM_FILE_MODE);
    if (fd_ < 0) {
        result_ = failure(list_step::open_lock, errno, files.lock);
        return;
    }
    // A signal can interrupt the wait; only other errors give up.
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            result_ = failure(list_step::lock, errno, files.lock);
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
}

list_lock::~list_lock()
{
    // Closing releases the lock. The file stays, since deleting it could let two writers lock
    // different files under one name.
    if (fd_ >= 0)
        ::close(fd_);
}

list_result write_list(const list_lock &lock, const list_records &records)
{
    if (!lock.held())
        return not_locked(lock);
    const list_files &files = lock.files();
    {
        dbm_handle temp(files.temp, O_RDWR | O_CREAT | O_TRUNC, DBM_FILE_MODE);
        // The mode is set whatever the umask, and a database left by an earlier try is emptied.
        if (!temp.is_open() || temp.set_mode(DBM_FILE_MODE) != 0) {
            // Saved first, as the close and the removal may change errno.
            int error = errno;
            temp.close();
            dbm_remove_files(files.temp);
            return failure(list_step::create_temp, error, files.temp);
        }
        for (const auto &[key, value] : records) {
            // Map keys are unique and the database starts empty, so any nonzero result abandons
            // the change, with the old list untouched.
            if (temp.store(key, value, DBM_INSERT) != 0) {
                int error = errno;
                temp.close();
                dbm_remove_files(files.temp);
                return failure(list_step::store, error, files.temp, key);
            }
        }
    }
    // temp was closed at the end of the block above, so the files are renamed only after the
    // library has finished with them.
    list_result result;
    // Only the first failed rename is kept; the return value is not needed, as each failure is
    // reported here.
    dbm_move(files.temp, files.base, [&result](const char *from, const char *to, int error) {
        if (result.ok())
            result = failure(list_step::move, error, from, to);
    });
    return result;
}

list_result remove_list(const list_lock &lock, int &removed)
{
    removed = 0;
    if (!lock.held())
        return not_locked(lock);
    const list_files &files = lock.files();
    removed = dbm_remove_files(files.base);
    if (removed < 0) {
        int error = errno;
        // Keeps the -1 out of the caller's count.
        removed = 0;
        return failure(list_step::remove, error, files.base);
    }
    // Its result is ignored and not counted: write_list truncates any leftover before using it.
    dbm_remove_files(files.temp);
    return list_result();
}
