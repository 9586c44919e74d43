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

// What root creates takes the owner and group of the directory that holds it.
void give_to_owner_of(const char *parent, int fd, const char *path)
{
    struct stat above;
    struct stat created;
    if (geteuid() != 0 || stat(parent, &above) != 0)
        return;
    if (fd >= 0 ? fstat(fd, &created) != 0 : lstat(path, &created) != 0)
        return;
    if (created.st_uid == above.st_uid && created.st_gid == above.st_gid)
        return;
    if (created.st_uid != 0) // only what root made is given away
        return;
    // A failure leaves it root's, as before: root can still use it.
    int given = fd >= 0 ? fchown(fd, above.st_uid, above.st_gid) : lchown(path, above.st_uid, above.st_gid);
    (void)given;
}

std::string parent_of(const char *path)
{
    std::string text(path);
    size_t slash = text.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : text.substr(0, slash);
}

bool make_lists_directory(const list_files &files, list_result &result)
{
    if (mkdir(files.dir, LISTS_DIRECTORY_MODE) == 0) {
        give_to_owner_of(parent_of(files.dir).c_str(), -1, files.dir);
        return true;
    }
    int error = errno;
    struct stat status;
    if (error == EEXIST && stat(files.dir, &status) == 0 && S_ISDIR(status.st_mode))
        return true;
    result = failure(list_step::create_directory, error, files.dir);
    return false;
}

list_result not_locked(const list_lock &lock) { return failure(list_step::lock, EBADF, lock.files().lock); }

// The owner, group and mode the list's files are to have: those of its data file in place, else
// the lists directory's owner and group with the mode of a new list.
struct wanted_owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};
bool find_wanted_owner(const list_files &files, wanted_owner &wanted)
{
    struct stat status;
    for (const char *suffix : {DBM_DB_SUFFIX, DBM_PAG_SUFFIX}) {
        if (stat((std::string(files.base) + suffix).c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            wanted = {status.st_uid, status.st_gid, status.st_mode & 07777};
            return true;
        }
    }
    if (stat(files.dir, &status) != 0)
        return false;
    wanted = {status.st_uid, status.st_gid, DBM_FILE_MODE};
    return true;
}

// Gives the temporary database's files the owner, group and mode wanted. Root can give them to
// anyone; another user keeps the owner when it cannot change it, and takes the group when it is one
// of its own. 0, or the error of the owner that could not be given.
int give_temp_files(const list_files &files, const wanted_owner &wanted)
{
    int owner_error = 0;
    for (const char *suffix : {DBM_DB_SUFFIX, DBM_PAG_SUFFIX, DBM_DIR_SUFFIX}) {
        const std::string path = std::string(files.temp) + suffix;
        struct stat status;
        if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        if (status.st_uid != wanted.uid || status.st_gid != wanted.gid) {
            if (lchown(path.c_str(), wanted.uid, wanted.gid) != 0) {
                owner_error = errno;
                if (status.st_gid != wanted.gid && lchown(path.c_str(), static_cast<uid_t>(-1), wanted.gid) == 0 &&
                    status.st_uid == wanted.uid)
                    owner_error = 0;
            }
        }
        // After the owner: a change of owner clears the set-id bits.
        chmod(path.c_str(), wanted.mode);
    }
    return owner_error;
}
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

std::string_view import_line_text(std::string_view line)
{
    line = line.substr(0, line.find('#'));
    constexpr std::string_view blanks = " \t\r\n\f\v";
    size_t first = line.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return line.substr(first, line.find_last_not_of(blanks) - first + 1);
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
    give_to_owner_of(files.dir, fd_, files.lock);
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
            int error = errno;
            temp.close();
            dbm_remove_files(files.temp);
            return failure(list_step::create_temp, error, files.temp);
        }
        for (const auto &[key, value] : records) {
            if (temp.store(key, value, DBM_INSERT) != 0) {
                int error = errno;
                temp.close();
                dbm_remove_files(files.temp);
                return failure(list_step::store, error, files.temp, key);
            }
        }
    }
    list_result result;
    wanted_owner wanted{};
    if (find_wanted_owner(files, wanted)) {
        result.owner_error = give_temp_files(files, wanted);
        result.wanted_uid = wanted.uid;
        result.wanted_gid = wanted.gid;
    }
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
