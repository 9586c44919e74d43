// The address-list format and its writer, on real gdbm files: record keys, the files of a list,
// the lock, and changes built aside and renamed into place.
#include "config/dbm.h"
#include "config/lists.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A configuration directory of its own, and a list's file names.
class lists_test : public ::testing::Test {
  protected:
    // Uses EXPECT because the fatal ASSERT macros return without a value and so work only in
    // functions returning void. After a failure the test goes on with whatever was found.
    list_files files(const std::string &name)
    {
        list_files found;
        EXPECT_EQ(find_list_files(dir_.path().c_str(), name, found), list_files_status::ok);
        return found;
    }
    std::vector<std::string> lists_directory() const
    {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir_.file("lists.dbm")))
            names.push_back(entry.path().filename().string());
        // The directory iterator gives names in no fixed order; sorting lets tests compare with a
        // literal list. ".lock" comes first because a dot sorts before letters.
        std::sort(names.begin(), names.end());
        return names;
    }
    temp_dir dir_;
    list_files files_;
};

TEST_F(lists_test, list_key_keys_are_the_looked_up_form)
{
    struct key_case {
        std::string text;
        list_key_status status;
        const char *key;
        uint32_t addr;
    };
    const key_case cases[] = {
        {"10.0.0.1", list_key_status::key, "10.0.0.1", 0x0a000001u},
        {"010.000.000.001", list_key_status::key, "10.0.0.1", 0x0a000001u},
        {"192.168.001.020", list_key_status::key, "192.168.1.20", 0xc0a80114u},
        {"255.255.255.255", list_key_status::key, "255.255.255.255", 0xffffffffu},
        {"0.0.0.1", list_key_status::key, "0.0.0.1", 1u},
        {"0.0.0.0", list_key_status::zero_address, "", 0},
        {"000.00.0.000", list_key_status::zero_address, "", 0},
        {"256.0.0.0", list_key_status::not_an_address, "", 0},
        {"0.0.0.256", list_key_status::not_an_address, "", 0},
        {"1.2.3", list_key_status::not_an_address, "", 0},
        {"1.2.3.4.5", list_key_status::not_an_address, "", 0},
        {"1.2.3.", list_key_status::not_an_address, "", 0},
        {".1.2.3", list_key_status::not_an_address, "", 0},
        {"1..2.3", list_key_status::not_an_address, "", 0},
        {"0..0.0", list_key_status::not_an_address, "", 0},
        {"1.2.3.0004", list_key_status::not_an_address, "", 0},
        {"1.2.3.4 ", list_key_status::not_an_address, "", 0},
        {" 1.2.3.4", list_key_status::not_an_address, "", 0},
        {"1.2.3.x", list_key_status::not_an_address, "", 0},
        {"+1.2.3.4", list_key_status::not_an_address, "", 0},
        {"host.example", list_key_status::not_an_address, "", 0},
        {std::string("1.2.3.4\0", 8), list_key_status::not_an_address, "", 0},
        {"", list_key_status::not_an_address, "", 0},
        {"0000000000000000000.1.2.3", list_key_status::not_an_address, "", 0},
    };
    for (const key_case &c : cases) {
        SCOPED_TRACE(c.text);
        char key[LIST_KEY_SIZE];
        // Starts at a value no case expects, so the zeros in the table prove that list_key()
        // resets the address when it refuses a text. The key likewise has to come back as an empty
        // string.
        uint32_t addr = 7;
        EXPECT_EQ(list_key(c.text, key, addr), c.status);
        EXPECT_STREQ(key, c.key);
        EXPECT_EQ(addr, c.addr);
    }
}

TEST_F(lists_test, list_key_only_looked_up_keys_with_values_match)
{
    EXPECT_TRUE(list_record_matches("10.0.0.1", LIST_STORED_VALUE));
    EXPECT_TRUE(list_record_matches("10.0.0.1", "anything"));
    EXPECT_FALSE(list_record_matches("10.0.0.1", ""));
    EXPECT_FALSE(list_record_matches("010.0.0.1", "1"));
    EXPECT_FALSE(list_record_matches("0.0.0.0", "1"));
    EXPECT_FALSE(list_record_matches("office", "1"));
}

TEST_F(lists_test, list_files_files_of_a_list)
{
    ASSERT_EQ(find_list_files(dir_.path().c_str(), "two words", files_), list_files_status::ok);
    EXPECT_EQ(std::string(files_.dir), dir_.file("lists.dbm"));
    EXPECT_EQ(std::string(files_.base), dir_.file("lists.dbm/two words"));
    EXPECT_EQ(std::string(files_.lock), dir_.file("lists.dbm/.lock"));
    // The temporary database has the base name ".", so its files are "..pag" and "..dir". The loop
    // below shows that "." is refused as a list name, so no list can share them.
    EXPECT_EQ(std::string(files_.temp), dir_.file("lists.dbm/."));
    for (const char *bad : {"", ".", "..", "a/b", "/"})
        EXPECT_EQ(find_list_files(dir_.path().c_str(), bad, files_), list_files_status::bad_name) << bad;
}

TEST_F(lists_test, list_files_longest_name_leaves_room_for_the_suffixes)
{
    // DIR "/lists.dbm/" NAME ".pag" has at most 255 characters.
    const size_t room = PATH_BUFFER_SIZE - 1 - dir_.path().size() - strlen("/lists.dbm/") - DBM_SUFFIX_ROOM;
    EXPECT_EQ(find_list_files(dir_.path().c_str(), std::string(room, 'n'), files_), list_files_status::ok);
    EXPECT_EQ(strlen(files_.base) + DBM_SUFFIX_ROOM, PATH_BUFFER_SIZE - 1);
    EXPECT_EQ(find_list_files(dir_.path().c_str(), std::string(room + 1, 'n'), files_), list_files_status::too_long);
    char base[PATH_BUFFER_SIZE];
    EXPECT_EQ(list_base_name(base, sizeof base, dir_.path().c_str(), std::string(room + 1, 'n').c_str()), -1);
    // The limit is the size passed in, not the size of the array: 3 bytes cannot hold the
    // directory path, so this fails even for a one-letter name.
    EXPECT_EQ(list_base_name(base, 3, dir_.path().c_str(), "n"), -1);
    // A directory so long that even the lock does not fit.
    std::string deep(PATH_BUFFER_SIZE - strlen("/lists.dbm/.lock") + 1, 'd');
    // The lock's path would be PATH_BUFFER_SIZE + 1 characters long, even before its closing NUL,
    // so the one-letter list name plays no part in the failure.
    EXPECT_EQ(find_list_files(deep.c_str(), "n", files_), list_files_status::too_long);
}

TEST_F(lists_test, list_writer_writes_reads_and_removes_a_list)
{
    list_files office = files("office new");
    EXPECT_FALSE(list_exists(office));
    list_records records;
    // A list that does not exist is an error at the opening step, not an empty list.
    EXPECT_EQ(read_list(office, records).failed, list_step::open_list);
    {
        // This mask takes the owner's write permission, and all of group's and others', from what
        // is created while the lock is taken. For an ordinary user, the write below can succeed
        // only if the new directory is still made writable. The mask belongs to the whole process,
        // so it is put back before the first assertion that could leave the test.
        mode_t old = umask(0277);
        list_lock lock(office, true);
        umask(old);
        ASSERT_TRUE(lock.held()) << lock.result().error;
        ASSERT_TRUE(write_list(lock, {{"10.0.0.1", "1"}, {"10.0.0.2", "1"}}).ok());
    }
    EXPECT_TRUE(list_exists(office));
    ASSERT_TRUE(read_list(office, records).ok());
    EXPECT_EQ(records, (list_records{{"10.0.0.1", "1"}, {"10.0.0.2", "1"}}));
    // Only the list and the lock are left: the change was built aside and moved.
    EXPECT_EQ(lists_directory(), (std::vector<std::string>{".lock", "office new.dir", "office new.pag"}));
    struct stat status;
    ASSERT_EQ(stat(dir_.file("lists.dbm").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    for (const char *file : {"lists.dbm/office new.pag", "lists.dbm/office new.dir"}) {
        ASSERT_EQ(stat(dir_.file(file).c_str(), &status), 0) << file;
        // 07777 strips the file type and keeps the permission bits along with set-user-ID,
        // set-group-ID and sticky, so the files must have exactly 0600.
        EXPECT_EQ(status.st_mode & 07777, 0600u) << file;
    }

    // A second list and a rewrite of the first leave each other alone.
    list_files other = files("office");
    {
        // The lock file is shared by all lists of the directory, so this lock object and the one
        // for "office" live in separate blocks. The directory exists by now and need not be made,
        // hence false.
        list_lock lock(other, false);
        ASSERT_TRUE(lock.held());
        ASSERT_TRUE(write_list(lock, {{"10.0.0.9", "1"}}).ok());
    }
    {
        list_lock lock(office, false);
        ASSERT_TRUE(write_list(lock, {{"10.0.0.3", "1"}}).ok());
        int removed = -1;
        ASSERT_TRUE(remove_list(lock, removed).ok());
        // The two files removed are the ".pag" and the ".dir". Removing the list again is no error
        // and counts 0, so callers need not check first whether it exists.
        EXPECT_EQ(removed, 2);
        ASSERT_TRUE(remove_list(lock, removed).ok());
        EXPECT_EQ(removed, 0);
    }
    EXPECT_FALSE(list_exists(office));
    // Emptied so that the records of the first list cannot mix with what this read delivers.
    records.clear();
    ASSERT_TRUE(read_list(other, records).ok());
    EXPECT_EQ(records, (list_records{{"10.0.0.9", "1"}}));
}

TEST_F(lists_test, list_writer_change_replaces_the_whole_list_and_the_leftovers_of_an_interrupted_one)
{
    list_files office = files("office");
    list_lock lock(office, true);
    ASSERT_TRUE(write_list(lock, {{"10.0.0.1", "1"}, {"10.0.0.2", "1"}}).ok());
    // What an interrupted change left in the temporary database does not reach the list.
    {
        dbm_handle left(office.temp, O_RDWR | O_CREAT, DBM_FILE_MODE);
        ASSERT_EQ(left.store("10.9.9.9", "1", DBM_INSERT), 0);
    }
    ASSERT_TRUE(write_list(lock, {{"10.0.0.3", "1"}}).ok());
    list_records records;
    // Reading needs no lock object and works while this test still holds the writers' lock.
    ASSERT_TRUE(read_list(office, records).ok());
    EXPECT_EQ(records, (list_records{{"10.0.0.3", "1"}}));
    // Records are kept byte for byte, empty values too.
    ASSERT_TRUE(write_list(lock, {{"010.0.0.1", "x"}, {"10.0.0.4", ""}}).ok());
    records.clear();
    ASSERT_TRUE(read_list(office, records).ok());
    EXPECT_EQ(records, (list_records{{"010.0.0.1", "x"}, {"10.0.0.4", ""}}));
    // An empty list still exists.
    ASSERT_TRUE(write_list(lock, {}).ok());
    EXPECT_TRUE(list_exists(office));
}

TEST_F(lists_test, list_writer_lock_excludes_other_writers)
{
    list_files office = files("office");
    list_lock lock(office, true);
    ASSERT_TRUE(lock.held());
    // Another writer's descriptor on the same lock file cannot take it meanwhile.
    int other = open(office.lock, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // Without LOCK_NB the call would wait for a lock this same test holds, and never return.
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    {
        // The lock of any list of the directory is the same lock.
        list_files another = files("another");
        EXPECT_STREQ(another.lock, office.lock);
    }
    close(other);
}

TEST_F(lists_test, list_writer_nothing_is_written_without_the_lock)
{
    list_files office = files("office");
    // No "lists.dbm" and none made: the lock cannot be opened.
    list_lock lock(office, false);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(lock.result().failed, list_step::open_lock);
    EXPECT_EQ(lock.result().error, ENOENT);
    EXPECT_EQ(lock.result().path, office.lock);
    // The lock object carries its failure along: a write through it stops at the lock step, before
    // any file is touched.
    list_result written = write_list(lock, {{"10.0.0.1", "1"}});
    EXPECT_EQ(written.failed, list_step::lock);
    int removed = -1;
    EXPECT_EQ(remove_list(lock, removed).failed, list_step::lock);
    // The count is set to 0 even when the removal is refused, so a caller never reads a stale
    // number.
    EXPECT_EQ(removed, 0);
    // Neither the failed lock nor the two refused calls may create the directory on the way.
    EXPECT_FALSE(file_exists(dir_.file("lists.dbm")));
}

TEST_F(lists_test, list_writer_failures_name_the_step_and_the_file)
{
    // "lists.dbm" is a file: the directory cannot be made.
    dir_.write("lists.dbm", "");
    list_files office = files("office");
    {
        list_lock lock(office, true);
        EXPECT_FALSE(lock.held());
        EXPECT_EQ(lock.result().failed, list_step::create_directory);
        EXPECT_EQ(lock.result().path, office.dir);
        // Which error the system reports is left open; the test just requires that one is passed
        // on.
        EXPECT_NE(lock.result().error, 0);
    }
    // The plain file has to go first, because the next part needs a directory of the same name.
    std::filesystem::remove(dir_.file("lists.dbm"));

    // The list's place is taken by a directory: the rename fails, the old place stays.
    dir_.write("lists.dbm/office.pag/inside", "");
    {
        list_lock lock(office, true);
        ASSERT_TRUE(lock.held());
        // The database can be built aside as usual; the failure comes at the rename, since a file
        // cannot replace a directory.
        list_result written = write_list(lock, {{"10.0.0.1", "1"}});
        EXPECT_EQ(written.failed, list_step::move);
        // For a failed move, path is the file that was to be moved and other is the place it
        // should have taken, so a message can name both.
        EXPECT_EQ(written.path, std::string(office.temp) + ".pag");
        EXPECT_EQ(written.other, std::string(office.base) + ".pag");
        EXPECT_NE(written.error, 0);
    }
    // The file inside shows that the writer did not clear the way by deleting what stood in the
    // list's place.
    EXPECT_TRUE(file_exists(dir_.file("lists.dbm/office.pag/inside")));
}

} // namespace
