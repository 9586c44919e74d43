// The dbm handle, the renames that move a database into place, and the removal of its files,
// on real gdbm files.
#include "config/dbm.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string text(datum value) { return std::string(value.dptr, static_cast<size_t>(value.dsize)); }

class dbm_test : public ::testing::Test {
  protected:
    std::string base(const std::string &name) const { return dir_.file(name); }
    temp_dir dir_;
};

TEST_F(dbm_test, stores_fetches_and_removes_records)
{
    dbm_handle db(base("db").c_str(), O_RDWR | O_CREAT, DBM_FILE_MODE);
    ASSERT_TRUE(db.is_open());
    EXPECT_EQ(db.store("10.0.0.1", "first", DBM_INSERT), 0);
    EXPECT_EQ(db.store("10.0.0.1", "second", DBM_INSERT), 1);
    EXPECT_EQ(text(db.fetch("10.0.0.1")), "first");
    EXPECT_EQ(db.store("10.0.0.1", "second", DBM_REPLACE), 0);
    EXPECT_EQ(text(db.fetch("10.0.0.1")), "second");
    // An empty value is a record all the same, told apart from no record by its pointer.
    EXPECT_EQ(db.store("10.0.0.2", "", DBM_INSERT), 0);
    datum empty = db.fetch("10.0.0.2");
    EXPECT_NE(empty.dptr, nullptr);
    EXPECT_EQ(empty.dsize, 0);
    datum none = db.fetch("10.0.0.3");
    EXPECT_EQ(none.dptr, nullptr);
    EXPECT_EQ(none.dsize, 0);
    // Keys and values are bytes: no terminating NUL is added or needed.
    const std::string binary("a\0b", 3);
    EXPECT_EQ(db.store(binary, binary, DBM_INSERT), 0);
    EXPECT_EQ(text(db.fetch(binary)), binary);
    EXPECT_EQ(db.fetch("a").dptr, nullptr);

    std::set<std::string> keys;
    db.for_each_key([&keys](std::string_view key) { keys.emplace(key); });
    EXPECT_EQ(keys, (std::set<std::string>{"10.0.0.1", "10.0.0.2", binary}));

    EXPECT_EQ(db.remove("10.0.0.1"), 0);
    EXPECT_EQ(db.remove("10.0.0.1"), -1);
    EXPECT_EQ(db.fetch("10.0.0.1").dptr, nullptr);
}

TEST_F(dbm_test, closed_or_moved_from_handle_does_nothing)
{
    dbm_handle missing(base("missing").c_str(), O_RDONLY, 0);
    EXPECT_FALSE(missing.is_open());
    EXPECT_EQ(missing.fetch("k").dptr, nullptr);
    EXPECT_EQ(missing.store("k", "v", DBM_INSERT), -1);
    EXPECT_EQ(missing.remove("k"), -1);
    EXPECT_EQ(missing.set_mode(0600), -1);
    int visited = 0;
    missing.for_each_key([&visited](std::string_view) { ++visited; });
    EXPECT_EQ(visited, 0);
    EXPECT_FALSE(file_exists(base("missing.pag")));

    dbm_handle first(base("db").c_str(), O_RDWR | O_CREAT, DBM_FILE_MODE);
    ASSERT_EQ(first.store("k", "v", DBM_INSERT), 0);
    dbm_handle second(std::move(first));
    EXPECT_FALSE(first.is_open());
    EXPECT_EQ(text(second.fetch("k")), "v");
    dbm_handle third;
    third = std::move(second);
    EXPECT_FALSE(second.is_open());
    EXPECT_EQ(text(third.fetch("k")), "v");
    third.close();
    EXPECT_FALSE(third.is_open());
    // Closed means written: a new handle reads the record.
    dbm_handle reopened(base("db").c_str(), O_RDONLY, 0);
    EXPECT_EQ(text(reopened.fetch("k")), "v");
}

TEST_F(dbm_test, set_mode_overrides_the_umask)
{
    mode_t old = umask(0277);
    dbm_handle db(base("db").c_str(), O_RDWR | O_CREAT, 0644);
    umask(old);
    ASSERT_TRUE(db.is_open());
    ASSERT_EQ(db.set_mode(0640), 0);
    for (const char *file : {"db.pag", "db.dir"}) {
        struct stat status;
        ASSERT_EQ(stat(base(file).c_str(), &status), 0) << file;
        EXPECT_EQ(status.st_mode & 07777, 0640u) << file;
    }
}

TEST_F(dbm_test, move_renames_the_two_file_layout_pag_first)
{
    {
        dbm_handle old_db(base("db").c_str(), O_RDWR | O_CREAT, DBM_FILE_MODE);
        ASSERT_EQ(old_db.store("k", "old", DBM_INSERT), 0);
        dbm_handle new_db(base("db.new").c_str(), O_RDWR | O_CREAT, DBM_FILE_MODE);
        ASSERT_EQ(new_db.store("k", "new", DBM_INSERT), 0);
    }
    std::vector<std::string> reports;
    auto report = [&reports](const char *from, const char *to, int) { reports.push_back(std::string(from) + to); };
    ASSERT_EQ(dbm_move(base("db.new").c_str(), base("db").c_str(), report), 0);
    EXPECT_EQ(reports, std::vector<std::string>{});
    EXPECT_FALSE(dbm_exists(base("db.new").c_str()));
    EXPECT_FALSE(file_exists(base("db.new.dir")));
    dbm_handle moved(base("db").c_str(), O_RDONLY, 0);
    EXPECT_EQ(text(moved.fetch("k")), "new");
}

TEST_F(dbm_test, move_takes_the_single_file_layout_alone)
{
    // A library that keeps one file: only ".db" moves, and files of the other layout stay.
    dir_.write("from.db", "single");
    dir_.write("from.pag", "stray");
    ASSERT_EQ(dbm_move(base("from").c_str(), base("to").c_str(), [](const char *, const char *, int) { FAIL(); }), 0);
    EXPECT_EQ(read_file(base("to.db")), "single");
    EXPECT_TRUE(file_exists(base("from.pag")));
    EXPECT_FALSE(file_exists(base("to.pag")));
}

TEST_F(dbm_test, failed_move_is_reported_and_leaves_the_old_database)
{
    struct move_case {
        const char *what;
        std::vector<std::string> from_files;
        std::string blocked; // made a non-empty directory, so that the rename onto it fails
        std::string reported_from;
        bool pag_moved;
    };
    const move_case cases[] = {
        {".pag blocked", {"from.pag", "from.dir"}, "to.pag", "from.pag", false},
        {".dir blocked", {"from.pag", "from.dir"}, "to.dir", "from.dir", true},
        {".db blocked", {"from.db"}, "to.db", "from.db", false},
        {"nothing to move", {}, "", "from.pag", false},
    };
    for (const move_case &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        for (const std::string &file : c.from_files)
            dir.write(file, "new " + file);
        dir.write("to.pag", "old to.pag");
        if (!c.blocked.empty()) {
            std::filesystem::remove(dir.file(c.blocked));
            dir.write(c.blocked + "/inside", "");
        }
        std::vector<std::string> reports;
        int result = dbm_move(dir.file("from").c_str(), dir.file("to").c_str(),
                              [&reports](const char *from, const char *to, int error) {
                                  reports.push_back(std::string(from) + " " + to + " " + std::to_string(error != 0));
                              });
        EXPECT_EQ(result, -1);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].rfind(dir.file(c.reported_from) + " ", 0), 0u) << reports[0];
        if (c.blocked != "to.pag") {
            EXPECT_EQ(read_file(dir.file("to.pag")), c.pag_moved ? "new from.pag" : "old to.pag");
        }
    }
}

TEST_F(dbm_test, remove_files_counts_what_was_there)
{
    {
        dbm_handle db(base("db").c_str(), O_RDWR | O_CREAT, DBM_FILE_MODE);
        ASSERT_TRUE(db.is_open());
    }
    EXPECT_TRUE(dbm_exists(base("db").c_str()));
    EXPECT_EQ(dbm_remove_files(base("db").c_str()), 2);
    EXPECT_FALSE(dbm_exists(base("db").c_str()));
    EXPECT_EQ(dbm_remove_files(base("db").c_str()), 0);
    dir_.write("single.db", "");
    EXPECT_TRUE(dbm_exists(base("single").c_str()));
    EXPECT_EQ(dbm_remove_files(base("single").c_str()), 1);

    // A file that cannot be removed (here a non-empty directory) is an error.
    dir_.write("stuck.pag/inside", "");
    errno = 0;
    EXPECT_EQ(dbm_remove_files(base("stuck").c_str()), -1);
    EXPECT_NE(errno, 0);
    std::string long_base(PATH_BUFFER_SIZE, 'n');
    EXPECT_EQ(dbm_remove_files(long_base.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_FALSE(dbm_exists(long_base.c_str()));
}

// Builds a database with exactly these records.
void write_db(const std::string &base_name, const std::map<std::string, std::string> &records)
{
    dbm_remove_files(base_name.c_str());
    dbm_handle db(base_name.c_str(), O_RDWR | O_CREAT, DBM_FILE_MODE);
    ASSERT_TRUE(db.is_open());
    for (const auto &[key, value] : records)
        ASSERT_EQ(db.store(key, value, DBM_INSERT), 0);
}

std::string fetched(dbm_reader &reader, const std::string &key)
{
    const dbm_handle *db = reader.current();
    if (db == nullptr)
        return "(no database)";
    datum value = db->fetch(key);
    return value.dptr == nullptr ? "(no record)" : text(value);
}

// Lets a file's last change fall out of the reader's clock-tick margin, so that the reader keeps
// the handle it opens next and only the file's identity can tell it of a change.
void let_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

int open_descriptors()
{
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Sets the data file's modification time apart from any the file had, whatever the clock's grain.
void move_mtime(const std::string &path, time_t by)
{
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    timespec times[2] = {status.st_atim, status.st_mtim};
    times[1].tv_sec += by;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(dbm_test, reader_sees_every_replacement_before_its_next_lookup)
{
    const std::string db = base("list");
    write_db(db, {{"k", "first"}});
    dbm_reader reader;
    ASSERT_EQ(reader.set_base(db.c_str()), 0);
    let_settle();
    EXPECT_EQ(fetched(reader, "k"), "first");
    EXPECT_TRUE(reader.is_open());

    // Built aside and renamed into place: another inode.
    write_db(base("list.new"), {{"k", "renamed"}});
    ASSERT_EQ(dbm_move(base("list.new").c_str(), db.c_str(), [](const char *, const char *, int) { FAIL(); }), 0);
    let_settle();
    EXPECT_EQ(fetched(reader, "k"), "renamed");

    // Rewritten in place and grown: the same inode, another size.
    {
        dbm_handle writer(db.c_str(), O_RDWR, 0);
        ASSERT_TRUE(writer.is_open());
        ASSERT_EQ(writer.store("k", "grown", DBM_REPLACE), 0);
        for (int i = 0; i < 2000; ++i)
            ASSERT_EQ(writer.store("10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250), "1", DBM_INSERT),
                      0);
    }
    EXPECT_EQ(fetched(reader, "k"), "grown");
    EXPECT_EQ(fetched(reader, "10.9.7.249"), "1");
    let_settle();
    EXPECT_EQ(fetched(reader, "k"), "grown");

    // Rewritten in place at the same size: only the file's times tell. The reader holds the
    // record's bucket from the lookup before, so a reader that missed the change would answer
    // from it.
    off_t size_before = std::filesystem::file_size(db + ".pag");
    {
        dbm_handle writer(db.c_str(), O_RDWR, 0);
        ASSERT_EQ(writer.store("k", "later", DBM_REPLACE), 0);
    }
    ASSERT_EQ(static_cast<off_t>(std::filesystem::file_size(db + ".pag")), size_before);
    move_mtime(db + ".pag", 10);
    EXPECT_EQ(fetched(reader, "k"), "later");

    // Removed: no database, and the reason; put back: read again.
    ASSERT_EQ(dbm_remove_files(db.c_str()), 2);
    errno = 0;
    EXPECT_EQ(reader.current(), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(reader.is_open());
    write_db(db, {{"k", "back"}});
    EXPECT_EQ(fetched(reader, "k"), "back");
}

// Within a check round each reader looks at its file once: a replacement after that look is seen
// in the next round (or at once without a round), never later; a closed handle is checked again.
TEST_F(dbm_test, reader_checks_once_per_round)
{
    const std::string db = base("list");
    const std::string other = base("other");
    write_db(db, {{"k", "first"}});
    write_db(other, {{"k", "one"}});
    dbm_reader reader;
    dbm_reader second;
    ASSERT_EQ(reader.set_base(db.c_str()), 0);
    ASSERT_EQ(second.set_base(other.c_str()), 0);
    let_settle();
    ASSERT_EQ(fetched(reader, "k"), "first"); // opened, and settled: kept from here on
    ASSERT_EQ(fetched(second, "k"), "one");
    const auto replace = [&](const std::string &target, const std::string &value) {
        write_db(base("aside"), {{"k", value}});
        ASSERT_EQ(dbm_move(base("aside").c_str(), target.c_str(), [](const char *, const char *, int) { FAIL(); }), 0);
    };

    dbm_begin_check_round();
    EXPECT_EQ(fetched(reader, "k"), "first");
    replace(db, "second");
    EXPECT_EQ(fetched(reader, "k"), "first") << "checked already in this round";
    // Another reader's first look of the round is its own.
    replace(other, "two");
    EXPECT_EQ(fetched(second, "k"), "two");
    dbm_end_check_round();
    EXPECT_EQ(fetched(reader, "k"), "second") << "no round open: every lookup checks";

    let_settle();
    ASSERT_EQ(fetched(reader, "k"), "second");
    dbm_begin_check_round();
    EXPECT_EQ(fetched(reader, "k"), "second");
    dbm_end_check_round();
    dbm_begin_check_round();
    replace(db, "third");
    EXPECT_EQ(fetched(reader, "k"), "third") << "a new round checks again";
    let_settle();
    replace(db, "fourth");
    reader.close();
    EXPECT_EQ(fetched(reader, "k"), "fourth") << "a closed handle is opened again within the round";
    dbm_end_check_round();
}

TEST_F(dbm_test, reader_keeps_one_handle_however_often_the_database_is_replaced)
{
    const std::string db = base("list");
    write_db(db, {{"k", "0"}});
    dbm_reader reader;
    ASSERT_EQ(reader.set_base(db.c_str()), 0);
    ASSERT_EQ(fetched(reader, "k"), "0");
    const int with_one_handle = open_descriptors();
    for (int i = 1; i <= 50; ++i) {
        write_db(base("list.new"), {{"k", std::to_string(i)}});
        ASSERT_EQ(dbm_move(base("list.new").c_str(), db.c_str(), [](const char *, const char *, int) {}), 0);
        ASSERT_EQ(fetched(reader, "k"), std::to_string(i));
        // Unchanged: the same handle answers again.
        ASSERT_EQ(fetched(reader, "k"), std::to_string(i));
    }
    EXPECT_EQ(open_descriptors(), with_one_handle);
    // Another database named: the first one's handle goes.
    write_db(base("other"), {{"k", "other"}});
    ASSERT_EQ(reader.set_base(base("other").c_str()), 0);
    EXPECT_EQ(fetched(reader, "k"), "other");
    EXPECT_EQ(open_descriptors(), with_one_handle);
    reader.close();
    EXPECT_EQ(open_descriptors(), with_one_handle - 2);

    dbm_reader missing;
    ASSERT_EQ(missing.set_base(base("missing").c_str()), 0);
    EXPECT_EQ(missing.current(), nullptr);
    EXPECT_EQ(open_descriptors(), with_one_handle - 2);
    // A base name that leaves no room for the suffixes names nothing.
    EXPECT_EQ(missing.set_base(std::string(PATH_BUFFER_SIZE - DBM_SUFFIX_ROOM, 'n').c_str()), -1);
    EXPECT_EQ(missing.current(), nullptr);
}

TEST_F(dbm_test, forked_reader_reads_through_its_copy_and_sees_the_parents_rename)
{
    const std::string db = base("list");
    write_db(db, {{"k", "old"}});
    dbm_reader reader;
    ASSERT_EQ(reader.set_base(db.c_str()), 0);
    let_settle();
    const dbm_handle *kept = reader.current();
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(text(kept->fetch("k")), "old");

    int go[2], read_old[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(read_old), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit statuses name the check that failed.
        if (fetched(reader, "k") != "old")
            _exit(1);
        char byte = 'x';
        if (write(read_old[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1)
            _exit(2);
        if (fetched(reader, "k") != "new")
            _exit(3);
        _exit(0);
    }
    // The new file goes into place only once the child has read the old one: on a loaded machine
    // the child may otherwise start after the rename and rightly read the new file first.
    char byte;
    ASSERT_EQ(read(read_old[0], &byte, 1), 1);
    close(read_old[0]);
    close(read_old[1]);
    write_db(base("list.new"), {{"k", "new"}});
    ASSERT_EQ(dbm_move(base("list.new").c_str(), db.c_str(), [](const char *, const char *, int) {}), 0);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(go[0]);
    close(go[1]);
    // The child closed its copy of the old handle: the parent's still reads the old file whole.
    EXPECT_EQ(text(kept->fetch("k")), "old");
    EXPECT_EQ(fetched(reader, "k"), "new");
}

TEST_F(dbm_test, format_path_fits_or_fails_whole)
{
    char buffer[8];
    EXPECT_EQ(format_path(buffer, sizeof buffer, "%s/%s", "abc", "def"), 0);
    EXPECT_STREQ(buffer, "abc/def");
    // One more character would need a ninth byte: nothing usable is left.
    EXPECT_EQ(format_path(buffer, sizeof buffer, "%s/%s", "abc", "defg"), -1);
    EXPECT_STREQ(buffer, "");
}

} // namespace
