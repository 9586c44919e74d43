// The dbm handle, the renames that move a database into place, and the removal of its files,
// on real gdbm files.
#include "config/dbm.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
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
